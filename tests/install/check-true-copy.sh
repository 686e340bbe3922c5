#!/bin/sh
# A success is a true copy (app_true_copy.c): an upload encrypted at rest
# that was cut off (cancelled, or the server's zvcp killed) and run again
# decrypts to its source, and non-ASCII names whose receiving path crosses
# the file notice's 128 bytes end no session, both ways; built against the
# SDK installed in <prefix> and run against the installed zvcp behind a
# private sshd. Usage: check-true-copy.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_true_copy.c "$tmp/app_true_copy" -lpthread
private_server_start "$prefix/bin/zvcp" "$tmp/server"
mkdir "$tmp/work"
timeout 3600 "$tmp/app_true_copy" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$server_docroot" "$tmp/work" "$tmp/server/server/bin/zvcp"
