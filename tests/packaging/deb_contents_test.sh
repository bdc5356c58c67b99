#!/usr/bin/env bash
# Makes the Debian package of this build and checks what is in it without installing it:
# control fields, the files with their modes, the conffile, the maintainer scripts, a
# stripped binary for the right machine, and a copyright file that holds the legal notices.
# Usage: deb_contents_test.sh CPACK BUILD_DIR ARCHITECTURE SOURCE_DIR
set -euo pipefail
cpack=$1
build_dir=$2
architecture=$3
source_dir=$4
here=$(dirname "$0")
source "$here/package_lib.sh"
source "$source_dir/scripts/lib/release.sh"
skip_without_legal_notices "$source_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=$(make_package "$cpack" "$build_dir" "$work")
[ "$(basename "$deb")" = "wattlark_1.0.0_${architecture}.deb" ] ||
  { echo "FAIL: package file name $(basename "$deb")" >&2; exit 1; }

fields=$(dpkg-deb --field "$deb")
expect_line "$fields" "Package: wattlark" "control"
expect_line "$fields" "Version: 1.0.0" "control"
expect_line "$fields" "Architecture: $architecture" "control"
# The runtimes of a sanitizer build (./scripts/sanitize packages it too) are left out.
depends=$(dpkg-deb --field "$deb" Depends | sed 's/, /\n/g; s/ ([^)]*)//g' |
  grep -v -E '^lib(asan|ubsan|tsan)[0-9]+$')
# dpkg-shlibdeps found the libraries that the binary links, and nothing else: Boost is
# linked in, and a board needs only the C and C++ runtimes and OpenSSL.
expected_depends=$(printf '%s\n' adduser init-system-helpers libc6 libgcc-s1 libssl3 libstdc++6)
if [ "$(LC_ALL=C sort <<<"$depends")" != "$expected_depends" ]; then
  echo "FAIL: Depends is not $(echo $expected_depends):" >&2
  dpkg-deb --field "$deb" Depends >&2
  exit 1
fi

# Every file and directory of the package, with its mode and owner.
listing=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' | sed 's|^\([^ ]*\) \([^ ]*\) \./|\1 \2 /|')
for entry in \
  "-rwxr-xr-x root/root /usr/bin/wattlark" \
  "-rw-r--r-- root/root /lib/systemd/system/wattlark.service" \
  "-rw-r--r-- root/root /lib/modules-load.d/wattlark.conf" \
  "-rw-r----- root/root /etc/wattlark/wattlark.conf" \
  "-rw-r--r-- root/root /usr/share/man/man1/wattlark.1.gz" \
  "-rw-r--r-- root/root /usr/share/doc/wattlark/copyright" \
  "-rw-r--r-- root/root /usr/share/doc/wattlark/changelog.gz" \
  "-rw-r--r-- root/root /usr/share/lintian/overrides/wattlark"; do
  expect_line "$listing" "$entry" "package contents"
done
files=$(grep -v '^d' <<<"$listing" | awk '{print $3}' | sort)
expected=$(printf '%s\n' /etc/wattlark/wattlark.conf /lib/systemd/system/wattlark.service \
  /lib/modules-load.d/wattlark.conf \
  /usr/bin/wattlark /usr/share/doc/wattlark/changelog.gz /usr/share/doc/wattlark/copyright \
  /usr/share/man/man1/wattlark.1.gz /usr/share/lintian/overrides/wattlark | sort)
if [ "$files" != "$expected" ]; then
  echo "FAIL: the package holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$files") >&2 || true
  exit 1
fi

dpkg-deb --control "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/etc/wattlark/wattlark.conf" ] ||
  { echo "FAIL: conffiles" >&2; exit 1; }
for script in preinst postinst prerm postrm; do
  [ -x "$work/control/$script" ] || { echo "FAIL: no executable $script" >&2; exit 1; }
  sh -n "$work/control/$script"
done

dpkg-deb --extract "$deb" "$work/root"
description=$(file -b "$work/root/usr/bin/wattlark")
grep -q ', stripped$' <<<"$description" || { echo "FAIL: not stripped: $description" >&2; exit 1; }
case $architecture in
  armhf | arm64) "check_${architecture}_binary" "$work/root/usr/bin/wattlark" ;;
  amd64) grep -q '^ELF 64-bit LSB .*, x86-64,' <<<"$description" ||
    { echo "FAIL: not an x86-64 program: $description" >&2; exit 1; } ;;
esac
cmp "$work/root/lib/systemd/system/wattlark.service" "$source_dir/packaging/wattlark.service"
cmp "$work/root/etc/wattlark/wattlark.conf" "$source_dir/packaging/wattlark.conf"
gzip -dc "$work/root/usr/share/man/man1/wattlark.1.gz" | cmp - "$source_dir/packaging/wattlark.1"

copyright="$work/root/usr/share/doc/wattlark/copyright"
[ "$(head -n 1 "$copyright")" = "# LICENSE.txt" ] ||
  { echo "FAIL: the copyright file does not begin with the program's own notice" >&2; exit 1; }
while IFS= read -r -d '' notice; do
  path=${notice#"$source_dir/legal-notices/"}
  grep -qxF "# $path" "$copyright" || { echo "FAIL: copyright lacks $path" >&2; exit 1; }
done < <(find "$source_dir/legal-notices" -type f -print0)
echo "package $(basename "$deb") checked"
