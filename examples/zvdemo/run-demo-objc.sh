#!/bin/sh
# The README's main job through the Objective-C classes: the same private
# sshd, sample tree, upload, download and comparison as run-demo.sh, with
# zvdemo-objc as the example program. run-demo.sh is reused as it is: it
# gets a folder whose tools/zvdemo is a small wrapper that turns the host
# key fingerprint it is given into a known_hosts file for the classes
# (which check the host key only against $HOME/.ssh/known_hosts).
# Runs as root: started by another user, it runs itself again through sudo.
# Usage: run-demo-objc.sh [<build folder>] (build-demo when not given)
set -eu

if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "run-demo-objc.sh: the demo needs root, or sudo" >&2; exit 1; }
    exec sudo "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-demo}" && pwd)
for p in "$build/tools/zvcp" "$build/tools/zvdemo-objc"; do
    [ -x "$p" ] || { echo "missing $p: build first" >&2; exit 1; }
done
command -v ssh-keyscan >/dev/null || { echo "ssh-keyscan missing (openssh-client)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/zvdemo-objc.XXXXXX)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/tools" "$tmp/home/.ssh"
ln -s "$build/tools/zvcp" "$tmp/tools/zvcp"
cat >"$tmp/tools/zvdemo" <<WRAP
#!/bin/sh
# zvdemo's options in, zvdemo-objc's out: -F <fingerprint> becomes a
# known_hosts entry of the key the server shows, when the two agree.
set -eu
host= port=22 fp=
args=
while [ \$# -gt 0 ]; do
    case "\$1" in
    -F) fp=\$2; shift 2 ;;
    -h) host=\$2; args="\$args -h \$2"; shift 2 ;;
    -p) port=\$2; args="\$args -p \$2"; shift 2 ;;
    *) args="\$args \$1 \$2"; shift 2 ;;
    esac
done
if [ -n "\$fp" ]; then
    line=\$(ssh-keyscan -p "\$port" -t ed25519 "\$host" 2>/dev/null | grep -v '^#' | head -n 1)
    seen=\$(echo "\$line" | cut -d' ' -f3 | base64 -d | sha1sum | cut -d' ' -f1)
    [ "\$seen" = "\$fp" ] || { echo "host key fingerprint \$seen, expected \$fp" >&2; exit 1; }
    echo "\$line" >"$tmp/home/.ssh/known_hosts"
fi
HOME="$tmp/home" exec "$build/tools/zvdemo-objc" \$args
WRAP
chmod 755 "$tmp/tools/zvdemo"
"$here/run-demo.sh" "$tmp"
