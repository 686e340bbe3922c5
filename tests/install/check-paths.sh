#!/bin/sh
# Long paths and names the receiver keeps for itself (app_paths.c): a tree
# 18 levels of 200-byte names deep both ways, levels beyond what either end
# holds, a user's *.zevx file; built against the SDK installed in <prefix>
# and run against the installed zvcp behind a private sshd.
# Usage: check-paths.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_paths.c "$tmp/app_paths" -lpthread
private_server_start "$prefix/bin/zvcp" "$tmp/server"
chown "$server_user" "$server_docroot"
mkdir "$tmp/work"
timeout 3600 "$tmp/app_paths" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$server_docroot" "$tmp/work"
