/*
 * vrel_sesslog.cpp - the session log lines.
 */
#include "vrel_sesslog.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "vrel_error.h"
#include "vrel_rate.h"
#include "vrel_rateparams.h"
#include "vrel_rex.h"
#include "vrel_rtt.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_vlink.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_sockaddr.h"
#include "zv_thread.h"

namespace {

using ull = unsigned long long;
using ll = long long;

// Room for a peer's text in a quoted field, escaped (zv_log_quoted); a longer one is cut.
constexpr size_t kQuotedRoom = 1024;

// Passing a null pointer to %s is undefined, so text that may be missing goes through here before
// it is printed. The result is either the caller's own pointer or a literal; nothing is copied, so
// the text must outlive the log call.
const char *or_dash(const char *text) {
    return text != nullptr && text[0] != '\0' ? text : "-";
}

/* |text| ("-" when missing or empty) as a bare field's value: a peer may name it. */
std::string bare(const char *text) {
    return zv::log_bare(or_dash(text));
}

/* The numeric text of |addr|, "0.0.0.0" when it cannot be converted. */
void addr_text(const zv_sock_addr_t *addr, char *buf, size_t size) {
    // The fallback rewrites the whole buffer, so callers can print it without checking whether the
    // conversion worked.
    if (zv_sock_get_ipaddrstr(addr, buf, size) != 0)
        snprintf(buf, size, "0.0.0.0");
}

/*
 * The forwarded-for address a client announced, as a claim written beside the peer the server
 * saw (" forwarded_for=<address>"), or nothing when it announced none.
 */
void forwarded_claim(const vrel_session_t *s, char *buf, size_t size) {
    // The empty string is set before the test, so the early return still leaves the caller
    // something printable.
    buf[0] = '\0';
    const zv_sock_addr_t *fwd = &s->forwarded_for;
    // Only a non-null IPv4 or IPv6 address counts as announced; a zeroed address or another family
    // yields no claim.
    if ((fwd->ss_family != AF_INET && fwd->ss_family != AF_INET6) || zv_sock_is_null_ipaddr(fwd))
        return;
    char text[ZV_SOCK_IPADDRSTR_LEN];
    addr_text(fwd, text, sizeof(text));
    // The text starts with its own blank because the summary format puts it straight after the
    // peer port. The fixed part takes 15 characters, which fits in the 32 bytes log_summary adds
    // to the address length.
    snprintf(buf, size, " forwarded_for=%s", text);
}

// Any state other than the three named ones reads as "started". log_summary compares the returned
// word with "failed" to decide whether to add error details, so the two must be changed together.
const char *status_text(const vrel_session_t *s) {
    switch (vrel_session_state_get(s)) {
    case VREL_SESSION_FAILED:
        return "failed";
    case VREL_SESSION_TIMEOUT:
        return "timeout";
    case VREL_SESSION_SUCCESS:
        return "success";
    default:
        return "started";
    }
}

/* Sources of the transfer: the data session's own list, else the current path-chunk slot. */
int source_count(const vrel_session_t *s) {
    // Only the count is wanted, so the returned list is dropped; the count starts at 0 in case the
    // call leaves it unset.
    uint32_t count = 0;
    (void)vrel_session_sources(s, &count);
    return static_cast<int>(count);
}

// The bound must match the table length: 3 gives "aes-256", and 4 or more gives "unknown" instead
// of reading past the table.
const char *cipher_name(uint8_t cipher) {
    static const char *const names[] = {"none", "aes-128", "aes-192", "aes-256"};
    return cipher < 4 ? names[cipher] : "unknown";
}

// Numbers past the table fall back to "alg_none", so unlike cipher_name the log cannot tell an
// unknown value from 0.
const char *alg_name(uint16_t alg) {
    static const char *const names[] = {"alg_none", "alg_delay", "alg_queue", "alg_alpha",
                                        "alg_air"};
    return alg < 5 ? names[alg] : "alg_none";
}

const char *yes_no(uint64_t flag) {
    return flag != 0 ? "yes" : "no";
}

/* The link's capacity when it is on (the management channel may change it meanwhile). */
uint64_t link_capacity(vrel_vlink_t *link, uint8_t on) {
    // A missing link and one that is switched off both log as 0, and neither has its lock taken.
    if (link == nullptr || !on)
        return 0;
    // The guard is held until the return value has been read, so a concurrent change made under
    // the same lock cannot overlap the read.
    zv::mutex_guard g(&link->lock);
    return link->capacity;
}

// Writes the summary line with status, endpoints and versions. The session may have no definition
// yet: the direction then reads "recv", the source prefix "-", and the port falls back as shown
// below.
void log_summary(const vrel_session_t *s, const char *label, const char *source,
                 const char *destination) {
    const vrel_session_def_t *def = s->def;
    const char *status = status_text(s);
    // Sized for two error messages plus the fixed words and codes around them; it stays empty
    // unless the session failed, and snprintf cuts anything longer.
    char suffix[VREL_ERROR_MESSAGE_SIZE * 2 + 96] = "";
    if (strcmp(status, "failed") == 0) {
        int32_t code = vrel_error_code(&s->error);
        const vrel_sess_result_t *peer = s->peer_result;
        // When the local error merely says that the peer aborted, the peer's own code explains
        // why, so both are logged. Without a peer result only the local code is available.
        if (code == VREL_E_PEER_ABORTED && peer != nullptr)
            snprintf(suffix, sizeof(suffix),
                     " errcode=%u errstr=\"%s\" [peer errcode=%u errstr=\"%s\"]",
                     static_cast<unsigned>(code), vrel_errno2str(code),
                     static_cast<unsigned>(peer->errcode), vrel_errno2str(peer->errcode));
        else
            snprintf(suffix, sizeof(suffix), " errcode=%u errstr=\"%s\"",
                     static_cast<unsigned>(code), vrel_errno2str(code));
    }
    char local[ZV_SOCK_IPADDRSTR_LEN], peer[ZV_SOCK_IPADDRSTR_LEN];
    addr_text(&s->local_addr, local, sizeof(local));
    zv_sock_addr_t peer_addr;
    uint16_t peer_port = 0;
    vrel_session_get_peer_udp(s, &peer_addr, &peer_port);
    addr_text(&peer_addr, peer, sizeof(peer));
    char claim[ZV_SOCK_IPADDRSTR_LEN + 32];
    forwarded_claim(s, claim, sizeof(claim));
    // The session's own port wins, then the definition's, then 0. For example, a session port of 0
    // with a definition port of 2022 logs 2022.
    uint16_t tcp_port = s->ssh_port != 0 ? s->ssh_port : def != nullptr ? def->ssh_port : 0;
    char peer_os[kQuotedRoom];
    // This text comes from the other side and lands between quotes, so it is escaped first;
    // otherwise a quote in it could end the field early.
    zv_log_quoted(or_dash(s->peer_os), peer_os, sizeof(peer_os));
    // The strings returned by bare() are temporaries that live until the end of this full
    // statement, so their c_str() pointers stay valid during the call but must not be kept beyond
    // it. At most 500 bytes of the source text are printed.
    zv_log("VREL Session %s uuid=%s op=%s status=%s%s source=%.500s (%d) dest=%s source_prefix=%s "
           "local=%s:%hu peer=%s:%hu%s tcp_port=%hu os=\"%s\" ver=%s"
           " peeros=\"%s\" peerver=%s"
           " proto_sess=%x proto_udp=%x proto_bwmeas=%x proto_data=%x",
           or_dash(label), or_dash(s->head.uuid),
           def != nullptr && def->direction == VREL_DIR_SEND ? "send" : "recv", status, suffix,
           or_dash(source), source_count(s), bare(destination).c_str(),
           bare(def != nullptr ? def->source_prefix : nullptr).c_str(), local, s->local_port, peer,
           peer_port, claim, tcp_port, s->local_os, s->local_version, peer_os,
           bare(s->peer_version).c_str(), s->ver_open, s->ver_udp, s->ver_bwmeas, s->ver_data);
}

// Writes the parameter line. Rates come from the session's getter, while the TCP mode, link
// capacities and checksum mode are read from the session itself and most other fields from its
// definition.
void log_params(const vrel_session_t *s) {
    // Static storage starts out zeroed, so a session without a definition logs zeros, "no" and "-"
    // without a null test on every field. It is shared by all calls and must stay unmodified.
    static vrel_session_def_t empty;
    const vrel_session_def_t *def = s->def != nullptr ? s->def : &empty;
    const char *csum = s->csum_mode == 1 ? "md5" : s->csum_mode == 2 ? "sha1" : "none";
    char proxy[ZV_SOCK_IPADDRSTR_LEN] = "-";
    vrel_rate_params_t rates;
    vrel_session_rates_get(s, &rates);
    // A failed conversion may have left something in the buffer, so the dash is written again.
    // With no proxy in use the initial dash stands.
    if (def->use_proxy && zv_sock_get_ipaddrstr(&def->proxy_addr, proxy, sizeof(proxy)) != 0)
        snprintf(proxy, sizeof(proxy), "-");
    char user[kQuotedRoom], cookie[kQuotedRoom];
    zv_log_quoted(or_dash(def->remoteuser), user, sizeof(user));
    zv_log_quoted(or_dash(def->cookie), cookie, sizeof(cookie));
    // Values are matched to the format by position alone, so a new field needs its format and its
    // argument added at the same place, with a cast wherever the type's width differs from the
    // format.
    zv_log("VREL Session Params uuid=%s userid=%d user=\"%s\" targetrate=%llu minrate=%llu "
           "rate_policy=%s cipher=%s resume=%d create=%d ovr=%d times=%d precalc=%s mf=%d "
           "mf_path=%s mf_suffix=%s partial_file_suffix=%s files_encrypt=%s files_decrypt=%s "
           "file_csum=%s dgram_sz=%u prepostcmd=%s tcp_mode=%s rtt_auto=%s cookie=\"%s\" "
           "vl_proto_ver=%u  peer_vl_proto_ver=%u vl_local=%llu vlink_remote=%llu "
           "vl_sess_id=%hu srcbase=%s rd_sz=%u wr_sz=%u cluster_num_nodes=%u "
           "cluster_node_id=%u cluster_multi_session_threshold=%lld range=%llu-%llu "
           "keepalive=%s test_login=%s proxy_ip=%s net_rc_alg=%s "
           "exclude_older/newer_than=%lld/%lld",
           or_dash(s->head.uuid), static_cast<int>(s->user_uid), user,
           static_cast<ull>(rates.target_rate), static_cast<ull>(rates.min_rate),
           vrel_session_convert_policy_to_str(rates.policy, rates.priority),
           cipher_name(def->cipher), def->resume, def->create_policy, def->overwrite,
           def->time_policy, def->precalc == VREL_PRECALC_YES ? "yes" : "no", def->manifest,
           bare(def->manifest_path).c_str(), bare(def->manifest_suffix).c_str(),
           bare(def->partial_suffix).c_str(), yes_no(def->files_encrypt),
           yes_no(def->files_decrypt), csum, def->dgram_size, bare(def->prepost_cmd).c_str(),
           yes_no(s->rates.tcp_friendly), yes_no(def->rtt_autocorrect), cookie, def->vl_version,
           def->vl_peer_version, static_cast<ull>(link_capacity(s->vl_local, s->vl_local_on)),
           static_cast<ull>(link_capacity(s->vl_remote, s->vl_remote_on)), s->vl_hash,
           bare(def->srcbase).c_str(), def->read_block_size, def->write_block_size,
           def->cluster_num_nodes, def->cluster_node_id, static_cast<ll>(def->ms_threshold),
           static_cast<ull>(def->range_first), static_cast<ull>(def->range_last),
           yes_no(def->keepalive), yes_no(def->test_login), proxy, alg_name(def->net_rc_alg),
           static_cast<ll>(def->skip_older), static_cast<ll>(def->skip_newer));
}

/* Sent, received, lost and lost share of one kind of control traffic. */
struct loss {
    // Signed on purpose: the two counts come from different ends, and more may be received than
    // the sender's count shows. Sent 10 and received 12 gives lost -2 rather than a huge unsigned
    // number.
    ll sent, rcvd, lost;
    double pct;
};

// Takes the sending end's count and the receiving end's count for the same traffic. Sent 200 and
// received 190 gives lost 10 and 5.00%. Without |figures| the counts are still filled in but the
// percentage stays 0, as it does when nothing was sent.
loss control_loss(uint64_t sent, uint64_t rcvd, bool figures) {
    loss l;
    l.sent = static_cast<ll>(sent);
    l.rcvd = static_cast<ll>(rcvd);
    l.lost = l.sent - l.rcvd;
    l.pct = figures && l.sent > 0 ? static_cast<double>(l.lost) / l.sent * 100.0 : 0.0;
    return l;
}

// A percentage; an empty whole gives 0 instead of a division by zero.
double share(uint64_t part, uint64_t whole) {
    return whole != 0 ? static_cast<double>(part) / static_cast<double>(whole) * 100.0 : 0.0;
}

struct rates {
    // Counted in blocks, whereas ave and eff are both in |unit| and pct is a percentage.
    uint64_t good;
    double ave, eff, pct;
    const char *unit;
};

// Turns block counters into rates: count the good blocks, convert them to kilobits, divide by the
// duration, then scale to a readable unit. The average rate uses the sender's reported total
// instead of the good blocks, so it stays 0 while that report holds no blocks.
rates compute_rates(const vrel_session_t *s, bool sender) {
    vrel_session_stats_t st;
    vrel_session_stats_read(s, &st);
    rates r = {0, 0.0, 0.0, 0.0, "Kbps"};
    uint64_t usecs = st.duration_usec;
    // With no blocks or no duration there is nothing to divide, so all figures stay 0 in Kbps.
    if (st.blocks_total == 0 || usecs == 0)
        return r;
    // Each side counts good blocks from different counters. A sender with 900 first blocks and 5
    // dup_last gets 895; a receiver with 1000 total, 10 drop_xnf, 5 dup_last and 20 dup gets 975.
    if (sender)
        r.good = st.blocks_first - st.blocks_dup_last;
    else
        r.good = st.blocks_total - st.blocks_drop_xnf + st.blocks_dup_last - st.blocks_dup;
    // Each block is charged 40 bytes beyond its block size, so the rates are higher than the file
    // data alone would give.
    uint64_t per_block = static_cast<uint64_t>(s->block_size) + 40;
    // 125 bytes are 1000 bits, so this yields whole kilobits. With a block size of 1460, 1000 good
    // blocks are 1,500,000 bytes or 12000 kilobits.
    uint64_t kbits = r.good * per_block / 125;
    uint64_t ave_kbits = s->sender_result.total_blocks * per_block / 125;
    uint64_t msecs = usecs / 1000, secs = usecs / 1000000;
    /* The finest whole unit of the duration that the good kilobits still cover. */
    double seconds;
    // For 12000 kilobits in 2,500,000 usecs the milliseconds are chosen: 2.5 s, 4800 Kbps. For
    // 3000 kilobits in 3,999,999 usecs only whole seconds are covered, so the duration is cut to 3
    // s and the rate becomes 1000 Kbps. Below one kilobit per second no unit fits.
    if (kbits >= usecs)
        seconds = static_cast<double>(usecs) / 1e6;
    else if (usecs >= 1000 && kbits >= msecs)
        seconds = static_cast<double>(msecs) / 1e3;
    else if (usecs >= 1000000 && kbits >= secs)
        seconds = static_cast<double>(secs);
    else
        seconds = 0.0;
    // Zero seconds means no unit fitted; the rates then stay 0, and the raw numbers go to the
    // debug log to explain why.
    if (seconds > 0.0) {
        r.eff = static_cast<double>(kbits) / seconds;
        r.ave = static_cast<double>(ave_kbits) / seconds;
    } else if (zv_dbg_level() >= 1) {
        zv_dbg("Error: eff_rate 0 good_blks %llu bits %llu kbits %llu usecs %llu msecs %llu "
               "secs %llu",
               static_cast<ull>(r.good), static_cast<ull>(r.good * per_block * 8),
               static_cast<ull>(kbits), static_cast<ull>(usecs), static_cast<ull>(msecs),
               static_cast<ull>(secs));
    }
    // The effective rate alone picks the unit and the average is scaled with it, since the log
    // prints the same unit after both. An effective 990 with an average of 1200 therefore stays in
    // Kbps, while 4800 becomes 4.80 Mbps.
    if (r.eff >= 1000000.0) {
        r.eff /= 1000000.0;
        r.ave /= 1000000.0;
        r.unit = "Gbps";
    } else if (r.eff >= 1000.0) {
        r.eff /= 1000.0;
        r.ave /= 1000.0;
        r.unit = "Mbps";
    }
    // The share is taken of what the sender reports having sent; until that total is known, the
    // local block total serves instead.
    r.pct = s->sender_result.total_blocks != 0 ? share(r.good, s->sender_result.total_blocks)
                                               : share(r.good, st.blocks_total);
    return r;
}

} // namespace

