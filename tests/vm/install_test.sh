#!/usr/bin/env bash
# What `cmake --install` lays out in a staging root (DESTDIR), under the prefix /usr and under
# /usr/local: exactly the program, the language file, the window system's configuration where
# it looks for it with the installed fonts, the fonts, ts.conf; nothing of tests or tools; and
# that --strip strips the program.
#   bash tests/vm/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
src=${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
stage=$(mktemp -d /tmp/ota-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT
fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

for case in "/usr /etc" "/usr/local /usr/local/etc"; do
  read -r prefix etc <<< "$case"
  root=$stage/${prefix//\//_}
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" > "$root.log" 2>&1 ||
    { cat "$root.log"; bad "cmake --install --prefix $prefix"; continue; }
  res=$prefix/share/minigui/res
  want=$(printf '%s\n' "$prefix/bin/velto-ota" "$res/lang/zh-CN.xml" "$res/font/velto-16.ufl" \
    "$res/font/velto-16.7z" "$etc/MiniGUI.cfg" "$etc/ts.conf" | sort)
  got=$(cd "$root" && find . -type f -o -type l | sed 's/^\.//' | sort)
  [ "$got" = "$want" ] || bad "--prefix $prefix laid out"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
  [ -x "$root$prefix/bin/velto-ota" ] || bad "$prefix/bin/velto-ota is not executable"
  cmp -s "$src/app/res/zh-CN.xml" "$root$res/lang/zh-CN.xml" || bad "the language file differs"
  for f in velto-16.ufl velto-16.7z; do
    cmp -s "$build/fonts/$f" "$root$res/font/$f" || bad "the font $f differs"
  done
  cfg=$root$etc/MiniGUI.cfg
  # The fonts the configuration names are the installed ones; the device's engines.
  expect=$(printf '%s\n' "fontfile0=$res/font/velto-16.ufl" "fontfile1=$res/font/velto-16.7z")
  [ "$(grep '^fontfile' "$cfg")" = "$expect" ] || bad "the fonts in $etc/MiniGUI.cfg"
  for key in font_number=2 gal_engine=fbcon ial_engine=veltokeytslib "respath=$res/"; do
    grep -qx "$key" "$cfg" || bad "$etc/MiniGUI.cfg lacks $key"
  done
  if grep -q @ "$cfg"; then bad "$etc/MiniGUI.cfg keeps a placeholder"; fi
  grep -qx 'module_raw input' "$root$etc/ts.conf" || bad "ts.conf does not read an input node"
done

# --strip runs the build's own strip (CMAKE_STRIP): a host strip cannot read an ARM program, and
# cmake --install does not notice a strip that fails.
root=$stage/strip
if DESTDIR=$root cmake --install "$build" --prefix /usr --strip > "$root.log" 2>&1; then
  if readelf -S "$root/usr/bin/velto-ota" | grep -q '\.symtab'; then
    cat "$root.log"; bad "--strip left the program's symbol table"
  fi
else
  cat "$root.log"; bad "cmake --install --strip"
fi
[ "$fails" -eq 0 ] && echo "install layout: as expected under /usr and /usr/local, stripped with --strip"
exit "$fails"
