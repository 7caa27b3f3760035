#!/usr/bin/env python3
"""Figures of dbutil sync, each a ratio of times measured side by side in one
run (min/median/max of --runs runs, warm cache):

  import that records the manifest / import of a build without it (--base),
      and / the single writer's floor with one manifest row a file
      (raw_info_import --manifest)
  first sync into an empty catalogue / import
  unchanged re-sync / import, / the bare stat walk (stat_walk), and / rsync
      -a --dry-run of the pack to an up-to-date copy (where rsync is there)
  sync --prune after 1% changed (edited, added, deleted) / import, and /
      rsync -a --dry-run after the same edit
  files imported against files changed by that sync
  peak memory of an import, a first sync and an unchanged re-sync (peak_rss),
      each of --runs runs
  the manifest's size against the catalogue's own tables (dbstat)

  sync_bench.py --build DIR [--base DIR] [--files N] [--runs N] [--data DIR]

--build is a Release build with the benchmarks (bench/run.sh makes one);
--base a Release build of a commit before the manifest, for its import.
Never a pass/fail on a time: the exit status says only whether every
program ran.
"""
import argparse
import json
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
# A stat taken within this many seconds of a file's last change is not
# trusted by the sync: files copied or edited just now are read again.
TRUST_WINDOW = 3.1
# The manifest's tables: the files' rows, the folders' paths, the notes.
MANIFEST_TABLES = ("dbutil:file_manifest", "dbutil:manifest_folder", "dbutil:manifest_writer")


def run(cmd, quiet=True):
    started = time.perf_counter()
    result = subprocess.run(cmd, stdout=subprocess.PIPE if quiet else None, stderr=subprocess.PIPE)
    took = time.perf_counter() - started
    if result.returncode not in (0, 1):
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(cmd), result.stderr.decode(errors="replace")))
    return took, result


