#!/usr/bin/env bash
# Makes the Debian package of this build and has lintian check it at every level, pedantic
# included: any tag that is not overridden (with its reason, in packaging/lintian-overrides)
# fails the test.
# Usage: lintian_test.sh CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail
if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed (./scripts/test installs it)" >&2
  exit 77
fi
source "$(dirname "$0")/package_lib.sh"
cpack=$1 build_dir=$2 source_dir=$3
skip_without_legal_notices "$source_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=$(make_package "$cpack" "$build_dir" "$work")
status=0
lintian --allow-root --pedantic --display-level '>=pedantic' \
  --fail-on error,warning,info,pedantic "$deb" >"$work/lintian.txt" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q '^[EWIPX]: ' "$work/lintian.txt"; then
  cat "$work/lintian.txt" >&2
  echo "FAIL: lintian has something to say about $(basename "$deb") (status $status)" >&2
  exit 1
fi
echo "lintian --pedantic: nothing to say about $(basename "$deb")"
