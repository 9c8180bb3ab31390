#!/bin/sh
# Checks where the Windows program takes its libraries from: the system
# folder only, never the program's own folder (a download folder, where
# anyone's files may lie beside it).
#
#  - In the packed exe's header (x86_64-w64-mingw32-objdump -p): the load
#    configuration is there, its DependentLoadFlags is 0x800
#    (LOAD_LIBRARY_SEARCH_SYSTEM32), which from Windows 10 version 1607 on
#    keeps the libraries the program imports to the system folder, and its
#    GuardFlags 0 (no Control Flow Guard claimed); the DllCharacteristics
#    keep ASLR with high entropy, and NX.
#  - Under Wine, with libraries planted beside the exe (a stand-in built
#    from tests/windows/planted_dll.cpp, which writes down that it was
#    loaded) and Wine told to prefer a file it finds over its own
#    (WINEDLLOVERRIDES=...=n,b), one whole sync against x4-sim and
#    varnel-sim (from NATIVE_BUILD) on loopback, with --host naming the
#    x4-sim:
#      - iphlpapi.dll, which the program imports. Wine 8 does not read
#        DependentLoadFlags, so under Wine the planted one is loaded anyway;
#        this is said, and is no failure. Should a Wine read it, the planted
#        one must stay unloaded, and a copy of the exe with the flags zeroed
#        must load it, so that the check is seen to be able to fail.
#      - Kerberos.dll and MSV1_0.dll, which Wine's security interface loads
#        by name when libcurl loads it at the start of a sync, as Schannel's
#        security packages are loaded on Windows. platform::init has made
#        the system folder the only place looked in
#        (SetDefaultDllDirectories), which Wine honours: neither planted one
#        may be loaded. A copy of the exe in which the call's name is
#        spoiled, so that it finds no such call as on a system without it,
#        must still sync, and must load a planted one.
#
#   scripts/check-windows-loading.sh [WIN_BUILD [NATIVE_BUILD]]
#     defaults: build-win and build, in the source tree.
#
# Everything runs inside a private network namespace with only loopback
# (in-private-network.sh), the wineserver too, in a Wine prefix of its own:
# a copy, made of hard links, of the prefix that scripts/test-windows.sh
# leaves in WIN_BUILD, or a new one.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
[ "${VXS_PRIVATE_NETWORK:-}" = 1 ] || exec "$root/scripts/in-private-network.sh" "$0" "$@"

winbuild=$(cd "${1:-$root/build-win}" && pwd)
native=${2:-$root/build}
program="$winbuild/package/varnel-xteink-sync.exe"
[ -f "$program" ] || { echo "check-windows-loading: $program is missing: run 'make windows' first" >&2; exit 1; }
objdump=x86_64-w64-mingw32-objdump
cxx=x86_64-w64-mingw32-g++-posix
for tool in "$objdump" "$cxx"; do
  command -v "$tool" >/dev/null ||
    { echo "check-windows-loading: $tool is missing (scripts/install-windows-deps.sh)" >&2; exit 1; }
done
shared_prefix=${WINEPREFIX:-$winbuild/wineprefix}
fail() { echo "check-windows-loading: $*" >&2; exit 1; }

# The simulators, a scratch folder ($work) and their cleanup come from the
# demo's shared part, which takes the native build folder as its argument.
demo=check-windows-loading
set -- "$native"
. "$root/scripts/demo-common.sh"
. "$root/scripts/wine-common.sh"

# file_offset VMA: where the byte at VMA lies in the exe's file.
file_offset() {
  "$objdump" -h "$program" | awk -v at="$1" '
    function num(h,  i, n) { n = 0; for (i = 1; i <= length(h); i++) n = n * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1; return n }
    $1 ~ /^[0-9]+$/ && NF >= 6 { vma = num($4); if (at >= vma && at < vma + num($3)) { print num($6) + at - vma; exit } }'
}

