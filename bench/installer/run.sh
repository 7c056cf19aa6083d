#!/usr/bin/env bash
# Benchmark: installs an image with 64 MiB of partition items into files on disk through
# ota_update_firmware (ota-install inside ota-sandbox), against two references that write the
# same item bytes into the same kind of files: dd oflag=sync, and the storage limit (sync-write:
# one write() and one fdatasync() per item, as the installer writes them). The sides run
# interleaved, one uncounted warm-up round first, with the sandbox's own start-up (the same
# sandbox running true) as a fourth side; prints medians, min and max, the ratios of the medians,
# raw and less the sandbox start-up, and the installer's peak RSS. Not part of the test command.
# Usage (root): bash bench/installer/run.sh [SCRATCH_PARENT]   (OTA_BENCH_ROUNDS=11 counted rounds)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${OTA_BENCH_BUILD:-$root/build/bench}
rounds=${OTA_BENCH_ROUNDS:-11}
parent=${1:-/var/tmp}

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (the sandbox binds files over /dev/mtd_name)" >&2
  exit 1
fi
if [ "$(stat -f -c %T "$parent")" = tmpfs ]; then
  echo "run.sh: $parent is a tmpfs; give a directory on disk" >&2
  exit 1
fi
case $rounds in
  '' | *[!0-9]* | [0-4]) echo "run.sh: OTA_BENCH_ROUNDS must be a number of at least 5" >&2; exit 1 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "${OTA_JOBS:-$(nproc)}" --target ota-mkimage ota-install ota-sandbox \
  sync-write > /dev/null

