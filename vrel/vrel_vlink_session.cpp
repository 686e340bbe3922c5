/*
 * vrel_vlink_session.cpp - a session's side of the virtual links.
 */
#include "vrel_vlink_session.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "parse_config_options_trunk.h"
#include "parse_config_options_user.h"
#include "vrel_bwsched.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

/* Parses all of |text| as an unsigned decimal number; false for anything else. */
bool parse_decimal(const char *text, size_t len, unsigned long long *out) {
    // Empty text is refused here, so an event such as "-5000", with nothing before its dash, has
    // no valid index. The result is stored only on success; on false the caller's variable keeps
    // its old value.
    if (len == 0)
        return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests for overflow before multiplying, because unsigned arithmetic would wrap unnoticed.
        // With a 64-bit maximum of 18446744073709551615, v = 1844674407370955161 may still take
        // the digit 5 but not 6.
        if (v > (ULLONG_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

/* A numeric address text into |addr| (left unset when absent or not numeric). */
void store_addr(const char *text, zv_sock_addr_t *addr) {
    // Clearing first gives absent text a zero address family, which is how an unset address is
    // told from the AF_UNIX mark below.
    memset(addr, 0, sizeof(*addr));
    if (text == nullptr || *text == '\0')
        return;
    if (zv_sock_store_ipaddr(text, addr, nullptr) != 0) {
        zv_err("vlink: address %s is not a numeric IPv4 or IPv6 address", text);
        // An unusable text must not silently become "unset": mark it so creation refuses it.
        addr->ss_family = AF_UNIX;
    }
}

// Fills what both links have in common. Hash, direction, IPv6 flag and socket buffer come from the
// session, the rest from the given end. Multicast address, port, TTL, QB factor and
// ignore-direction stay zero from the memset; vrel_session_vlink_init adds them for the local link
// only.
vrel_vlink_conf_t link_conf(const vrel_vlink_session_conf_t *c, const vrel_vlink_endconf_t &end,
                            uint16_t hash, uint16_t type, uint8_t on) {
    vrel_vlink_conf_t lc;
    memset(&lc, 0, sizeof(lc));
    lc.enabled = on;
    lc.link_id = end.trunk_id;
    lc.session_hash = hash;
    lc.type = type;
    lc.direction = c->direction;
    lc.capacity = end.capacity;
    lc.update_policy = 1;
    // Tightness stays in thousandths: a stored 1500, meaning a factor of 1.5, becomes 1500.0.
    lc.tightness_in = static_cast<float>(end.tightness_in);
    lc.tightness_out = static_cast<float>(end.tightness_out);
    lc.target_queue = end.target_queue;
    lc.min_queue = end.min_queue;
    lc.ipv6 = c->ipv6;
    lc.max_sock_buf = c->max_sock_buf;
    return lc;
}

// The quiet flag silences only standard error; the log gets the text either way.
void creation_failed(const char *text, int quiet) {
    zv_err("%s", text);
    if (!quiet)
        fprintf(stderr, "%s\n", text);
}

} // namespace

// Returns the user's own pointer, not a copy, and it may be null. Reading the settings then fails
// with -1, while vrel_session_vlink_init goes on without trunk values.
const zv_uac_trunk_option_set_t *vrel_vlink_trunk_of(const zv_uac_user_option_set_t *user,
                                                     uint16_t direction) {
    if (user == nullptr)
        return nullptr;
    if (direction == VREL_VLINK_DIR_SEND)
        return user->out_trunk;
    if (direction == VREL_VLINK_DIR_RECV)
        return user->in_trunk;
    return nullptr;
}

uint16_t vrel_vlink_session_hash(const char *uuid) {
    if (uuid == nullptr)
        return 0;
    // The bound of 36 also stops the scan when the text has no terminator within that length.
    size_t len = strnlen(uuid, 36);
    uint8_t low = 0, high = 0;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<uint8_t>(uuid[i]);
        // Positions 8, 13, 18 and 23 match neither branch. For the text "abc" low is 0x61 ^ 0x62 ^
        // 0x63 = 0x60 and high stays 0, giving 0x0060. Equal characters in the same half cancel in
        // pairs, so different texts can share a hash.
        if (i <= 7 || (i >= 9 && i <= 12) || (i >= 14 && i <= 17))
            low ^= c;
        else if ((i >= 19 && i <= 22) || i >= 24)
            high ^= c;
    }
    return static_cast<uint16_t>(high << 8 | low);
}

int vrel_session_read_local_vlink_conf(const zv_uac_trunk_option_set_t *trunk, uint8_t policy,
                                       vrel_vlink_endconf_t *out) {
    if (trunk == nullptr || out == nullptr)
        return -1;
    out->enable = (policy != 0 && trunk->trunk_on != 0) ? 1 : 0;
    out->trunk_id = static_cast<uint16_t>(trunk->trunk_id);
    out->target_queue = trunk->trunk_target_queue;
    out->min_queue = trunk->trunk_min_queue;
    // A factor of 1.5 becomes 1500, and digits beyond thousandths are cut off. The test keeps
    // negative values away from the cast, whose result would be undefined for them.
    out->tightness_in = trunk->trunk_tightness_in > 0.0
                            ? static_cast<uint32_t>(trunk->trunk_tightness_in * 1000.0)
                            : 0;
    out->tightness_out = trunk->trunk_tightness_out > 0.0
                             ? static_cast<uint32_t>(trunk->trunk_tightness_out * 1000.0)
                             : 0;
    // Set first, so that both a schedule and an unusable entry end with this value.
    out->capacity = VREL_VLINK_DEFAULT_CAPACITY;
    if (!vlink_trunk_capacity_is_schedule(trunk)) {
        const zv_uac_cron_t *cap = trunk->trunk_capacity;
        unsigned long long kbps = 0;
        const char *text = cap != nullptr && cap->count > 0 ? cap->points[0].value : nullptr;
        // The order matters: kbps holds a parsed number only once parse_decimal has succeeded. The
        // division keeps the product within 64 bits; "100000" gives 100000000 bits per second.
        if (text != nullptr && parse_decimal(text, strnlen(text, ZV_UAC_CRON_VALUE_SIZE), &kbps) &&
            kbps != 0 && kbps <= UINT64_MAX / 1000)
            out->capacity = kbps * 1000;
        else
            zv_err("Warning: trunk %u has no usable capacity, using %llu bps", trunk->trunk_id,
                   static_cast<unsigned long long>(VREL_VLINK_DEFAULT_CAPACITY));
    }
    return 0;
}

int vrel_session_vlink_init(const vrel_vlink_session_conf_t *conf, vrel_vlink_pair_t *out) {
    if (conf == nullptr || out == nullptr)
        return -1;
    // Cleared before anything can fail, so after a creation error the caller finds two null links,
    // not stale pointers.
    memset(out, 0, sizeof(*out));
    const zv_uac_trunk_option_set_t *trunk = conf->trunk;
    uint16_t hash = vrel_vlink_session_hash(conf->uuid);
    uint8_t local_on = conf->local.enable;
    uint8_t remote_on = conf->peer.enable;

    vrel_vlink_conf_t lc = link_conf(conf, conf->local, hash, VREL_VLINK_TYPE_LOCAL, local_on);
    if (trunk != nullptr) {
        lc.qb_factor = static_cast<float>(trunk->trunk_qb_over_qmax);
        // Larger TTLs are held at 65535 instead of wrapping: 65536 would otherwise turn into 0.
        lc.ttl = static_cast<uint16_t>(trunk->trunk_mcast_ttl > 0xFFFF ? 0xFFFF
                                                                       : trunk->trunk_mcast_ttl);
        lc.port = static_cast<uint16_t>(trunk->trunk_mcast_port);
        store_addr(trunk->trunk_mcast_group_address, &lc.group);
        store_addr(trunk->trunk_mcast_iface_address, &lc.iface);
        lc.ignore_direction = trunk->trunk_ignore_direction != 0 ? 1 : 0;
    }
    vrel_vlink_t *local = vrel_vlink_create(&lc, conf->start);
    if (local == nullptr) {
        creation_failed("Error in creating local virtual link, exiting...", conf->quiet);
        return -1;
    }
    if (trunk != nullptr && conf->local.trunk_id != conf->session_trunk_id &&
        !vlink_trunk_capacity_is_schedule(trunk)) {
        // Announce this end's own capacity to the peer once the transmitter starts.
        vrel_vlink_change_t c;
        // The index stays 0, so while this change is pending no scheduled event can replace it in
        // vrel_session_scheduler_issue_vlink.
        memset(&c, 0, sizeof(c));
        c.pending = 1;
        c.link_id = local->link_id;
        c.on = local->enabled;
        c.what = VREL_VLINK_CHANGE_CAPACITY;
        c.capacity = local->capacity;
        local->change = c;
    }

    vrel_vlink_conf_t rc = link_conf(conf, conf->peer, hash, VREL_VLINK_TYPE_REMOTE, remote_on);
    vrel_vlink_t *remote = vrel_vlink_create(&rc, conf->start);
    if (remote == nullptr) {
        creation_failed("Error in creating remote virtual link, exiting...", conf->quiet);
        // The local link exists by now but has not been handed out, so it must be released here or
        // it would leak.
        vrel_vlink_destroy(local);
        return -1;
    }
    out->local = local;
    out->remote = remote;
    out->hash = hash;
    out->local_on = local_on;
    out->remote_on = remote_on;
    return 0;
}

int vrel_session_schedule_bwevents(const zv_uac_trunk_option_set_t *trunk, vrel_vlink_t *local) {
    if (trunk == nullptr || local == nullptr || !vlink_trunk_capacity_is_schedule(trunk))
        return 0;
    const zv_uac_cron_t *cap = trunk->trunk_capacity;
    int submitted = 0;
    // Both limits apply, so a count larger than the points array cannot lead past its end.
    for (int i = 0; i < cap->count && i < ZV_UAC_CRON_MAX_POINTS; i++) {
        char event[512];
        // Entry 2 with the value "5000" ends in " 2-5000", the part the callback takes apart
        // again. The precisions bound the reads of both text fields.
        snprintf(event, sizeof(event), "%.*s %d-%.*s", ZV_UAC_CRON_LINE_SIZE, cap->points[i].cron,
                 i, ZV_UAC_CRON_VALUE_SIZE, cap->points[i].value);
        // The scheduler is given the bare link pointer, so the entries must be removed before the
        // link is destroyed.
        int rc = vrel_bw_scheduler_add_event(event, local, vrel_session_scheduler_issue_vlink);
        if (rc < 0) {
            zv_err("Warning: unable to submit change event %s, rc=%d", event, rc);
            // Entries submitted earlier stay in force and are still evaluated and counted below.
            break;
        }
        submitted++;
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_session: submitted change event %s", event);
    }
    bool on;
    zv_mutex_acquire(&local->lock);
    on = local->enabled != 0;
    // An older pending change with a low index would make the callback discard the events of the
    // evaluation below.
    if (on)
        local->change.pending = 0;
    // Released before evaluating, because the callback runs on the evaluating thread and takes
    // this same lock.
    zv_mutex_release(&local->lock);
    if (on && vrel_bw_scheduler_eval(nullptr) < 0)
        zv_err("Failed to eval scheduled vlink events!");
    return submitted;
}

int vrel_session_scheduler_issue_vlink(void *context, const char *arg) {
    auto *link = static_cast<vrel_vlink_t *>(context);
    if (link == nullptr)
        return 0;
    zv_mutex_acquire(&link->lock);
    bool on = link->enabled != 0;
    zv_mutex_release(&link->lock);
    // An event for a link that is off is dropped and reported as success, before its text is even
    // looked at.
    if (!on)
        return 0;

    char buf[64];
    // A null arg is copied as empty text, which then fails the dash test.
    zv_str_ncpy(buf, arg != nullptr ? arg : "", sizeof(buf));
    const char *dash = strchr(buf, '-');
    if (dash == nullptr) {
        zv_err("Warning: received invalid vl change event %s", buf);
        return -1;
    }
    unsigned long long index = 0;
    // The stored index has 16 bits. Without this limit 65536 would narrow to 0 and outrank every
    // other entry.
    if (!parse_decimal(buf, static_cast<size_t>(dash - buf), &index) || index > 0xFFFF) {
        zv_err("Received invalid vl prio %u", static_cast<unsigned>(strtoul(buf, nullptr, 10)));
        return -1;
    }
    unsigned long long kbps = 0;
    bool ok = parse_decimal(dash + 1, strlen(dash + 1), &kbps);
    // Parse failure, overflow and a plain zero all end as 0, so one test below refuses them
    // together. "2-5000" gives index 2 and 5000000 bits per second.
    unsigned long long capacity = ok && kbps <= ULLONG_MAX / 1000 ? kbps * 1000 : 0;
    if (capacity == 0) {
        zv_err("Received invalid vl capacity%llubps",
               static_cast<unsigned long long>(strtoull(dash + 1, nullptr, 10) * 1000ULL));
        return -1;
    }

    // The lock was free during parsing, so the enabled flag is read afresh for the change.
    zv_mutex_acquire(&link->lock);
    vrel_vlink_change_t &c = link->change;
    // The lower index wins, and on a tie the change already pending stays. With index 3 pending,
    // an event with index 1 replaces it; with 1 pending, index 3 is dropped, still returning 0.
    // Once nothing is pending, any index is accepted.
    if (!(c.pending && c.index <= index)) {
        c.pending = 1;
        c.index = static_cast<uint16_t>(index);
        c.link_id = link->link_id;
        c.on = link->enabled;
        c.what = VREL_VLINK_CHANGE_CAPACITY;
        c.capacity = capacity;
    }
    zv_mutex_release(&link->lock);
    return 0;
}

// Entries are found by the link pointer given as context at submission, so this must be the same
// link.
void vrel_session_unschedule_bwevents(vrel_vlink_t *local) {
    vrel_bw_scheduler_del_context(local);
}
