#!/usr/bin/env bash
# Makes the committed seed corpora of the fuzz targets, fuzz/corpus/<target>/, with the project's
# own tools (ota-mkimage, ota-mkfont, built in the fuzz flavour's build folder) and its sample
# files. The same files every run: bash tools/fuzz-seeds.sh, then commit fuzz/corpus.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OTA_FUZZ_BUILD_DIR:-$root/build/fuzz}
corpus=$root/fuzz/corpus

bash "$root/tools/setup.sh" > /dev/null  # Unifont among the rest
bash "$root/tools/fuzz.sh" --build ota-mkimage ota-mkfont
mkimage=$build/tools/imagetool/ota-mkimage
mkfont=$build/tools/mkfont/ota-mkfont
work=$build/seeds
rm -rf "$work"
mkdir -p "$work"
mapfile -t targets < <(cd "$corpus" && ls -1d -- */ | tr -d /)
for t in "${targets[@]}"; do
  rm -rf "${corpus:?}/$t"
  mkdir -p "$corpus/$t"
done

image() {  # output, description on standard input
  cat > "$work/image.desc"
  "$mkimage" "$work/image.desc" "$1" > /dev/null
}

# Firmware images: two items; an item past the end of the file with a 64-bit size.
image "$corpus/image_fuzz/two-items.img" <<'DESC'
item KERNEL_FEX000000 main=RFSFAT16 size=100 content=random:1
item 1234567890BNOR_0 size=1500 content=random:2
DESC
image "$corpus/image_fuzz/past-end.img" <<'DESC'
item ROOTFS_FEX000000 size=16 content=fill:0x5a offset=0x10000 stored=0 original_size=0x100000010
item_count 2
DESC

# The download map and the partition table, in an image and as raw item bytes.
image "$corpus/dlmap_fuzz/maps.img" <<'DESC'
map
part boot   KERNEL_FEX000000
part rootfs ROOTFS_FEX000000 addrlo=0x800 lenlo=0x4000
mbr
entry boot   DISK addrlo=0x100 lenlo=0x800
entry rootfs DISK addrlo=0x900 lenlo=0x4000 ro=1
DESC
# Item data starts behind the header and the two records.
dd if="$corpus/dlmap_fuzz/maps.img" of="$corpus/dlmap_fuzz/map.bin" bs=1024 skip=3 count=1 status=none
dd if="$corpus/dlmap_fuzz/maps.img" of="$corpus/dlmap_fuzz/mbr.bin" bs=1024 skip=4 count=1 status=none

# Configuration: the sample, and fonts listed in both font sections.
cp "$root/tests/data/MiniGUI.cfg" "$corpus/config_fuzz/MiniGUI.cfg"
cat > "$corpus/config_fuzz/fonts.cfg" <<'CFG'
[system]
gal_engine = shadow
ial_engine=dummy
[shadow]
real_engine=fbcon
defaultmode=480x272-32bpp
[event]
timeoutusec=0x10
repeatusec=-1
[kpf]
font_number=2
name0=kpf-font-rrnSnn-16-16-UTF-8,ISO8859-1
fontfile0=velto-16.ufl
name1=kpf-packed-rrnSnn-16-16-UTF-8
fontfile1=velto-16.7z
[rawbitmapfonts]
font_number=1
name0=rbf-fixed-rrncnn-4-6-ISO8859-1
fontfile0=fixed.bin
CFG

# kpf fonts from GNU Unifont: a few Latin letters and two ideographs (two sections), plain and
# packed with two coders.
"$mkfont" -i /usr/share/unifont/unifont.hex -r 0041-0043 -r 4E00-4E01 \
  -o "$corpus/kpf_fuzz/tiny.ufl" --7z "$corpus/un7z_fuzz/tiny-lzma2.7z" > /dev/null
"$mkfont" -i /usr/share/unifont/unifont.hex -r 003F-003F -r 0061-0061 --gap 0 \
  -o "$corpus/kpf_fuzz/question.ufl" --7z "$corpus/un7z_fuzz/question-copy.7z" --method Copy > /dev/null

# Raw bitmap fonts: a name line, then 256 glyphs of 6 rows of 4 pixels (each row the code).
rbf() {  # output, name, rows
  { printf '%s\n' "$2"
    for ((c = 0; c < 256; c++)); do
      for ((r = 0; r < $3; r++)); do printf "\\$(printf %03o "$c")"; done
    done
  } > "$1"
}
rbf "$corpus/rbf_fuzz/fixed-4x6" rbf-fixed-rrncnn-4-6-ISO8859-1 6
rbf "$corpus/rbf_fuzz/short-8x8" rbf-fixed-rrncnn-8-8-ISO8859-1 4

# Language files: the program's own, and one with a text list.
cp "$root/app/res/zh-CN.xml" "$corpus/xml_fuzz/zh-CN.xml"
cat > "$corpus/xml_fuzz/array.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<resources>
    <string name="title">Update</string>
    <string-array name="steps">
        <item>boot</item>
        <item>rootfs</item>
    </string-array>
    <string-array>
        <item>unnamed</item>
    </string-array>
</resources>
XML

# Modem replies: the expected flag, another flag with ERROR, OK alone, a reply cut short.
printf 'AT+ZFLAG?\r\r\n+ZFLAG: "BOOT",0,"MUTI_AMT",0\r\n\r\nOK\r\n' > "$corpus/modem_fuzz/boot-flag"
printf '\r\n+ZFLAG: "BOOT",1\r\n\r\nERROR\r\n' > "$corpus/modem_fuzz/other-flag"
printf '\r\nOK\r\n' > "$corpus/modem_fuzz/ok"
printf '\r\n+ZFLAG: "BO' > "$corpus/modem_fuzz/cut"

# Key-layout files (the first byte picks the size of the pieces): the device's eight keys; a
# name twice, lower case, a shared code, over-long words, a code that is no number, a cut end.
{ printf '\x03'; printf 'key %s %s\n' 103 UP 108 DOWN 139 MENU 352 OK 116 POWER 373 MODE 408 RESET 102 HOME; } \
  > "$corpus/keylayout_fuzz/device"
printf '\x07key 1 UP\tkey 2 UP\nkey 3 up key 4 OK key 4 HOME\nkeykeykeykeykeykeykey 5 DOWNDOWNDOWNDOWNDOWNDOWNDOWNDOWN\nkey x1 MENU key -7 MODE key 9' \
  > "$corpus/keylayout_fuzz/odd"

rm -rf "$work"
du -sh "$corpus"/* | sed "s|$root/||"
