#!/usr/bin/env python3
"""What a box writes to its flash for a channel install: the bytes the
tool passes to write calls and the fsyncs it makes, for a 1% update and for
a snapshot of a large catalogue, against the update's and the database's
size and against replacing the whole database file the way a box without
this library is updated (copy it over, fsync the file and its folder).

    box_flash.py BUILD [--songs N] [--runs R]

BUILD is a build tree with DBUTIL_BUILD_BENCH=ON. The counts come from
strace (write, pwrite64, writev, fsync, fdatasync of every process of the
install, standard output and error left out); they are counts, not
times, and repeat from run to run. The catalogue is the one box_memory.py
makes."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from box_memory import channel_of_two, fresh_box  # noqa: E402

WRITE = re.compile(r"^\d+\s+(?:write|pwrite64|writev)\((\d+),.*\)\s+=\s+(\d+)")
SYNC = re.compile(r"^\d+\s+(?:fsync|fdatasync)\((\d+)\)\s+=\s+0")


def traced(cmd):
    """Runs cmd under strace; returns (bytes written, fsyncs)."""
    with tempfile.NamedTemporaryFile(suffix=".strace") as log:
        done = subprocess.run(["strace", "-f", "-qq", "-o", log.name, "-e",
                               "trace=write,pwrite64,writev,fsync,fdatasync"] + cmd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit("failed (%d): %s\n%s%s" % (done.returncode, " ".join(cmd), done.stdout, done.stderr))
        written = syncs = 0
        with open(log.name, errors="replace") as lines:
            for line in lines:
                match = WRITE.match(line)
                if match and int(match.group(1)) > 2:
                    written += int(match.group(2))
                elif SYNC.match(line):
                    syncs += 1
        return written, syncs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--songs", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not shutil.which("strace"):
        sys.exit("box_flash: needs strace (scripts/install-deps.sh bench)")
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "tools", "dbutil")
    work = os.path.join(build, "box-flash-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    base, latest, key, channel, files, snapshot, update = channel_of_two(tool, work, args.songs)
    box = os.path.join(work, "box.db")

    def install(at):
        fresh_box(box, at)
        return traced([tool, "update", box, channel, "--key", key + ".pub"])

    def copy_over():
        fresh_box(box, base)
        return traced([os.path.join(build, "bench", "box_copy"), latest, box])

    rows = {"1% update": [], "snapshot": [], "whole copy": []}
    for r in range(args.runs):
        order = [("1% update", lambda: install(base)), ("snapshot", lambda: install(None)),
                 ("whole copy", copy_over)]
        for name, step in (order if r % 2 == 0 else list(reversed(order))):
            rows[name].append(step())
    database = os.path.getsize(latest)
    print("songs: %d; database %d bytes; snapshot %s %d bytes; update %s %d bytes"
          % (args.songs, database, snapshot, files[snapshot], update, files[update]))
    # Each install against the file it applies; the copy against the update.
    applied = {"1% update": files[update], "snapshot": files[snapshot], "whole copy": files[update]}
    for name, counts in rows.items():
        written = [c[0] for c in counts]
        syncs = [c[1] for c in counts]
        print("%-10s written (min/median/max) %d / %d / %d bytes = %.2fx the database, %.1fx the %s file; "
              "fsyncs %d / %d / %d" % (name, min(written), statistics.median(written), max(written),
                                       statistics.median(written) / database,
                                       statistics.median(written) / applied[name],
                                       "snapshot" if name == "snapshot" else "update",
                                       min(syncs), statistics.median(syncs), max(syncs)))


if __name__ == "__main__":
    main()
