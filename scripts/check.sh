#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: a normal
# build, and a build with AddressSanitizer, UndefinedBehaviorSanitizer and
# unsigned char. Any failure or sanitizer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh test

passed=0
failed=0
run_suite() {  # name, build dir, cmake args...
  local name=$1 dir=$2
  shift 2
  echo "== $name"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  local log="$dir/ctest.log"
  if (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    cat "$log"
    failed=$((failed + 1))
  fi
  local total
  total=$(grep -Eo 'tests failed out of [0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
  local bad
  bad=$(grep -Eo '[0-9]+ tests failed' "$log" | grep -Eo '^[0-9]+' || echo 0)
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

run_suite "normal build" build/check-normal
run_suite "sanitizer build (address, undefined, unsigned char)" build/check-sanitize \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -funsigned-char -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -funsigned-char -fno-omit-frame-pointer" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"

echo "check: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
