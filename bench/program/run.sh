#!/usr/bin/env bash
# Benchmark: peak RSS and CPU of the real program (velto-ota) over a whole system-image run of
# the 64 MiB bench image, against the installer alone (ota-install) on the same image, both
# inside ota-sandbox with the partitions as files on disk. Prints medians over a few rounds and
# what the window adds. Not part of the test command.
# Usage (root): bash bench/program/run.sh [SCRATCH_PARENT]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${OTA_BENCH_BUILD:-$root/build/bench}
rounds=${OTA_BENCH_ROUNDS:-5}
parent=${1:-/var/tmp}
limit=300

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (the sandbox binds files over /dev/mtd_name)" >&2
  exit 1
fi
if [ "$(stat -f -c %T "$parent")" = tmpfs ]; then
  echo "run.sh: $parent is a tmpfs; give a directory on disk" >&2
  exit 1
fi
case $rounds in
  '' | *[!0-9]* | 0) echo "run.sh: OTA_BENCH_ROUNDS must be a positive number" >&2; exit 1 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "${OTA_JOBS:-$(nproc)}" --target velto-ota ota-install ota-mkimage \
  ota-sandbox ota_fakedev_preload ota_fonts > /dev/null

sandbox=$build/tests/support/ota-sandbox
preload=$build/tests/support/libota_fakedev_preload.so
program=$build/app/velto-ota
install=$build/tools/ota-install/ota-install

# The program kills, removes files and reboots: it runs only inside the sandbox.
set +e
probe=$("$sandbox" -- true 2>&1)
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
  [ -z "$probe" ] || echo "$probe" >&2
  if [ "$rc" -eq 77 ]; then
    echo "run.sh: cannot make the sandbox; nothing was run" >&2
  else
    echo "run.sh: the sandbox does not work (status $rc); nothing was run" >&2
  fi
  exit 1
fi

