#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the tools and the benchmarks need.
# Non-interactive and idempotent: one apt-get update, then one install for both architectures
# (multiarch "same" packages must come from one package list so their versions match), each once
# no other package manager holds apt's locks (waiting up to 10 minutes, with a line saying so).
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

# Another package manager may hold apt's locks (on a fresh machine, the unattended upgrades that
# run at boot): wait for it up to lock_wait seconds. apt-get install waits for the dpkg lock itself
# (DPkg::Lock::Timeout) but not for the archives lock, and apt-get update not for the lists lock, so
# all of them are waited for here first; lslocks (util-linux) names the process holding one.
lock_wait=600
locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/cache/apt/archives/lock /var/lib/apt/lists/lock)
deadline=$((SECONDS + lock_wait))

# "PID PATH" of the first of apt's locks that a process holds; nothing when none is held.
held_lock() {
  lslocks --noheadings --raw --output PID,PATH 2>/dev/null |
    awk -v locks="${locks[*]}" '
      BEGIN { n = split(locks, l, " "); for (i = 1; i <= n; i++) want[l[i]] = 1 }
      ($2 in want) && !done { print $1, $2; done = 1 }' || true
}

wait_for_locks() {
  local held said=""
  while held=$(held_lock) && [ -n "$held" ]; do
    if [ "$held" != "$said" ]; then
      local pid=${held%% *}
      echo "setup.sh: ${held#* } is held by process $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone)):" \
        "waiting up to $((deadline - SECONDS > 0 ? deadline - SECONDS : 0)) s for it"
      said=$held
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "setup.sh: gave up after $lock_wait s waiting for ${held#* }" >&2
      return 1
    fi
    sleep 2
  done
}

# apt-get "$@" once no lock is held; again if it failed while another process took a lock first.
apt_get() {
  while :; do
    wait_for_locks
    local left=$((deadline - SECONDS > 0 ? deadline - SECONDS : 0))
    apt-get -o "DPkg::Lock::Timeout=$left" "$@" && return 0
    if [ -z "$(held_lock)" ] || [ "$SECONDS" -ge "$deadline" ]; then
      return 1
    fi
  done
}

echo "setup.sh: installing ${need[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${native[@]}" "${cross[@]}"
