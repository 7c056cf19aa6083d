#!/usr/bin/env bash
# Demo: the real program, in system-image mode, inside ota-sandbox. It builds natively, makes the
# sample firmware image from tools/demo/firmware.desc and a package folder holding it, and runs
# velto-ota on that folder with a fake 1280 x 720 frame buffer (FB_SYNC, every pan captured),
# the build's fonts, the sample language file over its fixed path, flash as files and fake MTD
# devices, and recorders in place of pidof and reboot. The run ends when "reboot -f" is
# recorded. Nothing reaches the real devices or reboots the machine.
# Run as root on Debian 12: bash tools/demo.sh. Exit 0 only when the reboot was recorded and the
# flash holds the image's items.
#
# bash tools/demo.sh modem: the same in modem mode (velto-ota /mnt/extsd/ 4g) with a fake modem
# on a pty over /dev/ttyUSB0, the reset control as a FIFO over its sysfs path and the runner's
# recorder playing the flashing tool "sml". Exit 0 only when the tool was run on the firmware
# file, the reboot was recorded and the *.bin file was deleted.
set -euo pipefail
mode=${1:-system}
case "$mode" in
  system | modem) ;;
  *) echo "usage: bash tools/demo.sh [system|modem]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OTA_DEMO_BUILD:-$root/build/demo}
jobs=${OTA_JOBS:-$(nproc)}
work=$build/run

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (package set-up and the sandbox need it)" >&2
  exit 1
fi

bash "$root/tools/setup.sh"

echo "=== build (native) into ${build#$root/}"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target velto-ota ota-mkimage ota-install ota-sandbox ota_fakedev_preload \
  ota-fb2png ota_fonts ota-fakemodem > "$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

program=$build/app/velto-ota
mkimage=$build/tools/imagetool/ota-mkimage
install=$build/tools/ota-install/ota-install
sandbox=$build/tests/support/ota-sandbox
fb2png=$build/tools/fb2png/ota-fb2png
fakemodem=$build/tests/support/ota-fakemodem
preload=$(ls "$build"/tests/support/libota_fakedev_preload.so)
if [ ! -f "$build/fonts/velto-16.ufl" ]; then
  echo "demo.sh: the build made no font (is the unifont package installed?)" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work/flash/mtd_name" "$work/mnt/extsd" "$work/frames" "$work/png" "$work/misc"
echo "notes that stay" > "$work/mnt/extsd/readme.txt"
if [ "$mode" = system ]; then
  echo "=== sample firmware image and package folder"
  "$mkimage" "$root/tools/demo/firmware.desc" "$work/firmware.img" > /dev/null
  cp "$work/firmware.img" "$work/mnt/extsd/firmware.img"
  package=firmware.img
  args=(/mnt/extsd/)
else
  echo "=== sample modem firmware and package folder"
  head -c 65536 /dev/urandom > "$work/mnt/extsd/modem.bin"
  package=modem.bin
  args=(/mnt/extsd/ 4g)
fi
echo "  package folder /mnt/extsd before the run:"
(cd "$work/mnt/extsd" && ls -l | sed '1d; s/^/    /')

# Flash as files: plain partitions erased (0xFF); the custom partition holds old data (0x00),
# so the report shows that the erase restored 0xFF behind the new data.
ff() { head -c "$2" /dev/zero | tr '\0' '\377' > "$1"; }
for p in boot rootfs bootlogo env; do ff "$work/flash/mtd_name/$p" 8388608; done
ff "$work/flash/mtd_name/char_overlay" 1048576
head -c 1048576 /dev/zero > "$work/flash/mtd_name/char_custom"
ff "$work/flash/mtdblock0" 2162688
echo "console=ttyS0,115200 root=/dev/mtdblock2 mbr=fc000" > "$work/flash/cmdline"
head -c $((1280 * 720 * 4)) /dev/zero > "$work/fb0"

