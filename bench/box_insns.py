#!/usr/bin/env python3
"""Instructions a 32-bit ARM box executes to take the channel's updates,
counted under qemu-arm with the counting plugin (bench/qemu_insn_count.c):
`dbutil update` of a 1% update and of a snapshot, per applied row, against
copying the whole database over (bench/box_copy.c: write beside, fsync,
rename, fsync the folder), the way a box without this library is updated.

    box_insns.py BUILD ARM_BUILD [--songs N] [--runs R]

BUILD is a native build tree with DBUTIL_BUILD_BENCH=ON (its dbutil makes
the catalogue and the channel, its libqemu_insn_count.so counts); ARM_BUILD
is the armhf build of scripts/check-arm.sh (its dbutil is measured).
box_copy is built for armhf here with arm-linux-gnueabihf-gcc. The counts
are of the whole process, start to end: "net" takes away the run of the
same command on a box that is already current (the tool's start, the
index's signature, the database's opening), leaving what applying the rows
costs. Counts, not times: they repeat from run to run. The catalogue is
the one box_memory.py makes."""
import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from box_memory import channel_of_two, fresh_box  # noqa: E402

CATALOGUE_TABLES = ("song_tb", "singer_tb", "cr_tb", "op_tb")


def counted(plugin, cmd, ok=(0,)):
    """Runs cmd under qemu-arm with the plugin; its instruction count (of
    every thread: the tool hashes the catalogue on a second one)."""
    out = cmd[0] + ".insns"
    if os.path.exists(out):
        os.remove(out)
    done = subprocess.run(["qemu-arm", "-plugin", "%s,outfile=%s,threads=on" % (plugin, out)] + cmd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode not in ok:
        sys.exit("failed (%d): %s\n%s%s" % (done.returncode, " ".join(cmd), done.stdout, done.stderr))
    if not os.path.exists(out):
        sys.exit("no instruction count from qemu-arm for %s" % " ".join(cmd))
    with open(out) as f:
        words = f.read().split()
    os.remove(out)
    return int(words[1])


def catalogue_rows(path):
    db = sqlite3.connect(path)
    tables = {row[0] for row in db.execute("select name from sqlite_master where type = 'table'")}
    rows = sum(db.execute("select count(*) from %s" % t).fetchone()[0] for t in CATALOGUE_TABLES if t in tables)
    db.close()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("arm_build")
    parser.add_argument("--songs", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    for program in ("qemu-arm", "arm-linux-gnueabihf-gcc"):
        if not shutil.which(program):
            sys.exit("box_insns: needs %s (scripts/install-deps.sh arm)" % program)
    build, arm = os.path.abspath(args.build), os.path.abspath(args.arm_build)
    tool, arm_tool = os.path.join(build, "tools", "dbutil"), os.path.join(arm, "tools", "dbutil")
    plugin = os.path.join(build, "bench", "libqemu_insn_count.so")
    for path in (tool, arm_tool, plugin):
        if not os.path.exists(path):
            sys.exit("box_insns: no %s" % path)
    work = os.path.join(build, "box-insns-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    copy = os.path.join(work, "box_copy")
    subprocess.run(["arm-linux-gnueabihf-gcc", "-O2", "-D_FILE_OFFSET_BITS=64", "-o", copy,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "box_copy.c")], check=True)
    base, latest, key, channel, files, snapshot, update = channel_of_two(tool, work, args.songs)
    box = os.path.join(work, "box.db")
    update_cmd = [arm_tool, "update", box, channel, "--key", key + ".pub"]

    def install(at):
        fresh_box(box, at)
        return counted(plugin, update_cmd)

    def current():
        # The box is where the last install left it: at the latest version.
        return counted(plugin, update_cmd, ok=(3,))

    def copy_over():
        fresh_box(box, base)
        return counted(plugin, [copy, latest, box])

    counts = {"1% update": [], "snapshot": [], "current": [], "whole copy": []}
    for r in range(args.runs):
        order = [("1% update", lambda: install(base)), ("current", current), ("snapshot", lambda: install(None)),
                 ("whole copy", copy_over)]
        for name, step in order:
            counts[name].append(step())
    rows = {"1% update": args.songs // 100, "snapshot": catalogue_rows(latest),
            "whole copy": catalogue_rows(latest)}
    database = os.path.getsize(latest)
    copy_median = statistics.median(counts["whole copy"])
    current_median = statistics.median(counts["current"])
    print("songs: %d; database %d bytes; snapshot %s %d bytes; update %s %d bytes; armhf under qemu-arm"
          % (args.songs, database, snapshot, files[snapshot], update, files[update]))
    print("already current (start, index, open): %d / %d / %d instructions (min/median/max)"
          % (min(counts["current"]), current_median, max(counts["current"])))
    for name in ("1% update", "snapshot", "whole copy"):
        values = counts[name]
        median = statistics.median(values)
        net = median - current_median if name != "whole copy" else median
        print("%-10s %d / %d / %d instructions (min/median/max), %.2fx the whole copy; %d rows: %.0f per row, "
              "%.0f net of the current run" % (name, min(values), median, max(values), median / copy_median,
                                               rows[name], median / rows[name], net / rows[name]))


if __name__ == "__main__":
    main()
