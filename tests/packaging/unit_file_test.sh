#!/usr/bin/env bash
# Checks the systemd unit as shipped: systemd-analyze verify finds nothing wrong with it, its
# exposure score (systemd-analyze security, offline) stays below 2.0, and systemd watches it.
# Usage: unit_file_test.sh UNIT_FILE BUILT_BINARY
set -euo pipefail
unit=$1
binary=$2
readonly skip=77

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed" >&2
  exit "$skip"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The README's troubleshooting counts on it: a service that ended, even with status 0 at the
# end of its input or 255 at start, runs again 5 seconds later.
for line in Restart=always RestartSec=5s; do
  grep -qx "$line" "$unit" || { echo "FAIL: $unit lacks $line" >&2; exit 1; }
done
# The README and the manual page count on it: wattlark tells systemd when it runs and pings its
# watchdog, and a hung service is ended within 30 s and, stopped or not, killed 10 s later.
for line in Type=notify WatchdogSec=30s TimeoutAbortSec=10s; do
  grep -qx "$line" "$unit" || { echo "FAIL: $unit lacks $line" >&2; exit 1; }
done
# The notification datagram goes over AF_UNIX, from the main process.
grep -q '^RestrictAddressFamilies=.*AF_UNIX' "$unit" ||
  { echo "FAIL: $unit keeps the service from its notification socket" >&2; exit 1; }
if grep -q '^NotifyAccess=' "$unit"; then
  echo "FAIL: $unit changes NotifyAccess; the main process is the one that notifies" >&2
  exit 1
fi

# verify also checks that ExecStart names an executable: point it at the binary this build
# made, since /usr/bin/wattlark is there only once the package is installed (the install
# test verifies the unit as installed, manual page included).
sed "s|^ExecStart=/usr/bin/wattlark |ExecStart=$binary |" "$unit" >"$work/wattlark.service"
grep -q "^ExecStart=$binary -config /etc/wattlark/wattlark.conf\$" "$work/wattlark.service"

if ! systemd-analyze verify --man=no "$work/wattlark.service" >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  echo "FAIL: systemd-analyze verify" >&2
  exit 1
fi
if [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  echo "FAIL: systemd-analyze verify has remarks" >&2
  exit 1
fi

# The threshold is on the 0-100 scale behind the 0.0-10.0 figure shown: 19 means below 2.0.
status=0
systemd-analyze security --offline=yes --threshold=19 --no-pager "$work/wattlark.service" \
  >"$work/security.log" 2>&1 || status=$?
grep -v '^✓' "$work/security.log" >&2 || true
score=$(sed -n 's/^→ Overall exposure level for wattlark.service: \([0-9.]*\).*/\1/p' "$work/security.log")
if [ "$status" -ne 0 ] || [ -z "$score" ]; then
  echo "FAIL: exposure level ${score:-unknown}, must be below 2.0" >&2
  exit 1
fi
echo "exposure level: $score"
