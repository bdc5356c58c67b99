#!/usr/bin/env bash
# Installs the Debian package of this build with dpkg on this machine, checks the installed
# program, files, user and service, then purges it and checks that nothing is left. Needs
# root; whatever happens, the trap purges the package and removes the user it created.
# Usage: install_test.sh CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail
cpack=$1
build_dir=$2
source_dir=$3
here=$(dirname "$0")
source "$here/package_lib.sh"
skip_without_legal_notices "$source_dir"
readonly skip=77
readonly marker=/var/tmp/wattlark-install-test.installed
readonly conf=/etc/wattlark/wattlark.conf
readonly unit=/lib/systemd/system/wattlark.service
readonly wants=/etc/systemd/system/multi-user.target.wants/wattlark.service

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root" >&2
  exit "$skip"
fi

installed() {
  dpkg-query -W -f='${Status}' wattlark 2>/dev/null | grep -q 'install ok installed'
}
known() {
  [ -n "$(dpkg-query -W -f='${Status}' wattlark 2>/dev/null)" ] &&
    ! dpkg-query -W -f='${Status}' wattlark 2>/dev/null | grep -q 'not-installed'
}

# Runs one at a time, whichever build tree it comes from.
exec 9>/var/tmp/wattlark-install-test.lock
flock --timeout 300 9

# A run that was killed (a ctest time-out) leaves its marker: its package goes first. A
# package that this test did not install belongs to someone: leave it alone.
if known; then
  if [ -e "$marker" ]; then
    dpkg --purge wattlark >/dev/null
  else
    echo "SKIP: a wattlark package that this test did not install is present" >&2
    exit "$skip"
  fi
fi
user_existed=no
if getent passwd wattlark >/dev/null; then
  if [ -e "$marker" ]; then
    user_existed=$(cat "$marker")
  else
    user_existed=yes
  fi
fi

work=$(mktemp -d)
cleanup() {
  if known; then
    dpkg --purge wattlark >/dev/null 2>&1 || true
  fi
  if [ "$user_existed" = no ] && getent passwd wattlark >/dev/null; then
    deluser --quiet --system wattlark >/dev/null 2>&1 || true
  fi
  if [ "$user_existed" = no ] && getent group wattlark >/dev/null; then
    delgroup --quiet --system wattlark >/dev/null 2>&1 || true
  fi
  rm -f "$marker"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

deb=$(make_package "$cpack" "$build_dir" "$work")
echo "$user_existed" >"$marker"
dpkg --install "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --install"; }
installed || fail "the package is not installed"

# Files, modes and owners. The configuration may hold the broker's password.
[ "$(stat -c '%a %U:%G' /usr/bin/wattlark)" = "755 root:root" ] || fail "/usr/bin/wattlark mode"
[ "$(stat -c '%a %U:%G' "$conf")" = "640 root:wattlark" ] ||
  fail "$conf is $(stat -c '%a %U:%G' "$conf"), not 640 root:wattlark"
for file in "$unit" /lib/modules-load.d/wattlark.conf /usr/share/man/man1/wattlark.1.gz \
  /usr/share/doc/wattlark/copyright; do
  [ -f "$file" ] || fail "$file is missing"
done

# The service's user: a system account without a login, allowed to open serial lines.
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd wattlark) || fail "no user wattlark"
[ "$uid" -lt 1000 ] || fail "wattlark is not a system user (uid $uid)"
[ "$home" = /nonexistent ] || fail "wattlark's home is $home"
case $shell in */nologin | */false) ;; *) fail "wattlark has the shell $shell" ;; esac
id -nG wattlark | tr ' ' '\n' | grep -qx dialout || fail "wattlark is not in dialout"

# Enabled, not started: it needs its broker configured first.
[ "$(readlink "$wants")" = "$unit" ] || fail "the service is not enabled ($wants)"
if [ -d /run/systemd/system ]; then
  ! systemctl is-active --quiet wattlark.service || fail "the service was started"
