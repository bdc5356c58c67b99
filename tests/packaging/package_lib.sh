# shellcheck shell=bash
# Shared by the package tests: makes the Debian package of a build tree in a directory.

# Runs CPack on BUILD_DIR with its own staging in OUT_DIR (tests may run side by side) and
# prints the path of the package.
# Usage: make_package CPACK BUILD_DIR OUT_DIR
make_package() {
  local cpack=$1 build_dir=$2 out_dir=$3
  if ! (cd "$build_dir" && "$cpack" --config CPackConfig.cmake -B "$out_dir") >"$out_dir/cpack.log" 2>&1; then
    cat "$out_dir/cpack.log" >&2
    echo "FAIL: cpack could not make the package" >&2
    return 1
  fi
  local packages=("$out_dir"/wattlark_*.deb)
  if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
    echo "FAIL: expected one wattlark_*.deb in $out_dir" >&2
    return 1
  fi
  echo "${packages[0]}"
}

# Fails with a message unless the text holds the line.
# Usage: expect_line TEXT LINE WHAT
expect_line() {
  if ! grep -qxF -- "$2" <<<"$1"; then
    echo "FAIL: $3: no line \"$2\" in:" >&2
    echo "$1" >&2
    return 1
  fi
}

# The package's copyright file is made from legal-notices/; a tree that has none yet cannot
# be packaged, which is no fault of the packaging.
# Usage: skip_without_legal_notices SOURCE_DIR
skip_without_legal_notices() {
  if [ ! -d "$1/legal-notices" ]; then
    echo "SKIP: $1/legal-notices is not there yet" >&2
    exit 77
  fi
}
