#!/bin/sh
# The guest's /init: file systems, modules, the flash (mtdram cut into the demo's partitions),
# a clean frame buffer; then the checks, and power-off.
export PATH=/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
up() { cut -d' ' -f1 /proc/uptime; }
echo "vm: time kernel-to-init $(up) s"

fails=0
fail() {
  echo "vm: FAIL: $*"
  fails=$((fails + 1))
}
for m in $(cat /vm/modules.list); do
  insmod "/vm/modules/$m" || fail "module $m does not load"
done
# The partitions of the demo's download map, named as it names them, on 64 KiB erase blocks
# (run.sh's oversize image holds a rootfs item one byte larger than rootfs here).
mtdpart add /dev/mtd0 boot 0x100000 0x300000 &&
  mtdpart add /dev/mtd0 rootfs 0x400000 0x800000 &&
  mtdpart add /dev/mtd0 bootlogo 0xc00000 0x40000 &&
  mtdpart add /dev/mtd0 env 0xc40000 0x20000 &&
  mtdpart add /dev/mtd0 overlay 0xc60000 0x100000 &&
  mtdpart add /dev/mtd0 custom 0xd60000 0x80000 || fail mtdpart
for _ in $(seq 100); do
  [ -e /dev/fb0 ] && [ -e /dev/mtdblock0 ] && break
  sleep 0.1
done
# The console's cursor would show on the frames.
for c in /sys/class/vtconsole/vtcon*/bind; do
  grep -q 'frame buffer' "${c%/bind}/name" 2> /dev/null && echo 0 > "$c"
done
dd if=/dev/zero of=/dev/fb0 bs=5120 count=720 2> /dev/null
echo "vm: time devices-ready $(up) s"

if OTA_VM_FAILS=$fails sh /vm/guest.sh; then echo "VM-RESULT: pass"; else echo "VM-RESULT: fail"; fi
echo "vm: time done $(up) s"
sync
poweroff -f
