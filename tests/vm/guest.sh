#!/bin/sh
# The guest's checks, run by /init with the flash and /dev/fb0 in place. Everything of the
# project runs inside ota-sandbox with its recorders over reboot and pidof. One "vm: ok:" or
# "vm: FAIL:" line per check, then "vm: <n> checks, <m> failed" (counting init's FAIL lines,
# $OTA_VM_FAILS); the status is 0 when none failed.
B=/vm/bin
# The results go to the console on a descriptor of their own, so that no redirection of a
# check's command can take them; the commands run without it.
exec 3>&1
fails=${OTA_VM_FAILS:-0}
checks=$fails
ok() {
  echo "vm: ok: $*" >&3
  checks=$((checks + 1))
}
bad() {
  echo "vm: FAIL: $*" >&3
  checks=$((checks + 1))
  fails=$((fails + 1))
}
check() {  # what, command...
  what=$1
  shift
  if "$@" 3>&-; then ok "$what"; else
    bad "$what"
    return 1
  fi
}
up() { cut -d' ' -f1 /proc/uptime; }
# A file's lines indented; awk ends the last one with a line end, which program output lacks.
show() { awk '{ print "  | " $0 }' "$1"; }

# The MTD device number of the partition with this name.
num() {
  for d in /sys/class/mtd/mtd*; do
    case $d in *ro) continue ;; esac
    [ "$(cat "$d/name")" = "$1" ] && echo "${d##*/mtd}" && return
  done
}
# As on the device: the plain partitions as MTD block devices (the driver erases), overlay and
# custom as MTD char devices (the installer erases), the boot stages on the whole flash's block
# device. The checks read every partition back through its MTD char device.
flash="--bind /dev/mtdblock$(num boot):/dev/mtd_name/boot
  --bind /dev/mtdblock$(num rootfs):/dev/mtd_name/rootfs
  --bind /dev/mtdblock$(num bootlogo):/dev/mtd_name/bootlogo
  --bind /dev/mtdblock$(num env):/dev/mtd_name/env
  --bind /dev/mtd$(num overlay):/dev/mtd_name/char_overlay
  --bind /dev/mtd$(num custom):/dev/mtd_name/char_custom --bind /dev/mtdblock0:/dev/mtdblock0"
chars="--bind /dev/mtd$(num boot):/dev/mtd_name/boot --bind /dev/mtd$(num rootfs):/dev/mtd_name/rootfs
  --bind /dev/mtd$(num bootlogo):/dev/mtd_name/bootlogo --bind /dev/mtd$(num env):/dev/mtd_name/env
  --bind /dev/mtd$(num overlay):/dev/mtd_name/char_overlay
  --bind /dev/mtd$(num custom):/dev/mtd_name/char_custom --bind /dev/mtd0:/dev/mtdblock0"
sandbox() { $B/ota-sandbox $flash "$@" 3>&-; }
flash_check() { $B/ota-sandbox $chars -- $B/ota-install --check /vm/firmware.img > /tmp/check.out 2>&1 3>&-; }

# The installer tool on the sample image, its check, and a check that sees an erased flash.
t=$(up)
check "ota-install wrote the sample image" \
  sandbox -- $B/ota-install /vm/firmware.img > /tmp/install.out 2>&1
echo "--- ota-install:"
show /tmp/install.out
echo "vm: time ota-install $(awk -v a="$t" -v b="$(up)" 'BEGIN { print b - a }') s"
check "the flash read back through the MTD char devices holds the image" flash_check || show /tmp/check.out
flash_erase -q /dev/mtd0 0 0
check "after an erase the check sees the difference" eval '! flash_check'

