#!/usr/bin/env bash
# The package's pre-installation check of the processor, fed what real boards report: their
# /proc/cpuinfo (cpuinfo/) and `uname -m`. Every ARMv7 and ARMv8 board is accepted; an ARMv6
# one is refused with a message that names the board family and what is needed instead.
# Then the script itself, as dpkg runs it, on a Raspberry Pi Zero's texts (as root: its
# /proc/cpuinfo is mounted over the real one in a mount namespace of its own).
# Usage: processor_check_test.sh PREINST
set -euo pipefail
preinst=$1
fixtures=$(dirname "$0")/cpuinfo

# Only the function: sourced without arguments, the script checks nothing.
set --
# shellcheck source=/dev/null
. "$preinst"
set +e

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# board (its cpuinfo file)     uname -m  verdict
while read -r board machine verdict; do
  message=$(check_processor "$(cat "$fixtures/$board.txt")" "$machine" 2>&1)
  status=$?
  case $verdict in
    accept)
      [ "$status" -eq 0 ] && [ -z "$message" ] ||
        fail "$board ($machine) refused: $message"
      ;;
    refuse)
      [ "$status" -ne 0 ] || fail "$board ($machine) accepted"
      for expected in "its processor is ARMv6" "Raspberry Pi 1 / Zero / Zero W (ARMv6) are not supported" \
        "needs ARMv7 or later"; do
        grep -qF "$expected" <<<"$message" || fail "$board ($machine): no \"$expected\" in: $message"
      done
      ;;
  esac
done <<'TABLE'
raspberry-pi-zero-w          armv6l   refuse
raspberry-pi-1-b-plus        armv6l   refuse
raspberry-pi-2-b             armv7l   accept
raspberry-pi-3-b-32-bit      armv7l   accept
raspberry-pi-4-b-armv8l      armv8l   accept
raspberry-pi-3-b-64-bit      aarch64  accept
raspberry-pi-4-b-64-bit      aarch64  accept
raspberry-pi-5-64-bit        aarch64  accept
TABLE

# A board the kernel alone tells about (no processor name), and a PC.
check_processor "" armv5tel 2>/dev/null && fail "armv5tel accepted"
check_processor "" x86_64 || fail "x86_64 refused"

# The script as dpkg runs it: "install" refuses a Pi Zero and says why, an upgrade too; the
# Pi 2 installs.
run_preinst() {
  local board=$1 machine=$2 action=$3 shim
  shim=$(mktemp -d)
  printf '#!/bin/sh\necho %s\n' "$machine" >"$shim/uname"
  chmod +x "$shim/uname"
  unshare --mount sh -c 'mount --bind "$1" /proc/cpuinfo && PATH="$2:$PATH" exec "$3" "$4"' \
    sh "$fixtures/$board.txt" "$shim" "$preinst" "$action" 2>&1
  local status=$?
  rm -rf "$shim"
  return "$status"
}
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  for action in install upgrade; do
    message=$(run_preinst raspberry-pi-zero-w armv6l "$action")
    [ $? -ne 0 ] || fail "preinst $action went on on a Pi Zero"
    grep -qF "Raspberry Pi Zero W Rev 1.1, ARMv6-compatible processor rev 7 (v6l)" <<<"$message" ||
      fail "preinst $action on a Pi Zero said: $message"
  done
  message=$(run_preinst raspberry-pi-2-b armv7l install) || fail "preinst install on a Pi 2: $message"
else
  echo "the script as dpkg runs it: not checked (needs root and a mount namespace)" >&2
fi

[ "$failures" -eq 0 ] || exit 1
echo "processor check: ARMv6 refused, ARMv7 and ARMv8 accepted"
