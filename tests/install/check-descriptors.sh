#!/bin/sh
# The library's descriptors while a file goes up and comes back, in clear and
# encrypted at rest (app_descriptors.c): each one is close-on-exec, and a
# child the application starts meanwhile holds none of them. Built against
# the SDK installed in <prefix> and run against the installed zvcp behind a
# private sshd.
# Usage: check-descriptors.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_descriptors.c "$tmp/app_descriptors"
private_server_start "$prefix/bin/zvcp" "$tmp/server"
head -c 8388608 /dev/urandom >"$tmp/payload.bin"
mkdir -p "$tmp/back"
timeout 600 "$tmp/app_descriptors" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$tmp/payload.bin" "$tmp/back"
cmp "$tmp/payload.bin" "$tmp/back/descriptors/payload.bin"
