#!/usr/bin/env python3
"""Catalogue updates, measured side by side: the fingerprint against a
floor that reads every row once, the size of a month's update against the
database, a verified apply against a full import and against the bare
changeset applied plus one fingerprint, and a simulated fleet of boxes.

  python3 bench/update_bench.py --build DIR [--quick] [--runs N]

DIR is a Release build with the benchmarks (bench/run.sh makes
it). Every timed comparison runs RUNS times (5 by default), the contenders
of a repeat one after the other in an order that rotates between repeats;
each repeat gives one ratio and the table shows the smallest, the median
and the largest. Nothing judges a time: the exit status is non-zero only
when a program fails or a box ends at the wrong fingerprint.
"""

import argparse
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(ROOT, "examples", "generate_catalogue.py")

FULL = {"songs": 200000, "fleet_songs": 20000, "months": 12, "boxes": 100}
QUICK = {"songs": 20000, "fleet_songs": 2000, "months": 12, "boxes": 100}


def fail(text):
    print("update bench: " + text, file=sys.stderr)
    sys.exit(1)


def run(cmd):
    """Runs cmd; its wall time in seconds and its standard output."""
    start = time.perf_counter()
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    took = time.perf_counter() - start
    if done.returncode != 0:
        fail("%s failed (%d): %s" % (" ".join(cmd), done.returncode, done.stderr.strip()))
    return took, done.stdout