fi
verify_options=(--man=no)
if command -v man >/dev/null; then
  verify_options=()
fi
systemd-analyze verify "${verify_options[@]}" "$unit" || fail "systemd-analyze verify $unit"

# The installed program: version and legal notices, on standard error.
status=0
/usr/bin/wattlark -version >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "wattlark -version exited with $status: $(cat "$work/err")"
[ "$(cat "$work/err")" = "1.0.0" ] || fail "wattlark -version wrote '$(cat "$work/err")'"
[ ! -s "$work/out" ] || fail "wattlark -version wrote to standard output"
status=0
/usr/bin/wattlark -legal >"$work/out" 2>"$work/legal" || status=$?
[ "$status" -eq 0 ] || fail "wattlark -legal exited with $status"
[ "$(head -n 1 "$work/legal")" = "# LICENSE.txt" ] || fail "wattlark -legal begins with $(head -n 1 "$work/legal")"
# The copyright file is what -legal prints, but for the licence texts that it leaves to the
# system's common licences: it only leaves lines out, and what it points to is there.
copyright=/usr/share/doc/wattlark/copyright
pointers=$(grep -o '/usr/share/common-licenses/[A-Za-z0-9.-]*' "$copyright" | sort -u)
[ -n "$pointers" ] || fail "the copyright file refers to no common licence"
for license in $pointers; do
  [ -f "$license" ] || fail "the copyright file refers to $license, which is not there"
done
added=$(diff "$work/legal" <(grep -v -e '^(The full text of ' -e '^/usr/share/common-licenses/' "$copyright") |
  grep '^>' || true)
[ -z "$added" ] || fail "the copyright file holds lines that wattlark -legal does not print: $added"

# The shipped configuration, as the service reads it (its user, through the group) and with
# every line switched on: each names a flag and gives a value that flag accepts.
status=0
setpriv --reuid=wattlark --regid=wattlark --init-groups \
  /usr/bin/wattlark -config "$conf" -version 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "the service's user cannot use $conf: $(cat "$work/err")"
sed -n 's/^#\([a-z-]*=\)/\1/p' "$conf" >"$work/all.conf"
[ "$(cut -d= -f1 "$work/all.conf" | tr '\n' ' ')" = "tty mqtt device-id verbose " ] ||
  fail "$conf does not list tty, mqtt, device-id and verbose"
status=0
/usr/bin/wattlark -config "$work/all.conf" -version 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "$conf with every line switched on: $(cat "$work/err")"

# Defaults in the file and in the program agree; every flag the program lists is in the
# manual page.
/usr/bin/wattlark -help 2>"$work/help" || true
for flag in tty mqtt; do
  value=$(sed -n "s/^$flag=//p" "$work/all.conf")
  grep -qF "(default \"$value\")" "$work/help" || fail "the default of -$flag is not $value"
done
man=$(gzip -dc /usr/share/man/man1/wattlark.1.gz)
sed -n 's/^  -\([a-z-]*\).*/\1/p' "$work/help" >"$work/flags"
[ -s "$work/flags" ] || fail "wattlark -help lists no flag"
while read -r flag; do
  grep -qF -- "\\-${flag//-/\\-}" <<<"$man" || fail "the manual page does not describe -$flag"
done <"$work/flags"

# Purge: nothing of the package, its configuration or its service state stays.
dpkg --purge wattlark >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
! known || fail "the package is still known to dpkg after purge"
for path in /usr/bin/wattlark "$unit" /lib/modules-load.d/wattlark.conf /etc/wattlark "$wants" \
  /usr/share/doc/wattlark \
  /usr/share/man/man1/wattlark.1.gz /etc/systemd/system/wattlark.service \
  /var/lib/systemd/deb-systemd-helper-enabled/wattlark.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/wattlark.service; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path is left after purge"
  fi
done
! dpkg-statoverride --list "$conf" >/dev/null || fail "the override of $conf is left"
echo "installed, checked and purged $(basename "$deb")"