work=$(mktemp -d "$parent/ota-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
sides="install dd limit"
for d in $sides; do mkdir -p "$work/$d/mtd_name"; done

# The 64 MiB bench image (bench/installer/bench-image.desc).
"$build/tools/imagetool/ota-mkimage" "$root/bench/installer/bench-image.desc" "$work/bench.img" > "$work/layout.txt"

# What the installer writes, in its order: sub type, destination, offset there.
writes="KERNEL_FEX000000 mtd_name/boot 0
ROOTFS_FEX000000 mtd_name/rootfs 0
BOOTLOGO_FEX0000 mtd_name/bootlogo 0
ENV_FEX000000000 mtd_name/env 0
1234567890BNOR_0 mtdblock0 0
BOOTPKG-NOR00000 mtdblock0 65536"
files="mtd_name/boot mtd_name/rootfs mtd_name/bootlogo mtd_name/env mtdblock0"

# "SIZE OFFSET" of an item in the image.
item() { awk -v s="$1" '$1 == s {print $2, $5}' "$work/layout.txt"; }

# The storage limit's arguments: item offset, size, destination, offset there.
limit_args=()
while read -r sub dest seek; do
  read -r size off < <(item "$sub")
  limit_args+=("$(( off ))" "$size" "$work/limit/$dest" "$seek")
done <<< "$writes"

now() { date +%s.%N; }

# Each round of a side starts from empty 32 MiB files (the installer refuses an item larger
# than its partition, and a partition keeps its size) with nothing dirty in the page cache.
reset() {
  local f
  for f in $files; do : > "$work/$1/$f"; truncate -s 32M "$work/$1/$f"; done
  sync
}

# Installer: one O_SYNC write per partition, fdatasync, boot stages to the block-device file.
run_install() {
  "$build/tests/support/ota-sandbox" \
    --bind "$work/install/mtd_name:/dev/mtd_name" \
    --bind "$work/install/mtdblock0:/dev/mtdblock0" \
    -- /usr/bin/time -f "peak-rss-kib %M" \
    "$build/tools/ota-install/ota-install" "$work/bench.img" > "$work/install.log" 2>&1 \
    || { cat "$work/install.log"; echo "run.sh: install failed" >&2; exit 1; }
}

# Reference: the same item bytes from the image with dd oflag=sync (synchronous 1 MiB writes).
run_dd() {
  local sub dest seek size off
  while read -r sub dest seek; do
    read -r size off < <(item "$sub")
    dd if="$work/bench.img" of="$work/dd/$dest" bs=1M iflag=skip_bytes,count_bytes skip="$(( off ))" \
       count="$size" oflag=sync,seek_bytes seek="$seek" conv=notrunc status=none
  done <<< "$writes"
}

# The installer's sandbox and time around a program that does nothing.
run_sandbox() {
  "$build/tests/support/ota-sandbox" \
    --bind "$work/install/mtd_name:/dev/mtd_name" \
    --bind "$work/install/mtdblock0:/dev/mtdblock0" \
    -- /usr/bin/time -f "peak-rss-kib %M" true > "$work/sandbox.log" 2>&1 \
    || { cat "$work/sandbox.log"; echo "run.sh: the sandbox failed" >&2; exit 1; }
}

# Storage limit: one write() and one fdatasync() per item.
run_limit() {
  "$build/bench/installer/sync-write" "$work/bench.img" "${limit_args[@]}"
}

# Times one round of a side into $work/<side>.times (unless warming up).
round() {  # side, counted (0/1)
  local t0 t1 f
  if [ "$1" = sandbox ]; then sync; else reset "$1"; fi
  t0=$(now)
  "run_$1"
  t1=$(now)
  if [ "$2" -eq 1 ]; then
    echo "$t0 $t1" | awk '{printf "%.6f\n", $2 - $1}' >> "$work/$1.times"
    [ "$1" != install ] || awk '/^peak-rss-kib /{print $2}' "$work/install.log" >> "$work/rss.kib"
  fi
  if [ "$1" = dd ] || [ "$1" = limit ]; then
    for f in $files; do
      cmp -s "$work/install/$f" "$work/$1/$f" || { echo "run.sh: $1 $f differs" >&2; exit 1; }
    done
  fi
}

for d in $sides sandbox; do round "$d" 0; done
for ((i = 0; i < rounds; i++)); do
  for d in install sandbox dd limit; do round "$d" 1; done
done

# "median min max" of a file of numbers.
stats() {
  sort -g "$1" | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR]
  }'
}
read -r i_med i_min i_max < <(stats "$work/install.times")
read -r d_med d_min d_max < <(stats "$work/dd.times")
read -r l_med l_min l_max < <(stats "$work/limit.times")
read -r s_med s_min s_max < <(stats "$work/sandbox.times")
rss_kib=$(sort -g "$work/rss.kib" | tail -n 1)
awk -v n="$rounds" -v r="$rss_kib" \
    -v im="$i_med" -v i0="$i_min" -v i1="$i_max" \
    -v dm="$d_med" -v d0="$d_min" -v d1="$d_max" \
    -v lm="$l_med" -v l0="$l_min" -v l1="$l_max" \
    -v sm="$s_med" -v s0="$s_min" -v s1="$s_max" 'BEGIN {
  printf "%d rounds of each side, interleaved, after one uncounted warm-up round\n", n
  printf "                       median     min      max\n"
  printf "installer            %7.3f s %7.3f  %7.3f\n", im, i0, i1
  printf "dd oflag=sync        %7.3f s %7.3f  %7.3f\n", dm, d0, d1
  printf "write + fdatasync    %7.3f s %7.3f  %7.3f   (storage limit)\n", lm, l0, l1
  printf "sandbox start-up     %7.3f s %7.3f  %7.3f   (in the installer figure)\n", sm, s0, s1
  printf "ratio installer/dd: raw %.2f, less the sandbox start-up %.2f (goal <= 1.10)\n", im / dm, (im - sm) / dm
  printf "ratio installer/storage limit: raw %.2f, less the sandbox start-up %.2f\n", im / lm, (im - sm) / lm
  printf "installer peak RSS: %.1f MiB (goal <= 40)\n", r / 1024
  # The sandbox start-up is the harness, not the installer: the goal is judged without it.
  printf "goal met: %s (installer/dd less the sandbox start-up %.2f <= 1.10; raw %.2f: %s)\n", \
    (im - sm) / dm <= 1.10 ? "yes" : "no", (im - sm) / dm, im / dm, im / dm <= 1.10 ? "yes" : "no"
  printf "goal met: %s (installer peak RSS %.1f MiB <= 40)\n", r / 1024 <= 40 ? "yes" : "no", r / 1024
}'
