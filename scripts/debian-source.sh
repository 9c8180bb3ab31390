# Shared by the scripts that build libraries from Debian's own source
# packages; sourced, not run. The caller defines say() (its messages), sets
# $sudo ("" when root, else "sudo") and $work (a scratch folder it removes).

# debsrc_ensure PKG...: makes sure apt can fetch the sources of PKG...: adds
# a deb-src entry (a copy of Debian's own deb entry) when there is none, and
# refreshes apt's lists when one of PKG is still unknown. Exits on failure.
debsrc_ensure() {
  if ! grep -rqsE '^[[:space:]]*(deb-src|Types:.*deb-src)' \
       /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      say "adding deb-src entry (debian-src.sources)"
      sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' \
        /etc/apt/sources.list.d/debian.sources |
        $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    elif grep -qsE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
      say "adding deb-src entry (debian-src.list)"
      sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
        $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    else
      say "no Debian apt source found to mirror as deb-src" >&2
      exit 1
    fi
    $sudo apt-get update -qq
  fi
  for debsrc_pkg in "$@"; do
    if [ -z "$(apt-cache showsrc "$debsrc_pkg" 2>/dev/null)" ]; then
      $sudo apt-get update -qq
      break
    fi
  done
}

# debsrc_fetch PKG: fetches and unpacks source package PKG into $work/PKG and
# prints the source folder. When the newest version cannot be fetched (a
# suite may list sources that are not on the mirror), tries each version apt
# knows, newest first. Exits on failure; run it in a subshell, as $(...).
debsrc_fetch() {
  pkg=$1
  mkdir -p "$work/$pkg"
  cd "$work/$pkg"
  if ! apt-get source -qq "$pkg" >/dev/null 2>"$work/$pkg.log"; then
    ok=""
    for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' |
               sort -u | sort -rV); do
      rm -rf "${work:?}/$pkg"/*
      if apt-get source -qq "$pkg=$v" >/dev/null 2>>"$work/$pkg.log"; then
        ok=$v
        break
      fi
    done
    if [ -z "$ok" ]; then
      cat "$work/$pkg.log" >&2
      say "cannot fetch the source of $pkg" >&2
      exit 1
    fi
  fi
  for d in "$work/$pkg"/*/; do
    [ -d "$d" ] && { echo "${d%/}"; return; }
  done
  say "no unpacked source for $pkg" >&2
  exit 1
}