// Joins the paths with single blanks into |buf|, each made fit for a bare field, and returns
// |buf|. Null paths or a zero count give an empty string; a null or zero-sized buffer is returned
// untouched.
char *vrel_session_log_sources(char *const *paths, uint32_t count, char *buf, size_t size) {
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    // One byte is kept for the terminator, and the text is capped even when the caller's buffer is
    // larger.
    const size_t room = size - 1 < VREL_SESSLOG_SOURCE_MAX ? size - 1 : VREL_SESSLOG_SOURCE_MAX;
    size_t used = 0;
    // Stopping once |used| reaches |room| also keeps the size passed for a cut path at 1 or more,
    // since at most one blank is taken off the space left.
    for (uint32_t i = 0; paths != nullptr && i < count && used < room; i++) {
        const std::string shown = zv::log_bare(paths[i]);
        const size_t blank = i > 0 ? 1 : 0;
        // The separating blank counts towards the room. With room 10, two paths of 4 characters
        // take 4 + 1 + 4 = 9; a third of 2 would need 12 and goes to the cutting step.
        if (used + blank + shown.size() <= room) {
            memcpy(buf + used, " ", blank);
            memcpy(buf + used + blank, shown.data(), shown.size());
            used += blank + shown.size();
            buf[used] = '\0';
            continue;
        }
        // A path that does not fit is cut before a whole escape, and nothing follows it.
        const size_t cut =
            strlen(zv_log_bare(paths[i], buf + used + blank, room - used - blank + 1));
        // The blank is written only once some of the cut path stands behind it, so the list never
        // ends in a lone separator. In the room 10 example just the terminator fits, the cut is 0,
        // and the text ends after the second path.
        if (cut > 0 && blank > 0)
            buf[used] = ' ';
        else if (blank > 0)
            buf[used] = '\0';
        break;
    }
    return buf;
}

