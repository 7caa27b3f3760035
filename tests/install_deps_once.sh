#!/usr/bin/env bash
# scripts/install-deps.sh asked for every group on a machine that has
# nothing: its install line names each package once. dpkg, dpkg-query and
# apt-get are stand-ins that install nothing, so the script ends saying
# what is still missing.
# Usage: bash tests/install_deps_once.sh SOURCE_DIR
set -uo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for program in sed basename dirname cat grep id; do
  ln -s "$(command -v "$program")" "$work/bin/$program"
done
printf '#!/bin/sh\ncase "$1" in --print-architecture) echo amd64 ;; esac\n' >"$work/bin/dpkg"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/apt-get"
printf '#!/bin/sh\n"$@"\n' >"$work/bin/sudo"
chmod +x "$work"/bin/dpkg "$work"/bin/dpkg-query "$work"/bin/apt-get "$work"/bin/sudo
out=$(PATH=$work/bin "$(command -v bash)" "$root/scripts/install-deps.sh" base test arm fuzz bench book 2>&1)
line=$(grep '^install-deps: installing ' <<<"$out")
[[ -n $line ]] || { echo "FAIL: no install line in: $out"; exit 1; }
names=(${line#install-deps: installing })
twice=$(printf '%s\n' "${names[@]}" | sort | uniq -d)
[[ -z $twice ]] || { echo "FAIL: named more than once: $twice"; echo "$line"; exit 1; }
for expected in cmake libgtest-dev nginx-light clang libsqlite3-dev:armhf chromium; do
  [[ " ${names[*]} " == *" $expected "* ]] || { echo "FAIL: $expected is not named: $line"; exit 1; }
done
echo "install_deps_once: ${#names[@]} packages, each named once"
