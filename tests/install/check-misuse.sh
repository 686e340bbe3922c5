#!/bin/sh
# Calls out of order (app_misuse.c), each ending within a generous bound
# with its documented refusal, built against the SDK installed in <prefix>
# and run against the installed zvcp behind a private sshd.
# Usage: check-misuse.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_misuse.c "$tmp/app_misuse"
private_server_start "$prefix/bin/zvcp" "$tmp/server"
printf 'alpha\n' >"$tmp/a.txt"
timeout 1200 "$tmp/app_misuse" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$tmp/a.txt"
