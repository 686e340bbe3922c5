#!/usr/bin/env bash
# run.sh [--profiles "1g-0ms 1g-50ms 1g-50ms-loss loopback"] [--runs N] [--size MIB]
#        [--files N] [--loop-rate MBIT] [--no-wan-bench] [--no-tree] [--build DIR]
#        [--results FILE] [--timeout SECS] [--peer-log FILE] [--tools "zv zv-aes scp rsync"]
#        [--via tcp|ssh] [--load N] [--big-size MIB] [--no-big] [--policy fixed|adaptive]
#
# The transfer benchmark (as root): for each profile and run, sets up the emulated
# path of ../shared/bench (wan-setup.sh, with a wanem built here), copies a random
# file (--size MiB, default 200) and a tree of --files small files (default 2000)
# from namespace zvA to zvB with our client (zv_transfer_bench, through the flat
# API; zvcp on the server behind a one-shot TCP listener, or with --via ssh
# started by sshd over the flat API's SSH channel) with and without AES transit
# encryption, and with scp and rsync over the same sshd; then takes the path down.
#   1g-0ms        1000 Mbit/s each way, no delay
#   1g-50ms       1000 Mbit/s, 50 ms each way (RTT 100 ms)
#   1g-50ms-loss  the same with 1 % random loss each way
#   loopback      no relay and no rate limit: everything on lo inside zvA, with
#                 iperf3 UDP at the same datagram size as the reference; our
#                 client sends at --loop-rate Mbit/s (default 10000)
# On the emulated profiles the 200 MiB rows run as --extra rows of wan-bench.sh,
# so its iperf3, scp and rsync rows land in the same table (--no-wan-bench: our
# own rows only). Every row is also written to --results (default: a file in the
# run's folder, printed at the end), and the closing table holds the medians over
# the runs: goodput in Mbit/s (bytes over wall time, login included), for our
# client also the set-up time (to the end of the session open) and the goodput
# of the data phase alone (the run call), the retransmitted share, and CPU
# seconds per GB at each end.
#
# --tools may also name zv-ssh and zv-aes-ssh: our client over the flat API's SSH
# channel, in rows of their own, whatever --via says. On the two 50 ms profiles a
# file of --big-size MiB (default 1024) goes as well, in "big" rows (--no-big: not).
# --load N keeps N busy processes running while each profile's rows run (the same
# for every tool; the profile's name then ends in "+loadN").
# --policy adaptive runs our client's rows with the adaptive rate policy, which
# backs off when the path or the receiver loses datagrams (default fixed: the
# rate stays at the target whatever is lost); the profile's name then ends in
# "+adaptive".
#
# While it runs, /usr/local/bin/zvcp is a small wrapper (sshd starts "zvcp" from
# root's PATH) that runs build-bench's zvcp with this run's configuration (docroot
# /tmp); it is removed at the end. Environment: ZV_WAN_BENCH_DIR (default
# ../shared/bench from the project root), BUILD (default build-bench).
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
PROFILES="1g-0ms 1g-50ms 1g-50ms-loss loopback"
RUNS=1 SIZE_MIB=200 FILES=2000 LOOP_RATE=10000 WAN_BENCH=1 TREE=1 RESULTS=
STEP_TIMEOUT=300 PEER_LOG= TOOLS="zv zv-aes scp rsync" VIA=tcp LOAD=0 BIG_MIB=1024 BIG=1
POLICY=fixed
WRAPPER=/usr/local/bin/zvcp
MARK="# zv_transfer_bench wrapper"
SSH_PORT=2223

log() { printf 'run: %s\n' "$*" >&2; }
fail() { printf 'run: error: %s\n' "$*" >&2; exit 1; }
usage() { awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "${BASH_SOURCE[0]}"; exit "${1:-2}"; }

while [ $# -gt 0 ]; do
    case $1 in
        --profiles) PROFILES=${2:?}; shift 2 ;;
        --runs) RUNS=${2:?}; shift 2 ;;
        --size) SIZE_MIB=${2:?}; shift 2 ;;
        --files) FILES=${2:?}; shift 2 ;;
        --loop-rate) LOOP_RATE=${2:?}; shift 2 ;;
        --no-wan-bench) WAN_BENCH=0; shift ;;
        --no-tree) TREE=0; shift ;;
        --build) BUILD=$(cd "${2:?}" && pwd); shift 2 ;;
        --results) RESULTS=${2:?}; shift 2 ;;
        --timeout) STEP_TIMEOUT=${2:?}; shift 2 ;;
        --tools) TOOLS=${2:?}; shift 2 ;;
        --via) VIA=${2:?}; shift 2 ;;
        --peer-log) PEER_LOG=${2:?}; shift 2 ;;
        --load) LOAD=${2:?}; shift 2 ;;
        --big-size) BIG_MIB=${2:?}; shift 2 ;;
        --no-big) BIG=0; shift ;;
        --policy) POLICY=${2:?}; shift 2 ;;
        -h|--help) usage 0 ;;
        *) fail "unknown option $1 (see --help)" ;;
    esac
