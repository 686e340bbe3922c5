#!/usr/bin/env bash
# row.sh TOOL KIND SRC DEST: one measured copy of SRC (a file or a folder) to the
# server, for bench/transfer/run.sh and as a --extra row of wan-bench.sh.
#
#   TOOL  zv (our client through the flat API, zvcp on the server), zv-aes (the
#         same with AES transit encryption), zv-ssh and zv-aes-ssh (the same over
#         the flat API's SSH channel, whatever ZVX_VIA says), scp or rsync (over
#         the same sshd)
#   KIND  file, big (a file too, in rows of its own) or tree
#   SRC   what to send
#   DEST  where it must arrive, as a path of this machine (the server's file
#         system is the same one): the file itself, or the tree's root, whose
#         last component must be SRC's last component
#
# The server is the sshd at $ADDR_B:$SSH_PORT (root login with the key $SSH_KEY,
# its host key in $SSH_KNOWN_HOSTS; its configuration beside the key, as
# wan-bench.sh and run.sh write it). The row goes to $ZVX_RESULTS (see
# zv_transfer_bench) with the profile name $ZVX_PROFILE; our client sends at
# $ZVX_RATE Mbit/s. zvcp's docroot is /tmp, shown as "/": DEST lies below /tmp.
# With ZVX_VIA=tcp our client opens the session over a direct TCP connection
# instead: zvcp runs behind "zv_transfer_bench serve" in namespace $ZVX_SERVER_NS
# on port $ZVX_PORT (33001), and its CPU comes from there.
set -uo pipefail

[ $# = 4 ] || { sed -n '2,22s/^# \{0,1\}//p' "$0" >&2; exit 2; }
TOOL=$1 KIND=$2 SRC=$3 DEST=$4
: "${ZVX_BIN:?}" "${ZVX_RESULTS:?}" "${ADDR_B:?}" "${SSH_PORT:?}" "${SSH_KEY:?}" "${SSH_KNOWN_HOSTS:?}"
PROFILE=${ZVX_PROFILE:--}
RATE=${ZVX_RATE:-1000}
SSHD_CONFIG=$(dirname "$SSH_KEY")/sshd_config
SSHOPT=(-F /dev/null -i "$SSH_KEY" -o IdentitiesOnly=yes -o BatchMode=yes
        -o UserKnownHostsFile="$SSH_KNOWN_HOSTS" -o StrictHostKeyChecking=yes -o LogLevel=ERROR)
common=(--sshd-config "$SSHD_CONFIG" --profile "$PROFILE" --tool "$TOOL" --kind "$KIND"
        --result "$ZVX_RESULTS")

# Around the copy: the receiving namespace's UDP socket drops (RcvbufErrors, from
# /proc/net/snmp) and the relay's counters in each direction, as differences over the
# row, one line to $ZVX_RESULTS.counters (see run.sh's summary of them).
udp_snmp() {   # udp_snmp NAMESPACE: InDatagrams RcvbufErrors SndbufErrors
    ip netns exec "$1" awk '/^Udp:/ { if (!h) { for (i = 2; i <= NF; i++) c[$i] = i; h = 1; next }
        print $c["InDatagrams"], $c["RcvbufErrors"], $c["SndbufErrors"]; exit }' /proc/net/snmp
}
relay_counters() {   # "in_ab drop_loss_ab drop_queue_ab in_ba drop_loss_ba drop_queue_ba" or "-"
    local pid log=/tmp/zvwan/wanem.log n
    pid=$(cat /tmp/zvwan/wanem.pid 2>/dev/null) && [ -n "$pid" ] || { echo -; return; }
    n=$(grep -c 'counters (SIGUSR1)' "$log" 2>/dev/null)
    kill -USR1 "$pid" 2>/dev/null || { echo -; return; }
    for _ in $(seq 50); do
        [ "$(grep -c 'lateness:' "$log")" -ge $(((n + 1) * 2)) ] && break
        sleep 0.02
    done
    awk '/counters \(SIGUSR1\)/ { ab = ""; ba = "" }
         $1 == "A->B" && $2 != "lateness:" { ab = $2 " " $4 " " $5 }
         $1 == "B->A" && $2 != "lateness:" { ba = $2 " " $4 " " $5 }
         END { print (ab == "" ? "-" : ab " " ba) }' "$log"
}
if [ -z "${ZVX_IN_ROW:-}" ] && [ -n "${ZVX_RESULTS:-}" ] && [ $# = 4 ]; then
    rns=${ZVX_SERVER_NS:-zvB}
    s0=$(udp_snmp "$rns") r0=$(relay_counters)
    ZVX_IN_ROW=1 "$0" "$@"
    rc=$?
    s1=$(udp_snmp "$rns") r1=$(relay_counters)
    awk -v p="${ZVX_PROFILE:--}" -v t="$1" -v k="$2" -v s0="$s0" -v s1="$s1" -v r0="$r0" -v r1="$r1" \
        'BEGIN { split(s0, a); split(s1, b); split(r0, c); split(r1, d)
                 out = p "\t" t "\t" k "\t" (b[1] - a[1]) "\t" (b[2] - a[2]) "\t" (b[3] - a[3])
                 for (i = 1; i <= 6; i++) out = out "\t" (r0 == "-" || r1 == "-" ? "-" : d[i] - c[i])
                 print out }' >>"$ZVX_RESULTS.counters"
    exit $rc
