#!/usr/bin/env python3
"""Runs the benchmark suite on programs built by bench/run.sh and prints
one table of ratios measured side by side in the same run.

  python3 bench/run.py --build DIR [--quick] [--runs N] [--no-callgrind]
                       [--arm DIR] [--baseline DIR] [--baseline-arm DIR] [--parts P,...]

Every comparison is run RUNS times (5, or 3 with --quick), the contenders
of one repeat one after the other in an order that rotates between
repeats; each repeat gives one ratio, and the table shows the smallest,
the median and the largest. Nothing here judges a time: the exit status is
non-zero only when a program fails or a database holds the wrong rows.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(ROOT, "examples", "generate_catalogue.py")

# info: the files of the main import comparison (warm and cold cache);
# scale: smaller sizes for the time per file; memory_files: the size at
# which peak memory is compared; callgrind_small and callgrind_info: the
# two sizes whose difference gives the instructions of one more file;
# check: the files that dbutil check and dbutil import --dry-run read.
FULL = {
    "runs": 5, "info": 200000, "check": 20000, "csv": 200000, "naive_per_folder": 500,
    "scale": [2000, 20000], "memory_files": 1000000, "cold": True, "callgrind": True,
    "callgrind_csv": 20000, "callgrind_small": 200, "callgrind_info": 2000, "micro_min_time": 0.3,
}
QUICK = {
    "runs": 3, "info": 2000, "check": 2000, "csv": 20000, "naive_per_folder": 50,
    "scale": [], "memory_files": 0, "cold": False, "callgrind": False,
    "callgrind_csv": 0, "callgrind_small": 0, "callgrind_info": 0, "micro_min_time": 0.05,
}


# The parts of a run, all by default; --parts names a few (a full run takes
# about 25 minutes, most of it the 1,000,000-file and cold-cache imports).
PARTS = ("csv", "info", "check", "cold", "scale", "memory", "views", "micro", "alloc", "counts")


def rotated(names, repeat):
    """The contenders in the order of one repeat: rotated by one each time."""
    k = repeat % len(names)
    return names[k:] + names[:k]


def tool_features(cli):
    """What a build of the dbutil tool offers: --jobs, and whether it picks
    each file's encoding itself (then one run takes a mixed folder). cli is
    the command that starts the tool, an emulator first where needed."""
    out = subprocess.run(cli + ["import", "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, universal_newlines=True).stdout
    return {"jobs": "--jobs" in out,
            "mixed": re.search(r"^\s*--big5\b.*\bthe default\b", out, re.M) is None}


class Bench:
    def __init__(self, build, data, quick, runs, callgrind, arm=None, baseline=None, baseline_arm=None,
                 parts=PARTS):
        self.build = os.path.abspath(build)
        self.arm = arm and os.path.abspath(arm)
        self.baseline = baseline and os.path.abspath(baseline)
        self.baseline_arm = baseline_arm and os.path.abspath(baseline_arm)
        self.data = os.path.abspath(data)
        self.work = os.path.join(self.build, "work")
        self.config = dict(QUICK if quick else FULL)
        if runs:
            self.config["runs"] = runs
        if not callgrind:
            self.config["callgrind"] = False
        self.parts = set(parts)
        self.quick = quick
        self.failures = []
        self.log_path = os.path.join(self.build, "bench.log")
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(self.data, exist_ok=True)
        self.log = open(self.log_path, "w")
        self.cli = os.path.join(self.build, "tools", "dbutil")
        self.tool = lambda name: os.path.join(self.build, "bench", name)
        for program in [self.cli] + [self.tool(n) for n in
                                     ("raw_csv_loader", "raw_info_import", "naive_host",
                                      "batch_host", "alloc_count", "micro_bench", "peak_rss")]:
            if not os.access(program, os.X_OK):
                sys.exit("bench: %s is missing; build with bench/run.sh" % program)
        self.sqlite3 = shutil.which("sqlite3")
        if not self.sqlite3:
            sys.exit("bench: the sqlite3 shell is missing (scripts/install-deps.sh bench)")
        self.features = tool_features([self.cli])
        self.notes = []  # what could not be measured, for the report

    # --- running programs -------------------------------------------------

    def tool_commands(self):
        """The commands the built tool knows, from its overview."""
        out = subprocess.run([self.cli, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True).stdout
        return set(re.findall(r"^  ([a-z]+) ", out, re.M))

    def note(self, text):
        print(text, file=sys.stderr, flush=True)
        self.log.write(text + "\n")
        self.log.flush()

    def fail(self, text):
        self.failures.append(text)
        self.note("FAILED: " + text)

    def run(self, cmd, what, rss=False, stdout=None):
        """Runs cmd; returns (wall seconds, peak RSS in KiB or 0) and
        records a failure when it exits non-zero. With rss, the command
        runs under peak_rss, which measures it apart from this process.
        Standard output goes to the log unless stdout says otherwise."""
        rss_file = os.path.join(self.work, "rss.txt")
        if rss:
            cmd = [self.tool("peak_rss"), rss_file] + cmd
        self.log.write("$ %s\n" % " ".join(cmd))
        self.log.flush()
        start = time.perf_counter()
        code = subprocess.call(cmd, stdin=subprocess.DEVNULL, stdout=stdout or self.log, stderr=self.log)
        wall = time.perf_counter() - start
        if code != 0:
            self.fail("%s exited with %d (see %s)" % (what, code, self.log_path))
        peak = 0
        if rss and os.path.exists(rss_file):
            with open(rss_file) as f:
                peak = int(f.read().strip() or 0)
            os.remove(rss_file)
        return wall, peak

    def phase_time(self, cmd, what):
        """Runs cmd and returns the seconds of its "writer phase: S s" line."""
        out_path = os.path.join(self.work, "phase.txt")
        with open(out_path, "w") as out:
            self.run(cmd, what, stdout=out)
        with open(out_path) as f:
            text = f.read()
        os.remove(out_path)
        self.log.write(text)
        match = re.search(r"^writer phase: ([0-9.]+) s$", text, re.M)
        if not match:
            self.fail("%s printed no writer phase" % what)
            return 0.0
        return float(match.group(1))

    def run_all(self, cmds, what, rss=False):
        """Runs several commands in turn: summed time, largest peak RSS."""
        wall, peak = 0.0, 0
        for cmd in cmds:
            w, r = self.run(cmd, what, rss)
            wall += w
            peak = max(peak, r)
        return wall, peak

    def fresh_db(self, name):
        path = os.path.join(self.work, name)
        for suffix in ("", "-journal", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        self.run([self.cli, "init", path], "dbutil init")
        return path

    def drop_db(self, path):
        for suffix in ("", "-journal"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)

    # --- data ---------------------------------------------------------------

    def generator_stamp(self, args):
        with open(GENERATOR, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        return digest + " " + " ".join(args)

    def generate(self, target, stamp_file, args):
        stamp = self.generator_stamp(args)
        if os.path.exists(stamp_file) and open(stamp_file).read() == stamp:
            return
        self.note("generating %s" % target)
        partial = target + ".partial"
        for path in (target, partial):
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        out_args = [a if a != "@OUT" else partial for a in args]
        subprocess.run([sys.executable, GENERATOR] + out_args, check=True)
        os.rename(partial, target)
        with open(stamp_file, "w") as f:
            f.write(stamp)

    def info_data(self, count):
        folder = os.path.join(self.data, "info-%d" % count)
        self.generate(folder, folder + ".stamp",
                      ["--count", str(count), "--out", "@OUT", "--encoding", "mixed", "--seed", "1"])
        return folder

    def csv_data(self, rows):
        path = os.path.join(self.data, "songs-%d.csv" % rows)
        self.generate(path, path + ".stamp", ["--csv", "@OUT", "--rows", str(rows), "--seed", "1"])
        return path

    # --- checks ---------------------------------------------------------------

    def rows_digest(self, db, sql):
        con = sqlite3.connect(db)
        try:
            digest = hashlib.sha256()
            count = 0
            for row in con.execute(sql):
                digest.update(repr(row).encode())
                count += 1
            return count, digest.hexdigest()
        finally:
            con.close()

    def check_rows(self, label, db, expected, sql):
        count, digest = self.rows_digest(db, sql)
        if count != expected:
            self.fail("%s: %d rows in song_tb, expected %d" % (label, count, expected))
        return digest

    # --- the comparisons ----------------------------------------------------------

    def csv_commands(self, db, path):
        return {
            "dbutil csv": [[self.cli, "csv", db, "song_tb", path]],
            "sqlite3 shell": [[self.sqlite3, "-batch", "-init", "/dev/null", db,
                               ".import --csv %s song_tb" % path]],
            "raw loader": [[self.tool("raw_csv_loader"), db, "song_tb", path]],
            "typed floor": [[self.tool("raw_csv_loader"), "--typed", db, "song_tb", path]],
            # The library without the tool: one ek_import_csv call.
            "library alone": [[self.tool("batch_host"), db, "--csv", "song_tb", path]],
        }

    def tool_import(self, db, folder, cli=None, features=None, serial=False, per_encoding=False):
        """dbutil import of a generated folder with default options: one run
        of the whole folder when the tool picks each file's encoding, else
        (or with per_encoding) one run per encoding folder with its flag.
        serial adds --jobs 1 where the tool has it."""
        cli = cli or self.cli
        features = features or self.features
        extra = ["--jobs", "1"] if serial and features["jobs"] else []
        if features["mixed"] and not per_encoding:
            return [[cli, "import", db, folder, "--quiet"] + extra]
        return [[cli, "import", db, os.path.join(folder, enc), "--" + enc, "--quiet"] + extra
                for enc in ("big5", "utf8")]

    def info_commands(self, db, folder):
        both = ["--big5", os.path.join(folder, "big5"), "--utf8", os.path.join(folder, "utf8")]
        commands = {
            "dbutil import": self.tool_import(db, folder),
            # The floor: one process, one transaction, one thread.
            "raw program": [[self.tool("raw_info_import"), db] + both],
            "raw program, a savepoint per file": [[self.tool("raw_info_import"), "--savepoint", db] + both],
            # What the one writing thread must do a file, rows parsed beforehand;
            # its time is the program's own "writer phase" (see phase_time).
            "writer floor": [[self.tool("raw_info_import"), "--writer-floor", db] + both],
            # The library without the tool: one call per folder, one transaction.
            "library host": [[self.tool("batch_host"), db] + both],
        }
        if self.features["jobs"]:
            commands["dbutil import --jobs 1"] = self.tool_import(db, folder, serial=True)
        return commands

    def measure_csv(self, rows, repeat, results):
        path = self.csv_data(rows)
        order = rotated(list(self.csv_commands("", path)), repeat)
        digests = {}
        for name in order:
            db = self.fresh_db("csv.db")
            wall, _ = self.run_all(self.csv_commands(db, path)[name], name)
            results.setdefault(name, []).append(wall)
            if repeat == 0:
                digests[name] = self.check_rows(name, db, rows, self.typed_rows_sql(db))
            self.drop_db(db)
        # Every loader must store the very same values of the same types.
        if repeat == 0 and len(set(digests.values())) != 1:
            self.fail("the CSV loaders stored different rows")

    def typed_rows_sql(self, db):
        con = sqlite3.connect(db)
        columns = [row[1] for row in con.execute("pragma table_info(song_tb)")]
        con.close()
        return "select %s from song_tb order by SID" % ", ".join(
            "quote(\"%s\")" % c for c in columns)

    def measure_info(self, folder, count, repeat, results, rss):
        names = list(self.info_commands("", folder)) + ["naive host"]
        per_folder = self.config["naive_per_folder"]
        key_sql = "select SID, N, A, TYPE from song_tb order by SID"
        kept = {}
        for name in rotated(names, repeat):
            db = self.fresh_db(name.replace(" ", "_").replace(",", "") + ".db")
            if name == "naive host":
                cmd = [[self.tool("naive_host"), db, str(per_folder),
                        "--big5", os.path.join(folder, "big5"), "--utf8", os.path.join(folder, "utf8")]]
            else:
                cmd = self.info_commands(db, folder)[name]
            if name == "writer floor":
                wall, peak = self.phase_time(cmd[0], name), 0
            else:
                wall, peak = self.run_all(cmd, name, rss=True)
            files = 2 * per_folder if name == "naive host" else count
            results.setdefault(name, []).append(wall / files)
            rss.setdefault(name, []).append(peak)
            if repeat == 0:
                self.check_rows(name, db, files, key_sql)
                kept[name] = db
            else:
                self.drop_db(db)
        if repeat != 0:
            return
        # The comparison is honest only if every contender stored the same songs.
        _, want = self.rows_digest(kept["raw program"], key_sql)
        for other in kept:
            if other == "naive host":
                continue
            _, got = self.rows_digest(kept[other], key_sql)
            if want != got:
                self.fail("the raw program and %s stored different SID, N, A, TYPE" % other)
        con = sqlite3.connect(kept["naive host"])
        con.execute("attach database ? as full", (kept["dbutil import"],))
        naive = con.execute("select SID, N, A, TYPE from song_tb order by SID").fetchall()
        same = con.execute("select f.SID, f.N, f.A, f.TYPE from full.song_tb f "
                           "join song_tb n on n.SID = f.SID order by f.SID").fetchall()
        con.close()
        if naive != same:
            self.fail("the naive host and dbutil import stored different SID, N, A, TYPE")
        for db in kept.values():
            self.drop_db(db)

    def measure_check(self, folder, count, repeat, results):
        """dbutil check and dbutil import --dry-run of the same folder: both
        read every file and write nothing (the dry run lists each file's
        values, the check its findings). Exit status 1 (findings, refused
        files) is part of the run."""
        db = os.path.join(self.work, "dry-run.db")  # a dry run never creates it
        commands = {
            "dbutil check": [self.cli, "check", folder],
            "dbutil import --dry-run": [self.cli, "import", db, folder, "--dry-run", "--quiet"],
        }
        for name in rotated(list(commands), repeat):
            self.log.write("$ %s\n" % " ".join(commands[name]))
            self.log.flush()
            with open(os.devnull, "w") as sink:
                start = time.perf_counter()
                code = subprocess.call(commands[name], stdin=subprocess.DEVNULL, stdout=sink, stderr=self.log)
                wall = time.perf_counter() - start
            if code not in (0, 1):
                self.fail("%s exited with %d (see %s)" % (name, code, self.log_path))
            results.setdefault(name, []).append(wall / count)

    def drop_caches(self):
        subprocess.call(["sync"])
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")

    def measure_cold(self, folder, count, repeat, results):
        """The same import with an empty page cache before each contender."""
        names = ["dbutil import", "raw program"]
        for name in rotated(names, repeat):
            db = self.fresh_db("cold.db")
            cmd = self.info_commands(db, folder)[name]
            self.drop_caches()
            wall, _ = self.run_all(cmd, name + " (cold)")
            results.setdefault(name, []).append(wall / count)
            if repeat == 0:
                self.check_rows(name + " (cold)", db, count, "select SID from song_tb order by SID")
            self.drop_db(db)

    def measure_scale(self, folders, repeat, results):
        names = ["dbutil import", "raw program"]
        for count, folder in folders:
            for name in rotated(names, repeat):
                db = self.fresh_db("scale.db")
                wall, rss = self.run_all(self.info_commands(db, folder)[name], name, rss=True)
                if repeat == 0:
                    self.check_rows("%s (%d files)" % (name, count), db, count,
                                    "select SID from song_tb order by SID")
                results.setdefault((name, count), []).append((wall / count, rss))
                self.drop_db(db)

    # --- reading the catalogue back: dbutil list and dbutil book ---------------

    VIEW_NAMES = ["dbutil list --sort book", "sqlite3 shell, sorted", "dbutil book"]
    # The baseline: SQLite's own sort of the listed columns by language,
    # title length and stroke counts, printed by the shell.
    SORTED_SQL = ("select SID, N, A, L, TYPE, YNINT / 100, W, W2, W3 from song_tb "
                  "order by L = '', L, length(N), W, W2, W3, N, SID")

    def view_catalogues(self):
        """The smallest and the largest scale catalogue, imported once each."""
        catalogues = []
        sizes = self.config["scale"] + [self.config["info"]]
        for count in sorted({sizes[0], sizes[-1]}):
            db = self.fresh_db("view-%d.db" % count)
            self.run_all(self.info_commands(db, self.info_data(count))["dbutil import"], "dbutil import")
            catalogues.append((count, db))
        return catalogues

    def measure_views(self, catalogues, repeat, results, sizes):
        names = self.VIEW_NAMES
        order = names[repeat % len(names):] + names[:repeat % len(names)]
        for count, db in catalogues:
            html = os.path.join(self.work, "book-%d.html" % count)
            listed = os.path.join(self.work, "list-%d.tsv" % count)
            for name in order:
                if name == "dbutil book":
                    cmd = [self.cli, "book", db, "-o", html]
                elif name == "dbutil list --sort book":
                    cmd = [self.cli, "list", db, "--sort", "book", "--format", "tsv"]
                else:
                    cmd = [self.sqlite3, "-batch", "-init", "/dev/null", db, self.SORTED_SQL]
                keep = repeat == 0 and name == "dbutil list --sort book"
                with open(listed if keep else os.devnull, "wb") as out:
                    wall, rss = self.run(cmd, name, rss=True, stdout=out)
                results.setdefault((name, count), []).append((wall, rss))
            if repeat != 0:
                continue
            with open(listed, "rb") as f:
                lines = sum(1 for _ in f)
            if lines != count + 1:
                self.fail("dbutil list printed %d lines for %d songs" % (lines, count))
            with open(html, "rb") as f:
                book = f.read()
            entries = book.count(b"<p><b>")
            if entries != count:
                self.fail("dbutil book holds %d entries for %d songs" % (entries, count))
            sizes[count] = len(book)
            os.remove(listed)

    def measure_micro(self):
        out = os.path.join(self.work, "micro.json")
        self.run([self.tool("micro_bench"), "--benchmark_repetitions=%d" % self.config["runs"],
                  "--benchmark_enable_random_interleaving=true",
                  "--benchmark_min_time=%g" % self.config["micro_min_time"],
                  "--benchmark_out=" + out, "--benchmark_out_format=json"], "micro_bench")
        runs = {}
        if not os.path.exists(out):
            return runs
        with open(out) as f:
            report = json.load(f)
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
        for entry in report.get("benchmarks", []):
            if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
                if entry.get("error_occurred"):
                    self.fail("micro_bench %s: %s" % (entry["name"], entry.get("error_message")))
                continue
            ns = entry["real_time"] * scale[entry.get("time_unit", "ns")]
            items = entry.get("items_per_second")
            per_item = ns
            if items:  # time of one item rather than of one iteration
                per_item = 1e9 / items
            runs.setdefault(entry["run_name"], []).append(per_item)
        return runs

    def measure_allocations(self, folder):
        db = self.fresh_db("alloc.db")
        out = os.path.join(self.work, "alloc.txt")
        with open(out, "w") as f:
            code = subprocess.call([self.tool("alloc_count"), db, "--big5", os.path.join(folder, "big5"),
                                    "--utf8", os.path.join(folder, "utf8")], stdout=f, stderr=self.log)
        if code != 0:
            self.fail("alloc_count exited with %d" % code)
        lines = []
        for line in open(out):
            if line.startswith("alloc "):
                parts = line.split()
                lines.append(dict([("encoding", parts[1])] + [p.split("=") for p in parts[2:]]))
        self.drop_db(db)
        return lines

    def callgrind(self, cmds, name):
        total = 0
        for i, cmd in enumerate(cmds):
            out = os.path.join(self.build, "callgrind", "%s.%d.out" % (name, i))
            os.makedirs(os.path.dirname(out), exist_ok=True)
            self.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd,
                     "callgrind " + name)
            ir = None
            for line in open(out):
                if line.startswith("summary:") or line.startswith("totals:"):
                    ir = int(line.split()[1])
            if ir is None:
                self.fail("no instruction count in %s" % out)
                return None
            total += ir
            with open(out + ".txt", "w") as annotated:
                subprocess.call(["callgrind_annotate", "--inclusive=no", out], stdout=annotated,
                                stderr=subprocess.DEVNULL)
        return total

    def qemu_count(self, cmds, name):
        """Instructions of 32-bit ARM commands under qemu-arm with the
        counting plugin, summed over the commands."""
        total = 0
        plugin = self.tool("libqemu_insn_count.so")
        out = os.path.join(self.work, "insns.txt")
        for cmd in cmds:
            if os.path.exists(out):
                os.remove(out)
            self.run(["qemu-arm", "-plugin", "%s,outfile=%s" % (plugin, out)] + cmd, "qemu-arm " + name)
            if not os.path.exists(out):
                self.fail("no instruction count from qemu-arm for %s" % name)
                return None
            total += int(open(out).read().split()[1])
        return total

    def serial_counts(self, label, counter, cli, init, small, large):
        """Instructions of one more file on the serial import path: the
        count at large files less the count at small files, per file."""
        features = tool_features(init)
        totals = []
        for count, folder in ((small[0], small[1]), (large[0], large[1])):
            db = os.path.join(self.work, "cg.db")
            self.drop_db(db)
            self.run(init + ["init", db], "dbutil init")
            # The same commands for every build, whatever encoding rule it has.
            cmds = self.tool_import(db, folder, cli=cli, features=features, serial=True, per_encoding=True)
            if counter == "callgrind":
                total = self.callgrind(cmds, "%s-%d" % (label, count))
            else:
                total = self.qemu_count(cmds, "%s-%d" % (label, count))
            self.check_rows("%s under %s" % (label, counter), db, count, "select SID from song_tb")
            self.drop_db(db)
            if total is None:
                return None
            totals.append(total)
        return (totals[1] - totals[0]) / (large[0] - small[0])

    def measure_callgrind(self):
        counts = {}
        path = self.csv_data(self.config["callgrind_csv"])
        for name in ("dbutil csv", "library alone", "sqlite3 shell", "raw loader", "typed floor"):
            db = self.fresh_db("cg.db")
            counts[name] = self.callgrind(self.csv_commands(db, path)[name], name.replace(" ", "_"))
            self.check_rows(name + " under callgrind", db, self.config["callgrind_csv"],
                            "select SID from song_tb")
            self.drop_db(db)
        small = (self.config["callgrind_small"], self.info_data(self.config["callgrind_small"]))
        large = (self.config["callgrind_info"], self.info_data(self.config["callgrind_info"]))
        folder = large[1]
        for name in ("library host", "raw program", "raw program, a savepoint per file"):
            db = self.fresh_db("cg.db")
            counts[name] = self.callgrind(self.info_commands(db, folder)[name],
                                          name.replace(" ", "_").replace(",", ""))
            self.check_rows(name + " under callgrind", db, large[0], "select SID from song_tb")
            self.drop_db(db)
        per_file = {}
        per_file[("x86_64", "after")] = self.serial_counts("serial", "callgrind", self.cli, [self.cli],
                                                           small, large)
        if self.baseline:
            cli = os.path.join(self.baseline, "tools", "dbutil")
            per_file[("x86_64", "before")] = self.serial_counts("serial-before", "callgrind", cli, [cli],
                                                                small, large)
        for build, when in ((self.arm, "after"), (self.baseline_arm, "before")):
            if not build:
                continue
            if not shutil.which("qemu-arm"):
                self.notes.append("armhf instruction counts: qemu-arm is missing")
                break
            cli = os.path.join(build, "tools", "dbutil")
            per_file[("armhf", when)] = self.serial_counts("serial-arm-" + when, "qemu", cli,
                                                           ["qemu-arm", cli], small, large)
        counts["per file"] = per_file
        return counts

    # --- the whole run ------------------------------------------------------------

    def main(self):
        c = self.config
        runs = c["runs"]
        want = self.parts.__contains__
        info_folder = self.info_data(c["info"])
        scale_folders = [(n, self.info_data(n)) for n in c["scale"]] if want("scale") else []
        memory_folder = self.info_data(c["memory_files"]) if c["memory_files"] and want("memory") else None
        if want("csv"):
            self.csv_data(c["csv"])
        cold = c["cold"] and want("cold") and os.geteuid() == 0
        if c["cold"] and want("cold") and not cold:
            self.notes.append("cold cache: not measured (dropping the page cache needs root)")

        view_catalogues = self.view_catalogues() if want("views") else []
        view_results, book_sizes = {}, {}
        r = {"csv": {}, "info": {}, "info_rss": {}, "cold": {}, "scale": {}, "memory": {}, "check": {}}
        check_folder = self.info_data(c["check"]) if want("check") and "check" in self.tool_commands() else None
        # An untimed pass reads the files of the warm comparisons into the page
        # cache. The 1,000,000-file imports and the cold runs, which evict it,
        # come after all warm repeats.
        for folder in ([info_folder] if want("info") else []) + [f for _, f in scale_folders]:
            db = self.fresh_db("warm-up.db")
            self.run_all(self.info_commands(db, folder)["raw program"], "warm-up")
            self.drop_db(db)
        for repeat in range(runs):
            self.note("repeat %d of %d (warm cache)" % (repeat + 1, runs))
            if want("csv"):
                self.measure_csv(c["csv"], repeat, r["csv"])
            if want("info"):
                self.measure_info(info_folder, c["info"], repeat, r["info"], r["info_rss"])
            if check_folder:
                self.measure_check(check_folder, c["check"], repeat, r["check"])
            self.measure_scale(scale_folders, repeat, r["scale"])
            if view_catalogues:
                self.measure_views(view_catalogues, repeat, view_results, book_sizes)
        for repeat in range(runs if memory_folder else 0):
            self.note("repeat %d of %d (%s files)" % (repeat + 1, runs, format(c["memory_files"], ",")))
            self.measure_scale([(c["memory_files"], memory_folder)], repeat, r["memory"])
        for repeat in range(runs if cold else 0):
            self.note("repeat %d of %d (cold cache)" % (repeat + 1, runs))
            self.measure_cold(info_folder, c["info"], repeat, r["cold"])
        for _, db in view_catalogues:
            self.drop_db(db)
        micro, allocations, counts = {}, [], {}
        if want("micro"):
            self.note("microbenchmarks")
            micro = self.measure_micro()
        if want("alloc"):
            self.note("allocation count")
            allocations = self.measure_allocations(self.info_data(2000))
        if c["callgrind"] and want("counts"):
            self.note("instruction counts")
            counts = self.measure_callgrind()
        report = self.report(r, micro, allocations, counts)
        if view_catalogues:
            report += self.report_views(view_results, book_sizes)
        print(report)
        with open(os.path.join(self.build, "results.md"), "w") as f:
            f.write(report)
        if self.failures:
            print("bench: %d failure(s):" % len(self.failures))
            for failure in self.failures:
                print("  " + failure)
            return 1
        return 0

    # --- the table ------------------------------------------------------------------

    def report(self, r, micro, allocations, counts):
        c = self.config
        lines = []
        add = lines.append

        def spread(values, fmt="%.2f"):
            if not values:
                return "-"
            return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))

        def ratios(a, b):
            return [x / y for x, y in zip(a, b) if y > 0]

        def verdict(values, limit):
            if not values:
                return "-"
            return "met" if statistics.median(values) <= limit else "missed"

        def median(values, scale=1.0, fmt="%.3f"):
            return fmt % (scale * statistics.median(values)) if values else "-"

        def row(label, results, a, b, target=None, unit="s", scale=1.0, fmt="%.3f"):
            """One comparison: the ratios of a to b repeat by repeat."""
            values = ratios(results.get(a, []), results.get(b, []))
            if not values:
                return
            times = "%s %s / %s %s" % (median(results[a], scale, fmt), unit, median(results[b], scale, fmt), unit)
            add("| %s | %s | %s | %s | %s |" % (label, spread(values), "<= %s" % target if target else "-",
                                               verdict(values, target) if target else "-", times))

        add("Run of %s on %s, %d usable cores (of %d), %s mode, %d repeats; SQLite %s."
            % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), platform.machine(),
               len(os.sched_getaffinity(0)), os.cpu_count(),
               "quick" if self.quick else "full", c["runs"], sqlite3.sqlite_version))
        add("Ratios are min / median / max over the repeats; each ratio compares runs of one repeat.")
        add("dbutil import runs with default options (%s)."
            % ("one run over the mixed folder" if self.features["mixed"] else
               "one run per encoding folder: the tool takes one encoding a run"))
        add("")
        add("| comparison | ratio | target | verdict (median) | median times |")
        add("|---|---|---|---|---|")
        rows = format(c["csv"], ",")
        row("CSV load, %s rows: dbutil csv / sqlite3 shell" % rows, r["csv"], "dbutil csv", "sqlite3 shell", 0.45)
        row("CSV load: dbutil csv / typed-insert floor", r["csv"], "dbutil csv", "typed floor", 1.25)
        row("CSV load: library alone (ek_import_csv) / sqlite3 shell", r["csv"], "library alone", "sqlite3 shell",
            0.45)
        row("CSV load: library alone / typed-insert floor", r["csv"], "library alone", "typed floor", 1.25)
        row("CSV load: dbutil csv / text-insert floor", r["csv"], "dbutil csv", "raw loader")
        row("CSV load: sqlite3 shell / text-insert floor", r["csv"], "sqlite3 shell", "raw loader")
        files = format(c["info"], ",")
        us = dict(unit="us per file", scale=1e6, fmt="%.1f")
        row("Info import, %s files, warm cache: dbutil import / raw program" % files, r["info"],
            "dbutil import", "raw program", 0.6, **us)
        row("Info import, warm: dbutil import --jobs 1 / raw program", r["info"], "dbutil import --jobs 1",
            "raw program", 1.1, **us)
        row("Info import, %s files, cold cache: dbutil import / raw program" % files, r["cold"],
            "dbutil import", "raw program", 0.4, **us)
        row("Info import, warm: library alone (one call, one transaction) / raw program", r["info"],
            "library host", "raw program", **us)
        row("Info import, warm: writer floor (the lookup and the two inserts in a savepoint a file, "
            "rows parsed beforehand) / raw program", r["info"], "writer floor", "raw program", **us)
        row("Info import, warm: dbutil import / writer floor", r["info"], "dbutil import", "writer floor", **us)
        row("Cost of a savepoint per file: raw program with / without", r["info"],
            "raw program, a savepoint per file", "raw program", **us)
        row("Info import per file: naive host (%s files) / dbutil import" % format(2 * c["naive_per_folder"], ","),
            r["info"], "naive host", "dbutil import", **us)
        row("Reading %s files, writing nothing: dbutil check / dbutil import --dry-run" % format(c["check"], ","),
            r["check"], "dbutil check", "dbutil import --dry-run", 1.0, **us)
        if c["memory_files"]:
            n = c["memory_files"]
            peaks = {name: [m / 1024 for _, m in r["memory"].get((name, n), [])]
                     for name in ("dbutil import", "raw program")}
            row("Peak memory at %s files: dbutil import / raw program" % format(n, ","), peaks,
                "dbutil import", "raw program", 2.0, unit="MiB", fmt="%.1f")
        sizes = [(n, r["scale"]) for n in c["scale"] if r["scale"]]
        if r["info"]:
            sizes.append((c["info"], None))
        if r["memory"]:
            sizes.append((c["memory_files"], r["memory"]))
        if sizes:
            add("")
            add("Time per file and peak memory by size (peak RSS from getrusage, the largest of a contender's"
                " processes):")
            add("")
            add("| files | dbutil import us per file | dbutil import / raw program "
                "| peak RSS MiB, dbutil import | peak RSS MiB, raw program |")
            add("|---|---|---|---|---|")
        for count, table in sizes:
            if table is None:  # the main comparison's runs
                tool = list(zip(r["info"].get("dbutil import", []), r["info_rss"].get("dbutil import", [])))
                raw = list(zip(r["info"].get("raw program", []), r["info_rss"].get("raw program", [])))
            else:
                tool = table.get(("dbutil import", count), [])
                raw = table.get(("raw program", count), [])
            per_file = [t for t, _ in tool]
            add("| %s | %s | %s | %s | %s |"
                % (format(count, ","), spread([1e6 * t for t in per_file], "%.1f"),
                   spread(ratios(per_file, [t for t, _ in raw])),
                   spread([m / 1024 for _, m in tool], "%.1f"), spread([m / 1024 for _, m in raw], "%.1f")))
        add("")
        if micro:
            add("Per-stage costs (Google Benchmark, %d repetitions interleaved; ns per operation):" % c["runs"])
            add("")
            add("| stage | ns per op | ratio |")
            add("|---|---|---|")

            def micro_row(label, name, other=None, other_label=""):
                values = micro.get(name, [])
                ratio = ""
                if other and micro.get(other):
                    ratio = "%s vs %s" % (spread(ratios(values, micro[other])), other_label)
                add("| %s | %s | %s |" % (label, spread(values, "%.1f"), ratio))

            micro_row("split_info_line, one line", "BM_split_info_line", "BM_sscanf_info_line", "sscanf")
            micro_row("sscanf \"%7s %127s %127[^\\r\\n]\", one line", "BM_sscanf_info_line")
            for arg, label in (("0", "Big5"), ("1", "UTF-8")):
                micro_row("rules of columns 1..53 on a filled record, %s, as the import runs them" % label,
                          "BM_patch_val_pass_import/" + arg)
                micro_row("patch_val 1..53, %s, from a host (stored singer looked up each pass)" % label,
                          "BM_patch_val_pass_standalone/" + arg, "BM_patch_val_pass_import/" + arg,
                          "as the import runs them")
            micro_row("restoring the record (included in the passes above)", "BM_record_restore")
            micro_row("get_stroke_from_table, one code", "BM_get_stroke_from_table")
            micro_row("Big5ToUtf8, 30-character name, in place", "BM_Big5ToUtf8_name",
                      "BM_iconv_big5_to_utf8_name", "iconv")
            micro_row("Utf8ToBig5, 30-character name, in place", "BM_Utf8ToBig5_name",
                      "BM_iconv_utf8_to_big5_name", "iconv")
            micro_row("iconv CP950 to UTF-8, same name", "BM_iconv_big5_to_utf8_name")
            micro_row("iconv UTF-8 to CP950, same name", "BM_iconv_utf8_to_big5_name")
            micro_row("conversion tables built at start-up, CP950 and HKSCS", "BM_big5_tables_with_hkscs",
                      "BM_big5_tables_cp950", "CP950 only")
            micro_row("conversion tables built at start-up, CP950 only", "BM_big5_tables_cp950")
            add("")
        if allocations:
            add("Heap allocations while importing files with dbutil_db_update_recoder_files in one transaction:")
            add("")
            add("| files | outside SQLite | outside SQLite per added file | SQLite's allocator per added file |")
            add("|---|---|---|---|")
            for a in allocations:
                add("| %s %s | %s (a call of %s: %s) | %s | %s |"
                    % (a["files"], a["encoding"], a["outside"], a["small_files"], a["small_outside"],
                       a["marginal_outside"], a["marginal_sqlite"]))
        if counts:
            add("")
            add("Instruction counts (valgrind --tool=callgrind, Ir of all processes of a contender):")
            add("")
            add("| comparison | Ir | Ir ratio |")
            add("|---|---|---|")

            def cg(label, a, b):
                if counts.get(a) and counts.get(b):
                    add("| %s | %s / %s | %.3f |" % (label, format(counts[a], ","), format(counts[b], ","),
                                                     counts[a] / counts[b]))

            n = format(c["callgrind_csv"], ",")
            cg("CSV %s rows: dbutil csv / sqlite3 shell" % n, "dbutil csv", "sqlite3 shell")
            cg("CSV %s rows: dbutil csv / typed-insert floor" % n, "dbutil csv", "typed floor")
            cg("CSV %s rows: dbutil csv / text-insert floor" % n, "dbutil csv", "raw loader")
            cg("CSV %s rows: library alone / sqlite3 shell" % n, "library alone", "sqlite3 shell")
            cg("CSV %s rows: library alone / typed-insert floor" % n, "library alone", "typed floor")
            cg("Info %s files: library alone / raw program" % format(c["callgrind_info"], ","),
               "library host", "raw program")
            cg("Info %s files: raw program with a savepoint per file / without" % format(c["callgrind_info"], ","),
               "raw program, a savepoint per file", "raw program")
            if counts.get("raw program, a savepoint per file") and counts.get("raw program"):
                add("| The savepoint of one file (SAVEPOINT and RELEASE, prepared once) | %s Ir per file | |"
                    % format(round((counts["raw program, a savepoint per file"] - counts["raw program"])
                                   / c["callgrind_info"]), ","))
            per_file = counts.get("per file", {})
            add("")
            add("Instructions of one more file on the serial import path (dbutil import%s, one run per encoding"
                " folder): the count at %s files less the count at %s, per file. x86_64 by callgrind, armhf"
                " by qemu-arm with bench/qemu_insn_count.c; before: the build given with --baseline."
                % (" --jobs 1" if self.features["jobs"] else "", format(c["callgrind_info"], ","),
                   format(c["callgrind_small"], ",")))
            add("")
            add("| build | before | after | after / before |")
            add("|---|---|---|---|")
            for arch in ("x86_64", "armhf"):
                before, after = per_file.get((arch, "before")), per_file.get((arch, "after"))
                if before is None and after is None:
                    continue
                add("| %s | %s | %s | %s |" % (arch, format(round(before), ",") if before else "-",
                                               format(round(after), ",") if after else "-",
                                               "%.3f" % (after / before) if before and after else "-"))
            add("")
            add("callgrind_annotate output: %s/callgrind/*.txt" % self.build)
        for note in self.notes:
            add("")
            add("Not measured: " + note)
        add("")
        return "\n".join(lines)


    def report_views(self, results, sizes):
        """The table of dbutil list and dbutil book."""
        lines = ["Reading the catalogue back (imported from the scale folders; min / median / max; "
                 "peak RSS from getrusage):", "",
                 "| songs | dbutil list --sort book s | sqlite3 shell, sorted s | list / shell "
                 "| dbutil book s | book / list | peak RSS MiB, list | peak RSS MiB, book | book file MiB |",
                 "|---|---|---|---|---|---|---|---|---|"]

        def spread(values, fmt="%.2f"):
            if not values:
                return "-"
            return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))

        for count in sorted(sizes):
            listed, shell, book = ([t for t, _ in results.get((name, count), [])] for name in self.VIEW_NAMES)
            rss = {name: [m / 1024 for _, m in results.get((name, count), [])] for name in self.VIEW_NAMES}
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %.1f |" % (
                format(count, ","), spread(listed, "%.3f"), spread(shell, "%.3f"),
                spread([a / b for a, b in zip(listed, shell) if b > 0]), spread(book, "%.3f"),
                spread([a / b for a, b in zip(book, listed) if b > 0]),
                spread(rss["dbutil list --sort book"], "%.1f"), spread(rss["dbutil book"], "%.1f"),
                sizes[count] / (1 << 20)))
        lines.append("")
        return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(prog="bench/run.sh", description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build folder of bench/run.sh")
    parser.add_argument("--data", help="folder for generated data (default BUILD/data)")
    parser.add_argument("--quick", action="store_true", help="small data, 3 repeats, no callgrind")
    parser.add_argument("--runs", type=int, default=0, help="repeats (default 5, or 3 with --quick)")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--arm", help="armhf build of the tool, for instruction counts under qemu-arm")
    parser.add_argument("--baseline", help="Release build of an earlier commit: instruction counts before")
    parser.add_argument("--baseline-arm", help="armhf build of the earlier commit")
    parser.add_argument("--parts", default=",".join(PARTS),
                        help="comma-separated parts to run (default all: %s)" % ",".join(PARTS))
    parser.add_argument("--arguments-only", action="store_true",
                        help="read the arguments, exit 2 when one is wrong, run nothing")
    args = parser.parse_args(argv)
    parts = [p for p in args.parts.split(",") if p]
    unknown = set(parts) - set(PARTS)
    if unknown:
        parser.error("unknown parts: %s" % ", ".join(sorted(unknown)))
    if args.arguments_only:
        return 0
    bench = Bench(args.build, args.data or os.path.join(args.build, "data"), args.quick, args.runs,
                  not args.no_callgrind, args.arm, args.baseline, args.baseline_arm, parts)
    return bench.main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
