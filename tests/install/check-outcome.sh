#!/bin/sh
# What a session's end tells an application (app_outcome.c): run's verdict
# when every file or one of several fails, the events and statistics of a
# session cancelled or whose peer is killed, a steady transfer's rate, the
# messages for a missing key file and an unlisted host, and the threads left
# after vrelapi_cleanup; built against the SDK installed in <prefix> and run
# against the installed zvcp behind a private sshd.
# Usage: check-outcome.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_outcome.c "$tmp/app_outcome" -lpthread
private_server_start "$prefix/bin/zvcp" "$tmp/server"

work=$tmp/work
mkdir -p "$work/tree/sub" "$work/fifo-tree" "$work/four"
printf 'alpha\n' >"$work/tree/a.txt"
: >"$work/tree/e.txt"
printf 'beta\n' >"$work/tree/sub/b.txt"
head -c 300000 /dev/urandom >"$work/tree/sub/c.bin"
printf 'beside a FIFO\n' >"$work/fifo-tree/file.txt"
mkfifo "$work/fifo-tree/fifo"
for i in 0 1 2 3; do head -c 8388608 /dev/urandom >"$work/four/f$i"; done
head -c 12582912 /dev/urandom >"$work/steady.bin"
chmod -R a+rX "$work"

# The server's side: a folder the account cannot write, and what the downloads fetch.
mkdir "$server_docroot/ro"
printf 'one\n' >"$server_docroot/one.txt"
cp -r "$work/four" "$work/steady.bin" "$server_docroot/"
chown -R "$server_user" "$server_docroot"
chmod 555 "$server_docroot/ro"

timeout 3600 "$tmp/app_outcome" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$work" "$server_docroot" "$tmp/server/server/bin/zvcp"
