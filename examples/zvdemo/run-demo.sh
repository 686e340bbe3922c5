#!/bin/sh
# The README's main job: start a private OpenSSH server on a loopback port
# with throwaway host and user keys, give its account a docroot in a
# temporary folder with our zvcp on its PATH (private-server.sh), upload a
# sample tree with the example program and download it again, compare the
# files, clean up.
# Runs as root (it makes the local account "zvsshtest" when missing, as the
# tests do): started by another user, it runs itself again through sudo.
# Usage: run-demo.sh [<build folder>] (build-demo when not given); ZVCP and
# ZVDEMO name other programs to use (CI runs an installed zvcp and a zvdemo
# built against the installed SDK).
set -eu

if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "run-demo.sh: the demo needs root, or sudo" >&2; exit 1; }
    exec sudo env ZVCP="${ZVCP:-}" ZVDEMO="${ZVDEMO:-}" "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${ZVCP:-}" ] && [ -n "${ZVDEMO:-}" ]; then
    zvcp=$ZVCP
    zvdemo=$ZVDEMO
else
    build=$(cd "${1:-build-demo}" && pwd)
    zvcp="$build/tools/zvcp"
    zvdemo="$build/tools/zvdemo"
fi
[ -x "$zvdemo" ] || { echo "missing $zvdemo: build first" >&2; exit 1; }
. "$here/private-server.sh"

tmp=$(mktemp -d /tmp/zvdemo.XXXXXX)
cleanup() {
    private_server_stop
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
private_server_start "$zvcp" "$tmp"

# The sample tree. Its big file takes a few seconds at the demo's 100 Mbit/s, so that the
# progress lines show the rate the session measures once a second.
src="$tmp/sample"
mkdir -p "$src/sub/deeper"
head -c 40000000 /dev/urandom >"$src/big.bin"
printf 'hello from the demo\n' >"$src/hello.txt"
head -c 65536 /dev/urandom >"$src/sub/block.bin"
: >"$src/sub/deeper/empty.txt"

mkdir -p "$tmp/download"
"$zvdemo" -h 127.0.0.1 -p "$server_port" -u "$server_user" -i "$server_key" \
    -F "$server_fingerprint" -s "$src" -r "uploads" -o "$tmp/download"

if diff -r "$src" "$server_docroot/uploads/sample" >/dev/null && diff -r "$src" "$tmp/download/sample" >/dev/null; then
    echo "check: the uploaded and the downloaded trees equal the sample"
else
    echo "check: FAILED, the trees differ" >&2
    exit 1
fi
