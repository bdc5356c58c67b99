# shellcheck shell=bash
# Helpers of the release scripts (cross-test, package). Source after packages.sh.

# The cross compiler, the armhf multiarch -dev packages of every library wattlark links, and
# the emulator that runs the armhf programs here. Every armhf -dev package is Multi-Arch: same,
# so it installs beside its amd64 twin (apt upgrades the host's libc6 when the armhf one is
# newer: both must be the same version).
CROSS_PACKAGES=(
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static file
  libboost1.81-dev:armhf libboost-url1.81-dev:armhf libssl-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
)
# What building and checking the Debian packages needs besides the build itself.
PACKAGING_PACKAGES=(dpkg-dev fakeroot file systemd adduser init-system-helpers groff-base)

# Adds a foreign Debian architecture once; the next ensure_packages then updates the lists.
# Usage: ensure_architecture ARCH
ensure_architecture() {
  if [ "$(dpkg --print-architecture)" = "$1" ] || dpkg --print-foreign-architectures | grep -qx "$1"; then
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Adding the Debian architecture $1" >&2
  "${sudo[@]}" dpkg --add-architecture "$1"
  # ensure_packages only updates the package lists when something is missing; after adding an
  # architecture they must be read again whatever is installed.
  "${sudo[@]}" apt-get update -qq
}

# Fails unless PATH is a 32-bit little-endian ARM EABI5 executable for the hard-float ABI.
# file(1) names the class, the machine and the EABI version; the float ABI shows in the ELF
# header flags (readelf) and in the dynamic loader the program asks for.
# Usage: check_armhf_binary PATH
check_armhf_binary() {
  local description flags
  description=$(file -b "$1")
  echo "file: $description" >&2
  if ! grep -Eq '^ELF 32-bit LSB (pie )?executable, ARM, EABI5 ' <<<"$description"; then
    echo "error: $1 is not a 32-bit ARM EABI5 executable" >&2
    return 1
  fi
  if grep -q 'soft-float' <<<"$description" ||
    ! grep -q 'interpreter /lib/ld-linux-armhf.so.3' <<<"$description"; then
    echo "error: $1 does not use the hard-float dynamic loader" >&2
    return 1
  fi
  flags=$(LC_ALL=C readelf -h "$1" | sed -n 's/^ *Flags: *//p')
  echo "ELF flags: $flags" >&2
  if ! grep -q 'hard-float ABI' <<<"$flags"; then
    echo "error: $1 is not built for the hard-float ABI" >&2
    return 1
  fi
}
