# shellcheck shell=bash
# The Debian 12 disk images (armhf, arm64) that ./scripts/system-test boots: built once per
# machine and architecture and kept in a cache folder, under a key made from what goes into
# it (the architecture, the package list and the two functions that build and set it up),
# so that a change to any of them builds a fresh one. Source after packages.sh.

# What the guest needs besides the package under test; it has no network, so every library
# that package depends on is here already. man-db: `systemd-analyze verify` follows the
# unit's Documentation=man: line, and the test reads `man wattlark`.
SYSTEM_IMAGE_PACKAGES=(
  systemd systemd-sysv udev kmod dbus
  initramfs-tools
  mosquitto mosquitto-clients
  libssl3 libboost-url1.81.0 adduser init-system-helpers
  procps man-db
)
# Each board's kernel: Debian's ARMv7 one (LPAE flavour, as on a Cortex-A15) and its one
# arm64 kernel. QEMU's virt machine hands either its device tree: no DTB, no firmware.
declare -A SYSTEM_IMAGE_KERNEL=([armhf]=linux-image-armmp-lpae [arm64]=linux-image-arm64)

# The host programs that build and boot the images (qemu-system-arm brings
# qemu-system-aarch64 too).
SYSTEM_TEST_PACKAGES=(mmdebstrap arch-test qemu-user-static qemu-system-arm qemu-utils e2fsprogs python3)

# Prints the cache key of the image. Usage: system_image_key ARCH
system_image_key() {
  {
    echo "$1 ${SYSTEM_IMAGE_KERNEL[$1]} ${SYSTEM_IMAGE_PACKAGES[*]}"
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

# mmdebstrap runs the guest's maintainer scripts through qemu-arm-static or
# qemu-aarch64-static, which needs a binfmt_misc entry. Whatever this registers (the file
# system, the entry) it undoes in unregister_binfmt, and nothing else.
declare -A BINFMT_EMULATOR=([armhf]=qemu-arm [arm64]=qemu-aarch64)
BINFMT_MOUNTED=
BINFMT_REGISTERED=
# Usage: register_binfmt ARCH
register_binfmt() {
  local name=${BINFMT_EMULATOR[$1]} magic mask
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    BINFMT_MOUNTED=yes
  fi
  if [ ! -e "/proc/sys/fs/binfmt_misc/$name" ]; then
    # The ELF magic and mask of the architecture as Debian's qemu-user-static declares them
    # (the kernel reads the \x escapes); F: the interpreter is opened now, so it also works
    # inside the chroot.
    magic=$(sed -n 's/^magic //p' "/usr/share/binfmts/$name")
    mask=$(sed -n 's/^mask //p' "/usr/share/binfmts/$name")
    printf '%s' ":$name:M::$magic:$mask:/usr/bin/$name-static:F" >/proc/sys/fs/binfmt_misc/register
    BINFMT_REGISTERED=$name
  fi
}
unregister_binfmt() {
  if [ -n "$BINFMT_REGISTERED" ] && [ -e "/proc/sys/fs/binfmt_misc/$BINFMT_REGISTERED" ]; then
    echo -1 >"/proc/sys/fs/binfmt_misc/$BINFMT_REGISTERED"
  fi
  BINFMT_REGISTERED=
  if [ -n "$BINFMT_MOUNTED" ]; then
    umount /proc/sys/fs/binfmt_misc || true
  fi
  BINFMT_MOUNTED=
}

# Builds the image of a Debian architecture into DIR: disk.raw (ext4, the root file system),
# vmlinuz and initrd.img. Needs root. Usage: build_system_image DIR ARCH
build_system_image() {
  local out=$1 architecture=$2 tree sources=()
  mapfile -t sources < <(host_apt_sources)
  if [ ${#sources[@]} -eq 0 ]; then
    echo "error: no apt sources on this machine to build the image from" >&2
    return 1
  fi
  tree=$(mktemp -d /var/tmp/wattlark-image.XXXXXX)
  register_binfmt "$architecture"
  local status=0
  local include
  include=$(IFS=,; echo "${SYSTEM_IMAGE_PACKAGES[*]},${SYSTEM_IMAGE_KERNEL[$architecture]}")
  # The kernel package makes its initrd when it is configured: MODULES=list with the few
  # drivers that mount a virtio root disk builds in seconds under qemu-user, the default
  # (most modules) in a quarter of an hour. The essential hook runs before that.
  mmdebstrap --mode=root --arch="$architecture" --variant=minbase --include="$include" \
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
