#!/usr/bin/env bash
# The system test on a real ARM kernel: boots Debian's armhf kernel in qemu-system-arm (virt,
# cortex-a7) with an initramfs made from the armhf build's `cmake --install`, the libraries it
# needs, the sandbox runner and the guest scripts of this folder; the guest prints its checks on
# the serial console and ends with "VM-RESULT: pass" or "VM-RESULT: fail".
#   bash tests/vm/run.sh ARMHF_BUILD_DIR WORK_DIR
# The cache (downloads, the mtdram module) is $OTA_VM_CACHE, else <ARMHF_BUILD_DIR>/../vm-cache.
# Exit 0: passed; 77 with a line that says why: the VM cannot be made here; else 1.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh ARMHF_BUILD_DIR WORK_DIR}" && pwd)
work=${2:?usage: run.sh ARMHF_BUILD_DIR WORK_DIR}
cache=${OTA_VM_CACHE:-$(dirname "$build")/vm-cache}
t0=$(date +%s.%N)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

if ! command -v qemu-system-arm > /dev/null; then
  echo "vm: skipped: no qemu-system-arm (tools/setup.sh installs it)"
  exit 77
fi
for tool in cpio arm-linux-gnueabihf-readelf qemu-arm; do
  command -v "$tool" > /dev/null || { echo "vm: $tool is missing: run tools/setup.sh" >&2; exit 1; }
done
for f in app/velto-ota tests/support/ota-sandbox tools/ota-install/ota-install \
  tools/imagetool/ota-mkimage tests/vm/ota-vm-helper; do
  [ -x "$build/$f" ] || { echo "vm: $build/$f is missing: build the armhf flavour first" >&2; exit 1; }
done

rc=0
bash "$here/fetch.sh" "$cache" || rc=$?
[ "$rc" -eq 0 ] || exit "$rc"
abi=$(cat "$cache/stamp")
kx=$cache/x/linux-image-$abi
echo "vm: kernel $abi; cache ready after $(since "$t0") s"

# The guest's root: merged /usr as on Debian, so the runner's recorders over /usr/bin and
# /usr/sbin stand in for every path of reboot and pidof.
rm -rf "$work"
root=$work/root
mkdir -p "$root"/usr/bin "$root"/usr/sbin "$root"/usr/lib/arm-linux-gnueabihf "$root"/etc \
  "$root"/proc "$root"/sys "$root"/dev "$root"/tmp "$root"/mnt "$root"/vm/bin "$root"/vm/golden
ln -s usr/bin "$root/bin"
ln -s usr/sbin "$root/sbin"
ln -s usr/lib "$root/lib"
DESTDIR=$root cmake --install "$build" --prefix /usr > "$work/install.log"