def fmt(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def ratio(top, bottom):
    return [a / b for a, b in zip(top, bottom)]


def summary_of(result):
    for line in result.stdout.decode(errors="replace").splitlines():
        if line.startswith('{"summary":true'):
            return json.loads(line)
    sys.exit("no summary object in the sync's output")


def table_sizes(db):
    """Bytes of each table with its indexes, from dbstat."""
    con = sqlite3.connect(db)
    sizes = {}
    for name, table, size in con.execute(
            "SELECT d.name, coalesce(m.tbl_name, d.name), sum(d.pgsize) FROM dbstat d"
            " LEFT JOIN sqlite_master m ON m.name = d.name GROUP BY d.name"):
        sizes[table] = sizes.get(table, 0) + size
    con.close()
    return sizes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--base")
    parser.add_argument("--files", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--data")
    args = parser.parse_args()
    tool = os.path.join(args.build, "tools", "dbutil")
    floor = os.path.join(args.build, "bench", "stat_walk")
    raw = os.path.join(args.build, "bench", "raw_info_import")
    peak = os.path.join(args.build, "bench", "peak_rss")
    rsync = shutil.which("rsync")
    data = args.data or os.path.join(args.build, "sync-data")
    pack = os.path.join(data, "pack-%d" % args.files)
    if not os.path.isdir(pack):
        os.makedirs(data, exist_ok=True)
        subprocess.run([sys.executable, GENERATOR, "--count", str(args.files), "--out", pack + ".tmp",
                        "--encoding", "mixed", "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
        os.rename(pack + ".tmp", pack)
    work = os.path.join(data, "work")
    mirror = os.path.join(data, "mirror")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(pack, work)
    db = os.path.join(data, "sync.db")
    first_db = os.path.join(data, "first.db")

    def fresh(path):
        for suffix in ("", "-journal", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)

    keys = ("import", "base_import", "floor_import", "first_sync", "resync", "floor", "rsync", "changed", "rsync_changed")
    times = {k: [] for k in keys}
    written = []  # (files imported, files changed) of each 1% sync
    rng = random.Random(11)
    files = sorted(os.path.join(dp, f) for dp, _, fs in os.walk(work) for f in fs if f.endswith(".inf"))
    run([floor, work])  # warm the cache
    for i in range(args.runs):
        if rsync:
            run([rsync, "-a", "--delete", work + "/", mirror + "/"])
        time.sleep(TRUST_WINDOW)
        fresh(db)
        fresh(first_db)
        # The contenders of one repeat in an order that rotates.
        builds = [("import", lambda: run([tool, "import", db, work, "--quiet"])[0]),
                  ("first_sync", lambda: run([tool, "sync", first_db, work, "--quiet"])[0])]
        if args.base:
            base_db = db + ".base"

            def base_import():
                fresh(base_db)
                took = run([os.path.join(args.base, "tools", "dbutil"), "import", base_db, work, "--quiet"])[0]
                fresh(base_db)
                return took
            builds.append(("base_import", base_import))
        folders = [(flag, os.path.join(work, name)) for flag, name in (("--big5", "big5"), ("--utf8", "utf8"))]
        if os.path.exists(raw) and all(os.path.isdir(path) for _, path in folders):
            raw_db = db + ".raw"

            def floor_import():
                fresh(raw_db)
                run([tool, "init", raw_db])
                took = run([raw, "--manifest", raw_db] + [a for pair in folders for a in pair])[0]
                fresh(raw_db)
                return took
            builds.append(("floor_import", floor_import))
        for name, measure in builds[i % len(builds):] + builds[:i % len(builds)]:
            times[name].append(measure())
        fresh(first_db)
        looks = [("resync", lambda: run([tool, "sync", db, work, "--quiet"])[0]),
                 ("floor", lambda: run([floor, work])[0])]
        if rsync:
            looks.append(("rsync", lambda: run([rsync, "-a", "--dry-run", work + "/", mirror + "/"])[0]))
        for name, measure in looks[i % len(looks):] + looks[:i % len(looks)]:
            times[name].append(measure())
        # 1% changed: edited, added, deleted.
        count = len(files)
        edited = rng.sample(files, count // 100)
        for path in edited:
            with open(path, "ab") as f:
                f.write(b"TRK %d\n" % rng.randint(1, 99))
        added = []
        for j in range(count // 400):
            source = rng.choice(files)
            target = os.path.join(os.path.dirname(source), "%d.inf" % (900000000 + i * 10000 + j))
            shutil.copyfile(source, target)
            added.append(target)
        deleted = [p for p in rng.sample(files, count // 1000) if p not in edited]
        for path in deleted:
            os.rename(path, path + ".gone")
        if rsync:
            times["rsync_changed"].append(run([rsync, "-a", "--dry-run", work + "/", mirror + "/"])[0])
        took, result = run([tool, "sync", db, work, "--quiet", "--prune", "--json"])
        times["changed"].append(took)
        summary = summary_of(result)
        written.append((summary["imported"], summary["added"] + summary["changed"], summary["removed"],
                        summary["songs_pruned"]))
        for path in deleted:
            os.rename(path + ".gone", path)
        for path in added:
            os.remove(path)
    rows = [
        ("first sync / import", ratio(times["first_sync"], times["import"])),
        ("unchanged re-sync / import", ratio(times["resync"], times["import"])),
        ("unchanged re-sync / stat walk", ratio(times["resync"], times["floor"])),
        ("sync after 1% changed / import", ratio(times["changed"], times["import"])),
    ]
    if rsync:
        rows.append(("unchanged re-sync / rsync --dry-run", ratio(times["resync"], times["rsync"])))
        rows.append(("1% sync / rsync --dry-run after it", ratio(times["changed"], times["rsync_changed"])))
    if args.base:
        rows.append(("import with manifest / import without", ratio(times["import"], times["base_import"])))
    if times["floor_import"]:
        rows.append(("import / floor with manifest rows", ratio(times["import"], times["floor_import"])))
    print("%d files, %d runs, min / median / max" % (len(files), args.runs))
    for name, values in times.items():
        if values:
            print("  %-40s %s s" % (name, fmt(values)))
    for name, values in rows:
        print("  %-40s %s" % (name, fmt(values)))
    for imported, changed, removed, pruned in written:
        print("  1%% sync: %d files imported for %d added or changed (%d removed, %d songs pruned)"
              % (imported, changed, removed, pruned))
    sizes = table_sizes(db)
    manifest = sum(sizes.get(name, 0) for name in MANIFEST_TABLES)
    catalogue = sum(size for name, size in sizes.items() if name in ("song_tb", "singer_tb"))
    print("  manifest %.1f MiB, song_tb and singer_tb %.1f MiB (%.2fx), database file %.1f MiB"
          % (manifest / 2**20, catalogue / 2**20, manifest / catalogue, os.path.getsize(db) / 2**20))
    if os.path.exists(peak):
        out = os.path.join(data, "peak")

        def peak_of(cmd):
            run([peak, out] + cmd)
            with open(out) as f:
                return int(f.read().strip())

        imported, first, resynced = [], [], []
        for _ in range(args.runs):
            fresh(db)
            imported.append(peak_of([tool, "import", db, work, "--quiet"]))
            resynced.append(peak_of([tool, "sync", db, work, "--quiet"]))
            fresh(db)
            first.append(peak_of([tool, "sync", db, work, "--quiet"]))
        print("  peak memory (KiB, median): import %d, first sync %d, unchanged re-sync %d"
              % (statistics.median(imported), statistics.median(first), statistics.median(resynced)))
        print("  peak memory, first sync / import:        %s" % fmt(ratio(first, imported)))
        print("  peak memory, unchanged re-sync / import: %s" % fmt(ratio(resynced, imported)))
    fresh(db)


if __name__ == "__main__":
    main()
