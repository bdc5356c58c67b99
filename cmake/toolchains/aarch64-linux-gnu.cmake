# Cross-build for 64-bit ARM boards (Raspberry Pi 3/4/5 and others on a 64-bit OS: Raspberry
# Pi OS 64-bit, Debian 12 arm64) with Debian's cross compiler (g++-aarch64-linux-gnu) and the
# arm64 multiarch -dev packages:
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WATTLARK_CROSS_TRIPLET aarch64-linux-gnu)
# Debian's name for the architecture, for the package file name and its control file.
set(WATTLARK_DEB_ARCHITECTURE arm64)
set(WATTLARK_QEMU_USER qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