done
for v in "$RUNS" "$SIZE_MIB" "$FILES" "$LOOP_RATE" "$LOAD" "$BIG_MIB"; do
    [[ $v =~ ^[0-9]+$ ]] || fail "not a whole number: $v"
done
case $POLICY in
    fixed) ;;
    # our client's rows only: row.sh passes ZVX_SEND_ARGS to "zv_transfer_bench send"
    adaptive) export ZVX_SEND_ARGS="${ZVX_SEND_ARGS:+$ZVX_SEND_ARGS }--adaptive" ;;
    *) fail "--policy is fixed or adaptive, not $POLICY" ;;
esac
[ "$(id -u)" = 0 ] || fail "must run as root (network namespaces, sshd)"

WB=${ZV_WAN_BENCH_DIR:-}
if [ -z "$WB" ]; then
    for d in "$ROOT/../shared/bench" "$ROOT/../../shared/bench"; do
        [ -x "$d/wan-setup.sh" ] && { WB=$(cd "$d" && pwd); break; }
    done
fi
[ -n "$WB" ] && [ -x "$WB/wan-setup.sh" ] || fail "wan-setup.sh not found: set ZV_WAN_BENCH_DIR"
BIN=$BUILD/bench/zv_transfer_bench
ZVCP=$BUILD/tools/zvcp
for f in "$BIN" "$ZVCP"; do [ -x "$f" ] || fail "missing $f: run 'make bench' first"; done
for c in iperf3 rsync scp ssh-keygen ss jq; do
    command -v $c >/dev/null || fail "$c is missing (wan-bench.sh installs it: run it once)"
done
[ -x /usr/sbin/sshd ] || fail "/usr/sbin/sshd is missing (openssh-server)"
if [ -e "$WRAPPER" ] && ! grep -qx "$MARK" "$WRAPPER"; then
    fail "$WRAPPER exists and is not this benchmark's wrapper: not touching it"
fi

WORK=$(mktemp -d /tmp/zvxfer.XXXXXX)
chmod 755 "$WORK"
[ -n "$RESULTS" ] || RESULTS=$WORK/results.tsv
: >>"$RESULTS"
SSHD_PID=
PATH_UP=0
LOAD_PIDS=()