work=$(mktemp -d "$parent/ota-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/mnt/pkg" "$work/ref/mtd_name" "$work/prog/mtd_name"

# The 64 MiB bench image (bench/installer/bench-image.desc).
"$build/tools/imagetool/ota-mkimage" "$root/bench/installer/bench-image.desc" "$work/bench.img" > /dev/null

# The window system on a 1280 x 720 32 bpp frame buffer through the fbcon engine.
echo "fb /dev/fb0 xres=1280 yres=720" > "$work/fakedev.conf"
# As on a device: [kpf] lists the one font the window uses (the build's configuration also lists
# a packed copy for the tests); OTA_BENCH_CFG=build takes the build's configuration as it is.
if [ "${OTA_BENCH_CFG:-device}" = build ]; then
  sed 's/^gal_engine=dummy$/gal_engine=fbcon/' "$build/fonts/MiniGUI.cfg" > "$work/MiniGUI.cfg"
else
  sed -e 's/^gal_engine=dummy$/gal_engine=fbcon/' -e 's/^font_number=2$/font_number=1/' \
      -e '/^name1=/d' -e '/^fontfile1=/d' "$build/fonts/MiniGUI.cfg" > "$work/MiniGUI.cfg"
fi
grep -qx 'gal_engine=fbcon' "$work/MiniGUI.cfg" \
  || { echo "run.sh: no gal_engine=dummy in $build/fonts/MiniGUI.cfg" >&2; exit 1; }

# Inside the sandbox: starts the program, waits for the recorded reboot (the program never
# exits on its own), prints its figures, then ends it. Ticks are utime+stime of the process
# (threads that ended included), of the threads still running, and of its waited commands.
cat > "$work/measure.sh" <<'SH'
record=$1 limit=$2
shift 2
now() { date +%s.%N; }
start=$(now)
"$@" &
pid=$!
while ! grep -qx 'reboot -f' "$record"; do
  state=$(cut -d')' -f2 "/proc/$pid/stat" 2> /dev/null | cut -d' ' -f2)
  if [ -z "$state" ] || [ "$state" = Z ]; then
    echo "measure: the program ended before the reboot" >&2
    exit 1
  fi
  if [ "$(echo "$(now) $start $limit" | awk '{print ($1 - $2 > $3)}')" = 1 ]; then
    kill -9 "$pid"
    echo "measure: no reboot after $limit s" >&2
    exit 1
  fi
  sleep 0.05
done
end=$(now)
# Fields 14 to 17 of stat (utime stime cutime cstime) are words 12 to 15 after the name.
ticks() { cut -d')' -f2- "$1" | awk '{print $12 + $13, $14 + $15}'; }
set -- $(ticks "/proc/$pid/stat")
live=0
for t in /proc/$pid/task/*; do
  live=$((live + $(ticks "$t/stat" | cut -d' ' -f1)))
done
fb=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {m = ($6 == "/dev/fb0")} m && /^Rss:/ {s += $2} END {print s + 0}' \
  "/proc/$pid/smaps")
echo "measure: rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")" \
  "tck=$(getconf CLK_TCK) cpu=$1 child=$2 live=$live" \
  "anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status")" \
  "file=$(awk '/^RssFile:/ {print $2}' "/proc/$pid/status") fb=$fb" \
  "wall=$(echo "$end $start" | awk '{printf "%.3f", $1 - $2}')"
kill -9 "$pid"
exit 0
SH

: > "$work/figures"
for round in $(seq "$rounds"); do
  for d in ref prog; do
    # Empty 32 MiB partitions: the installer refuses an item larger than its partition.
    for p in mtd_name/boot mtd_name/rootfs mtd_name/bootlogo mtd_name/env mtdblock0; do
      : > "$work/$d/$p"
      truncate -s 32M "$work/$d/$p"
    done
  done
  cp "$work/bench.img" "$work/mnt/pkg/bench.img"
  head -c $((1280 * 720 * 4)) /dev/zero > "$work/fb0"
  : > "$work/record"
  sync

  # Reference: the installer alone on the same image file, with the same preload, so that
  # only the program differs.
  "$sandbox" \
    --bind "$work/ref/mtd_name:/dev/mtd_name" \
    --bind "$work/ref/mtdblock0:/dev/mtdblock0" \
    --preload "$preload" \
    --fakedev-config "$work/fakedev.conf" \
    --timeout "$limit" \
    -- /usr/bin/time -f "measure: rss=%M user=%U sys=%S wall=%e" \
    "$install" "$work/mnt/pkg/bench.img" > "$work/install.log" 2>&1 \
    || { cat "$work/install.log"; echo "run.sh: install failed" >&2; exit 1; }

  # The program over the package folder /mnt/pkg/; sync so that both runs start alike.
  sync
  "$sandbox" \
    --bind "$work/prog/mtd_name:/dev/mtd_name" \
    --bind "$work/prog/mtdblock0:/dev/mtdblock0" \
    --bind "$work/fb0:/dev/fb0" \
    --bind "$work/mnt:/mnt" \
    --ro-bind "$root/app/res/zh-CN.xml:/usr/share/minigui/res/lang/zh-CN.xml" \
    --env FB_SYNC=1 \
    --env "MG_CFG_FILE=$work/MiniGUI.cfg" \
    --preload "$preload" \
    --fakedev-config "$work/fakedev.conf" \
    --record "$work/record" \
    --timeout $((limit + 30)) \
    -- /bin/sh "$work/measure.sh" "$work/record" "$limit" "$program" /mnt/pkg/ \
    > "$work/program.log" 2>&1 \
    || { cat "$work/program.log"; echo "run.sh: program run failed" >&2; exit 1; }

  # The run went through: tarvik killed, then the reboot; the image gone; the same flash.
  if [ "$(cat "$work/record")" != "$(printf 'pidof tarvik\nreboot -f')" ]; then
    echo "run.sh: unexpected record:" >&2
    cat "$work/record" >&2
    exit 1
  fi
  [ ! -e "$work/mnt/pkg/bench.img" ] || { echo "run.sh: bench.img was not deleted" >&2; exit 1; }
  for p in mtd_name/boot mtd_name/rootfs mtd_name/bootlogo mtd_name/env mtdblock0; do
    cmp -s "$work/ref/$p" "$work/prog/$p" || { echo "run.sh: $p differs" >&2; exit 1; }
  done

  # The installer's and the program's output may end without a newline before the figures.
  ref=$(grep -o 'measure: rss=.*' "$work/install.log" | tail -n 1) \
    || { cat "$work/install.log"; echo "run.sh: no figures from the installer" >&2; exit 1; }
  prog=$(grep -o 'measure: rss=.*' "$work/program.log" | tail -n 1) \
    || { cat "$work/program.log"; echo "run.sh: no figures from the program" >&2; exit 1; }
  echo "$round ${ref#measure: } ${prog#measure: }" >> "$work/figures"
done

awk -v cores="$(nproc)" '
function median(a, n,   i, j, t, s) {
  for (i = 1; i <= n; i++) s[i] = a[i]
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
  return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
}
{
  # round, the installer'"'"'s four figures, then the program'"'"'s.
  n = NR
  for (k = 2; k <= NF; k++) {
    split($k, kv, "=")
    v[k <= 5 ? "i" : "p", kv[1]] = kv[2]
  }
  t = v["p", "tck"]
  irss[n] = v["i", "rss"] / 1024; icpu[n] = v["i", "user"] + v["i", "sys"]; iwall[n] = v["i", "wall"]
  prss[n] = v["p", "rss"] / 1024; pcpu[n] = v["p", "cpu"] / t; pwall[n] = v["p", "wall"]
  plive[n] = v["p", "live"] / t; pchild[n] = v["p", "child"] / t
  panon[n] = v["p", "anon"] / 1024; pfb[n] = v["p", "fb"] / 1024
  pfile[n] = (v["p", "file"] - v["p", "fb"]) / 1024
  printf "round %d: installer %.1f MiB, CPU %.2f s, wall %.2f s; program %.1f MiB, CPU %.2f s, wall %.2f s\n", \
    n, irss[n], icpu[n], iwall[n], prss[n], pcpu[n], pwall[n]
}
END {
  ir = median(irss, n); pr = median(prss, n); ic = median(icpu, n); pc = median(pcpu, n)
  fbm = median(pfb, n)
  pw = median(pwall, n); add = pc - ic
  printf "\nmedians of %d rounds, %d cores:\n", n, cores
  printf "installer peak RSS  %7.1f MiB\n", ir
  printf "program peak RSS    %7.1f MiB\n", pr
  printf "added RSS           %7.1f MiB (goal < 2), without the fake frame buffer mapping (%.1f MiB)\n", \
    pr - fbm - ir, fbm
  printf "                    %7.1f MiB with it\n", pr - ir
  printf "installer CPU       %7.2f s\n", ic
  printf "program CPU         %7.2f s (threads still running at the reboot %.2f s = %.2f %%; its commands %.2f s more)\n", \
    pc, median(plive, n), 100 * median(plive, n) / pw, median(pchild, n)
  printf "added CPU           %7.2f s = %.2f %% of one core over the program wall time (goal < 1)\n", \
    add, 100 * add / pw
  printf "installer wall      %7.2f s\n", median(iwall, n)
  printf "program wall        %7.2f s (to the recorded reboot; about 6 s of it are fixed pauses)\n", pw
  printf "program RSS at the reboot: anonymous %.1f MiB, frame-buffer mapping %.1f MiB, other files %.1f MiB\n", \
    median(panon, n), median(pfb, n), median(pfile, n)
  # The fake frame buffer is a file mapping that a device'"'"'s driver memory replaces.
  printf "goal met: %s (added RSS %.1f MiB < 2 without the frame-buffer mapping; with it %.1f: %s)\n", \
    pr - fbm - ir < 2 ? "yes" : "no", pr - fbm - ir, pr - ir, pr - ir < 2 ? "yes" : "no"
  printf "goal met: %s (added CPU %.2f %% < 1 %% of one core)\n", 100 * add / pw < 1 ? "yes" : "no", \
    100 * add / pw
}' "$work/figures"
