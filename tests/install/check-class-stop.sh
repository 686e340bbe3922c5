#!/bin/sh
# The classes' stop while a session waits on a server that stopped answering
# (app_class_stop.m), built against the SDK installed in <prefix> (the
# Objective-C classes, clang and GNUstep base) and run against the installed
# zvcp behind a private sshd, on a data port of its own (the checks run side by
# side).
# Usage: check-class-stop.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
if ! command -v gnustep-config >/dev/null || ! command -v "${OBJC:-clang}" >/dev/null; then
    echo "check-class-stop: no clang or gnustep-config: the classes' program is not built" >&2
    exit 0
fi
build_objc_app app_class_stop.m "$tmp/app_class_stop" -lpthread
private_server_start "$prefix/bin/zvcp" "$tmp/server"
mkdir "$tmp/work"
mkfifo "$tmp/work/fifo"
chmod -R a+rwX "$tmp/work"
timeout 1800 "$tmp/app_class_stop" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$tmp/server/server/bin/zvcp" "$tmp/work"
