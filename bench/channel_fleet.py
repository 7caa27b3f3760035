#!/usr/bin/env python3
"""The update channel for real: nginx serves a channel folder on localhost
and a fleet of boxes updates from it at once with `dbutil update http://...`.

A generated catalogue gets VERSIONS monthly versions (about 2% of the songs
retitled, 1% added, 0.5% withdrawn, a few singers renamed each month); each
is published with `dbutil publish --keep KEEP`. The boxes start at random
earlier versions (some further behind than KEEP: they take the snapshot;
some new, with an empty catalogue). All of them update concurrently; a
fifth of them go through a second nginx that serves at RATE bytes a second
and is stopped part way, so their downloads are cut; those retry, as a
fleet agent does after exit status 75, against the first server. At the end
every box must be at the latest fingerprint.

Reported: the bytes nginx served against a full copy of the database to
every box (fetched side by side from the same server with curl), and the
time per box, min/median/max.

Usage: bench/channel_fleet.py --dbutil PATH [--songs N] [--versions N]
           [--keep K] [--boxes N] [--work DIR]
"""
import argparse
import json
import os
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "scripts", "channel-server.sh")
UPDATED, CURRENT, TRY_LATER = 0, 3, 75


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def make_versions(dbutil, work, songs, versions, rng):
    """Writes v1.db ... vN.db; returns their paths."""
    catalogue = {sid: (f"Song {sid}", f"Singer {sid % (songs // 10)}", 1990 + sid % 30) for sid in range(1, songs + 1)}
    next_sid = songs + 1
    paths = []
    for version in range(1, versions + 1):
        if version > 1:
            sids = list(catalogue)
            for sid in rng.sample(sids, len(sids) // 50):
                title, singer, year = catalogue[sid]
                catalogue[sid] = (f"{title} ({version})", singer, year)
            for sid in rng.sample(sids, len(sids) // 200):
                del catalogue[sid]
            for _ in range(songs // 100):
                catalogue[next_sid] = (f"New song {next_sid}", f"Singer {next_sid % 50}", 2000 + version)
                next_sid += 1
            renamed = rng.sample(range(songs // 10), 3)
            for sid, (title, singer, year) in catalogue.items():
                if singer in {f"Singer {r}" for r in renamed}:
                    catalogue[sid] = (title, singer + f" v{version}", year)
        path = os.path.join(work, f"v{version}.db")
        run([dbutil, "init", path])
        db = sqlite3.connect(path)
        db.executemany("insert into song_tb(SID, N, A, YN) values(?, ?, ?, ?)",
                       ((sid, t, a, str(y)) for sid, (t, a, y) in sorted(catalogue.items())))
        db.executemany("insert or replace into singer_tb(A, S) values(?, 1)",
                       ((a,) for a in sorted({a for (_, a, _) in catalogue.values()})))
        db.commit()
        db.execute("vacuum")
        db.close()
        paths.append(path)
    return paths


def fingerprint(dbutil, path):
    return json.loads(run([dbutil, "fingerprint", path, "--json"]).stdout)["fingerprint"]


def served_bytes(log):
    """Body bytes nginx sent, from its access log (combined format)."""
    total = 0
    if os.path.exists(log):
        with open(log) as f:
            for line in f:
                parts = line.split('"')
                if len(parts) > 2:
                    fields = parts[2].split()
                    if len(fields) >= 2 and fields[1].isdigit():
                        total += int(fields[1])
    return total


def start_server(work, root, port, rate="0"):
    subprocess.run(["bash", SERVER, "start", work, root, str(port), rate], check=True)


def stop_server(work):
    subprocess.run(["bash", SERVER, "stop", work], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbutil", required=True)
    parser.add_argument("--songs", type=int, default=20000)
    parser.add_argument("--versions", type=int, default=8)
    parser.add_argument("--keep", type=int, default=4)
    parser.add_argument("--boxes", type=int, default=100)
    parser.add_argument("--rate", default="200k")
    parser.add_argument("--work", default=None)
    options = parser.parse_args()
    dbutil = os.path.abspath(options.dbutil)
    work = os.path.abspath(options.work or os.path.join(ROOT, "build", "channel-fleet"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rng = random.Random(2026)

    started = time.monotonic()
    versions = make_versions(dbutil, work, options.songs, options.versions, rng)
    run([dbutil, "keygen", "-o", os.path.join(work, "key")])
    key, public_key = os.path.join(work, "key"), os.path.join(work, "key.pub")
    channel = os.path.join(work, "channel")
    prototypes = {0: os.path.join(work, "box-new.db")}
    run([dbutil, "init", prototypes[0]])
    for number, path in enumerate(versions, start=1):
        run([dbutil, "publish", channel, path, "--key", key, "--keep", str(options.keep), "--channel", "songs"])
        if number < options.versions:
            prototypes[number] = os.path.join(work, f"box-v{number}.db")
            shutil.copy(prototypes[0], prototypes[number])
            run([dbutil, "update", prototypes[number], channel, "--key", public_key])
    latest = fingerprint(dbutil, versions[-1])
    print(f"catalogue: {options.songs} songs, {options.versions} versions, keep {options.keep}; "
          f"set up in {time.monotonic() - started:.1f} s")

    boxes = []
    for number in range(options.boxes):
        behind = rng.choice(list(prototypes))
        path = os.path.join(work, f"box{number:03d}.db")
        shutil.copy(prototypes[behind], path)
        boxes.append({"path": path, "start": behind, "tries": 0, "seconds": 0.0, "done": False})

    fast_port, slow_port = free_port(), free_port()
    fast_work, slow_work = os.path.join(work, "nginx-fast"), os.path.join(work, "nginx-slow")
    start_server(fast_work, channel, fast_port)
    start_server(slow_work, channel, slow_port, options.rate)
    cut = set(rng.sample(range(options.boxes), options.boxes // 5))
    try:
        # Round 1: every box at once; the cut ones through the slow server.
        rounds = 0
        retried = 0
        pending = list(range(options.boxes))
        while pending and rounds < 6:
            rounds += 1
            processes = {}
            for number in pending:
                box = boxes[number]
                port = slow_port if rounds == 1 and number in cut else fast_port
                box["tries"] += 1
                processes[number] = (time.monotonic(), subprocess.Popen(
                    [dbutil, "update", box["path"], f"http://127.0.0.1:{port}/", "--key", public_key,
                     "--json", "--timeout", "10"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            if rounds == 1 and cut:
                time.sleep(0.3)
                stop_server(slow_work)  # cuts the slow transfers in progress
            pending = []
            for number, (begun, process) in processes.items():
                process.wait()
            for number, (begun, process) in processes.items():
                out, err = process.communicate()
                boxes[number]["seconds"] += time.monotonic() - begun
                if process.returncode in (UPDATED, CURRENT):
                    boxes[number]["done"] = True
                elif process.returncode == TRY_LATER:
                    pending.append(number)
                else:
                    print(f"box {number}: exit {process.returncode}: {err.strip()}", file=sys.stderr)
            if rounds == 1:
                retried = len(pending)
        # Side by side: a full copy of the database to every box, from the
        # same server, all at once.
        shutil.copy(versions[-1], os.path.join(channel, "full-copy.db"))
        fleet_bytes = served_bytes(os.path.join(fast_work, "access.log"))
        copy_log_start = fleet_bytes
        copy_started = time.monotonic()
        copies = [subprocess.Popen(["curl", "-sf", "-o", os.path.join(work, f"copy{n:03d}.db"),
                                    f"http://127.0.0.1:{fast_port}/full-copy.db"]) for n in range(options.boxes)]
        copy_ok = all(c.wait() == 0 for c in copies)
        copy_seconds = time.monotonic() - copy_started
        copy_bytes = served_bytes(os.path.join(fast_work, "access.log")) - copy_log_start
        # One box at a time, side by side with one full copy at a time:
        # a box one version behind, a new box (the snapshot), a full copy.
        alone = {"one version behind": [], "new box (snapshot)": [], "full copy with curl": []}
        for run_number in range(5):
            for label, start in (("one version behind", options.versions - 1), ("new box (snapshot)", 0)):
                path = os.path.join(work, f"alone-{start}.db")
                shutil.copy(prototypes[start], path)
                begun = time.monotonic()
                run([dbutil, "update", path, f"http://127.0.0.1:{fast_port}/", "--key", public_key])
                alone[label].append(time.monotonic() - begun)
            begun = time.monotonic()
            run(["curl", "-sf", "-o", os.path.join(work, "alone-copy.db"), f"http://127.0.0.1:{fast_port}/full-copy.db"])
            alone["full copy with curl"].append(time.monotonic() - begun)
        os.remove(os.path.join(channel, "full-copy.db"))
    finally:
        stop_server(fast_work)
        stop_server(slow_work)

    update_bytes = fleet_bytes + served_bytes(os.path.join(slow_work, "access.log"))
    wrong = [n for n, box in enumerate(boxes) if not box["done"] or fingerprint(dbutil, box["path"]) != latest]
    times = sorted(box["seconds"] for box in boxes)
    database_size = os.path.getsize(versions[-1])
    print(f"boxes: {options.boxes} ({len(cut)} with a download cut in round 1), rounds: {rounds}, "
          f"starting versions: " + ", ".join(f"v{v}: {sum(1 for b in boxes if b['start'] == v)}"
                                              for v in sorted(prototypes)))
    print(f"bytes served for the updates: {update_bytes} ({update_bytes / options.boxes:.0f} a box); "
          f"full copies: {copy_bytes} ({database_size} a box); ratio {update_bytes / copy_bytes:.4f}")
    print(f"time per box (all its tries): min {times[0]:.3f} s, median {statistics.median(times):.3f} s, "
          f"max {times[-1]:.3f} s; the {options.boxes} full copies at once took {copy_seconds:.3f} s")
    print(f"boxes whose first try was cut and retried: {retried}")
    for label, seconds in alone.items():
        seconds.sort()
        print(f"one box alone, {label}: min {seconds[0]:.3f} s, median {statistics.median(seconds):.3f} s, "
              f"max {seconds[-1]:.3f} s (5 runs)")
    print(f"at the latest fingerprint: {options.boxes - len(wrong)} of {options.boxes}")
    if wrong or not copy_ok:
        print(f"fleet: FAILED (boxes not at the latest: {wrong[:10]})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
