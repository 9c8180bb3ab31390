# What the checks of the Windows program under Wine share, sourced after
# demo-common.sh with `shared_prefix` set (the prefix scripts/test-windows.sh
# leaves, if any): wine and wineserver, a Wine prefix of the script's own in
# $work, its wineserver stopped when the script ends, and copy_shared_prefix.

wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all
stop_wine() { if [ -d "$WINEPREFIX" ]; then "$wineserver" -k 2>/dev/null || :; fi; }
trap 'stop_wine; cleanup' EXIT

# copy_shared_prefix: makes the script's prefix a copy of shared_prefix, when
# there is one. Wine replaces the files it changes instead of writing into
# them, so a copy made of hard links leaves the original as it was.
copy_shared_prefix() {
  [ -f "$shared_prefix/system.reg" ] || return 0
  cp -al "$shared_prefix/." "$WINEPREFIX" 2>/dev/null || {
    rm -rf "$WINEPREFIX"
    cp -a "$shared_prefix/." "$WINEPREFIX"
  }
}