def spread(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def remove_db(path):
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


class UpdateBench:
    def __init__(self, build, quick, runs):
        self.build = os.path.abspath(build)
        self.tool = os.path.join(self.build, "tools", "dbutil")
        self.floor = os.path.join(self.build, "bench", "read_floor")
        self.bare = os.path.join(self.build, "bench", "bare_apply")
        self.config = QUICK if quick else FULL
        self.runs = runs
        self.work = os.path.join(self.build, "update-work")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.data = os.path.join(self.build, "data")
        os.makedirs(self.data, exist_ok=True)
        self.rows = []

    def songs(self, count):
        """A generated folder of count UTF-8 info files, kept between runs."""
        folder = os.path.join(self.data, "update-songs-%d" % count)
        stamp = folder + ".done"
        if not os.path.exists(stamp):
            shutil.rmtree(folder, ignore_errors=True)
            subprocess.run([sys.executable, GENERATOR, "--count", str(count), "--out", folder, "--encoding", "utf8",
                            "--seed", "11"], check=True, stdout=subprocess.DEVNULL)
            open(stamp, "w").close()
        return folder

    def fingerprint(self, db):
        return run([self.tool, "fingerprint", db])[1].split("\n", 1)[0]

    def import_catalogue(self, folder, db):
        remove_db(db)
        return run([self.tool, "import", db, folder, "--utf8", "--quiet"])[0]

    @staticmethod
    def month(source, target, songs, changed, added, withdrawn, renamed, rng):
        """target: source with changed songs edited, added songs (copies of
        others under new ids), withdrawn songs deleted and singers renamed."""
        remove_db(target)
        shutil.copyfile(source, target)
        db = sqlite3.connect(target)
        ids = [row[0] for row in db.execute("select SID from song_tb")]
        top = max(ids)
        for sid in rng.sample(ids, changed):
            db.execute("update song_tb set N = N || '+', K = coalesce(K, 0) + 1 where SID = ?", (sid,))
        for k, sid in enumerate(rng.sample(ids, added)):
            columns = [row[1] for row in db.execute("pragma table_info(song_tb)")]
            values = ",".join("?" if c == "SID" else '"%s"' % c for c in columns)
            db.execute("insert into song_tb select %s from song_tb where SID = ?" % values, (top + 1 + k, sid))
        for sid in rng.sample(ids, withdrawn):
            db.execute("delete from song_tb where SID = ?", (sid,))
            db.execute("delete from cr_tb where SID = ?", (sid,))
        singers = [row[0] for row in db.execute("select A from singer_tb")]
        for k, singer in enumerate(rng.sample(singers, min(renamed, len(singers)))):
            name = "%s (%d)" % (singer, top + k)
            db.execute("update singer_tb set A = ? where A = ?", (name, singer))
            db.execute("update song_tb set A = ? where A = ?", (name, singer))
        db.commit()
        db.close()

    def diff(self, old, new, out):
        run([self.tool, "diff", old, new, "-o", out])
        return os.path.getsize(out)

    def measure_large(self):
        count = self.config["songs"]
        folder = self.songs(count)
        base = os.path.join(self.work, "base.db")
        self.import_catalogue(folder, base)
        month = os.path.join(self.work, "month.db")
        # 1% of the songs changed, 500 added and 200 withdrawn per 200,000.
        scale = count / 200000
        self.month(base, month, count, int(2000 * scale), int(500 * scale), int(200 * scale), 0, random.Random(1))
        update = os.path.join(self.work, "month.upd")
        size = self.diff(base, month, update)
        db_size = os.path.getsize(base)
        self.rows.append(("update for 1%% of %d songs: bytes / database file" % count,
                          "%d / %d = %.4f" % (size, db_size, size / db_size)))
        target = self.fingerprint(month)

        fingerprint_ratios, import_ratios, bare_ratios = [], [], []
        fresh = os.path.join(self.work, "import.db")
        box, bare_box = os.path.join(self.work, "box.db"), os.path.join(self.work, "bare.db")
        for repeat in range(self.runs):
            times = {}
            names = ["fingerprint", "floor", "apply", "bare", "import"]
            k = repeat % len(names)
            for name in names[k:] + names[:k]:
                if name == "fingerprint":
                    times[name] = run([self.tool, "fingerprint", base])[0]
                elif name == "floor":
                    times[name] = run([self.floor, base])[0]
                elif name == "apply":
                    remove_db(box)
                    shutil.copyfile(base, box)
                    times[name] = run([self.tool, "apply", box, update])[0]
                    if self.fingerprint(box) != target:
                        fail("apply did not reach the target")
                elif name == "bare":
                    remove_db(bare_box)
                    shutil.copyfile(base, bare_box)
                    took, out = run([self.bare, bare_box, update])
                    times[name] = took
                    if out.strip() != target:
                        fail("the bare apply did not reach the target")
                else:
                    times[name] = self.import_catalogue(folder, fresh)
            fingerprint_ratios.append(times["fingerprint"] / times["floor"])
            import_ratios.append(times["apply"] / times["import"])
            bare_ratios.append(times["apply"] / times["bare"])
        self.rows.append(("fingerprint / read every row once (%d songs)" % count, spread(fingerprint_ratios)))
        self.rows.append(("apply, verified / full dbutil import", spread(import_ratios)))
        self.rows.append(("apply, verified / bare changeset apply + one fingerprint", spread(bare_ratios)))

    def measure_fleet(self):
        count, months, boxes = self.config["fleet_songs"], self.config["months"], self.config["boxes"]
        folder = self.songs(count)
        versions = [os.path.join(self.work, "fleet-v%02d.db" % v) for v in range(months)]
        self.import_catalogue(folder, versions[0])
        rng = random.Random(2)
        for v in range(1, months):
            share = rng.uniform(0.01, 0.03)
            changed = int(count * share)
            self.month(versions[v - 1], versions[v], count, changed, changed // 4, changed // 10,
                       max(1, count // 2000), rng)
        updates, sizes = [], []
        for v in range(1, months):
            path = os.path.join(self.work, "fleet-%02d.upd" % v)
            sizes.append(self.diff(versions[v - 1], versions[v], path))
            updates.append(path)
        latest = self.fingerprint(versions[-1])
        import_times = [self.import_catalogue(folder, os.path.join(self.work, "fleet-import.db"))
                        for _ in range(self.runs)]
        import_time = statistics.median(import_times)
        shipped, box_ratios = 0, []
        for b in range(boxes):
            at = rng.randrange(0, months - 1)
            box = os.path.join(self.work, "fleet-box.db")
            remove_db(box)
            shutil.copyfile(versions[at], box)
            took = run([self.tool, "apply", box] + updates[at:])[0]
            if self.fingerprint(box) != latest:
                fail("box %d (at version %d) did not reach the latest fingerprint" % (b, at))
            shipped += sum(sizes[at:])
            box_ratios.append(took / import_time)
        copied = boxes * os.path.getsize(versions[-1])
        self.rows.append(("fleet: %d boxes of %d songs, %d versions: bytes shipped / copying the database"
                          % (boxes, count, months), "%d / %d = %.4f" % (shipped, copied, shipped / copied)))
        self.rows.append(("fleet: time on a box (apply of its chain) / full import there (per box)",
                          spread(box_ratios)))

    def main(self):
        self.measure_large()
        self.measure_fleet()
        width = max(len(row[0]) for row in self.rows)
        print("| %s | min / median / max, or bytes |" % "what".ljust(width))
        print("|%s|---|" % ("-" * (width + 2)))
        for name, value in self.rows:
            print("| %s | %s |" % (name.ljust(width), value))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    UpdateBench(args.build, args.quick, args.runs).main()