echo "check-windows-loading: $objdump -p varnel-xteink-sync.exe"
"$objdump" -p "$program" >"$work/headers.txt"
grep -E '^(ImageBase|DllCharacteristics)|^[[:space:]]+[A-Z_]+$|^Entry a ' "$work/headers.txt" |
  sed 's/^/  /'
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  grep -qE "^[[:space:]]+$flag\$" "$work/headers.txt" || fail "the exe lacks $flag"
done
image_base=$(awk '$1 == "ImageBase" { print $2 }' "$work/headers.txt")
# shellcheck disable=SC2046  # the entry's two numbers
set -- $(awk '$1 == "Entry" && $2 == "a" { print $3, $4 }' "$work/headers.txt")
[ $# -eq 2 ] || fail "objdump shows no load configuration entry"
rva=$((0x$1))
size=$((0x$2))
{ [ "$rva" -ne 0 ] && [ "$size" -ne 0 ]; } || fail "the exe has no load configuration"
[ "$size" -ge $((0x94)) ] || fail "the load configuration ($size bytes) ends before GuardFlags"

# The structure's bytes, as one string of hex digits, read from the file
# where the section that holds it puts it.
start=$((0x$image_base + rva))
config_at=$(file_offset "$start")
[ -n "$config_at" ] || fail "no section of the exe holds the load configuration"
hex=$(od -An -v -t x1 -j "$config_at" -N "$size" "$program" | tr -d ' \n')
[ ${#hex} -eq $((2 * size)) ] || fail "the load configuration runs past the end of the file"
# le OFFSET BYTES: the little-endian number at OFFSET of the structure.
le() {
  v=0 k=$(($2 - 1))
  while [ "$k" -ge 0 ]; do
    v=$((v * 256 + 0x$(echo "$hex" | cut -c$((2 * ($1 + k) + 1))-$((2 * ($1 + k) + 2)))))
    k=$((k - 1))
  done
  echo "$v"
}
struct_size=$(le 0 4)
flags=$(le $((0x4E)) 2)
guard=$(le $((0x90)) 4)
printf '  load configuration at RVA 0x%x: Size 0x%x, DependentLoadFlags 0x%x, GuardFlags 0x%x\n' \
  "$rva" "$struct_size" "$flags" "$guard"
[ "$struct_size" -eq "$size" ] || fail "the structure's Size ($struct_size) is not the entry's ($size)"
[ "$flags" -eq $((0x800)) ] || fail "DependentLoadFlags is $flags, not 0x800 (LOAD_LIBRARY_SEARCH_SYSTEM32)"
[ "$guard" -eq 0 ] || fail "GuardFlags is $guard, yet the exe is not built for Control Flow Guard"

echo "check-windows-loading: building the stand-in library ($cxx)"
"$cxx" -std=c++23 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion \
  -Wold-style-cast -Werror -shared -static-libgcc -o "$work/planted.dll" \
  "$root/tests/windows/planted_dll.cpp"

copy_shared_prefix
# One wineserver for all the runs, once the prefix is there (made now, when
# there was none to copy).
mkdir -p "$WINEPREFIX"
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" cmd /c exit >/dev/null 2>&1 || :
"$wineserver" -w
"$wineserver" -p

start_simulators

# plant_and_sync NAME EXE: one sync with a copy of EXE in a folder of its
# own, the stand-in planted beside it under each name; writes the names of
# the planted files that were loaded (what the stand-in wrote down) to
# $work/NAME.loaded.
plant_and_sync() {
  dir="$work/$1"
  mkdir "$dir"
  cp "$2" "$dir/varnel-xteink-sync.exe"
  for dll in iphlpapi.dll Kerberos.dll MSV1_0.dll; do cp "$work/planted.dll" "$dir/$dll"; done
  rc=0
  (cd "$dir" && WINEDLLOVERRIDES="mscoree,mshtml=;iphlpapi,kerberos,msv1_0=n,b" \
    "$wine" varnel-xteink-sync.exe --varnel "$varnel" --host "$x4" --no-pause \
    </dev/null >"$dir/run.out" 2>&1) || rc=$?
  sed 's/\r$//' "$dir/run.out" | tr '\r' '\n' >"$dir/run.txt"
  if [ "$rc" -ne 0 ] || ! grep -q '^Synced [0-9]' "$dir/run.txt"; then
    sed 's/^/  /' "$dir/run.txt" >&2
    fail "$1 did not sync (exit code $rc)"
  fi
  # The names as planted, whatever letter case the loader asked for.
  : >"$work/$1.loaded"
  if [ -f "$dir/planted.log" ]; then
    tr -d '\r' <"$dir/planted.log" | sed 's/.*[\\/]//' | tr '[:upper:]' '[:lower:]' | sort -u \
      >"$work/$1.loaded"
  fi
  echo "  $1 synced; of the planted libraries it loaded: $(paste -sd' ' "$work/$1.loaded" | sed 's/^$/none/')"
}
loaded() { grep -qx "$2" "$work/$1.loaded"; }

echo "check-windows-loading: one sync under Wine, with libraries planted beside the exe"
plant_and_sync exe "$program"
for dll in kerberos.dll msv1_0.dll; do
  ! loaded exe "$dll" || fail "the exe loaded the $dll planted beside it"
done

# The same exe, but with the name of SetDefaultDllDirectories spoiled (its
# last letter), so that the call is not found.
name_at=$(grep -obUa 'SetDefaultDllDirectories' "$program" | cut -d: -f1)
[ "$(echo "$name_at" | wc -w)" -eq 1 ] || fail "the exe holds the name SetDefaultDllDirectories $(echo "$name_at" | wc -w) times"
cp "$program" "$work/no-default-dirs.exe"
printf X | dd of="$work/no-default-dirs.exe" bs=1 seek=$((name_at + 23)) conv=notrunc 2>/dev/null
plant_and_sync no-default-dirs "$work/no-default-dirs.exe"
loaded no-default-dirs kerberos.dll || loaded no-default-dirs msv1_0.dll ||
  fail "without SetDefaultDllDirectories no planted security package was loaded either: this check cannot tell"

if loaded exe iphlpapi.dll; then
  echo "check-windows-loading: Wine loaded the iphlpapi.dll planted beside the exe: it does not" \
    "read DependentLoadFlags (Windows 10 from version 1607 does; checked in the header above)"
else
  cp "$program" "$work/no-load-flags.exe"
  printf '\000\000' | dd of="$work/no-load-flags.exe" bs=1 seek=$((config_at + 0x4E)) conv=notrunc 2>/dev/null
  plant_and_sync no-load-flags "$work/no-load-flags.exe"
  loaded no-load-flags iphlpapi.dll ||
    fail "with DependentLoadFlags 0 the planted iphlpapi.dll was not loaded either: this check cannot tell"
  echo "check-windows-loading: Wine reads DependentLoadFlags: the planted iphlpapi.dll was loaded only without it"
fi
echo "check-windows-loading: the exe loaded none of the security packages planted beside it"