stop_sshd() {
    if [ -n "$SSHD_PID" ]; then
        local c
        for c in $(ps -o pid= --ppid "$SSHD_PID" 2>/dev/null); do kill -TERM "$c" 2>/dev/null; done
        kill -TERM "$SSHD_PID" 2>/dev/null
        wait "$SSHD_PID" 2>/dev/null
        SSHD_PID=
    fi
}
path_down() {
    if [ $PATH_UP = 1 ]; then
        WANEM=$BUILD/wanem "$WB/wan-setup.sh" down >"$WORK/wan-down.log" 2>&1
        PATH_UP=0
    fi
}
# N busy processes (a shell loop each), the same for every row of a profile
start_load() {
    local i
    for ((i = 0; i < LOAD; i++)); do
        bash -c 'while :; do :; done' &
        LOAD_PIDS+=($!)
    done
}
stop_load() {
    local p
    for p in "${LOAD_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null; done
    LOAD_PIDS=()
}
cleanup() {
    stop_load
    stop_sshd
    path_down
    grep -qx "$MARK" "$WRAPPER" 2>/dev/null && rm -f "$WRAPPER"
    case $RESULTS in "$WORK"/*)
        cp "$RESULTS" "/tmp/zv_transfer_bench.last.tsv"
        [ -f "$RESULTS.counters" ] && cp "$RESULTS.counters" "/tmp/zv_transfer_bench.last.tsv.counters" ;;
    esac
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- preparation
if [ ! -x "$BUILD/wanem" ] || [ "$WB/wanem.c" -nt "$BUILD/wanem" ]; then
    log "building wanem into $BUILD"
    cc -O2 -o "$BUILD/wanem" "$WB/wanem.c" -lpthread || fail "wanem did not build"
fi

log "making the data: ${SIZE_MIB} MiB file, tree of $FILES files"
mkdir -p "$WORK/data/tree" "$WORK/dst"
chmod 755 "$WORK/data" "$WORK/dst"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/data/big.bin"
case " $PROFILES " in
    *" 1g-50ms "* | *" 1g-50ms-loss "*)
        [ $BIG = 1 ] && head -c $((BIG_MIB * 1048576)) /dev/urandom >"$WORK/data/huge.bin" ;;
esac
# the tree: 20 folders, sizes 1..64 KiB spread evenly (about 64 MiB in all)
for ((i = 0; TREE == 1 && i < FILES; i++)); do
    d=$WORK/data/tree/d$((i % 20))
    [ -d "$d" ] || mkdir "$d"
    head -c $(((i * 7919 % 64 + 1) * 1024)) /dev/urandom >"$d/f$i.bin"
done
# Read the tree once: the first reader of a file just written pays its access-time
# update (relatime), and that should not fall on whichever tool's row comes first.
[ $TREE = 0 ] || find "$WORK/data/tree" -type f -exec cat {} + >/dev/null

cat >"$WORK/zevora.conf" <<EOF
<?xml version='1.0' encoding='UTF-8'?>
<CONF version="2">
    <default>
        <file_system>
            <access><paths><path><absolute>/tmp</absolute><show_as>/</show_as></path></paths></access>
        </file_system>
        <authorization>
            <transfer><in><value>allow</value></in><out><value>allow</value></out></transfer>
        </authorization>
        <transfer>
            <protocol_options><udp_port_reuse>true</udp_port_reuse></protocol_options>
        </transfer>
    </default>
</CONF>
EOF
if [ -n "$PEER_LOG" ]; then
    printf '#!/bin/sh\n%s\nexec %q "$@" -c %q -L %q -d 1\n' "$MARK" "$ZVCP" "$WORK/zevora.conf" \
        "$PEER_LOG" >"$WRAPPER"
else
    printf '#!/bin/sh\n%s\nexec %q "$@" -c %q\n' "$MARK" "$ZVCP" "$WORK/zevora.conf" >"$WRAPPER"
fi
chmod 755 "$WRAPPER"

# our own sshd (the tree rows and the loopback profile), with throwaway keys
mkdir -p "$WORK/ssh"
chmod 700 "$WORK/ssh"
ssh-keygen -q -t ed25519 -N '' -C zvxfer-host -f "$WORK/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -C zvxfer-client -f "$WORK/ssh/id"
cp "$WORK/ssh/id.pub" "$WORK/ssh/authorized_keys"

start_sshd() {   # start_sshd NAMESPACE ADDRESS
    cat >"$WORK/ssh/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress $2
HostKey $WORK/ssh/host_key
PidFile none
AuthorizedKeysFile $WORK/ssh/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
    echo "[$2]:$SSH_PORT $(cut -d' ' -f1,2 "$WORK/ssh/host_key.pub")" >"$WORK/ssh/known_hosts"
    mkdir -p /run/sshd
    ip netns exec "$1" /usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_config" 2>"$WORK/ssh/sshd.log" &
    SSHD_PID=$!
    local i
    for i in $(seq 50); do
        ip netns exec "$1" ss -Hltn "sport = :$SSH_PORT" 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    fail "sshd did not start: $(cat "$WORK/ssh/sshd.log")"
}

export ZVX_BIN=$BIN ZVX_RESULTS=$RESULTS ZVX_VIA=$VIA

# own_row TOOL KIND SRC DEST: a row in zvA against our sshd
own_row() {
    rm -rf "$WORK/dst"/*
    SSH_PORT=$SSH_PORT SSH_KEY=$WORK/ssh/id SSH_KNOWN_HOSTS=$WORK/ssh/known_hosts \
        timeout -k 5 $STEP_TIMEOUT ip netns exec zvA "$HERE/row.sh" "$@" ||
        log "$1 $2: failed or timed out (status $?)"
}

# big_rows: the --big-size file on the 50 ms profiles, every tool
big_rows() {
    [ $BIG = 1 ] && [ -f "$WORK/data/huge.bin" ] || return 0
    case $p in 1g-50ms | 1g-50ms-loss) ;; *) return 0 ;; esac
    local t
    for t in $TOOLS; do
        own_row $t big "$WORK/data/huge.bin" "$WORK/dst/$t.huge"
        rm -f "$WORK/dst/$t.huge"
    done
}

tree_rows() {
    [ $TREE = 1 ] || return 0
    local t
    for t in $TOOLS; do
        [ $t = scp ] && continue
        own_row $t tree "$WORK/data/tree" "$WORK/dst/$t/tree"
    done
}

# ---------------------------------------------------------------- profiles
for ((run = 1; run <= RUNS; run++)); do
    for p in $PROFILES; do
        case $p in
            1g-0ms) args=(--rate 1000 --delay 0 --loss 0) ;;
            1g-50ms) args=(--rate 1000 --delay 50 --loss 0) ;;
            1g-50ms-loss) args=(--rate 1000 --delay 50 --loss 1) ;;
            loopback) args=() ;;
            *) fail "unknown profile $p" ;;
        esac
        log "profile $p, run $run of $RUNS$([ $LOAD -gt 0 ] && echo ", $LOAD busy processes")"
        export ZVX_PROFILE=$p
        [ $LOAD -gt 0 ] && ZVX_PROFILE=$ZVX_PROFILE+load$LOAD
        [ $POLICY = adaptive ] && ZVX_PROFILE=$ZVX_PROFILE+adaptive
        WANEM=$BUILD/wanem "$WB/wan-setup.sh" up "${args[@]}" >"$WORK/wan-up.log" 2>&1 ||
            { cat "$WORK/wan-up.log" >&2; fail "wan-setup.sh up failed"; }
        PATH_UP=1
        start_load
        if [ $p = loopback ]; then
            export ZVX_RATE=$LOOP_RATE ADDR_B=127.0.0.1 ZVX_SERVER_NS=zvA
            start_sshd zvA 127.0.0.1
            # the reference: iperf3 UDP as fast as it goes, with the payload of our
            # plain datagrams (1448 bytes below the default path MTU of 1492)
            ip netns exec zvA iperf3 -s -B 127.0.0.1 -p 5202 >"$WORK/iperf3-s.log" 2>&1 &
            ipid=$!
            sleep 0.5
            if ip netns exec zvA iperf3 -c 127.0.0.1 -p 5202 -u -b 0 -l 1448 -w 4M -t 10 -J \
                >"$WORK/iperf3.json" 2>/dev/null; then
                read -r mbit lossp < <(jq -r '[.end.sum_received.bits_per_second / 1e6,
                    .end.sum_received.lost_percent] | @tsv' "$WORK/iperf3.json")
                printf '%s\tiperf3-udp\t-\t-\t-\t10\t%.1f\t-\t-\t-\t-\t-\t1\tloss %.2f %%, 1448-byte datagrams\n' \
                    "$ZVX_PROFILE" "$mbit" "$lossp" >>"$RESULTS"
            fi
            kill -TERM $ipid 2>/dev/null
            wait $ipid 2>/dev/null
            for t in $TOOLS; do
                own_row $t file "$WORK/data/big.bin" "$WORK/dst/$t.bin"
            done
            tree_rows
            stop_sshd
        else
            export ZVX_RATE=1000 ADDR_B=198.18.0.2 ZVX_SERVER_NS=zvB
            if [ $WAN_BENCH = 1 ]; then
                # our client (plain and AES) and scp/rsync with their CPU as extra rows;
                # SRC, DEST and the ssh settings come from wan-bench.sh
                extra=()
                for t in $TOOLS; do
                    n=$t; [ $t = scp ] || [ $t = rsync ] && n=$t+cpu
                    extra+=(--extra "$n=\"\$ZVX_ROW\" $t file \"\$SRC\" \"\$DEST\"")
                done
                ZVX_ROW=$HERE/row.sh "$WB/wan-bench.sh" --size "$SIZE_MIB" --markdown \
                    --timeout "$STEP_TIMEOUT" \
                    --label "$p run $run" "${extra[@]}" 2>&1 | tee "$WORK/wan-bench.txt"
                # its iperf3 rows join ours as the link's reference
                awk -F' *[|] *' -v p="$ZVX_PROFILE" '$3 ~ /^iperf3 (TCP|UDP)/ && $5 ~ /^[0-9.]+$/ {
                    t = $3 ~ /TCP/ ? "iperf3-tcp" : "iperf3-udp"
                    printf "%s\t%s\t-\t-\t-\t%s\t%s\t-\t-\t-\t-\t-\t1\t%s\n", p, t, $4, $5, $7
                }' "$WORK/wan-bench.txt" >>"$RESULTS"
            fi
            start_sshd zvB 198.18.0.2
            if [ $WAN_BENCH = 0 ]; then
                for t in $TOOLS; do
                    own_row $t file "$WORK/data/big.bin" "$WORK/dst/$t.bin"
                done
            fi
            big_rows
            tree_rows
            stop_sshd
        fi
        stop_load
        path_down
    done
done

# ---------------------------------------------------------------- summary
summary() {   # summary [markdown]
    awk -F'\t' -v md="${1:-}" '
    function median(list,    n, a, i, j, t) {
        n = split(list, a, " ")
        if (n == 0) return "-"
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function add(k, f, v) { if (v != "-" && v != "") vals[k, f] = vals[k, f] " " v }
    {
        k = $1 SUBSEP $2 SUBSEP $3
        if (!(k in seen)) { seen[k] = 1; order[++n] = k }
        runs[k]++
        if ($13 != 1) next
        good[k]++
        add(k, "mbit", $7); add(k, "secs", $6); add(k, "rex", $8); add(k, "cg", $11); add(k, "sg", $12)
        add(k, "setup", $15); add(k, "dmbit", $16)
        note[k] = $14
    }
    END {
        if (md) { print "| profile | tool | what | seconds | Mbit/s | set-up s | data-phase Mbit/s | retransmitted % | client CPU s/GB | server CPU s/GB | runs ok |"
                  print "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|" }
        else printf "%-14s %-11s %-5s %8s %9s %8s %9s %7s %9s %9s %s\n", "profile", "tool", "what", "seconds", "Mbit/s", "set-up s", "data Mb/s", "rex %", "cli s/GB", "srv s/GB", "runs ok"
        for (i = 1; i <= n; i++) {
            k = order[i]; split(k, p, SUBSEP)
            m = median(vals[k, "mbit"]); s = median(vals[k, "secs"]); r = median(vals[k, "rex"])
            c = median(vals[k, "cg"]); v = median(vals[k, "sg"])
            su = median(vals[k, "setup"]); dm = median(vals[k, "dmbit"])
            ok = (good[k] + 0) "/" runs[k]
            if (p[2] ~ /^iperf3/) ok = ok " (" note[k] ")"
            if (md) printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", p[1], p[2], p[3], s, m, su, dm, r, c, v, ok
            else printf "%-14s %-11s %-5s %8s %9s %8s %9s %7s %9s %9s %s\n", p[1], p[2], p[3], s, m, su, dm, r, c, v, ok
        }
    }' "$RESULTS"
}
echo
echo "zv transfer benchmark: medians over $RUNS run(s); Mbit/s = bytes over wall time (login included)"
summary
echo
summary markdown
# counters() : per row (medians over the runs) the receiving namespace's UDP datagrams
# and socket drops, and the relay's input, random loss and queue drops each way
counters() {
    [ -s "$RESULTS.counters" ] || return 0
    echo
    echo "counters over each row (medians): receiving namespace's UDP socket, relay A->B and B->A"
    awk -F'\t' '
    function median(list,    n, a, i, j, t) {
        n = split(list, a, " ")
        if (n == 0) return "-"
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        k = $1 SUBSEP $2 SUBSEP $3
        if (!(k in seen)) { seen[k] = 1; order[++n] = k }
        for (f = 4; f <= 12; f++) if ($f != "-") v[k, f] = v[k, f] " " $f
        if ($4 > 0) v[k, "rb"] = v[k, "rb"] " " 100 * $5 / ($4 + $5)
        if ($7 != "-" && $7 > 0) { v[k, "ql"] = v[k, "ql"] " " 100 * $9 / $7; v[k, "ll"] = v[k, "ll"] " " 100 * $8 / $7 }
    }
    END {
        printf "%-14s %-11s %-5s %10s %9s %6s %10s %8s %6s %8s %6s %8s %8s\n", "profile", "tool", "what", "udp in", "rcvbuf", "%", "relay in", "loss", "%", "queue", "%", "B>A loss", "B>A q"
        for (i = 1; i <= n; i++) {
            k = order[i]; split(k, p, SUBSEP)
            printf "%-14s %-11s %-5s %10s %9s %6.2f %10s %8s %6.2f %8s %6.2f %8s %8s\n", p[1], p[2], p[3],
                median(v[k, 4]), median(v[k, 5]), median(v[k, "rb"]), median(v[k, 7]), median(v[k, 8]),
                median(v[k, "ll"]), median(v[k, 9]), median(v[k, "ql"]), median(v[k, 11]), median(v[k, 12])
        }
    }' "$RESULTS.counters"
}
counters
log "rows: $RESULTS$(case $RESULTS in "$WORK"/*) echo " (kept as /tmp/zv_transfer_bench.last.tsv)" ;; esac)"
