#!/usr/bin/env bash
# Builds a plain Debug tree (no sanitizers: they do not mix with valgrind)
# and runs every test under valgrind's memcheck through ctest. Any memory
# error or leaked block (definite, indirect or possible) fails its test.
# Child processes that a test starts with exec run outside valgrind.
# ctest's output stays in <build dir>/ctest.log, valgrind's reports in
# <build dir>/Testing/Temporary/MemoryChecker.<test number>.log.
#
# Usage: bash scripts/check-valgrind.sh [BUILD_DIR]   (default build/valgrind)
set -euo pipefail
source "$(dirname "$0")/lib/arguments.sh"
read_script_arguments "$0" 1 "$@"
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${script_args[0]:-build/valgrind}
jobs=${JOBS:-$(nproc)}  # JOBS: what scripts/check.sh was given

mkdir -p -- "$dir"
log="$dir/ctest.log"
rm -f -- "$log"  # a stage that stops early leaves no counts behind

bash scripts/install-deps.sh test
rm -f "$dir"/Testing/Temporary/MemoryChecker.*.log

if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
  grep -E -B2 -A8 'error|Error' "$dir/build.log" | head -n 80
  exit 1
fi

options="-q --leak-check=full --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=1"
options+=" --num-callers=30"
# exported_symbols and installed_library_builds_a_host run cmake, and
# script_options, install_deps_once, skip_policy and book_images run bash:
# none is a test program of the project. ReadAheadStaysWithinItsBudget
# measures memory, which valgrind's allocator keeps its own way, and
# ASnapshotFromADescriptorInstallsIn64MiB limits its child's address space
# to 64 MiB, less than valgrind itself maps.
# This project has no DartConfiguration.tcl; ctest says so and goes on.
if (cd "$dir" && ctest -T memcheck -E '^(exported_symbols|installed_library_builds_a_host|script_options|install_deps_once|skip_policy|book_images|ParallelImport\.ReadAheadStaysWithinItsBudget|Catalogue\.ASnapshotFromADescriptorInstallsIn64MiB)$' -j "$jobs" \
      --output-on-failure --timeout 900 \
      --overwrite MemoryCheckCommand="$(command -v valgrind)" \
      --overwrite MemoryCheckCommandOptions="$options") 2>&1 |
    grep -v 'DartConfiguration.tcl' >"$log"; then
  sed -n '/tests passed, /,$p' "$log"
else
  cat "$log"
  for report in "$dir"/Testing/Temporary/MemoryChecker.*.log; do
    [[ -s $report ]] || continue
    echo "== $report"
    cat "$report"
  done
  exit 1
fi
