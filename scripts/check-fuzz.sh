#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), replays every kept input under
# fuzz/regressions/<target>/, then fuzzes every target for FUZZ_SECONDS
# (default 60), FUZZ_JOBS targets at a time (default 2). Fails on any
# crash, sanitizer report, broken invariant, leak or timeout.
#
# Usage: bash scripts/check-fuzz.sh [BUILD_DIR]      (default build/fuzz)
#   FUZZ_SECONDS=N   seconds per target
#   FUZZ_JOBS=N      targets fuzzed at the same time
#   FUZZ_TARGETS="fuzz_csv_import ..."   only these targets
# New corpus entries go to BUILD_DIR/corpus/<target>/ (the seeds under
# fuzz/corpus/ stay as they are), findings to BUILD_DIR/artifacts/<target>/.
set -euo pipefail
source "$(dirname "$0")/lib/arguments.sh"
read_script_arguments "$0" 1 "$@"
cd "$(dirname "$0")/.."
root=$(pwd)
out=${script_args[0]:-build/fuzz}
[[ $out != -* ]] || out=./$out  # a name after "--" that looks like an option
out=$(mkdir -p -- "$out" && cd -- "$out" && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}

bash scripts/install-deps.sh fuzz

echo "== building fuzz targets in $out"
if ! cmake -S "$root/fuzz" -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >"$out/configure.log" 2>&1; then
  cat "$out/configure.log"
  echo "check-fuzz: configuring failed"
  exit 1
fi
if ! cmake --build "$out" -j "${JOBS:-$(nproc)}" >"$out/build.log" 2>&1; then
  grep -E -B2 -A8 'error|Error' "$out/build.log" | head -n 80
  echo "check-fuzz: the build failed"
  exit 1
fi

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for source in "$root"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

max_len() {
  case "$1" in
    fuzz_csv_import) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

failed=0

replayed=0
for target in "${targets[@]}"; do
  dir="$root/fuzz/regressions/$target"
  [[ -d $dir ]] || continue
  mapfile -t inputs < <(find "$dir" -type f ! -name '*.md' | sort)
  ((${#inputs[@]})) || continue
  ((replayed++)) || echo "== replaying kept inputs"
  log="$out/logs/$target.replay.log"
  mkdir -p "$out/logs"
  if "$out/$target" -runs=1 "${inputs[@]}" >"$log" 2>&1; then
    echo "$target: ${#inputs[@]} kept inputs pass"
  else
    echo "$target: a kept input fails (log $log)"
    tail -n 40 "$log"
    failed=1
  fi
done
((replayed)) || echo "== replaying kept inputs: none"

# Fuzzes one target; its log and exit status end up in $out/logs.
fuzz_one() {
  local target=$1 status=0
  local corpus="$out/corpus/$target" artifacts="$out/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts" "$out/logs"
  rm -f "$artifacts"*
  "$out/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "$root/fuzz/corpus/$target" \
    >"$out/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$out/logs/$target.status"
}

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

for target in "${targets[@]}"; do
  log="$out/logs/$target.log"
  status=$(cat "$out/logs/$target.status" 2>/dev/null || echo missing)
  executions=$(grep -aEo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo "?")
  findings=$(find "$out/artifacts/$target" -type f | wc -l)
  if [[ $status == 0 && $findings -eq 0 ]]; then
    echo "$target: $executions executions, no finding"
  else
    echo "$target: FINDING (exit status $status, $executions executions; log $log)"
    grep -aE 'invariant broken|ERROR|SUMMARY|Test unit written|artifact_prefix' "$log" | head -n 20 || true
    find "$out/artifacts/$target" -type f -printf '  kept input: %p\n'
    echo "  keep it: copy it to fuzz/regressions/$target/ once fixed"
    failed=1
  fi
done

if ((failed)); then
  echo "check-fuzz: FAILED"
  exit 1
fi
echo "check-fuzz: all targets clean"
