#!/usr/bin/env bash
# The manual page formats without a single groff warning.
# Usage: man_page_test.sh MAN_PAGE
set -euo pipefail
readonly skip=77
if ! command -v groff >/dev/null; then
  echo "SKIP: groff is not installed" >&2
  exit "$skip"
fi
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  echo "FAIL: groff warns about $1" >&2
  exit 1
fi
echo "$1 formats cleanly"
