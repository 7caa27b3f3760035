#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: scripts/install-deps.sh [base|test|arm|fuzz|bench]...
set -euo pipefail

packages=(cmake g++ make pkg-config libsqlite3-dev sqlite3)
for group in "$@"; do
  case "$group" in
    base) ;;
    test) packages+=(libgtest-dev valgrind python3 chromium poppler-utils fonts-noto-cjk) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(libbenchmark-dev valgrind python3) ;;
    arm) packages+=(g++-arm-linux-gnueabihf qemu-user) ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
done

# Installed for real: `dpkg -s` also succeeds for a removed package whose
# configuration files are still there.
installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

arm_missing=()
if [[ " $* " == *" arm "* ]]; then
  for p in libsqlite3-dev:armhf libgtest-dev:armhf libstdc++6:armhf libc6:armhf; do
    installed "$p" || arm_missing+=("$p")
  done
  if ((${#arm_missing[@]})) && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
fi

if ((${#missing[@]} + ${#arm_missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" "${arm_missing[@]}" >/dev/null
fi
