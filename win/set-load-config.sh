#!/bin/sh
# Points the load-configuration entry of a linked PE32+ executable's header
# at its _load_config_used structure (win/load_config.cpp), then writes the
# header's checksum anew. GNU ld 2.40 (Debian 12's mingw-w64 binutils) links
# the structure but leaves that entry empty, so that Windows would never read
# it; later linkers fill it in themselves, and the entry they write is the
# same: the structure's address and the size in its first four bytes. An
# entry that is already there is left as it is when it says the same, and is
# an error otherwise.
#
#   win/set-load-config.sh EXE [NM]
#     NM: the nm of the mingw-w64 binutils (default x86_64-w64-mingw32-nm)
set -eu

exe=$1
nm=${2:-x86_64-w64-mingw32-nm}
say() { echo "set-load-config: $*" >&2; }

# u OFFSET BYTES: the little-endian unsigned number at OFFSET of the file.
u() { od -An -v --endian=little -t "u$2" -j "$1" -N "$2" "$exe" | tr -d ' '; }
# put32 OFFSET VALUE: writes VALUE there as four little-endian bytes.
put32() {
  # shellcheck disable=SC2059  # the format is made of octal escapes only
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($2 & 255)) $((($2 >> 8) & 255)) \
    $((($2 >> 16) & 255)) $((($2 >> 24) & 255)))" |
    dd of="$exe" bs=1 seek="$1" conv=notrunc 2>/dev/null
}

pe=$(u 60 4)
[ "$(u "$pe" 4)" = 17744 ] || { say "$exe is not a PE image"; exit 1; }  # "PE\0\0"
opt=$((pe + 24))
[ "$(u "$opt" 2)" = 523 ] || { say "$exe is not PE32+ (x64)"; exit 1; }  # 0x20b
[ "$(u $((opt + 108)) 4)" -gt 10 ] || { say "$exe has no room for a load-configuration entry"; exit 1; }
image_base=$(u $((opt + 24)) 8)
entry=$((opt + 112 + 10 * 8))  # data directory 10: the load configuration

vma=$("$nm" "$exe" | awk '$3 == "_load_config_used" { print $1 }')
[ -n "$vma" ] || { say "$exe has no _load_config_used"; exit 1; }
rva=$((0x$vma - image_base))

# The structure's file offset, from the section that holds it.
sections=$(u $((pe + 6)) 2)
table=$((opt + $(u $((pe + 20)) 2)))
at=""
i=0
while [ "$i" -lt "$sections" ]; do
  h=$((table + i * 40))
  va=$(u $((h + 12)) 4)
  if [ "$rva" -ge "$va" ] && [ "$rva" -lt $((va + $(u $((h + 16)) 4))) ]; then
    at=$(($(u $((h + 20)) 4) + rva - va))
    break
  fi
  i=$((i + 1))
done
[ -n "$at" ] || { say "_load_config_used is in no section's data"; exit 1; }
size=$(u "$at" 4)

old_rva=$(u "$entry" 4)
old_size=$(u $((entry + 4)) 4)
if [ "$old_rva" = "$rva" ] && [ "$old_size" = "$size" ]; then
  exit 0
fi
if [ "$old_rva" != 0 ] || [ "$old_size" != 0 ]; then
  say "$exe already has a load configuration elsewhere ($old_rva, $old_size bytes)"
  exit 1
fi
put32 "$entry" "$rva"
put32 $((entry + 4)) "$size"

# The checksum, as the linker computes it: the file's 16-bit words (the
# checksum's own two read as zero, an odd last byte as a word of its own)
# added up with the carries folded back in, plus the file's length.
sum=$((opt + 64))
length=$(wc -c <"$exe")
checksum=$(od -An -v --endian=little -t u2 "$exe" | awk -v skip=$((sum / 2)) -v len="$length" '
  { for (i = 1; i <= NF; i++) {
      if (n != skip && n != skip + 1) { s += $i; s = s % 65536 + int(s / 65536) }
      n++
  } }
  END { print s + len }')
put32 "$sum" "$checksum"
