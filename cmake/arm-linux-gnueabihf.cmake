# Cross build for 32-bit ARM (armhf) with Debian's cross compiler and the
# armhf multiarch packages (libsqlite3-dev:armhf, libgtest-dev:armhf).
# Test programs run through qemu-arm: binfmt is not assumed to be set up.
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The cross compiler's own tree, plus the multiarch directories below /usr
# where the :armhf packages install (searched because of BOTH and the
# library architecture above). Programs (qemu, nm, pkg-config) are host ones.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The host pkg-config would otherwise hand out the x86_64 sqlite3.pc.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# long, time_t and off_t are 32 bits on armhf by default: large-file
# offsets for every stream the library and the tests open, and a 64-bit
# time_t (glibc's time64 entries), so that a box's clock and a channel's
# expiry work past January 2038. The exported entries carry no time_t:
# their times are int64_t, the same with either setting.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# No -L: mixing the cross package's loader with the multiarch libc makes
# fork() children crash; the armhf libc6/libstdc++6 packages suffice.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
