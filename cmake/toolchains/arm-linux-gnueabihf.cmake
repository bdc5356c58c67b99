# Cross-build for 32-bit ARMv7 boards (Raspberry Pi 2/3/4 on a 32-bit OS) with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and the armhf multiarch -dev packages
# (after `dpkg --add-architecture armhf`): the target's headers and libraries live beside
# the host's in /usr, under /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf.
#
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
#
# The test executables run through qemu-arm-static (CMAKE_CROSSCOMPILING_EMULATOR), so
# ctest and gtest_discover_tests work as in a native build.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(WATTLARK_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${WATTLARK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${WATTLARK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${WATTLARK_CROSS_TRIPLET})

# Multiarch keeps the target's files in the host's root, so the root cannot fence the host's
# packages off; what does is the host's own library directory being ignored everywhere.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_IGNORE_PATH
    /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would otherwise hand find modules (FindOpenSSL) the host's library paths as hints.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/${WATTLARK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No QEMU_LD_PREFIX (-L): the armhf multiarch libc6 that every armhf -dev package pulls in
# puts the dynamic loader at /lib/ld-linux-armhf.so.3, as on the boards, and the loader then
# takes libc.so.6 from the same package. Pointing the prefix at the cross toolchain's tree
# (/usr/arm-linux-gnueabihf) would pair that tree's older ld.so with the multiarch libc.so.6
# found through /etc/ld.so.cache, and every program that starts a thread or forks crashes.
find_program(WATTLARK_QEMU_ARM qemu-arm-static)
if(WATTLARK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WATTLARK_QEMU_ARM})
endif()

# Everything here is built by the same g++ 12: GCC's notes about the ARM argument-passing
# change of GCC 7.1 concern mixing with older objects and are noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Debian's name for the architecture, for the package file name and its control file.
set(WATTLARK_DEB_ARCHITECTURE armhf)
