#!/bin/sh
# What the parameters record's policies and the session rules give an
# application (app_policies.c): overwrite 0 on a second download, an
# attributes resume of a rewritten source, threads that each run sessions;
# built against the SDK installed in <prefix> and run against the installed
# zvcp behind a private sshd.
# Usage: check-policies.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_policies.c "$tmp/app_policies" -lpthread
private_server_start "$prefix/bin/zvcp" "$tmp/server"
mkdir "$tmp/work"
timeout 3600 "$tmp/app_policies" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$server_docroot" "$tmp/work"
