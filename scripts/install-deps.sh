#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing,
# and says what it installs. Each group is complete for the script that
# asks for it, so every check runs alone on a fresh machine.
#
# Usage: bash scripts/install-deps.sh [base|test|arm|fuzz|bench|book]...
set -euo pipefail
source "$(dirname "$0")/lib/arguments.sh"
read_script_arguments "$0" -1 "$@"

# base: build the library and the tool, run the demo (sqlite3 shows rows).
# The library hashes and signs with OpenSSL's libcrypto, hashes files with
# xxHash and compresses updates with zstd; the tool fetches with libcurl.
# The build generates the search's readings table with python3 from
# unicode-data's Unihan files.
libraries=(libsqlite3-dev libssl-dev libxxhash-dev libzstd-dev libcurl4-openssl-dev)
packages=(cmake g++ make pkg-config sqlite3 python3 unicode-data "${libraries[@]}")
# Host programs the test suite runs, natively or cross-built: the sample
# generator (python3), and the book's headless browser, PDF reader and
# CJK fonts.
# nginx serves the update channel of the fleet tests.
test_programs=(python3 chromium poppler-utils fonts-noto-cjk nginx-light)
arm_packages=()
for group in "${script_args[@]}"; do
  case "$group" in
    base) ;;
    # clang-format: the layout test (tests/check_format.cmake).
    # libicu-dev: Chinese collations, the oracle of the list orders.
    # libfaketime: a box's clock past 2038 for the tool (test_box_clock).
    test) packages+=(libgtest-dev valgrind clang-format libicu-dev libfaketime "${test_programs[@]}") ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # nginx and curl: the update channel's fleet (bench/channel_fleet.py).
    # rsync: the sync bench's comparison (bench/sync_bench.py).
    # strace: the counts of what an update writes (bench/box_flash.py).
    bench) packages+=(libbenchmark-dev valgrind python3 nginx-light curl rsync strace) ;;
    # scripts/book-images.sh: the browser that draws the book, the PDF
    # reader and the CJK fonts.
    book) packages+=(chromium poppler-utils fonts-noto-cjk) ;;
    # The whole suite, cross-built and run under qemu: the test group's
    # host programs plus the armhf libraries.
    arm)
      packages+=(g++-arm-linux-gnueabihf qemu-user "${test_programs[@]}")
      arm_packages+=("${libraries[@]/%/:armhf}" libgtest-dev:armhf libstdc++6:armhf libc6:armhf)
      ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
done

native=$(dpkg --print-architecture)

# Installed for real, for the architecture asked for: NAME means the native
# architecture (or an architecture-independent package), NAME:ARCH that
# one. `dpkg -s NAME` would also answer for another architecture's package
# of that name, or for a removed package whose configuration is still there.
installed() {
  local name=${1%%:*} arch=$native
  [[ $1 == *:* ]] && arch=${1#*:}
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^installed ($arch|all)\$"
}

# Each package once, in the order the groups name them.
missing=()
declare -A named=()
for p in "${packages[@]}" "${arm_packages[@]}"; do
  [[ -n ${named[$p]:-} ]] && continue
  named[$p]=1
  installed "$p" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "install-deps: nothing to install for ${script_args[*]:-base}"
  exit 0
fi

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

if ((${#arm_packages[@]})) && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "install-deps: adding the armhf architecture to dpkg"
  $SUDO dpkg --add-architecture armhf
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"

still_missing=()
for p in "${missing[@]}"; do
  installed "$p" || still_missing+=("$p")
done
if ((${#still_missing[@]})); then
  echo "install-deps: still not installed: ${still_missing[*]}" >&2
  exit 1
fi
echo "install-deps: installed ${missing[*]}"
