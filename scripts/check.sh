#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: a normal
# build, a build with AddressSanitizer, UndefinedBehaviorSanitizer and
# unsigned char, the thread tests built with ThreadSanitizer, a 32-bit ARM
# cross build under qemu, a Debug build under valgrind's memcheck, the
# fuzz smoke and a quick benchmark run. Any failure, sanitizer, memcheck
# or fuzz finding fails the run, and so does any skipped test: this script
# installs every tool the tests use, so none may be missing. Whatever
# fails, every stage runs; each ends with "-- STAGE: N passed, N failed,
# N skipped, N s" and the last line is the summary
# "check: N passed, N failed, N skipped"; a stage that cannot be built
# counts as one failed check.
#
# Usage: bash scripts/check.sh [--jobs N]
#   --jobs N, -j N: build and test with N jobs (default: $JOBS, else
#   every core), so that a shared machine can run it on fewer.
set -uo pipefail
source "$(dirname "$0")/lib/arguments.sh"
answer_help "$0" "$@"
jobs=${JOBS-}
given=${JOBS+JOBS}
rest=()
while (($#)); do
  case $1 in
    --jobs | -j) jobs=${2-}; given=$1; shift $(($# > 1 ? 2 : 1)) ;;
    --jobs=*) jobs=${1#--jobs=}; given=--jobs; shift ;;
    --) rest+=("$@"); break ;;
    *) rest+=("$1"); shift ;;
  esac
done
read_script_arguments "$0" 0 "${rest[@]+"${rest[@]}"}"
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
[[ -n $given ]] || jobs=$(nproc)
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "check.sh: $given needs a whole number above 0, not \"$jobs\" (see check.sh --help)" >&2
  exit 2
fi
# The stages' own scripts and the benchmark's build take the count too.
export JOBS=$jobs DBUTIL_BUILD_JOBS=$jobs

passed=0
failed=0
skipped=0
# Adds the counts of one stage's ctest log to the totals and prints them
# for the stage. A stage that failed without a failing test (a build
# error, no log) counts as one failure; a skipped test fails the stage.
count_stage() {  # name, ctest log, stage exit status, seconds
  local name=$1 log=$2 status=$3 seconds=$4 total=0 bad=0 skips=0
  if [[ -f $log ]]; then
    total=$(grep -Eo 'tests failed out of [0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
    bad=$(grep -Eo '[0-9]+ tests failed' "$log" | grep -Eo '^[0-9]+' || echo 0)
    skips=$(grep -Ec '\((Skipped|Not Run)\)$' "$log" || true)
  fi
  if ((skips > 0)); then
    echo "-- $name: skipped, which this run allows none of (every tool is installed):"
    grep -E '\((Skipped|Not Run)\)$' "$log"
  fi
  passed=$((passed + total - bad - skips))
  failed=$((failed + bad))
  skipped=$((skipped + skips))
  if [[ $status -ne 0 && $bad -eq 0 && $skips -eq 0 ]]; then
    failed=$((failed + 1))
  fi
  echo "-- $name: $((total - bad - skips)) passed, $bad failed, $skips skipped, $seconds s"
}

run_suite() {  # name, build dir, cmake args...
  local name=$1 dir=$2 start=$SECONDS status=0
  shift 2
  echo "== $name"
  mkdir -p "$dir"
  local log="$dir/ctest.log"
  rm -f "$log"
  if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    echo "-- $name: configuring failed"
    count_stage "$name" "$log" 1 $((SECONDS - start))
    return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A8 'error|Error' "$dir/build.log" | head -n 80
    echo "-- $name: the build failed"
    count_stage "$name" "$log" 1 $((SECONDS - start))
    return
  fi
  # suite_filter, when set: a ctest -R expression of the tests to run;
  # suite_exclude a -E expression of those among them that do not.
  if (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600 ${suite_filter:+-R "$suite_filter"} \
    ${suite_exclude:+-E "$suite_exclude"}) >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    cat "$log"
    status=1
  fi
  count_stage "$name" "$log" "$status" $((SECONDS - start))
}

# A stage whose script builds and tests on its own, leaving ctest.log.
run_stage() {  # name, script, build dir
  local name=$1 script=$2 dir=$3 start=$SECONDS status=0
  echo "== $name"
  bash "$script" "$dir" || status=$?
  count_stage "$name" "$dir/ctest.log" "$status" $((SECONDS - start))
}

echo "== installing what is missing"
if ! bash scripts/install-deps.sh test arm fuzz bench; then
  echo "-- installing failed; the stages below may fail for it"
  failed=$((failed + 1))
fi

run_suite "normal build" build/check-normal
run_suite "sanitizer build (address, undefined, unsigned char)" build/check-sanitize \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -funsigned-char -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -funsigned-char -fno-omit-frame-pointer" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
# The tests that start threads (the import's workers, the tool's --jobs,
# catalogues on threads of their own, the fingerprint's hashing thread,
# the search index's packing threads)
# under gcc's ThreadSanitizer: a reported race fails its test.
# ReadAheadStaysWithinItsBudget measures memory, which ThreadSanitizer's
# own grows: it does not run there.
thread_tests='^((ParallelImport|Faults|Catalogue[A-Za-z]*|CliImport|CliDryRun|CliConcurrency|FolderSync|CliSync|ChannelEntries)\.|SearchReference\.AnIndexBuiltOnSeveralThreads)'
TSAN_OPTIONS=halt_on_error=1 suite_filter=$thread_tests suite_exclude='^ParallelImport\.ReadAheadStaysWithinItsBudget$' \
  run_suite "thread sanitizer build (the thread tests)" \
  build/check-tsan \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g" -DCMAKE_C_FLAGS="-fsanitize=thread -g" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
run_stage "32-bit ARM cross build under qemu" scripts/check-arm.sh build/check-arm
run_stage "valgrind memcheck (Debug)" scripts/check-valgrind.sh build/check-valgrind

# A stage that is one check as a whole: the fuzz smoke (every target for
# FUZZ_SECONDS, default 60) and the quick benchmark run, which fails only
# when a program fails or stores the wrong rows, never on a time.
run_check() {  # name, command...
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "-- $name: 1 passed, 0 failed, 0 skipped, $((SECONDS - start)) s"
  else
    failed=$((failed + 1))
    echo "-- $name FAILED"
    echo "-- $name: 0 passed, 1 failed, 0 skipped, $((SECONDS - start)) s"
  fi
}

run_check "fuzz smoke" bash scripts/check-fuzz.sh build/check-fuzz
run_check "quick benchmark run" bash bench/run.sh --quick

echo "check: $passed passed, $failed failed, $skipped skipped"
((failed == 0 && skipped == 0))
