#!/usr/bin/env bash
# An application whose own functions and data carry names the library uses
# inside (names_app.c) builds against the installed SDK with pkg-config and
# runs the demo's upload and download through a private sshd with the
# installed zvcp (examples/zvdemo/run-demo.sh); its objects stay untouched.
# Runs as root (the demo's sshd and account). Usage: check-names.sh PREFIX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
prefix=$(cd "${1:?usage: check-names.sh PREFIX}" && pwd)
pcdir=$(dirname "$(find "$prefix" -name ZevoraSDK.pc -print -quit)")
libdir=$(dirname "$(find "$prefix" -name libZevoraSDK.so -print -quit)")

tmp=$(mktemp -d /tmp/zv-names.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
flags=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs ZevoraSDK)
# shellcheck disable=SC2086
${CC:-cc} -Wall -Wextra -Werror -I"$src/examples/zvdemo" "$here/names_app.c" -o "$tmp/names_app" \
  $flags -Wl,-rpath,"$libdir"
ZVCP="$prefix/bin/zvcp" ZVDEMO="$tmp/names_app" "$src/examples/zvdemo/run-demo.sh"
