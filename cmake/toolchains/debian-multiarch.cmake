# What every cross-build for a Debian architecture shares, with Debian's cross compiler and the
# target's multiarch -dev packages (after `dpkg --add-architecture ARCH`): the target's headers
# and libraries live beside the host's in /usr, under /usr/lib/TRIPLET and /usr/include/TRIPLET.
# A toolchain file sets WATTLARK_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR,
# WATTLARK_DEB_ARCHITECTURE and WATTLARK_QEMU_USER (the qemu-user program that runs the
# target's programs here), then includes this file.

set(CMAKE_SYSTEM_NAME Linux)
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

# Test executables run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so ctest and
# gtest_discover_tests work as in a native build. No QEMU_LD_PREFIX (-L): the multiarch libc6
# that every -dev package of the target pulls in puts the dynamic loader where the boards have
# it (/lib/ld-linux-armhf.so.3, /lib/ld-linux-aarch64.so.1), and the loader then takes
# libc.so.6 from the same package. Pointing the prefix at the cross toolchain's tree
# (/usr/TRIPLET) would pair that tree's older ld.so with the multiarch libc.so.6 found through
# /etc/ld.so.cache, and every program that starts a thread or forks crashes.
find_program(WATTLARK_QEMU_USER_PROGRAM ${WATTLARK_QEMU_USER})
if(WATTLARK_QEMU_USER_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WATTLARK_QEMU_USER_PROGRAM})
endif()
