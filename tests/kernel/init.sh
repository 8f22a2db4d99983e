#!/bin/busybox sh
# /init of the test stage's initramfs: loads the drivers the stage needs, mounts this machine's
# root read-only over virtio-9p, and runs the guest's side of the stage there, as built.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in virtio_pci virtio_console 9pnet_virtio 9p xhci_pci ftdi_sio; do
    modprobe "$module" || echo "@@ no module $module"
done
exec </dev/hvc0 >/dev/hvc0 2>&1
mkdir -p /host
mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host || echo "@@ no host root"
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /host/dev/pts
mount -t devpts devpts /host/dev/pts
# Writable places for Qt's lock file and private folders; the host's own are not touched.
# /tmp stays the host's, read-only: the programs under test may be built there.
mount -t tmpfs run /host/run
mkdir -p /host/run/lock /host/run/home /host/run/tmp
mount -t 9p -o trans=virtio,version=9p2000.L results /host/mnt || echo "@@ no results folder"
# The guest's side: its command line comes from the kernel's (zolta.guest=...).
guest="$(sed -n 's/.*zolta\.guest=\([^ ]*\).*/\1/p' /proc/cmdline)"
chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/run/home TMPDIR=/run/tmp LC_ALL=C.UTF-8 \
    /usr/bin/python3 "$guest" /mnt
echo "@@ guest ended with status $?"
sync
poweroff -f
