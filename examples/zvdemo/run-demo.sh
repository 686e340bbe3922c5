#!/bin/sh
# The README's main job: start a private OpenSSH server on a loopback port
# with throwaway host and user keys, give its account a docroot in a
# temporary folder with our zvcp on its PATH, upload a sample tree with the
# example program and download it again, compare the files, clean up.
# Runs as root (it makes the local account "zvsshtest" when missing, as the
# tests do). Usage: run-demo.sh <build folder>; ZVCP and ZVDEMO name other
# programs to use (CI runs an installed zvcp and a zvdemo built against the
# installed SDK).
set -eu

if [ -n "${ZVCP:-}" ] && [ -n "${ZVDEMO:-}" ]; then
    zvcp=$ZVCP
    zvdemo=$ZVDEMO
else
    build=$(cd "${1:-build}" && pwd)
    zvcp="$build/tools/zvcp"
    zvdemo="$build/tools/zvdemo"
fi
user=zvsshtest
state=/var/lib/zvtest-ssh

[ "$(id -u)" = 0 ] || { echo "make demo runs as root (it starts sshd and uses a local account)" >&2; exit 1; }
for p in "$zvcp" "$zvdemo"; do [ -x "$p" ] || { echo "missing $p: build first" >&2; exit 1; }; done
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || { echo "OpenSSH server not installed (scripts/install-deps)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/zvdemo.XXXXXX)
sshd_pid=
cleanup() {
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
chmod 755 "$tmp"

# The account, made under the same lock as the tests' fixture.
mkdir -p "$state" /run/sshd
chmod 700 "$state"
(
    flock 9
    getent passwd "$user" >/dev/null || useradd --create-home --shell /bin/sh "$user"
) 9>"$state/lock"

# Throwaway keys: the server's host key and the user's login key.
ssh-keygen -q -t ed25519 -N '' -C 'zvdemo host key' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -C 'zvdemo user key' -f "$tmp/user_key"
cp "$tmp/user_key.pub" "$tmp/authorized_keys"
chmod 644 "$tmp/authorized_keys"
fingerprint=$(cut -d' ' -f2 "$tmp/host_key.pub" | base64 -d | sha1sum | cut -d' ' -f1)

# The server side: zvcp with its configuration and the docroot it confines the user to.
mkdir -p "$tmp/server/bin" "$tmp/server/etc" "$tmp/server/var" "$tmp/docroot"
cp "$zvcp" "$tmp/server/bin/zvcp"
cat >"$tmp/server/etc/zevora.conf" <<CONF
<?xml version='1.0' encoding='UTF-8'?>
<CONF version="2">
    <default>
        <file_system>
            <access><paths><path><absolute>$tmp/docroot</absolute><show_as>/</show_as></path></paths></access>
        </file_system>
        <authorization>
            <transfer><in><value>allow</value></in><out><value>allow</value></out></transfer>
        </authorization>
        <transfer>
            <protocol_options><udp_port_reuse>true</udp_port_reuse></protocol_options>
        </transfer>
    </default>
</CONF>
CONF
chown -R "$user" "$tmp/docroot" "$tmp/server/var"
chmod -R a+rX "$tmp/server"

# The sample tree. Its big file takes a few seconds at the demo's 100 Mbit/s, so that the
# progress lines show the rate the session measures once a second.
src="$tmp/sample"
mkdir -p "$src/sub/deeper"
head -c 40000000 /dev/urandom >"$src/big.bin"
printf 'hello from the demo\n' >"$src/hello.txt"
head -c 65536 /dev/urandom >"$src/sub/block.bin"
: >"$src/sub/deeper/empty.txt"

# sshd on a free loopback port: try ports until one binds (sshd says so in its log).
write_config() {
    cat >"$tmp/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $1
HostKey $tmp/host_key
PidFile none
AuthorizedKeysFile $tmp/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers $user
UseDNS no
PrintMotd no
X11Forwarding no
AllowTcpForwarding no
SetEnv PATH=$tmp/server/bin:/usr/local/bin:/usr/bin:/bin
CONF
}
port=
attempt=0
while [ -z "$port" ] && [ $attempt -lt 20 ]; do
    attempt=$((attempt + 1))
    candidate=$((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 40000))
    write_config "$candidate"
    : >"$tmp/sshd.log"
    "$sshd" -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" &
    sshd_pid=$!
    i=0
    while [ $i -lt 100 ]; do
        if grep -q "Server listening on 127.0.0.1 port $candidate" "$tmp/sshd.log"; then
            port=$candidate
            break
        fi
        kill -0 "$sshd_pid" 2>/dev/null || break
        i=$((i + 1))
        sleep 0.1
    done
    if [ -z "$port" ]; then
        kill "$sshd_pid" 2>/dev/null || true
        wait "$sshd_pid" 2>/dev/null || true
        sshd_pid=
    fi
done
[ -n "$port" ] || { echo "sshd did not start:" >&2; cat "$tmp/sshd.log" >&2; exit 1; }
echo "private sshd on 127.0.0.1:$port (host key $fingerprint)"

mkdir -p "$tmp/download"
"$zvdemo" -h 127.0.0.1 -p "$port" -u "$user" -i "$tmp/user_key" -F "$fingerprint" \
    -s "$src" -r "uploads" -o "$tmp/download"

if diff -r "$src" "$tmp/docroot/uploads/sample" >/dev/null && diff -r "$src" "$tmp/download/sample" >/dev/null; then
    echo "check: the uploaded and the downloaded trees equal the sample"
else
    echo "check: FAILED, the trees differ" >&2
    exit 1
fi
