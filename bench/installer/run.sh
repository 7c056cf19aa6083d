#!/usr/bin/env bash
# Benchmark: installs an image with 64 MiB of partition items into files on disk through
# ota_update_firmware (ota-install inside ota-sandbox), then copies the same item bytes with
# dd oflag=sync into the same kind of files, and prints the time ratio and the installer's peak RSS.
# Not part of the test command. Usage (root): bash bench/installer/run.sh [SCRATCH_PARENT]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${OTA_BENCH_BUILD:-$root/build/bench}
parent=${1:-/var/tmp}

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (the sandbox binds files over /dev/mtd_name)" >&2
  exit 1
fi
if [ "$(stat -f -c %T "$parent")" = tmpfs ]; then
  echo "run.sh: $parent is a tmpfs; give a directory on disk" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target ota-mkimage ota-install ota-sandbox > /dev/null

work=$(mktemp -d "$parent/ota-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/install/mtd_name" "$work/dd/mtd_name"

# The 64 MiB bench image (bench/installer/bench-image.desc).
"$build/tools/imagetool/ota-mkimage" "$root/bench/installer/bench-image.desc" "$work/bench.img" > "$work/layout.txt"

for d in install dd; do
  for p in boot rootfs bootlogo env; do : > "$work/$d/mtd_name/$p"; done
  : > "$work/$d/mtdblock0"
done
sync

now() { date +%s.%N; }

# Installer: one O_SYNC write per partition, fdatasync, boot stages to the block-device file.
t0=$(now)
"$build/tests/support/ota-sandbox" \
  --bind "$work/install/mtd_name:/dev/mtd_name" \
  --bind "$work/install/mtdblock0:/dev/mtdblock0" \
  -- /usr/bin/time -f "peak-rss-kib %M" \
  "$build/tools/ota-install/ota-install" "$work/bench.img" > "$work/install.log" 2>&1 \
  || { cat "$work/install.log"; echo "run.sh: install failed" >&2; exit 1; }
t1=$(now)

# Reference: the same item bytes from the image with dd oflag=sync.
copy() {  # sub type, destination, seek
  local line off size
  line=$(grep "^$1 " "$work/layout.txt")
  size=$(echo "$line" | awk '{print $2}')
  off=$(( $(echo "$line" | awk '{print $5}') ))
  dd if="$work/bench.img" of="$2" bs=1M iflag=skip_bytes,count_bytes skip="$off" count="$size" \
     oflag=sync,seek_bytes seek="$3" conv=notrunc status=none
}
t2=$(now)
copy KERNEL_FEX000000 "$work/dd/mtd_name/boot" 0
copy ROOTFS_FEX000000 "$work/dd/mtd_name/rootfs" 0
copy BOOTLOGO_FEX0000 "$work/dd/mtd_name/bootlogo" 0
copy ENV_FEX000000000 "$work/dd/mtd_name/env" 0
copy 1234567890BNOR_0 "$work/dd/mtdblock0" 0
copy BOOTPKG-NOR00000 "$work/dd/mtdblock0" 65536
t3=$(now)

for p in boot rootfs bootlogo env; do
  cmp -s "$work/install/mtd_name/$p" "$work/dd/mtd_name/$p" || { echo "run.sh: $p differs" >&2; exit 1; }
done
cmp -s "$work/install/mtdblock0" "$work/dd/mtdblock0" || { echo "run.sh: mtdblock0 differs" >&2; exit 1; }

rss_kib=$(awk '/^peak-rss-kib /{print $2}' "$work/install.log")
awk -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v r="$rss_kib" 'BEGIN {
  i = t1 - t0; d = t3 - t2
  printf "installer  %.3f s\ndd         %.3f s\n", i, d
  printf "ratio installer/dd: %.2f (goal <= 1.10)\n", i / d
  printf "installer peak RSS: %.1f MiB (goal <= 40)\n", r / 1024
}'
