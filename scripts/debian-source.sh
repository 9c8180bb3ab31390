# Shared by the scripts that build libraries from Debian's own source
# packages; sourced, not run. The caller defines $root (the source tree),
# say() (its messages) and, before fetching, $work (a scratch folder it
# removes).

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi

# deps_cached PREFIX RECIPE FILE...: true when PREFIX holds every FILE (a path
# inside PREFIX) and was built by recipe RECIPE, as its .recipe stamp says;
# the builder writes the stamp last, once everything is in place.
deps_cached() {
  deps_prefix=$1 deps_recipe=$2
  shift 2
  for deps_file in "$@"; do
    [ -f "$deps_prefix/$deps_file" ] || return 1
  done
  [ "$(cat "$deps_prefix/.recipe" 2>/dev/null)" = "$deps_recipe" ]
}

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

# curl_patch SRC: applies the project's patches for the version of the curl
# source in SRC. curl 7.88 takes scripts/patches/curl-7.88-*.patch, each of
# which must apply exactly (no fuzz), so that a Debian update that touches
# the same code stops the build instead of shipping a library without the
# fix; other versions get none: 7.87 and earlier took a connected socket,
# and curl 8.0.0 and later carry the fix. Exits on failure.
curl_patch() {
  curl_version=$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"$/\1/p' \
    "$1/include/curl/curlver.h")
  case $curl_version in
    7.88.*) ;;
    '') say "cannot read the version of the curl source in $1" >&2; exit 1 ;;
    *) say "curl $curl_version: no patch (the fault they fix is 7.88's alone)"; return 0 ;;
  esac
  for curl_p in "$root"/scripts/patches/curl-7.88-*.patch; do
    say "patching curl $curl_version: $(basename "$curl_p")"
    if ! patch -d "$1" -p1 --forward --batch --fuzz=0 \
         <"$curl_p" >"$work/curl-patch.log" 2>&1; then
      cat "$work/curl-patch.log" >&2
      say "$(basename "$curl_p") does not apply to curl $curl_version:" \
          "see whether this version still needs it" >&2
      exit 1
    fi
  done
}

# curl_build_slim SRC PREFIX ARGS...: patches the curl source in SRC
# (curl_patch), configures it as a static library with HTTP and HTTPS and
# nothing that would need another library (ARGS add the TLS back end, zlib,
# the certificate store and any protocol to disable), then builds it and
# installs it into PREFIX. Uses $work for logs and $jobs for make; exits on
# failure.
curl_build_slim() {
  curl_src=$1 curl_prefix=$2
  shift 2
  curl_patch "$curl_src"
  say "configuring curl"
  (
    cd "$curl_src"
    ./configure --prefix="$curl_prefix" "$@" \
      --disable-shared --enable-static --disable-dependency-tracking \
      --disable-ldap --disable-ldaps \
      --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
      --disable-pop3 --disable-imap --disable-smtp --disable-gopher \
      --disable-mqtt --disable-smb \
      --disable-manual --disable-ntlm-wb --disable-unix-sockets \
      --without-libpsl --without-brotli --without-zstd --without-libidn2 \
      --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche \
      --without-msh3 --without-librtmp --without-libssh2 --without-libssh \
      --without-wolfssh --without-libgsasl --without-hyper \
      >"$work/curl-configure.log" 2>&1 ||
      { tail -n 40 "$work/curl-configure.log" >&2; exit 1; }
    say "building curl"
    { make -j"$jobs" -C lib && make -C lib install && make -C include install; } \
      >"$work/curl-make.log" 2>&1 ||
      { tail -n 40 "$work/curl-make.log" >&2; exit 1; }
  ) || exit 1
}
