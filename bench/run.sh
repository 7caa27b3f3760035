#!/usr/bin/env bash
# Builds the library, the dbutil tool and the benchmarks in Release (-O2)
# and runs the benchmark suite; prints the table and writes it to
# BUILD/results.md.
#
#   bash bench/run.sh [--quick] [--runs N] [--no-callgrind] [--baseline DIR] [--baseline-arm DIR]
#
# --quick (for CI): 2,000 info files, a 20,000-row CSV, 3 repeats, no
# larger sizes, no cold cache and no instruction counts; well under a
# minute after the build. A full run also cross-builds the tool for 32-bit
# ARM into BUILD-arm (when the cross compiler and qemu-arm are there) to
# count its instructions under qemu. --baseline names a Release build of an
# earlier commit (made the same way), --baseline-arm its ARM build, for the
# instruction counts before and after. The exit status
# says only whether every program ran and stored the right rows, never
# anything about the times. BUILD is build/bench unless DBUTIL_BENCH_BUILD
# names another folder; generated data is kept in BUILD/data and reused.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DBUTIL_BENCH_BUILD:-build/bench}
jobs=${DBUTIL_BUILD_JOBS:-$(nproc)}  # parallel compile jobs

bash scripts/install-deps.sh bench

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
         -DDBUTIL_BUILD_BENCH=ON -DDBUTIL_BUILD_TOOLS=ON -DDBUTIL_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$jobs"; } >"$log" 2>&1; then
  cat "$log"
  echo "bench: the build failed" >&2
  exit 1
fi

arm=()
if [[ " $* " != *" --quick "* && " $* " != *" --no-callgrind "* ]] &&
   command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null; then
  if { cmake -S . -B "$build-arm" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" \
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
         -DDBUTIL_BUILD_TOOLS=ON -DDBUTIL_BUILD_TESTS=OFF &&
       cmake --build "$build-arm" -j "$jobs"; } >"$log" 2>&1; then
    arm=(--arm "$build-arm")
  else
    cat "$log"
    echo "bench: the ARM build failed; no ARM instruction counts" >&2
  fi
fi

python3 bench/run.py --build "$build" "${arm[@]}" "$@"
# Catalogue updates and the fleet simulation (bench/update_bench.py).
quick=()
[[ " $* " == *" --quick "* ]] && quick=(--quick)
exec python3 bench/update_bench.py --build "$build" "${quick[@]}"