cat > "$work/fakedev.conf" <<CONF
mtd  /dev/mtd_name/char_overlay size=1048576 erasesize=65536 type=3 flags=0xc00
mtd  /dev/mtd_name/char_custom  size=1048576 erasesize=65536 type=3 flags=0xc00
file /dev/mtd_name/boot
file /dev/mtd_name/rootfs
file /dev/mtd_name/bootlogo
file /dev/mtd_name/env
file /dev/mtdblock0
fb   /dev/fb0 xres=1280 yres=720 capture=$work/frames
CONF
# The window system on the frame buffer with the build's fonts and the device's input engine
# (no input nodes in the sandbox: it reports them not ready and the run goes on without input).
sed -e 's/^gal_engine=.*/gal_engine=fbcon/' -e 's/^ial_engine=.*/ial_engine=veltokeytslib/' \
  "$build/fonts/MiniGUI.cfg" > "$work/MiniGUI.cfg"
: > "$work/fakedev.log"
: > "$work/record"
: > "$work/sml-args"

flash_binds=(
  --bind "$work/flash/mtd_name:/dev/mtd_name"
  --bind "$work/flash/mtdblock0:/dev/mtdblock0"
  --ro-bind "$work/flash/cmdline:/proc/cmdline"
  --preload "$preload"
  --fakedev-config "$work/fakedev.conf"
)

# Modem mode: the fake modem (echo on, as a real modem's default) and the reset control FIFO.
modem_binds=()
modem_pid=
if [ "$mode" = modem ]; then
  "$fakemodem" "$work/misc" echo > "$work/fakemodem.out" 2>&1 &
  modem_pid=$!
  trap '[ -n "$modem_pid" ] && kill "$modem_pid" 2> /dev/null || true' EXIT
  for _ in $(seq 100); do grep -q '^slave ' "$work/fakemodem.out" && break; sleep 0.05; done
  slave=$(awk '/^slave /{print $2; exit}' "$work/fakemodem.out")
  [ -n "$slave" ] || { cat "$work/fakemodem.out"; echo "demo.sh: no fake modem" >&2; exit 1; }
  modem_binds=(
    --bind "$slave:/dev/ttyUSB0"
    --bind "$work/misc:/sys/devices/virtual/misc"
    --sml-args "$work/sml-args"
    --sml-timeline /sys/devices/virtual/misc/velto-usb4g/usb4g-ctrl/ap_4g_rst
  )
fi

run=("$sandbox" "${flash_binds[@]}" "${modem_binds[@]}"
  --bind "$work/fb0:/dev/fb0"
  --bind "$work/mnt:/mnt"
  --bind "$work/frames:$work/frames"
  --ro-bind "$root/app/res/zh-CN.xml:/usr/share/minigui/res/lang/zh-CN.xml"
  --env "MG_CFG_FILE=$work/MiniGUI.cfg" --env FB_SYNC=1
  --fakedev-log "$work/fakedev.log"
  --record "$work/record" --stop-on-record "reboot -f" --timeout 600
  -- "$program" "${args[@]}")
echo "=== velto-ota ${args[*]} (inside ota-sandbox; ends when \"reboot -f\" is recorded)"
# The exact command, one option a line (app/README.md shows it for runs by hand).
echo "  the command:"
printf '    %q' "${run[0]}"
for arg in "${run[@]:1}"; do
  case $arg in
    --*) printf ' \\\n     %q' "$arg" ;;
    *) printf ' %q' "$arg" ;;
  esac
done
printf '\n  (its output and error: %s)\n' "${work#$root/}/program.out"
set +e
"${run[@]}" > "$work/program.out" 2>&1
rc=$?
set -e
if [ "$rc" -eq 77 ]; then
  cat "$work/program.out"
  echo "demo.sh: cannot make the sandbox; nothing was run" >&2
  exit 1
fi
sed 's/^/  | /' "$work/program.out"
[ -z "$(tail -c 1 "$work/program.out")" ] || echo  # its last line may have no end
echo "  (The device's own texts, kept as it prints them: \"Magic: U F L 1\" to \"YSize: 16\" is the"
echo "  font engine's dump of each font's header as it loads it (the plain font, then the packed"
echo "  one; \"pSection:\" is an address), \"fileOff---------->:\", \"Extracting velto-16.ufl\" and"
echo "  \"Everything is Ok\" are its 7z unpacker's; \"Init_TSLib&KEY_Input\" to \"... finish\" are"
echo "  the input engine's start-up, and \"the all input nodes are not ready\" says the sandbox has"
echo "  no key or touch nodes."
if [ "$mode" = system ]; then
  echo "  \"total download part 6d\", \"open firmware successtry to read item dl map\" and"
  echo "  \"successed in writting\" are the installer's spelling."
