#!/bin/sh
# Checks the signed Windows zip with a throwaway code-signing certificate:
# packs the Windows build WIN_BUILD (made by `make windows`; nothing is
# compiled again) once unsigned and once signed, then checks that
#  - the signature verifies against the certificate (osslsigncode verify),
#    and no longer does once a byte of the signed program is changed;
#  - removing the signature (osslsigncode remove-signature) gives back the
#    unsigned exe byte for byte, so that a signed release can be checked
#    against an unsigned rebuild from the same commit;
#  - the signed exe syncs under Wine: one whole sync against x4-sim and
#    varnel-sim (from NATIVE_BUILD) on loopback, with --host naming the
#    x4-sim.
#
#   scripts/check-signed-windows.sh [WIN_BUILD [NATIVE_BUILD]]
#     defaults: build-win and build, in the source tree.
#
# The certificate is self-signed, made with openssl for this run in a
# scratch folder with its key and a random password, and removed with it at
# the end. Everything runs inside a private network namespace with only
# loopback (in-private-network.sh), the wineserver too, in a Wine prefix of
# its own: a copy, made of hard links, of the prefix that
# scripts/test-windows.sh leaves in WIN_BUILD, or a new one.
#
# Why the exe comes back exactly: osslsigncode's signing pads the file with
# zero bytes to a multiple of 8, appends the signature, points the header's
# certificate-table entry at it and writes the header's checksum anew. Removal
# cuts the file back to where the signature began, so the padding stays,
# clears the certificate-table entry and writes the checksum anew. That
# restores the unsigned file when it needs no padding and its checksum is
# already the right one. Both hold for the exe that package-windows.sh packs:
# GNU ld and strip write the right checksum, and the stripped file ends with
# its last section, on a 512-byte bound. Should either ever stop holding, the
# check below says which.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
[ "${VXS_PRIVATE_NETWORK:-}" = 1 ] || exec "$root/scripts/in-private-network.sh" "$0" "$@"

winbuild=$(cd "${1:-$root/build-win}" && pwd)
native=${2:-$root/build}
[ -f "$winbuild/varnel-xteink-sync.exe" ] ||
  { echo "check-signed-windows: $winbuild/varnel-xteink-sync.exe is missing: run 'make windows' first" >&2; exit 1; }
for tool in osslsigncode openssl unzip; do
  command -v "$tool" >/dev/null ||
    { echo "check-signed-windows: $tool is missing (scripts/install-windows-deps.sh)" >&2; exit 1; }
done
shared_prefix=${WINEPREFIX:-$winbuild/wineprefix}

# The simulators, a scratch folder ($work) and their cleanup come from the
# demo's shared part, which takes the native build folder as its argument.
demo=check-signed-windows
set -- "$native"
. "$root/scripts/demo-common.sh"
. "$root/scripts/wine-common.sh"
export WINEDLLOVERRIDES="mscoree,mshtml="

unset SIGN_PFX SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL

echo "check-signed-windows: making a throwaway code-signing certificate"
cert="$work/cert"
mkdir -m 700 "$cert"
openssl rand -hex 24 >"$cert/password"
openssl req -x509 -newkey rsa:2048 -sha256 -days 1 -noenc \
  -subj "/CN=varnel-xteink-sync throwaway test signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$cert/key.pem" -out "$cert/cert.pem" >"$cert/openssl.log" 2>&1 ||
  { cat "$cert/openssl.log" >&2; exit 1; }
openssl pkcs12 -export -in "$cert/cert.pem" -inkey "$cert/key.pem" \
  -passout "file:$cert/password" -out "$cert/cert.p12"
rm "$cert/key.pem"

# package-windows.sh packs WIN_BUILD's exe from a scratch build folder, so
# that WIN_BUILD's own package folder is left as it is.
mkdir "$work/build"
ln -s "$winbuild/varnel-xteink-sync.exe" "$work/build/varnel-xteink-sync.exe"
pack() {  # pack NAME [VAR=VALUE...]: packs into $work/NAME and unzips that into $work/NAME/files
  name=$1
  shift
  env "$@" "$root/scripts/package-windows.sh" "$work/build" "$work/$name" >"$work/$name.log"
  zip=$(sed -n 1p "$work/$name.log")
  unzip -q "$zip" -d "$work/$name/files"
  unzip -Z1 "$zip" >"$work/$name/entries"
}
pack unsigned
pack signed SIGN_PFX="$cert/cert.p12" SIGN_PASSWORD_FILE="$cert/password"
unsigned="$work/unsigned/files/varnel-xteink-sync.exe"
signed="$work/signed/files/varnel-xteink-sync.exe"
cmp -s "$work/unsigned/entries" "$work/signed/entries" ||
  { echo "check-signed-windows: the signed zip holds other files than the unsigned one" >&2; exit 1; }
cmp "$work/unsigned/files/README.txt" "$work/signed/files/README.txt"

echo "check-signed-windows: osslsigncode verify -in varnel-xteink-sync.exe -CAfile cert.pem"
osslsigncode verify -in "$signed" -CAfile "$cert/cert.pem"

# One changed byte in the program's code must fail the check.
cp "$signed" "$work/tampered.exe"
byte=$(od -An -tu1 -j4096 -N1 "$signed" | tr -d ' ')
# shellcheck disable=SC2059  # the format is the one octal escape of the new byte
printf "\\$(printf %o $(((byte + 1) % 256)))" |
  dd of="$work/tampered.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
cmp -s "$signed" "$work/tampered.exe" && { echo "check-signed-windows: no byte changed" >&2; exit 1; }
if osslsigncode verify -in "$work/tampered.exe" -CAfile "$cert/cert.pem" >"$work/tampered.log" 2>&1; then
  echo "check-signed-windows: a changed signed exe still verifies" >&2
  exit 1
fi
echo "check-signed-windows: a copy with one byte changed fails to verify, as it must"

osslsigncode remove-signature -in "$signed" -out "$work/removed.exe" >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; exit 1; }
echo "check-signed-windows: the signature removed, compared with the unsigned exe"
for f in "$unsigned" "$signed" "$work/removed.exe"; do
  echo "  $(sha256sum "$f" | cut -d' ' -f1)  $(wc -c <"$f") bytes  ${f#"$work"/}"
done
if ! cmp "$unsigned" "$work/removed.exe"; then
  echo "check-signed-windows: removing the signature does not give back the unsigned exe" >&2
  size=$(wc -c <"$unsigned")
  [ $((size % 8)) -eq 0 ] ||
    echo "  the unsigned exe's size, $size, is not a multiple of 8: signing pads it" >&2
  osslsigncode verify -in "$unsigned" 2>&1 | grep -i 'checksum' >&2 || :
  exit 1
fi
echo "check-signed-windows: they are the same"

echo "check-signed-windows: one sync with the signed exe under Wine"
copy_shared_prefix
start_simulators
mkdir "$work/run"
rc=0
(cd "$work/run" && "$wine" "$signed" --varnel "$varnel" --host "$x4" --no-pause \
  </dev/null >"$work/run.out" 2>&1) || rc=$?
# Lines as a terminal would leave them: a progress line is overwritten
# after a carriage return.
sed 's/\r$//' "$work/run.out" | tr '\r' '\n' >"$work/run.txt"
sed 's/^/  /' "$work/run.txt"
if [ "$rc" -ne 0 ] || ! grep -q '^Synced [0-9]' "$work/run.txt"; then
  echo "check-signed-windows: the signed exe did not sync (exit code $rc)" >&2
  exit 1
fi
echo "check-signed-windows: the signed exe synced"