# A run of the program in system-image mode on the package folder /mnt/extsd/ holding $1,
# with frames sampled from /dev/fb0 ($2: the golden names) and extra runner options ($3).
run() {
  rm -rf /tmp/mnt /tmp/record /tmp/frames.out
  mkdir -p /tmp/mnt/extsd
  cp "$1" /tmp/mnt/extsd/update.img
  echo stays > /tmp/mnt/extsd/readme.txt
  : > /tmp/record
  # shellcheck disable=SC2086
  $B/ota-vm-helper frames /vm/golden $2 > /tmp/frames.out 2>&1 3>&- &
  fpid=$!
  t=$(up)
  # shellcheck disable=SC2086
  sandbox --bind /dev/fb0:/dev/fb0 --bind /tmp/mnt:/mnt --env FB_SYNC=1 $3 \
    --record /tmp/record --stop-on-record "reboot -f" --timeout 120 \
    -- /usr/bin/velto-ota /mnt/extsd/ > /tmp/program.out 2>&1
  status=$?
  took=$(awk -v a="$t" -v b="$(up)" 'BEGIN { print b - a }')
  kill "$fpid"
  wait "$fpid"
  echo "vm: time program $took s; frames: $(sed -n 's/^ota-vm-helper: //p' /tmp/frames.out)"
  echo "--- velto-ota on $1:"
  show /tmp/program.out
  check "the run ended with the recorded reboot (status $status)" [ "$status" -eq 0 ]
  check "\"pidof tarvik\" and \"reboot -f\" were recorded" \
    [ "$(cat /tmp/record)" = "$(printf 'pidof tarvik\nreboot -f')" ]
  check "the program's kill reached the runner's stand-in tarvik" \
    grep -q "^ota-sandbox: the stand-in tarvik (pid [0-9]*) was killed by signal 9" /tmp/program.out
  check "the package file was deleted, the rest stayed" [ "$(ls /tmp/mnt/extsd)" = readme.txt ]
  for g in $2; do
    if grep -qx "frame $g seen" /tmp/frames.out; then ok "/dev/fb0 showed the golden frame $g"; else
      why=$(sed -n "s/^frame $g not seen: //p" /tmp/frames.out)
      bad "/dev/fb0 showed the golden frame $g (${why:-ota-vm-helper did not say why})"
      show /tmp/frames.out
    fi
  done
}

# A successful run with keys and touch strokes from uinput devices during it, sent once the
# program holds the three nodes open.
$B/ota-vm-helper input /tmp/nodes 60000 > /tmp/input.out 2>&1 3>&- &
ipid=$!
for _ in $(seq 100); do [ -s /tmp/nodes ] && break; sleep 0.1; done
eval "$(cat /tmp/nodes)"
run /vm/firmware.img "succeeded-100 succeeded-finished" \
  "--bind $power:/dev/input/event0 --bind $keys:/dev/input/event1 --bind $touch:/dev/input/event2"
kill "$ipid"
wait "$ipid"
input=$?
check "the flash read back through the MTD char devices holds the image" flash_check || show /tmp/check.out
check "the engine opened the key nodes and the touch screen (tslib, module_raw input)" \
  grep -qF "the all input nodes are ready to input and the ial can work normally" /tmp/program.out
check "OK key presses reached the engine" grep -qF "ParseEvent Msg.wParam = 130 " /tmp/program.out
check "POWER key presses reached the engine" grep -qF "ParseEvent Msg.wParam = 132 " /tmp/program.out
check "touch input kept going" eval '! grep -q "touch input stops" /tmp/program.out'
check "the engine's event thread read the presses and strokes ($(tail -n 1 /tmp/input.out))" \
  [ "$input" -eq 0 ]

# A failing run: a broken image leaves the flash as it was.
printf 'IMAGEWTY but nothing else' > /tmp/broken.img
before=$(md5sum < /dev/mtd0)
run /tmp/broken.img failed ""
check "the failing run left the flash unchanged" [ "$(md5sum < /dev/mtd0)" = "$before" ]

# A failing run on an image for a device with a bigger rootfs (made by run.sh): its rootfs item
# is larger than the rootfs partition, which only the real block device's end shows, and every
# other item differs from what the flash holds, so any write before the refusal shows.
before=$(md5sum < /dev/mtd0)
run /vm/oversize.img failed ""
check "the run on the oversize rootfs left the whole flash unchanged" \
  [ "$(md5sum < /dev/mtd0)" = "$before" ]

echo "vm: $checks checks, $fails failed"
[ "$fails" -eq 0 ]
