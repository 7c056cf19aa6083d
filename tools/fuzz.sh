#!/usr/bin/env bash
# Fuzzing. bash tools/fuzz.sh SECONDS: builds the fuzz flavour (clang, ASan+UBSan, libFuzzer)
# and runs every fuzz target for SECONDS, each on a scratch corpus under the build folder that
# starts from the committed corpus (fuzz/corpus/<target>/); the committed corpus is never written.
# The crashes of the run go to <build>/artifacts/<target>/ (emptied first); exit 1 when any
# target found one.
# bash tools/fuzz.sh --build TARGET...: only configures the flavour and builds those targets.
# The build folder is $OTA_FUZZ_BUILD_DIR, default build/fuzz; $OTA_JOBS targets run at once.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OTA_FUZZ_BUILD_DIR:-$root/build/fuzz}
jobs=${OTA_JOBS:-$(nproc)}
# Every target has its committed corpus, fuzz/corpus/<target>/.
mapfile -t targets < <(cd "$root/fuzz/corpus" && ls -1d -- */ | tr -d /)

usage() {
  echo "usage: tools/fuzz.sh SECONDS | tools/fuzz.sh --build TARGET..." >&2
  exit 2
}

build_targets() {
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOTA_FUZZ=ON \
        > "$build/configure.log" || { cat "$build/configure.log"; return 1; }
  cmake --build "$build" -j "$jobs" --target "$@" > "$build/build.log" \
    || { cat "$build/build.log"; return 1; }
}

[ $# -ge 1 ] || usage
if [ "$1" = --build ]; then
  shift
  [ $# -ge 1 ] || usage
  build_targets "$@"
  exit 0
fi
[[ $1 =~ ^[0-9]+$ ]] && [ "$#" -eq 1 ] || usage
seconds=$1

bash "$root/tools/setup.sh" > /dev/null
build_targets fuzz_all

run() {  # target
  local t=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$root/fuzz/corpus/$t"/* "$corpus"/
  "$build/fuzz/$t" -max_total_time="$seconds" -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" > "$build/$t.log" 2>&1 || true
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "=== fuzzing ${#targets[@]} targets for $seconds s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

found=0
for t in "${targets[@]}"; do
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$build/$t.log" | grep -Eo '[0-9]+$' || true)
  units=$(find "$build/corpus/$t" -type f | wc -l)
  crashes=$(find "$build/artifacts/$t" -type f | wc -l)
  printf '%-12s %10s runs  %5d corpus  %3d artifacts  (log %s)\n' \
    "$t" "${execs:-?}" "$units" "$crashes" "${build#$root/}/$t.log"
  [ "$crashes" -eq 0 ] || found=1
done
exit "$found"