cp "$cache/x/busybox-static/bin/busybox" "$root/usr/bin/"
# Applets the guest scripts use, and pidof for the runner's pidof recorder; no reboot (the
# recorders' inside the sandbox). The runner copies sleep as its stand-in camera application,
# so that one must be a program of its own: coreutils'.
for a in pidof mount umount insmod mkdir cat ls md5sum cmp grep sed dd head tail cp rm mv wc \
  tr sync poweroff echo printf true false test [ ln stat find basename dirname date seq cut awk; do
  ln -s busybox "$root/usr/bin/$a"
done
cp "$cache/x/coreutils/bin/sleep" "$root/usr/bin/sleep"
cp "$cache/x/dash/bin/dash" "$root/usr/bin/dash"
ln -s dash "$root/usr/bin/sh"
cp "$cache/x/mtd-utils/usr/sbin/mtdpart" "$cache/x/mtd-utils/usr/sbin/flash_erase" "$root/usr/sbin/"
cp "$build/tests/support/ota-sandbox" "$build/tools/ota-install/ota-install" \
  "$build/tests/vm/ota-vm-helper" "$root/vm/bin/"
cp "$here/guest.sh" "$root/vm/"
cp "$here/init.sh" "$root/init"
for g in succeeded-100 succeeded-finished failed; do cp "$src/tests/app/golden/$g.png" "$root/vm/golden/"; done
qemu-arm -cpu cortex-a7 "$build/tests/vm/ota-vm-helper" layout > "$root/etc/velto-keyboard.kl"
qemu-arm -cpu cortex-a7 "$build/tools/imagetool/ota-mkimage" "$src/tools/demo/firmware.desc" \
  "$root/vm/firmware.img" > /dev/null
# An image for a device with a bigger rootfs: the rootfs item one byte larger than the rootfs
# partition (0x800000, init.sh), every item's data other than the sample's.
sed -e 's/^\(item ROOTFS_FEX000000 .*size=\)[0-9]*/\18388609/' -e 's/content=random:/&1/' \
  "$src/tools/demo/firmware.desc" > "$work/oversize.desc"
grep -q '^item ROOTFS_FEX000000 .*size=8388609 content=random:12$' "$work/oversize.desc" || {
  echo "vm: tools/demo/firmware.desc has no rootfs item line to change" >&2
  exit 1
}
qemu-arm -cpu cortex-a7 "$build/tools/imagetool/ota-mkimage" "$work/oversize.desc" \
  "$root/vm/oversize.img" > /dev/null

# Libraries: the NEEDED closure of the programs, plus what the program loads at run time
# (libarchive for the packed fonts, tslib's modules) and what those need.
multiarch=/usr/lib/arm-linux-gnueabihf
libs=("$multiarch/libarchive.so.13" "$multiarch"/ts0/*.so)
mkdir -p "$root$multiarch/ts0"
for l in "$multiarch"/ts0/*.so; do cp "$l" "$root$multiarch/ts0/"; done
cp -L "$multiarch/ld-linux-armhf.so.3" "$root/usr/lib/ld-linux-armhf.so.3"
queue=("$root"/usr/bin/velto-ota "$root"/vm/bin/* "$root"/usr/sbin/* "$root/usr/bin/dash" "$root/usr/bin/sleep" "${libs[@]}")
declare -A have=()
while [ "${#queue[@]}" -gt 0 ]; do
  f=${queue[0]}
  queue=("${queue[@]:1}")
  for so in $(arm-linux-gnueabihf-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -n "${have[$so]:-}" ] && continue
    have[$so]=1
    [ "$so" = ld-linux-armhf.so.3 ] && continue
    path=$multiarch/$so
    [ -e "$path" ] || path=/lib/arm-linux-gnueabihf/$so
    [ -e "$path" ] || { echo "vm: library $so (of $f) not found" >&2; exit 1; }
    cp -L "$path" "$root$multiarch/$so"
    queue+=("$path")
  done
done
[ -e "$root$multiarch/libarchive.so.13" ] || cp -L "$multiarch/libarchive.so.13" "$root$multiarch/"

# Kernel modules with their dependencies (each module's "depends=" field; the package has no
# modules.dep), in load order, and the mtdram module.
moddir=$kx/lib/modules/$abi
declare -A modpath=() loaded=()
while read -r m; do
  n=${m##*/}
  n=${n%.ko}
  modpath[${n//-/_}]=$m
done < "$moddir/modules.order"
order=()
load() {
  local n=${1//-/_} d
  [ -n "${loaded[$n]:-}" ] && return
  loaded[$n]=1
  [ -n "${modpath[$n]:-}" ] || { echo "vm: module $n not in $abi" >&2; exit 1; }
  for d in $(arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo \
    "$moddir/${modpath[$n]}" /dev/stdout | tr '\0' '\n' | sed -n 's/^depends=//p' | tr , ' '); do
    load "$d"
  done
  order+=("${modpath[$n]}")
}
for m in virtio_mmio virtio_gpu evdev uinput mtdblock overlay; do load "$m"; done
mkdir -p "$root/vm/modules"
: > "$root/vm/modules.list"
for m in "${order[@]}"; do
  cp "$moddir/$m" "$root/vm/modules/"
  basename "$m" >> "$root/vm/modules.list"
done
cp "$cache/mtdram/mtdram.ko" "$root/vm/modules/"
echo mtdram.ko >> "$root/vm/modules.list"

(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initrd.cpio"
echo "vm: initramfs $(($(stat -c %s "$work/initrd.cpio") / 1048576)) MiB after $(since "$t0") s"

# The guest powers itself off at the end; the time-out catches a hung guest.
tq=$(date +%s.%N)
set +e
timeout "${OTA_VM_TIMEOUT:-300}" qemu-system-arm -M virt -cpu cortex-a7 -smp 2 -m 1024 \
  -kernel "$kx/boot/vmlinuz-$abi" -initrd "$work/initrd.cpio" \
  -append "console=ttyAMA0 rdinit=/init panic=-1 loglevel=4" \
  -global virtio-mmio.force-legacy=false -device virtio-gpu-device,xres=1280,yres=720 \
  -nic none -display none -monitor none -no-reboot -serial "file:$work/console.log" \
  > "$work/qemu.log" 2>&1
qrc=$?
set -e
echo "vm: guest ran $(since "$tq") s (qemu status $qrc); whole test $(since "$t0") s"
tr -d '\r' < "$work/console.log" > "$work/console.txt"
grep -a '^vm: ' "$work/console.txt" || true
# Every result the guest counted must stand on a line of its own here.
results=$(grep -ac '^vm: \(ok\|FAIL\): ' "$work/console.txt" || true)
failed=$(grep -ac '^vm: FAIL: ' "$work/console.txt" || true)
summary=$(grep -a '^vm: [0-9]* checks, [0-9]* failed$' "$work/console.txt" || true)
pass=1
if [ "$summary" != "vm: $results checks, $failed failed" ]; then
  echo "vm: FAIL: the console shows $results results, $failed of them FAIL lines; the guest's count: ${summary:-none}"
  pass=0
fi
grep -aqx 'VM-RESULT: pass' "$work/console.txt" || pass=0
[ "$qrc" -ne 124 ] || pass=0
if [ "$pass" -eq 0 ]; then
  {
    cat "$work/qemu.log"
    echo "--- guest console ($work/console.log), last lines:"
    tail -n 80 "$work/console.txt"
    echo "--- the failed checks:"
    grep -ao 'vm: FAIL: .*' "$work/console.txt" || true
    [ "$qrc" -ne 124 ] || echo "vm: FAIL: the guest did not finish within ${OTA_VM_TIMEOUT:-300} s"
    echo "vm: FAIL: the guest's checks did not pass"
  } >&2
  exit 1
fi
echo "vm: passed"
