#!/usr/bin/env bash
# Fills the VM cache: Debian's armhf kernel and its modules, a static busybox, dash, mtd-utils,
# coreutils (a sleep of its own for the runner's stand-in camera application),
# and the RAM-backed MTD driver (mtdram) built from Debian's kernel source against the kernel's
# headers. Only `apt-get download` and `dpkg-deb -x`: nothing is installed on this machine.
# A filled cache (its stamp names the current kernel package) is used as it is.
#   bash tests/vm/fetch.sh CACHE_DIR
# Exit 0: ready; 77 with a line that says why: no kernel package to be had; else 1.
set -euo pipefail
cache=${1:?usage: fetch.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# The current kernel ABI, from the metapackage (package lists only, no network).
resolve() {
  kernel=$(apt-cache depends linux-image-armmp:armhf 2> /dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9.]*-[0-9]*-armmp\).*/\1/p' | head -n 1)
  abi=${kernel#linux-image-}
  series=$(echo "$abi" | cut -d. -f1,2)
  pkgs=("$kernel:armhf" "linux-headers-$abi:armhf" "linux-headers-${abi%-armmp}-common"
    "linux-kbuild-$series:amd64" "linux-source-$series" busybox-static:armhf dash:armhf
    mtd-utils:armhf coreutils:armhf)
}
resolve
if [ -n "$kernel" ] && [ "$(cat "$cache/stamp" 2> /dev/null)" = "$abi" ]; then
  exit 0
fi

rm -rf "$cache/debs" "$cache/x" "$cache/kt" "$cache/mtdram" "$cache/stamp"
mkdir -p "$cache/debs" "$cache/x" "$cache/kt" "$cache/mtdram"
cd "$cache/debs"
# Stale package lists: one update, then the packages they name now.
if [ -z "$kernel" ] || ! apt-get download -q "${pkgs[@]}" > ../download.log 2>&1; then
  apt-get update -qq > ../update.log 2>&1 || true
  resolve
  if [ -z "$kernel" ]; then
    echo "vm: skipped: no armhf kernel package known to apt (linux-image-armmp:armhf;" \
      "is armhf a dpkg architecture?)"
    exit 77
  fi
  if ! apt-get download -q "${pkgs[@]}" >> ../download.log 2>&1; then
    sed 's/^/  /' ../update.log ../download.log
    echo "vm: skipped: cannot download the kernel and its tools (${pkgs[*]})"
    exit 77
  fi
fi

deb() { ls "$cache"/debs/"$1"_*.deb; }
for p in "$kernel" busybox-static dash mtd-utils coreutils "linux-source-$series"; do
  dpkg-deb -x "$(deb "$p")" "$cache/x/$p"
done
# The headers, their common part and the build tools in one tree, as they are installed.
for p in "linux-headers-$abi" "linux-headers-${abi%-armmp}-common" "linux-kbuild-$series"; do
  dpkg-deb -x "$(deb "$p")" "$cache/kt"
done
headers=$cache/kt/usr/src/linux-headers-$abi
sed -i "s|^include /usr/src/|include $cache/kt/usr/src/|" "$headers/Makefile"

# mtdram: 16 MiB with 64 KiB erase blocks, the demo's flash.
source=linux-source-$series
tar -xJf "$cache/x/$source/usr/src/$source.tar.xz" -C "$cache/mtdram" \
  --strip-components=4 "$source/drivers/mtd/devices/mtdram.c"
rm -rf "$cache/x/$source" "$cache"/debs/"$source"_*.deb
cat > "$cache/mtdram/Kbuild" << 'EOF'
obj-m := mtdram.o
ccflags-y := -DCONFIG_MTDRAM_TOTAL_SIZE=16384 -DCONFIG_MTDRAM_ERASE_SIZE=64
EOF
if ! make -C "$headers" M="$cache/mtdram" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
  modules > "$cache/mtdram/build.log" 2>&1; then
  cat "$cache/mtdram/build.log"
  echo "vm: cannot build the mtdram module" >&2
  exit 1
fi
echo "$abi" > "$cache/stamp"
