#!/bin/sh
# What an application asks of its files (app_files.c): decrypting downloads,
# DISCARD, preserved times, owner and group, built against the SDK installed
# in <prefix> and run against the installed zvcp behind a private sshd.
# Usage: check-files.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_files.c "$tmp/app_files"
private_server_start "$prefix/bin/zvcp" "$tmp/server"
mkdir "$tmp/work"
timeout 3600 "$tmp/app_files" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$server_docroot" "$tmp/work"
