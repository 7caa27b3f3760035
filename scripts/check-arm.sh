#!/usr/bin/env bash
# Cross-builds the library, the dbutil tool and every test for 32-bit ARM
# (armhf, large-file offsets) and runs the whole suite with ctest under
# qemu-arm. ctest's output stays in <build dir>/ctest.log.
#
# Usage: bash scripts/check-arm.sh [BUILD_DIR]   (default build/arm)
set -euo pipefail
source "$(dirname "$0")/lib/arguments.sh"
read_script_arguments "$0" 1 "$@"
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${script_args[0]:-build/arm}
jobs=${JOBS:-$(nproc)}  # JOBS: what scripts/check.sh was given
toolchain="$root/cmake/arm-linux-gnueabihf.cmake"

mkdir -p -- "$dir"
log="$dir/ctest.log"
rm -f -- "$log"  # a stage that stops early leaves no counts behind

bash scripts/install-deps.sh arm

# The toolchain is read only when a build tree is first configured.
fresh=()
if [[ -f $dir/CMakeCache.txt ]] &&
   ! grep -qx "CMAKE_TOOLCHAIN_FILE:[A-Z]*=$toolchain" "$dir/CMakeCache.txt"; then
  fresh=(--fresh)
fi
if ! cmake "${fresh[@]}" -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
  grep -E -B2 -A8 'error|Error' "$dir/build.log" | head -n 80
  exit 1
fi

# A native build here would pass the tests without exercising ARM at all.
if ! readelf -h "$dir/libdbutil.so" | grep -q 'Machine:.*ARM$'; then
  echo "check-arm: $dir/libdbutil.so is not an ARM binary" >&2
  exit 1
fi

if (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) >"$log" 2>&1; then
  sed -n '/tests passed, /,$p' "$log"
else
  cat "$log"
  exit 1
fi
