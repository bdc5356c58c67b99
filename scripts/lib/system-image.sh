# shellcheck shell=bash
# The Debian 12 armhf disk image that ./scripts/system-test boots: built once per machine
# and kept in a cache folder, under a key made from what goes into it (the package list and
# the two functions that build and set it up), so that a change to any of them builds a
# fresh one. Source after packages.sh.

# What the guest needs besides the package under test; it has no network, so every library
# that package depends on is here already. man-db: `systemd-analyze verify` follows the
# unit's Documentation=man: line, and the test reads `man wattlark`.
SYSTEM_IMAGE_PACKAGES=(
  systemd systemd-sysv udev kmod dbus
  linux-image-armmp-lpae initramfs-tools
  mosquitto mosquitto-clients
  libssl3 libboost-url1.81.0 adduser init-system-helpers
  procps man-db
)

# The host programs that build and boot the image.
SYSTEM_TEST_PACKAGES=(mmdebstrap arch-test qemu-user-static qemu-system-arm qemu-utils e2fsprogs python3)

# Prints the cache key of the image.
system_image_key() {
  {
    echo "${SYSTEM_IMAGE_PACKAGES[*]}"
    declare -f build_system_image customize_system_image
  } | sha256sum | cut -c1-16
}

# The apt sources of the host, the mirror of the image: no mirror is ever named here.
host_apt_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -s "$file" ] && grep -qv '^\s*\(#.*\)\?$' "$file"; then
      echo "$file"
    fi
  done
}

# mmdebstrap runs the armhf maintainer scripts through qemu-arm-static, which needs a
# binfmt_misc entry. Whatever this registers (the file system, the entry) it undoes in
# unregister_binfmt, and nothing else.
BINFMT_MOUNTED=
BINFMT_REGISTERED=
register_binfmt() {
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    BINFMT_MOUNTED=yes
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
    # The magic and mask of a 32-bit little-endian ARM ELF executable, as Debian's
    # qemu-user-static registers it; F: the interpreter is opened now, so it also works
    # inside the chroot.
    printf '%s' ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-arm-static:F' \
      >/proc/sys/fs/binfmt_misc/register
    BINFMT_REGISTERED=yes
  fi
}
unregister_binfmt() {
  if [ -n "$BINFMT_REGISTERED" ] && [ -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
    echo -1 >/proc/sys/fs/binfmt_misc/qemu-arm
  fi
  BINFMT_REGISTERED=
  if [ -n "$BINFMT_MOUNTED" ]; then
    umount /proc/sys/fs/binfmt_misc || true
  fi
  BINFMT_MOUNTED=
}

# Builds the image into DIR: disk.raw (ext4, the root file system), vmlinuz and initrd.img.
# Needs root. Usage: build_system_image DIR
build_system_image() {
  local out=$1 tree sources=()
  mapfile -t sources < <(host_apt_sources)
  if [ ${#sources[@]} -eq 0 ]; then
    echo "error: no apt sources on this machine to build the image from" >&2
    return 1
  fi
  tree=$(mktemp -d /var/tmp/wattlark-image.XXXXXX)
  register_binfmt
  local status=0
  local include
  include=$(IFS=,; echo "${SYSTEM_IMAGE_PACKAGES[*]}")
  # The kernel package makes its initrd when it is configured: MODULES=list with the few
  # drivers that mount a virtio root disk builds in seconds under qemu-user, the default
  # (most modules) in a quarter of an hour. The essential hook runs before that.
  mmdebstrap --mode=root --arch=armhf --variant=minbase --include="$include" \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d"; echo MODULES=list >"$1/etc/initramfs-tools/conf.d/system-test"; mkdir -p "$1/usr/share/initramfs-tools/modules.d"; printf "%s\n" virtio_pci virtio_mmio virtio_blk ext4 >"$1/usr/share/initramfs-tools/modules.d/system-test"' \
    --customize-hook="bash -c 'source \"\$0\" && customize_system_image \"\$1\"' $(realpath "${BASH_SOURCE[0]}") \"\$1\"" \
    bookworm "$tree" "${sources[@]}" || status=$?
  unregister_binfmt
  if [ "$status" -eq 0 ]; then
    cp "$tree"/boot/vmlinuz-* "$out/vmlinuz" && cp "$tree"/boot/initrd.img-* "$out/initrd.img" &&
      mkfs.ext4 -q -L root -d "$tree" "$out/disk.raw" 1536M || status=$?
  fi
  rm -rf "$tree"
  return "$status"
}

# Runs on the finished tree (outside it, as root of the host). Usage: customize_system_image TREE
customize_system_image() {
  local root=$1
  # /etc/machine-id stays empty, as mmdebstrap leaves it: the first boot makes one, as on a
  # freshly flashed card, and the test reads it there.
  echo board >"$root/etc/hostname"
  printf '%s\n' '127.0.0.1 localhost' '127.0.1.1 board' '::1 localhost ip6-localhost ip6-loopback' \
    >"$root/etc/hosts"
  echo '/dev/vda / ext4 defaults 0 1' >"$root/etc/fstab"
  # The journal survives the reboot, so the whole run can be searched at the end.
  mkdir -p "$root/var/log/journal"
  # The test drives the guest through a root shell on the virtio console (hvc0), with no
  # login in between; systemd's own getty there would compete for it.
  ln -sf /dev/null "$root/etc/systemd/system/serial-getty@hvc0.service"
  cat >"$root/etc/systemd/system/test-shell.service" <<'EOF'
[Unit]
Description=Root shell on the virtio console for the system test
After=systemd-user-sessions.service

[Service]
ExecStart=/bin/sh
StandardInput=tty
StandardOutput=tty
StandardError=tty
TTYPath=/dev/hvc0
TTYReset=yes
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
EOF
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -sf /etc/systemd/system/test-shell.service \
    "$root/etc/systemd/system/multi-user.target.wants/test-shell.service"
  # Nothing to download or update without a network; a smaller image.
  rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin "$root"/var/cache/apt/archives/*.deb
}
