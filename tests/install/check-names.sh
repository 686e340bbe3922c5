#!/bin/sh
# An application whose own functions and data carry names the library uses
# inside (names_app.c) builds against the installed SDK with pkg-config and
# runs the demo's upload and download through a private sshd with the
# installed zvcp (examples/zvdemo/run-demo.sh); its objects stay untouched.
# Runs as root (the demo's sshd and account). Usage: check-names.sh <prefix>
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
src=$(cd "$here/../.." && pwd)
build_app names_app.c "$tmp/names_app" -I"$src/examples/zvdemo"
ZVCP="$prefix/bin/zvcp" ZVDEMO="$tmp/names_app" "$src/examples/zvdemo/run-demo.sh"
