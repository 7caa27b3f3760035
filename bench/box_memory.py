#!/usr/bin/env python3
"""Peak memory of a box's channel install: a snapshot of a large catalogue
against a 1% update of it, each `dbutil update` from a channel folder,
measured with peak_rss side by side in one run (min/median/max over the
runs), and against SQLite's page cache plus 16 MiB. The peak is split by
sampling: the install's own memory (anonymous: heap and stacks) and the
pages of the program and its shared libraries mapped from their files.

    box_memory.py BUILD [--songs N] [--runs R]

BUILD is a build tree with DBUTIL_BUILD_BENCH=ON (tools/dbutil and
bench/peak_rss). The catalogue is written with SQL, not imported: its
rows are what an import of that many songs stores, in size."""
import argparse
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time


def run(cmd, **kwargs):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (done.returncode, " ".join(cmd), done.stdout, done.stderr))
    return done.stdout


def catalogue(tool, path, songs, seed):
    """A catalogue of songs rows made by the tool's schema, with texts of an
    import's sizes."""
    run([tool, "init", path])
    db = sqlite3.connect(path)
    rng = random.Random(seed)
    columns = [row[1] for row in db.execute("pragma table_info(song_tb)")]
    names = ["SID", "N", "A", "K", "TYPE", "L"]
    names = [c for c in names if c in columns]
    rows = []
    for sid in range(1, songs + 1):
        values = {"SID": sid, "N": "song %d %08x" % (sid, rng.getrandbits(32)), "A": "singer %d" % (sid % 5000),
                  "K": rng.randrange(1000), "TYPE": 257, "L": "zh"}
        rows.append(tuple(values[c] for c in names))
    db.executemany("insert into song_tb(%s) values(%s)" % (",".join(names), ",".join("?" * len(names))), rows)
    db.executemany("insert into singer_tb(A) values(?)", [("singer %d" % k,) for k in range(5000)])
    db.commit()
    db.close()


def month(source, target, songs, rng):
    shutil.copyfile(source, target)
    db = sqlite3.connect(target)
    for sid in rng.sample(range(1, songs + 1), songs // 100):
        db.execute("update song_tb set N = N || '+', K = K + 1 where SID = ?", (sid,))
    db.commit()
    db.close()


def channel_of_two(tool, work, songs):
    """In work: a base catalogue of songs rows and the month after it (1% of
    its songs changed), published in that order into a signed channel
    folder. Returns (base, latest, key, channel, files, snapshot, update):
    the two catalogues' paths, the secret key's path (the public one beside it with
    .pub), the folder, its files' sizes by name, and the names of the
    latest snapshot and of the update."""
    base, latest = os.path.join(work, "base.db"), os.path.join(work, "latest.db")
    catalogue(tool, base, songs, 1)
    month(base, latest, songs, random.Random(2))
    key = os.path.join(work, "key")
    run([tool, "keygen", "-o", key])
    channel = os.path.join(work, "channel")
    run([tool, "publish", channel, base, "--key", key])
    run([tool, "publish", channel, latest, "--key", key])
    files = {name: os.path.getsize(os.path.join(channel, name)) for name in os.listdir(channel)}
    snapshot = max(n for n in files if n.endswith(".snapshot"))
    update = [n for n in files if n.endswith(".update")][0]
    return base, latest, key, channel, files, snapshot, update


def fresh_box(box, at):
    """Removes the database box with its journal files, then copies the
    catalogue at over it (none when at is None): a box before an install."""
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(box + suffix):
            os.remove(box + suffix)
    if at:
        shutil.copyfile(at, box)


def status_of(pid):
    """VmRSS, RssAnon and RssFile of a process in KiB, or None once it is gone."""
    values = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "RssAnon", "RssFile"):
                    values[name] = int(value.split()[0])
    except (OSError, ValueError):
        return None
    return values if len(values) == 3 else None


