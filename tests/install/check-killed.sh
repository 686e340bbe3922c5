#!/bin/sh
# A transfer cut off by SIGKILL of either end and run again with the
# overwrite policy NEVER (app_killed.c), built against the SDK installed in
# <prefix> and run against the installed zvcp behind a private sshd.
# Usage: check-killed.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_killed.c "$tmp/app_killed"
private_server_start "$prefix/bin/zvcp" "$tmp/server"
mkdir "$tmp/work"
timeout 1800 "$tmp/app_killed" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$server_docroot" "$tmp/server/server/bin/zvcp" "$tmp/work"