fi
echo "  Lines starting \"ota-sandbox:\" are the sandbox's.)"
echo
echo "=== commands the program ran through the shell (recorders)"
sed 's/^/  /' "$work/record"
echo
if [ "$mode" = modem ]; then
  kill -TERM "$modem_pid" 2> /dev/null || true
  wait "$modem_pid" || true
  modem_pid=
  echo "=== the modem's side: lines it received, its answers (echo, \"+ZFLAG:\" value, \"OK\"),"
  echo "    reset pulses and tool calls, on one timeline (ms from its start)"
  grep -v '^slave ' "$work/fakemodem.out" | sed 's/^/  /'
  # The recorder writes "call <number of arguments>" per call, then "<byte length> <bytes>" per
  # argument (bytes that hold line ends go on over the next lines).
  echo "  the tool's calls and their arguments (<byte length> <bytes>), from its recorder:"
  LC_ALL=C awk '
    left > 0 { left -= length($0) + 1; print "      " $0; next }
    /^call [0-9]+$/ { printf "    call %d, %d argument%s:\n", ++calls, $2, $2 == 1 ? "" : "s"; next }
    { left = $1 - (length($0) - length($1) - 1); print "      " $0 }' "$work/sml-args"
  echo
fi
echo "=== package folder /mnt/extsd after the run"
(cd "$work/mnt/extsd" && ls -l | sed '1d; s/^/    /')
echo
echo "=== device requests (fake device log; frame-buffer pans counted)"
grep -v -e '^FBIOPAN_DISPLAY' -e '^FBIO_CACHE_SYNC' "$work/fakedev.log" | sed 's/^/  /' || true
echo "  FBIOPAN_DISPLAY: $(grep -c '^FBIOPAN_DISPLAY' "$work/fakedev.log" || true) pans"
echo
echo "=== frames (captured at each pan)"
mapfile -t frames < <(awk '{print $1}' "$work/frames/frames.log" 2>/dev/null)
if [ "${#frames[@]}" -ge 3 ]; then
  n=${#frames[@]}
  for pair in "first-paint:${frames[0]}" "100-percent:${frames[$((n - 2))]}" \
              "finished:${frames[$((n - 1))]}"; do
    name=${pair%%:*}
    "$fb2png" 1280 720 "$work/frames/${pair#*:}" "$work/png/$name.png"
    echo "  $name: $work/png/$name.png (${pair#*:})"
  done
else
  echo "  only ${#frames[@]} frames were captured"
fi
echo

check=0
if [ "$mode" = system ]; then
  echo "=== what landed where (the flash now, against the sample image)"
  set +e
  "$sandbox" "${flash_binds[@]}" -- "$install" --check "$work/firmware.img" > "$work/check.out" 2>&1
  check=$?
  set -e
  sed 's/^/  /' "$work/check.out"
  echo "  (overlay is \"not selected\": the program's update flags are fixed at 1,1,1,1,1,0,1 and"
  echo "  never write it; see tools/ota-install/README.md)"
  echo
fi

ok=0
grep -qx 'reboot -f' "$work/record" || { echo "demo.sh: no \"reboot -f\" was recorded" >&2; ok=1; }
[ "$rc" -eq 0 ] || { echo "demo.sh: the run did not end with the reboot (status $rc)" >&2; ok=1; }
[ "$check" -eq 0 ] || { echo "demo.sh: the flash does not hold the image's items" >&2; ok=1; }
[ ! -e "$work/mnt/extsd/$package" ] || { echo "demo.sh: the package was not deleted" >&2; ok=1; }
if [ "$mode" = modem ]; then
  grep -qx 'sml -f /mnt/extsd/modem.bin' "$work/record" \
    || { echo "demo.sh: the flashing tool did not run on the firmware" >&2; ok=1; }
  [ "$ok" -eq 0 ] && echo "demo.sh: the modem was flashed, the package deleted and the reboot recorded"
else
  [ "$ok" -eq 0 ] && echo "demo.sh: the update ran to its reboot and the flash matches the image"
fi
echo "files: $work"
exit "$ok"
