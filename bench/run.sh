#!/usr/bin/env bash
# Builds the library, the dbutil tool and the benchmarks in Release (-O2)
# and runs the benchmark suite; prints the table and writes it to
# BUILD/results.md.
#
#   bash bench/run.sh [--quick] [--runs N] [--no-callgrind]
#
# --quick (for CI): 2,000 info files, a 20,000-row CSV, 3 repeats, no
# 200,000-file scale point and no callgrind; a few minutes. The exit status
# says only whether every program ran and stored the right rows, never
# anything about the times. BUILD is build/bench unless DBUTIL_BENCH_BUILD
# names another folder; generated data is kept in BUILD/data and reused.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DBUTIL_BENCH_BUILD:-build/bench}

bash scripts/install-deps.sh bench

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
         -DDBUTIL_BUILD_BENCH=ON -DDBUTIL_BUILD_TOOLS=ON -DDBUTIL_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log"
  echo "bench: the build failed" >&2
  exit 1
fi

exec python3 bench/run.py --build "$build" "$@"
