# Cross-build for 32-bit ARMv7 boards (Raspberry Pi 2/3/4 on a 32-bit OS) with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and the armhf multiarch -dev packages:
#
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake

set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(WATTLARK_CROSS_TRIPLET arm-linux-gnueabihf)
# Debian's name for the architecture, for the package file name and its control file.
set(WATTLARK_DEB_ARCHITECTURE armhf)
set(WATTLARK_QEMU_USER qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

# Everything here is built by the same g++ 12: GCC's notes about the ARM argument-passing
# change of GCC 7.1 concern mixing with older objects and are noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