def sample_while(launcher):
    """Samples the command peak_rss runs (its child) until it ends: the
    largest anonymous memory seen, and the mapped files' pages at the
    largest resident size seen. Which part of the exact peak is the
    libraries' code and which the work's own memory, to within what a
    millisecond's sampling misses."""
    anon = mapped = rss = 0
    children = "/proc/%d/task/%d/children" % (launcher.pid, launcher.pid)
    while launcher.poll() is None:
        try:
            with open(children) as f:
                pids = [int(p) for p in f.read().split()]
        except OSError:
            pids = []
        for pid in pids:
            status = status_of(pid)
            if status:
                anon = max(anon, status["RssAnon"])
                if status["VmRSS"] >= rss:
                    rss, mapped = status["VmRSS"], status["RssFile"]
        time.sleep(0.001)
    return anon, mapped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--songs", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "tools", "dbutil")
    peak = os.path.join(build, "bench", "peak_rss")
    work = os.path.join(build, "box-memory-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    base, _, key, channel, files, snapshot, update = channel_of_two(tool, work, args.songs)
    public = key + ".pub"

    # The example host (examples/channel_host.c, built with the tests): a
    # box's program that links the library without the tool's libcurl.
    host = os.path.join(build, "tests", "cli", "channel_host")

    def install(at, by_host=False):
        box = os.path.join(work, "box.db")
        for suffix in ("", "-journal", "-wal", "-shm"):
            if os.path.exists(box + suffix):
                os.remove(box + suffix)
        if at:
            shutil.copyfile(at, box)
        out = os.path.join(work, "peak")
        if by_host:
            run([tool, "init", box])
            cmd = [peak, out, host, box, public, channel]
        else:
            cmd = [peak, out, tool, "update", box, channel, "--key", public]
        launcher = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sampled = sample_while(launcher)
        stdout, stderr = launcher.communicate()
        if launcher.returncode != 0:
            sys.exit("failed (%d): %s\n%s%s" % (launcher.returncode, " ".join(cmd), stdout, stderr))
        with open(out) as f:
            return int(f.read()), sampled

    snapshot_kib, update_kib, host_kib, parts = [], [], [], {"update": [], "snapshot": []}
    for r in range(args.runs):
        order = [("update", base), ("snapshot", None)]
        if r % 2:
            order.reverse()
        for name, at in order:
            kib, sampled = install(at)
            (update_kib if name == "update" else snapshot_kib).append(kib)
            parts[name].append(sampled)
        if os.path.exists(host):
            host_kib.append(install(None, by_host=True)[0])
    cache = sqlite3.connect(":memory:").execute("pragma cache_size").fetchone()[0]
    cache_kib = -cache if cache < 0 else cache * 4
    ratios = [s / u for s, u in zip(snapshot_kib, update_kib)]

    def spread(values):
        return "%.2f / %.2f / %.2f" % (min(values), statistics.median(values), max(values))

    print("songs: %d; snapshot %s: %d bytes; update %s: %d bytes" % (args.songs, snapshot, files[snapshot], update,
                                                                       files[update]))
    print("peak RSS installing the snapshot, KiB (min/median/max): %d / %d / %d"
          % (min(snapshot_kib), statistics.median(snapshot_kib), max(snapshot_kib)))
    print("peak RSS installing the 1%% update, KiB (min/median/max): %d / %d / %d"
          % (min(update_kib), statistics.median(update_kib), max(update_kib)))
    print("snapshot / update, side by side (min/median/max): %s" % spread(ratios))
    print("SQLite's page cache + 16 MiB: %d KiB; largest snapshot peak: %d KiB"
          % (cache_kib + 16384, max(snapshot_kib)))
    if host_kib:
        print("peak RSS of examples/channel_host.c installing the snapshot, KiB (min/median/max): %d / %d / %d"
              % (min(host_kib), statistics.median(host_kib), max(host_kib)))
    for name in ("snapshot", "update"):
        anon = [a for a, _ in parts[name]]
        mapped = [f for _, f in parts[name]]
        print("%s, sampled every millisecond: anonymous memory (heap, stacks) at most %d / %d / %d KiB; "
              "the program's and its libraries' mapped files at the peak %d / %d / %d KiB (min/median/max)"
              % (name, min(anon), statistics.median(anon), max(anon), min(mapped), statistics.median(mapped),
                 max(mapped)))


if __name__ == "__main__":
    main()
