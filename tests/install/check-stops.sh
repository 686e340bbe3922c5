#!/bin/sh
# A stop and the library's end at the moments an application meets them
# (app_stops.c): a cancel in the login against a server that never answers,
# and vrelapi_cleanup beside the session's own cleanup, built against the SDK
# installed in <prefix> and run against the installed zvcp behind a private
# sshd.
# Usage: check-stops.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_stops.c "$tmp/app_stops" -lpthread
private_server_start "$prefix/bin/zvcp" "$tmp/server"
printf 'alpha\n' >"$tmp/a.txt"
chmod 644 "$tmp/a.txt"
timeout 1800 "$tmp/app_stops" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$tmp/a.txt"
