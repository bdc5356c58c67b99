# shellcheck shell=bash
# Helpers of the release scripts (cross-test, package, system-test). Source after packages.sh.

# The ARM architectures wattlark is released for, by their Debian names, with the GNU triplet
# of Debian's cross compiler, the toolchain file of the build and the qemu-user program that
# runs their programs here.
ARM_ARCHITECTURES=(armhf arm64)
declare -A CROSS_TRIPLET=([armhf]=arm-linux-gnueabihf [arm64]=aarch64-linux-gnu)
declare -A CROSS_EMULATOR=([armhf]=qemu-arm-static [arm64]=qemu-aarch64-static)

# Fails with a message unless ARCH is one of ARM_ARCHITECTURES. Usage: check_arm_architecture ARCH
check_arm_architecture() {
  if [ -z "${CROSS_TRIPLET[$1]:-}" ]; then
    echo "error: no ARM build for the architecture $1 (${ARM_ARCHITECTURES[*]})" >&2
    return 2
  fi
}

# The toolchain file of an ARM architecture. Usage: cross_toolchain_file ARCH
cross_toolchain_file() {
  echo "cmake/toolchains/${CROSS_TRIPLET[$1]}.cmake"
}

# Prints the packages of a cross build for ARCH: the cross compiler, the multiarch -dev
# packages of every library wattlark and its tests link, and the emulator that runs the
# programs here. Every -dev package of the target is Multi-Arch: same, so it installs beside
# its amd64 twin (apt upgrades the host's libc6 when the target's one is newer: both must be
# the same version). Usage: cross_packages ARCH
cross_packages() {
  local triplet=${CROSS_TRIPLET[$1]} package
  printf "%s\n" "g++-$triplet" "binutils-$triplet" qemu-user-static file
  for package in libboost1.81-dev libboost-url1.81-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev; do
    echo "$package:$1"
  done
}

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

# Fails unless PATH is a 64-bit little-endian ARM aarch64 executable that asks for the arm64
# boards' dynamic loader. Usage: check_arm64_binary PATH
check_arm64_binary() {
  local description
  description=$(file -b "$1")
  echo "file: $description" >&2
  if ! grep -Eq '^ELF 64-bit LSB (pie )?executable, ARM aarch64, ' <<<"$description" ||
    ! grep -q 'interpreter /lib/ld-linux-aarch64.so.1' <<<"$description"; then
    echo "error: $1 is not a 64-bit ARM aarch64 executable for the arm64 dynamic loader" >&2
    return 1
  fi
}

# Starts a throw-away mosquitto on a free loopback port, in the foreground of a background
# job, and waits until it accepts connections. Sets MOSQUITTO_PID and MOSQUITTO_PORT.
# Usage: start_mosquitto WORK_DIR
start_mosquitto() {
  local work=$1 port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      continue
    fi
    {
      echo "listener $port 127.0.0.1"
      echo "allow_anonymous true"
      echo "persistence false"
      if [ "$(id -u)" -eq 0 ]; then echo "user root"; fi
    } >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
    MOSQUITTO_PID=$!
    MOSQUITTO_PORT=$port
    for _ in $(seq 1 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        return 0
      fi
      if ! kill -0 "$MOSQUITTO_PID" 2>/dev/null; then
        break
      fi
      sleep 0.1
    done
    kill "$MOSQUITTO_PID" 2>/dev/null || true
    wait "$MOSQUITTO_PID" 2>/dev/null || true
  done
  echo "error: mosquitto did not start: $(cat "$work/mosquitto.log")" >&2
  return 1
}

stop_mosquitto() {
  kill "$MOSQUITTO_PID" 2>/dev/null || true
  wait "$MOSQUITTO_PID" 2>/dev/null || true
}

# Replays a capture file through wattlark to a fresh broker and prints the retained
# messages it left for the device "cross-check", sorted, one "topic payload" a line.
# Usage: retained_after_replay WORK_DIR CAPTURE COMMAND...
retained_after_replay() (
  # A subshell of its own: the trap stops the broker however the function ends.
  local work=$1 capture=$2
  shift 2
  trap stop_mosquitto EXIT
  start_mosquitto "$work" || return 1
  local status=0
  timeout 120 "$@" -tty "$capture" -mqtt "mqtt://127.0.0.1:$MOSQUITTO_PORT" \
    -device-id cross-check >"$work/replay.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "error: $* on $capture exited with $status:" >&2
    tail -n 20 "$work/replay.log" >&2
    return 1
  fi
  mosquitto_sub -h 127.0.0.1 -p "$MOSQUITTO_PORT" -v --retained-only -W 3 \
    -t 'homeassistant/device/cross-check/config' -t 'tavrin/wattlark/cross-check/#' \
    2>/dev/null | LC_ALL=C sort || true
)

# Replays the same capture through the native and the ARM build and fails unless both leave
# the same retained messages on the broker. Says so and succeeds when the native build
# publishes nothing yet (nothing to compare).
# Usage: compare_retained_values CAPTURE NATIVE_BINARY ARM_COMMAND...
compare_retained_values() {
  local capture=$1 native=$2
  shift 2
  local work native_values arm_values
  work=$(mktemp -d)
  native_values=$(retained_after_replay "$work" "$capture" "$native") || { rm -rf "$work"; return 1; }
  if [ -z "$native_values" ]; then
    echo "retained values: the native build published nothing on $capture; nothing to compare" >&2
    rm -rf "$work"
    return 0
  fi
  arm_values=$(retained_after_replay "$work" "$capture" "$@") || { rm -rf "$work"; return 1; }
  rm -rf "$work"
  if [ "$native_values" != "$arm_values" ]; then
    echo "error: the ARM build left other retained values than the native one on $capture:" >&2
    diff <(echo "$native_values") <(echo "$arm_values") >&2 || true
    return 1
  fi
  echo "retained values: the ARM build left the same $(wc -l <<<"$native_values") messages as the native one" >&2
}

# Debian's build flags for packages, with every hardening feature.
# Usage: debian_build_flags ARCH CPPFLAGS|CXXFLAGS|LDFLAGS
debian_build_flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$1 dpkg-buildflags --get "$2" 2>/dev/null
}

# Fails unless the program is position-independent, fully read-only after relocation
# (RELRO with immediate binding) and built with the stack protector.
# Usage: check_hardened_binary PATH
check_hardened_binary() {
  local headers dynamic symbols
  headers=$(LC_ALL=C readelf -lW "$1")
  dynamic=$(LC_ALL=C readelf -dW "$1")
  symbols=$(LC_ALL=C readelf --dyn-syms -W "$1")
  if ! grep -q 'GNU_RELRO' <<<"$headers" || ! grep -q 'BIND_NOW' <<<"$dynamic" ||
    ! grep -q 'Flags: .*PIE' <<<"$dynamic" || ! grep -q '__stack_chk_fail' <<<"$symbols"; then
    echo "error: $1 lacks PIE, full RELRO or the stack protector" >&2
    return 1
  fi
  echo "hardening: PIE, full RELRO, stack protector" >&2
}