// Writes the summary line and then the parameter line; both carry the session's uuid, which ties
// them together in a busy log. A null session logs nothing.
void vrel_session_log(const vrel_session_t *s, const char *label, const char *source,
                      const char *destination) {
    if (s == nullptr)
        return;
    log_summary(s, label, source, destination);
    log_params(s);
}

// Writes one statistics line, in the sender's or the receiver's form. Both forms combine the local
// counters with the two result records, so figures known only to the other end depend on its
// record being filled in.
void vrel_session_stat(const vrel_session_t *s) {
    if (s == nullptr)
        return;
    vrel_session_stats_t st;
    vrel_session_stats_read(s, &st);
    // A session without a definition is reported as a receiver.
    bool sender = s->def != nullptr && s->def->direction == VREL_DIR_SEND;
    if (st.blocks_total != 0 && zv_dbg_get())
        zv_dbg("data_xfer_dur %llu", static_cast<ull>(st.duration_usec));
    // This takes its own reading of the counters, separate from the one above, so the good block
    // count and the totals printed beside it come from two readings.
    rates r = compute_rates(s, sender);
    // The same condition under which compute_rates gives up, so the loss percentages read 0
    // whenever the rates do.
    bool figures = st.blocks_total != 0 && st.duration_usec != 0;
    const vrel_sess_result_t &snd = s->sender_result;
    const vrel_sess_result_t &rcv = s->receiver_result;
    // Each pair matches what one end sent with what the opposite end received: sender to receiver
    // here, receiver to sender next, and last the rexreq counts, which also run from receiver to
    // sender.
    loss sndr = control_loss(snd.ctl_sent, rcv.ctl_rcvd, figures);
    loss rcvr = control_loss(rcv.ctl_sent, snd.ctl_rcvd, figures);
    loss rex = control_loss(rcv.rexreq_sent, snd.rexreq_rcvd, figures);
    double rex_pct = share(st.blocks_rex, st.blocks_total);
    if (sender) {
        double unsolicited = share(st.blocks_dup_last, st.blocks_total);
        // The delays here are taken from the receiver's result, not measured locally. The rate
        // unit is passed twice, once after each rate.
        zv_log("VREL Session Statistics [Sender] id=%s delay=%dms rex_delay=%dms "
               "solicited_rex=%.2f%% unsolicited_rex=%.2f%% ave_xmit_rate %.2f%s "
               "effective=%.2f%% effective_rate=%.2f%s (detail: good_blks %llu bl_total %llu "
               "bl_orig %llu bl_rex %llu dup_last_blks %llu) (sndr ctl: sent %lld rcvd %lld lost "
               "%lld lost %.2f%%) (rcvr ctl: sent %lld rcvd %lld lost %lld lost %.2f%%) (rex  "
               "ctl: sent %lld rcvd %lld lost %lld lost %.2f%%) (progress: tx_bytes %llu "
               "file_bytes %llu tx_time %llu) (estimate transfer size: %llu bytes)  "
               "sess->instru.num_rex_xfer_not_found %d "
               "sess->instru.num_rex_abrtxfer_not_found %d",
               or_dash(s->head.uuid), static_cast<int>(rcv.rtt_ms),
               static_cast<int>(rcv.rex_rtt_ms), rex_pct, unsolicited, r.ave, r.unit, r.pct, r.eff,
               r.unit, static_cast<ull>(r.good), static_cast<ull>(st.blocks_total),
               static_cast<ull>(st.blocks_first), static_cast<ull>(st.blocks_rex),
               static_cast<ull>(st.blocks_dup_last), sndr.sent, sndr.rcvd, sndr.lost, sndr.pct,
               rcvr.sent, rcvr.rcvd, rcvr.lost, rcvr.pct, rex.sent, rex.rcvd, rex.lost, rex.pct,
               static_cast<ull>(st.xfer_bytes), static_cast<ull>(st.file_bytes),
               static_cast<ull>(st.elapsed_usec), static_cast<ull>(st.pre_bytes),
               static_cast<int>(st.rex_xfer_not_found),
               static_cast<int>(st.rex_abrtxfer_not_found));
        return;
    }
    // Stays empty unless the definition asks for an estimate, so the format can always include it.
    // Its text brings its own blanks on both sides.
    char estimate[64] = "";
    if (s->def != nullptr && s->def->estimate_bytes)
        snprintf(estimate, sizeof(estimate), " (estimated transfer size: %llu bytes) ",
                 static_cast<ull>(st.pre_bytes));
    double dups = share(st.blocks_dup, st.blocks_total);
    // A session without a rex object logs 0 for both timeouts.
    int32_t rex_rto = s->rex != nullptr ? rex_get_rex_rto(s->rex) : 0;
    int32_t ooo_rto = s->rex != nullptr ? rex_get_ooo_rto(s->rex) : 0;
    // Here solicited_rex and rex_xmit_pct both come from the sender's result, while rcvd_rex is
    // computed from the local counters, so they can differ. The delay is the session's own rtt
    // value, unlike in the sender's line.
    zv_log("VREL Session Statistics [Receiver] id=%s delay=%dms rex_delay=%dms ooo_delay=%dms "
           "solicited_rex=%.2f%% rcvd_rex=%.2f%% rcvd_dups=%.2f%% ave_xmit_rate %.2f%s "
           "effective=%.2f%% effective_rate=%.2f%s (detail: good_blks %llu bl_total %llu bl_orig "
           "%llu bl_rex %llu dup_blks %llu dup_last_blks %llu drop_blks_xnf %llu) (sndr ctl: "
           "sent %lld rcvd %lld lost %lld lost %.2f%%) (rcvr ctl: sent %lld rcvd %lld lost %lld "
           "lost %.2f%%) (rex  ctl: sent %lld rcvd %lld lost %lld lost %.2f%%) (progress: "
           "tx_bytes %llu file_bytes %llu tx_time %llu)%s rex_xmit_blks %lld  xmit_total %lld "
           "rex_xmit_pct %.2f%%",
           or_dash(s->head.uuid), static_cast<int>(rtt_get(&s->rtt)), static_cast<int>(rex_rto),
           static_cast<int>(ooo_rto), static_cast<double>(snd.rex_pct), rex_pct, dups, r.ave,
           r.unit, r.pct, r.eff, r.unit, static_cast<ull>(r.good),
           static_cast<ull>(st.blocks_total), static_cast<ull>(st.blocks_first),
           static_cast<ull>(st.blocks_rex), static_cast<ull>(st.blocks_dup),
           static_cast<ull>(st.blocks_dup_last), static_cast<ull>(st.blocks_drop_xnf), sndr.sent,
           sndr.rcvd, sndr.lost, sndr.pct, rcvr.sent, rcvr.rcvd, rcvr.lost, rcvr.pct, rex.sent,
           rex.rcvd, rex.lost, rex.pct, static_cast<ull>(st.xfer_bytes),
           static_cast<ull>(st.file_bytes), static_cast<ull>(st.elapsed_usec), estimate,
           static_cast<ll>(snd.rex_blocks), static_cast<ll>(snd.total_blocks),
           static_cast<double>(snd.rex_pct));
}
