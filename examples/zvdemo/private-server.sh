# A transfer server of one's own, sourced by run-demo.sh and the install
# checks (tests/install/check-*.sh): a private OpenSSH server on a free
# loopback port with throwaway host and user keys, whose local account
# "zvsshtest" (made when missing, under the same lock as the tests'
# fixture) runs the zvcp given, confined to a docroot in the caller's
# scratch folder. Needs root.
#
#   . examples/zvdemo/private-server.sh
#   private_server_start <zvcp> <scratch folder>
#       sets server_port, server_user, server_key (the login key's file),
#       server_fingerprint (SHA-1 of the host key, 40 hex digits) and
#       server_docroot; exits on failure
#   private_server_stop          (from the caller's exit trap)

server_pid=

private_server_stop() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    server_pid=
}

private_server_start() {
    _zvcp=$1
    _tmp=$2
    server_user=zvsshtest
    _state=/var/lib/zvtest-ssh

    [ "$(id -u)" = 0 ] || { echo "a private sshd needs root (it uses a local account)" >&2; exit 1; }
    [ -x "$_zvcp" ] || { echo "missing $_zvcp: build first" >&2; exit 1; }
    _sshd=$(command -v sshd || echo /usr/sbin/sshd)
    [ -x "$_sshd" ] || { echo "OpenSSH server not installed (scripts/install-deps)" >&2; exit 1; }
    chmod 755 "$_tmp"

    # The account, made under the same lock as the tests' fixture.
    mkdir -p "$_state" /run/sshd
    chmod 700 "$_state"
    (
        flock 9
        getent passwd "$server_user" >/dev/null || useradd --create-home --shell /bin/sh "$server_user"
        # useradd leaves the account locked ("!"), and sshd without PAM refuses
        # even a key login to a locked account: "*" opens it to keys alone.
        case $(getent shadow "$server_user" | cut -d: -f2) in
            '!'*) usermod -p '*' "$server_user" ;;
        esac
    ) 9>"$_state/lock"

    # Throwaway keys: the server's host key and the user's login key.
    ssh-keygen -q -t ed25519 -N '' -C 'private server host key' -f "$_tmp/host_key"
    ssh-keygen -q -t ed25519 -N '' -C 'private server user key' -f "$_tmp/user_key"
    server_key=$_tmp/user_key
    cp "$_tmp/user_key.pub" "$_tmp/authorized_keys"
    chmod 644 "$_tmp/authorized_keys"
    server_fingerprint=$(cut -d' ' -f2 "$_tmp/host_key.pub" | base64 -d | sha1sum | cut -d' ' -f1)

    # The server side: zvcp with its configuration and the docroot it confines the user to.
    server_docroot=$_tmp/docroot
    mkdir -p "$_tmp/server/bin" "$_tmp/server/etc" "$_tmp/server/var" "$server_docroot"
    cp "$_zvcp" "$_tmp/server/bin/zvcp"
    cat >"$_tmp/server/etc/zevora.conf" <<CONF
<?xml version='1.0' encoding='UTF-8'?>
<CONF version="2">
    <default>
        <file_system>
            <access><paths><path><absolute>$server_docroot</absolute><show_as>/</show_as></path></paths></access>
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
    chown -R "$server_user" "$server_docroot" "$_tmp/server/var"
    chmod -R a+rX "$_tmp/server"

    # sshd on a free loopback port: try ports until one binds (sshd says so in its log).
    server_port=
    _attempt=0
    while [ -z "$server_port" ] && [ $_attempt -lt 20 ]; do
        _attempt=$((_attempt + 1))
        _candidate=$((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 40000))
        cat >"$_tmp/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $_candidate
HostKey $_tmp/host_key
PidFile none
AuthorizedKeysFile $_tmp/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers $server_user
UseDNS no
PrintMotd no
X11Forwarding no
AllowTcpForwarding no
SetEnv PATH=$_tmp/server/bin:/usr/local/bin:/usr/bin:/bin
CONF
        : >"$_tmp/sshd.log"
        "$_sshd" -D -f "$_tmp/sshd_config" -E "$_tmp/sshd.log" &
        server_pid=$!
        _i=0
        while [ $_i -lt 100 ]; do
            if grep -q "Server listening on 127.0.0.1 port $_candidate" "$_tmp/sshd.log"; then
                server_port=$_candidate
                break
            fi
            kill -0 "$server_pid" 2>/dev/null || break
            _i=$((_i + 1))
            sleep 0.1
        done
        if [ -z "$server_port" ]; then
            kill "$server_pid" 2>/dev/null || true
            wait "$server_pid" 2>/dev/null || true
            server_pid=
        fi
    done
    [ -n "$server_port" ] || { echo "sshd did not start:" >&2; cat "$_tmp/sshd.log" >&2; exit 1; }
    echo "private sshd on 127.0.0.1:$server_port (host key $server_fingerprint)"
}
