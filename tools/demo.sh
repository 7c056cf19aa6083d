#!/usr/bin/env bash
# Demo: builds the installer, makes a sample firmware image from tools/demo/firmware.desc and
# installs it into sandboxed flash: file-backed partitions as /dev/mtd_name/, a file as
# /dev/mtdblock0, fake MTD devices for char_overlay and char_custom (fakedev preload), a file
# over /proc/cmdline. Everything that touches /dev runs inside ota-sandbox; nothing reaches the
# real devices. Run as root on Debian 12: bash tools/demo.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OTA_DEMO_BUILD:-$root/build/demo}
work=$build/run

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (package set-up and the sandbox need it)" >&2
  exit 1
fi

bash "$root/tools/setup.sh"

echo "=== build (native) into build/demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target ota-mkimage ota-install ota-sandbox ota_fakedev_preload

mkimage=$build/tools/imagetool/ota-mkimage
install=$build/tools/ota-install/ota-install
sandbox=$build/tests/support/ota-sandbox
preload=$(ls "$build"/tests/support/libota_fakedev_preload.so)

echo "=== sample firmware image"
rm -rf "$work"
mkdir -p "$work/flash/mtd_name"
"$mkimage" "$root/tools/demo/firmware.desc" "$work/firmware.img"

# Flash as files: plain partitions erased (0xFF); the custom partition holds old data (0x00),
# so the report shows that the erase restored 0xFF behind the new data.
ff() { head -c "$2" /dev/zero | tr '\0' '\377' > "$1"; }
for p in boot rootfs bootlogo env; do ff "$work/flash/mtd_name/$p" 8388608; done
ff "$work/flash/mtd_name/char_overlay" 1048576
head -c 1048576 /dev/zero > "$work/flash/mtd_name/char_custom"
ff "$work/flash/mtdblock0" 2162688
echo "console=ttyS0,115200 root=/dev/mtdblock2 mbr=fc000" > "$work/flash/cmdline"

cat > "$work/fakedev.conf" <<CONF
mtd  /dev/mtd_name/char_overlay size=1048576 erasesize=65536 type=3 flags=0xc00
mtd  /dev/mtd_name/char_custom  size=1048576 erasesize=65536 type=3 flags=0xc00
file /dev/mtd_name/boot
file /dev/mtd_name/rootfs
file /dev/mtd_name/bootlogo
file /dev/mtd_name/env
file /dev/mtdblock0
CONF
: > "$work/fakedev.log"

echo "=== install (inside ota-sandbox)"
set +e
"$sandbox" \
  --bind "$work/flash/mtd_name:/dev/mtd_name" \
  --bind "$work/flash/mtdblock0:/dev/mtdblock0" \
  --ro-bind "$work/flash/cmdline:/proc/cmdline" \
  --preload "$preload" \
  --fakedev-config "$work/fakedev.conf" \
  --fakedev-log "$work/fakedev.log" \
  -- "$install" --report "$work/firmware.img" > "$work/install.out" 2>&1
rc=$?
set -e
if [ "$rc" -eq 77 ]; then
  cat "$work/install.out"
  echo "demo.sh: cannot make the sandbox; nothing was installed" >&2
  exit 1
fi

# The installer's own output, then the report the driver printed after it.
sed -n '1,/^ota_update_firmware: /p' "$work/install.out" | sed 's/^/  | /'
echo
echo "=== device requests, in order (fake device log)"
sed 's/^/  /' "$work/fakedev.log"
echo
echo "=== what landed where"
sed -n '/^ota_update_firmware: /,$p' "$work/install.out" | sed '1d' | grep -v '^try to read item dl map$' || true
echo
echo "flash files are in $work/flash"
exit "$rc"
