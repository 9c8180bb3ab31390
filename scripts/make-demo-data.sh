#!/bin/sh
# Writes the demo X4 storage (demo/x4 by default, or the folder given) that
# x4-sim serves: book cache folders under .crosspoint with reading_stats.bin
# and progress.bin in the device's little-endian layouts, plus the odd cases a
# sync has to skip. The output is always the same bytes; see demo/README.md.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/../demo/x4"}
mkdir -p "$out"
cd "$out"
rm -rf .crosspoint Books
mkdir -p .crosspoint Books

# Bytes given as octal escapes, so printf writes exactly these.
u8() { printf "$(printf '\\%03o' $(($1 & 255)))"; }
u16le() { u8 "$1"; u8 $(($1 >> 8)); }
u32le() { u16le $(($1 & 65535)); u16le $(($1 >> 16)); }

# reading_stats.bin: "TIME", version byte 1, 3 bytes padding, seconds, sessions.
stats() { printf 'TIME'; u8 1; u8 0; u8 0; u8 0; u32le "$1"; u32le "$2"; }

book() { mkdir -p ".crosspoint/$1"; }

# 1. Read for about half an hour over 7 sessions; section 5, page 12.
b=epub_10734298431822641152
book $b
stats 1843 7 > .crosspoint/$b/reading_stats.bin
{ u16le 5; u16le 12; } > .crosspoint/$b/progress.bin

# 2. Stats but no progress.bin: sent without a position.
b=epub_2283610943577810243
book $b
stats 620 2 > .crosspoint/$b/reading_stats.bin

# 3. A 6-byte progress.bin (with the chapter's page count) and a stats file
#    longer than 16 bytes; only their first 4 and 16 bytes count.
b=epub_15872034981146203317
book $b
{ stats 5400 12; u32le 0; u32le 0; } > .crosspoint/$b/reading_stats.bin
{ u16le 14; u16le 3; u16le 27; } > .crosspoint/$b/progress.bin

# 4. Empty reading_stats.bin: skipped without an error.
b=epub_4410937726150089910
book $b
: > .crosspoint/$b/reading_stats.bin
{ u16le 1; u16le 2; } > .crosspoint/$b/progress.bin

# 5. Wrong magic ("EMIT"): malformed, skipped.
b=epub_7719304458823105538
book $b
{ printf 'EMIT'; u8 1; u8 0; u8 0; u8 0; u32le 900; u32le 3; } > .crosspoint/$b/reading_stats.bin
{ u16le 2; u16le 40; } > .crosspoint/$b/progress.bin

# 6. Opened but read for under 30 seconds: no reading_stats.bin yet.
b=epub_9052117380446627781
book $b
{ u16le 0; u16le 1; } > .crosspoint/$b/progress.bin

# 7. Not book folders: a plain file named like one, and a folder of fonts.
printf 'not a folder\n' > .crosspoint/epub_notadir
mkdir -p .crosspoint/fonts
printf 'placeholder font data\n' > .crosspoint/fonts/demo-font.bin

# The books themselves (tiny placeholders; only the listing shows them).
printf 'placeholder, not a real EPUB\n' > "Books/Alice in Wonderland.epub"
printf 'placeholder, not a real EPUB\n' > "Books/The Time Machine.epub"
printf 'Reading notes\n' > Books/notes.txt
