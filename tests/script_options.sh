#!/usr/bin/env bash
# Every script of the repository (scripts/*.sh and bench/run.sh) as a
# newcomer first meets it: -h and --help print its usage and exit 0 before
# the script does any work; an unknown option, or an argument too many, is
# refused with exit 2 and is never taken for a path. The scripts run with
# a PATH of a few plain programs only, so one that starts building,
# installing or counting processors fails here.
# Usage: bash tests/script_options.sh SOURCE_DIR
set -uo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/cwd"
for program in sed basename dirname cat; do
  ln -s "$(command -v "$program")" "$work/bin/$program"
done
# bench/run.sh reads its options with python3 (the interpreter itself, not
# a launcher that needs more of PATH).
python=$(python3 -c 'import sys; print(sys.executable)') && ln -s "$python" "$work/bin/python3"
bash=$(command -v bash)

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Runs script $1 with the remaining arguments in a scratch folder; sets
# status, out and err.
run() {
  local script=$1
  shift
  status=0
  (cd "$work/cwd" && PATH=$work/bin "$bash" "$root/$script" "$@" >"$work/out" 2>"$work/err") || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# Nothing named after an argument appears beside the scripts or where they
# were started.
left_behind() {
  local name
  for name in "$@"; do
    [[ -e $root/$name || -e $root/scripts/$name || -e $root/bench/$name || -e $work/cwd/$name ]] && return 0
  done
  return 1
}

scripts=()
for script in "$root"/scripts/*.sh "$root"/bench/run.sh; do
  scripts+=("${script#"$root"/}")
done
((${#scripts[@]} >= 7)) || fail "only ${#scripts[@]} scripts found under $root"

for script in "${scripts[@]}"; do
  for help in -h --help; do
    run "$script" "$help"
    [[ $status == 0 ]] || fail "$script $help: exit status $status: $err"
    [[ $out == *"Usage: bash $script"* ]] || fail "$script $help: no usage line \"Usage: bash $script\": $out"
    [[ -z $err ]] || fail "$script $help wrote to standard error: $err"
  done
  # The help comes first even after an argument.
  run "$script" some-name --help
  [[ $status == 0 && $out == *"Usage: bash $script"* ]] || fail "$script some-name --help: exit status $status"

  for option in --no-such-option -q --dry-run; do
    run "$script" "$option"
    [[ $status == 2 ]] || fail "$script $option: exit status $status, not 2: $err"
    [[ $err == *"$option"* ]] || fail "$script $option: the message does not name the option: $err"
    left_behind "$option" && fail "$script $option: something named $option was made"
  done
done

# The scripts that take one folder or file name take no second one.
for script in scripts/check-arm.sh scripts/check-valgrind.sh scripts/check-fuzz.sh scripts/demo.sh; do
  run "$script" first-name second-name
  [[ $status == 2 ]] || fail "$script first-name second-name: exit status $status, not 2"
  left_behind first-name second-name && fail "$script first-name second-name: a folder was made"
done
run scripts/check.sh some-name
[[ $status == 2 ]] || fail "scripts/check.sh some-name: exit status $status, not 2"

if ((failures)); then
  echo "script_options: $failures failures"
  exit 1
fi
echo "script_options: ${#scripts[@]} scripts answer --help and refuse unknown options"