fi

case $DEST in /tmp/*) ;; *) echo "row.sh: DEST must lie below /tmp (zvcp's docroot)" >&2; exit 2 ;; esac
case $KIND in
    file|big) ;;
    tree) [ "$(basename "$SRC")" = "$(basename "$DEST")" ] ||
              { echo "row.sh: a tree keeps its name: DEST must end in $(basename "$SRC")" >&2; exit 2; }
          mkdir -p "$(dirname "$DEST")" ;;
    *) echo "row.sh: KIND is file, big or tree" >&2; exit 2 ;;
esac

VIA=${ZVX_VIA:-ssh}
case $TOOL in
    *-ssh) VIA=ssh ;;
esac
case $TOOL in
    zv|zv-aes|zv-ssh|zv-aes-ssh)
        # the host key's SHA-1 fingerprint, as our client checks it
        fp=$(awk 'NR == 1 {print $3}' "$SSH_KNOWN_HOSTS" | base64 -d | sha1sum | cut -d' ' -f1)
        extra=()
        case $TOOL in zv-aes*) extra+=(--aes) ;; esac
        [ -n "${ZVX_DGRAM:-}" ] && extra+=(--dgram "$ZVX_DGRAM")
        # more options of "zv_transfer_bench send", e.g. --verbose for the engine's log
        [ -n "${ZVX_SEND_ARGS:-}" ] && read -r -a more <<<"$ZVX_SEND_ARGS" && extra+=("${more[@]}")
        if [ "$KIND" != tree ]; then
            remote=${DEST#/tmp} check=$DEST
        else
            remote=$(dirname "${DEST#/tmp}") check=$(dirname "$DEST")
        fi
        if [ "$VIA" = tcp ]; then
            # direct TCP control connection: zvcp behind a one-shot listener in the
            # server's namespace, on the data port number
            port=${ZVX_PORT:-33001}
            cpu=$(mktemp -u /tmp/zvxfer-cpu.XXXXXX)
            ip netns exec "${ZVX_SERVER_NS:?}" "$ZVX_BIN" serve --bind "$ADDR_B" --port "$port" \
                --cpu-file "$cpu" -- zvcp -S. -V1 >/dev/null 2>&1 &
            server=$!
            for i in $(seq 50); do
                ip netns exec "$ZVX_SERVER_NS" ss -Hltn "sport = :$port" | grep -q . && break
                sleep 0.1
            done
            "$ZVX_BIN" send --tcp --host "$ADDR_B" --udp-port "$port" --rate "$RATE" "${extra[@]}" \
                --dest "$remote" --check "$check" --server-cpu-file "$cpu" "${common[@]}" "$SRC"
            rc=$?
            kill -TERM $server 2>/dev/null
            wait $server 2>/dev/null
            rm -f "$cpu"
            exit $rc
        fi
        exec "$ZVX_BIN" send --host "$ADDR_B" --ssh-port "$SSH_PORT" --key "$SSH_KEY" \
            --fingerprint "$fp" --rate "$RATE" "${extra[@]}" --dest "$remote" --check "$check" \
            "${common[@]}" "$SRC" ;;
    scp)
        if [ "$KIND" != tree ]; then
            exec "$ZVX_BIN" cpu --src "$SRC" --check "$DEST" "${common[@]}" -- \
                scp -q -P "$SSH_PORT" "${SSHOPT[@]}" "$SRC" "root@$ADDR_B:$DEST"
        fi
        exec "$ZVX_BIN" cpu --src "$SRC" --check "$DEST" "${common[@]}" -- \
            scp -q -r -P "$SSH_PORT" "${SSHOPT[@]}" "$SRC" "root@$ADDR_B:$(dirname "$DEST")/" ;;
    rsync)
        if [ "$KIND" != tree ]; then
            exec "$ZVX_BIN" cpu --src "$SRC" --check "$DEST" "${common[@]}" -- \
                rsync -e "ssh -p $SSH_PORT ${SSHOPT[*]}" "$SRC" "root@$ADDR_B:$DEST"
        fi
        exec "$ZVX_BIN" cpu --src "$SRC" --check "$DEST" "${common[@]}" -- \
            rsync -r -e "ssh -p $SSH_PORT ${SSHOPT[*]}" "$SRC" "root@$ADDR_B:$(dirname "$DEST")/" ;;
    *) echo "row.sh: unknown tool $TOOL" >&2; exit 2 ;;
esac
