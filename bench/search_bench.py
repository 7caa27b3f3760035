#!/usr/bin/env python3
"""The search's figures on a generated catalogue, each run side by side.

  search_bench.py BUILD_DIR WORK_DIR [--songs N] [--runs R] [--skip-queries]

BUILD_DIR holds tools/dbutil and bench/search_bench (a build with
-DDBUTIL_BUILD_BENCH=ON). WORK_DIR receives the generated catalogue (a CSV
file and info files, made once with fixed seeds) and the databases.

- Keystroke queries: `dbutil csv` loads the CSV rows, `dbutil index` builds
  the index, and bench/search_bench times the recorded queries on it.
- Each run then imports the info files twice, in an order that alternates
  between runs: into a fresh catalogue without an index, then builds the
  index there; and into a fresh catalogue whose (empty) index has its
  triggers. Printed: the build against the import, the import with the
  triggers against the one without, and the same with the build that the
  next writable search makes (the marks of a whole import being more than a
  search decides on their rows), and the same two with the floor in place
  of the build.
- The size of the index's tables against the catalogue's own (song_tb and
  singer_tb with their unique indexes) after the import, by dbstat.
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "examples", "generate_catalogue.py")


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def timed(*args):
    start = time.perf_counter()
    run(*args)
    return time.perf_counter() - start


def spread(values):
    values = sorted(values)
    return "min %.3f median %.3f max %.3f" % (values[0], statistics.median(values), values[-1])


def fresh(tool, path):
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    run(tool, "init", path)


def sizes(path):
    db = sqlite3.connect(path)
    rows = dict(db.execute("SELECT name, sum(pgsize) FROM dbstat GROUP BY name"))
    db.close()
    own = sum(rows.get(n, 0) for n in ("song_tb", "singer_tb", "sqlite_autoindex_song_tb_1",
                                       "sqlite_autoindex_singer_tb_1"))
    index = sum(v for n, v in rows.items() if n.startswith("dbutil:search_"))
    return own, index


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("work")
    parser.add_argument("--songs", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--skip-queries", action="store_true")
    args = parser.parse_args(argv)
    tool = os.path.join(args.build, "tools", "dbutil")
    bench = os.path.join(args.build, "bench", "search_bench")
    floor = os.path.join(args.build, "bench", "index_floor")
    os.makedirs(args.work, exist_ok=True)
    csv = os.path.join(args.work, "rows.csv")
    info = os.path.join(args.work, "info")
    if not os.path.exists(csv):
        run(sys.executable, GENERATOR, "--csv", csv, "--rows", str(args.songs), "--seed", "1")
    if not os.path.isdir(info):
        run(sys.executable, GENERATOR, "--out", info, "--count", str(args.songs), "--encoding", "mixed",
            "--seed", "1")

    if not args.skip_queries:
        queries_db = os.path.join(args.work, "queries.db")
        fresh(tool, queries_db)
        run(tool, "csv", queries_db, "song_tb", csv)
        run(tool, "index", queries_db)
        sys.stdout.flush()
        subprocess.run([bench, queries_db, os.path.join(args.work, "queries.txt"), str(args.runs)], check=True)

    plain = os.path.join(args.work, "plain.db")
    marked = os.path.join(args.work, "marked.db")
    build_ratio, trigger_ratio, current_ratio = [], [], []
    floor_ratio, floor_current_ratio = [], []
    for number in range(args.runs):
        times = {}

        def without():
            fresh(tool, plain)
            times["import"] = timed(tool, "import", plain, info, "--quiet")
            times["build"] = timed(tool, "index", plain)
            out = subprocess.run([floor, plain], check=True, stdout=subprocess.PIPE, text=True).stdout
            times["floor"] = float(out.split()[1])

        def with_triggers():
            fresh(tool, marked)
            run(tool, "index", marked)
            times["triggers"] = timed(tool, "import", marked, info, "--quiet")

        for step in ((without, with_triggers) if number % 2 == 0 else (with_triggers, without)):
            step()
        build_ratio.append(times["build"] / times["import"])
        trigger_ratio.append(times["triggers"] / times["import"])
        current_ratio.append((times["triggers"] + times["build"]) / times["import"])
        floor_ratio.append(times["floor"] / times["import"])
        floor_current_ratio.append((times["triggers"] + times["floor"]) / times["import"])
        print("run %d: import %.2f s, build %.2f s, floor %.2f s, import with triggers %.2f s" %
              (number + 1, times["import"], times["build"], times["floor"], times["triggers"]), flush=True)
    print("build / import:", spread(build_ratio))
    print("import with triggers / without:", spread(trigger_ratio))
    print("import with triggers and the build after / without:", spread(current_ratio))
    print("floor / import:", spread(floor_ratio))
    print("import with triggers and the floor after / without:", spread(floor_current_ratio))
    own, index = sizes(plain)
    print("index %.1f MB / catalogue tables %.1f MB: %.2f" % (index / 1e6, own / 1e6, index / own))
    print("file %.1f MB" % (os.path.getsize(plain) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
