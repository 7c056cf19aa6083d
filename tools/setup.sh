#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the tools and the benchmarks need.
# Non-interactive and idempotent: one apt-get update, then one install for both architectures
# (multiarch "same" packages must come from one package list so their versions match).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: must run as root (apt-get)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

native=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  googletest libgtest-dev libgmock-dev
  libts-dev libarchive-dev liblzma-dev libpng-dev zlib1g-dev
  7zip unifont
  clang-format
  clang libclang-rt-14-dev llvm-14
  util-linux procps coreutils time
  qemu-system-arm cpio
)
cross=(
  g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf qemu-user
  libc6-dev:armhf libstdc++-12-dev:armhf
  libts-dev:armhf libarchive-dev:armhf liblzma-dev:armhf libpng-dev:armhf zlib1g-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi

need=()
for p in "${native[@]}" "${cross[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done

if [ "${#need[@]}" -eq 0 ]; then
  echo "setup.sh: all packages present"
  exit 0
fi

echo "setup.sh: installing ${need[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${native[@]}" "${cross[@]}"
