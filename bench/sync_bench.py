#!/usr/bin/env python3
"""Figures of dbutil sync, each a ratio of times measured side by side in one
run (min/median/max of --runs runs, warm cache):

  unchanged re-sync / full import, and / the bare stat walk (stat_walk)
  sync after 1% changed (edited, added, deleted) / full import
  import that records the manifest / import of a build without it (--base)
  peak memory of a first sync / of an import (peak_rss)

  sync_bench.py --build DIR [--base DIR] [--files N] [--runs N] [--data DIR]

--build is a Release build with the benchmarks (bench/run.sh makes one);
--base a Release build of a commit before the manifest, for its import.
Never a pass/fail on a time: the exit status says only whether every
program ran.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(ROOT, "examples", "generate_catalogue.py")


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
    peak = os.path.join(args.build, "bench", "peak_rss")
    data = args.data or os.path.join(args.build, "sync-data")
    pack = os.path.join(data, "pack-%d" % args.files)
    if not os.path.isdir(pack):
        os.makedirs(data, exist_ok=True)
        subprocess.run([sys.executable, GENERATOR, "--count", str(args.files), "--out", pack + ".tmp",
                        "--encoding", "mixed", "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
        os.rename(pack + ".tmp", pack)
    work = os.path.join(data, "work")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(pack, work)
    db = os.path.join(data, "sync.db")

    def fresh(path):
        for suffix in ("", "-journal"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)

    times = {k: [] for k in ("import", "base_import", "resync", "floor", "changed")}
    rng = random.Random(11)
    files = sorted(os.path.join(dp, f) for dp, _, fs in os.walk(work) for f in fs if f.endswith(".inf"))
    run([floor, work])  # warm the cache
    for i in range(args.runs):
        # A stat taken within 3 s of a file's last change is not trusted:
        # the files copied or edited just now would be read again.
        time.sleep(3.1)
        fresh(db)
        times["import"].append(run([tool, "import", db, work, "--quiet"])[0])
        if args.base:
            base_db = db + ".base"
            fresh(base_db)
            times["base_import"].append(run([os.path.join(args.base, "tools", "dbutil"), "import", base_db, work,
                                             "--quiet"])[0])
            fresh(base_db)
        times["resync"].append(run([tool, "sync", db, work, "--quiet"])[0])
        times["floor"].append(run([floor, work])[0])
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
        times["changed"].append(run([tool, "sync", db, work, "--quiet", "--prune"])[0])
        for path in deleted:
            os.rename(path + ".gone", path)
        for path in added:
            os.remove(path)
    rows = [
        ("unchanged re-sync / full import", ratio(times["resync"], times["import"])),
        ("unchanged re-sync / stat walk", ratio(times["resync"], times["floor"])),
        ("sync after 1% changed / full import", ratio(times["changed"], times["import"])),
    ]
    if args.base:
        rows.append(("import with manifest / import without", ratio(times["import"], times["base_import"])))
    print("%d files, %d runs, min / median / max" % (len(files), args.runs))
    for name, values in times.items():
        if values:
            print("  %-40s %s s" % (name, fmt(values)))
    for name, values in rows:
        print("  %-40s %s" % (name, fmt(values)))
    if os.path.exists(peak):
        out = os.path.join(data, "peak")

        def peak_of(cmd):
            run([peak, out] + cmd)
            with open(out) as f:
                return int(f.read().strip())

        fresh(db)
        imported = peak_of([tool, "import", db, work, "--quiet"])
        resynced = peak_of([tool, "sync", db, work, "--quiet"])
        fresh(db)
        first = peak_of([tool, "sync", db, work, "--quiet"])
        print("  peak memory (KiB): import %d, first sync %d (%.2fx), unchanged re-sync %d (%.2fx)"
              % (imported, first, first / imported, resynced, resynced / imported))
    fresh(db)


if __name__ == "__main__":
    main()
