#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: a normal
# build, a build with AddressSanitizer, UndefinedBehaviorSanitizer and
# unsigned char, the thread tests built with ThreadSanitizer, a 32-bit ARM
# cross build under qemu, a Debug build under valgrind's memcheck, the fuzz smoke and a quick benchmark run. Any
# failure, sanitizer, memcheck or fuzz finding fails the run. Whatever
# fails, every stage runs and the last line is the summary
# "check: N passed, N failed"; a stage that cannot be built counts as one
# failed check.
#
# Usage: bash scripts/check.sh
set -uo pipefail
source "$(dirname "$0")/lib/arguments.sh"
read_script_arguments "$0" 0 "$@"
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
jobs=$(nproc)

passed=0
failed=0
# Adds the counts of one stage's ctest log to the totals. A stage that
# failed without a failing test (a build error, no log) counts as one failure.
count_stage() {  # ctest log, stage exit status
  local log=$1 status=$2 total=0 bad=0
  if [[ -f $log ]]; then
    total=$(grep -Eo 'tests failed out of [0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
    bad=$(grep -Eo '[0-9]+ tests failed' "$log" | grep -Eo '^[0-9]+' || echo 0)
  fi
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [[ $status -ne 0 && $bad -eq 0 ]]; then
    failed=$((failed + 1))
  fi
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
    count_stage "$log" 1
    return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A8 'error|Error' "$dir/build.log" | head -n 80
    echo "-- $name: the build failed"
    count_stage "$log" 1
    return
  fi
  # suite_filter, when set: a ctest -R expression of the tests to run.
  if (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600 ${suite_filter:+-R "$suite_filter"}) \
    >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    cat "$log"
    status=1
  fi
  count_stage "$log" "$status"
  echo "-- $name: $((SECONDS - start)) s"
}

# A stage whose script builds and tests on its own, leaving ctest.log.
run_stage() {  # name, script, build dir
  local name=$1 script=$2 dir=$3 start=$SECONDS status=0
  echo "== $name"
  bash "$script" "$dir" || status=$?
  count_stage "$dir/ctest.log" "$status"
  echo "-- $name: $((SECONDS - start)) s"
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
# catalogues on threads of their own, the fingerprint's hashing thread)
# under gcc's ThreadSanitizer: a reported race fails its test.
thread_tests='^(ParallelImport|Faults|Catalogue[A-Za-z]*|CliImport|CliDryRun|CliConcurrency|FolderSync|CliSync|ChannelEntries)\.'
TSAN_OPTIONS=halt_on_error=1 suite_filter=$thread_tests run_suite "thread sanitizer build (the thread tests)" \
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
  else
    failed=$((failed + 1))
    echo "-- $name FAILED"
  fi
  echo "-- $name: $((SECONDS - start)) s"
}

run_check "fuzz smoke" bash scripts/check-fuzz.sh build/check-fuzz
run_check "quick benchmark run" bash bench/run.sh --quick

echo "check: $passed passed, $failed failed"
((failed == 0))
