#!/bin/sh
# An application with objects of its own under names the library uses
# inside (app_own_names.c) uploads a folder and downloads it again, built
# against the SDK installed in <prefix> and run against the installed zvcp
# behind a private sshd: both transfers succeed, the trees are equal and the
# application's objects are untouched. Usage: check-own-names.sh <prefix> (as root)
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_own_names.c "$tmp/app_own_names"
private_server_start "$prefix/bin/zvcp" "$tmp/server"
src="$tmp/tree"
mkdir -p "$src/sub" "$tmp/download"
printf 'alpha\n' >"$src/a.txt"
head -c 300000 /dev/urandom >"$src/sub/b.bin"
timeout 900 "$tmp/app_own_names" 127.0.0.1 "$server_port" "$server_user" "$server_key" \
    "$server_fingerprint" "$src" "up" "$tmp/download"
diff -r "$src" "$server_docroot/up/tree" >/dev/null || { echo "check: FAILED, the upload differs" >&2; exit 1; }
diff -r "$src" "$tmp/download/tree" >/dev/null || { echo "check: FAILED, the download differs" >&2; exit 1; }
echo "check: the uploaded and the downloaded trees equal the folder"
