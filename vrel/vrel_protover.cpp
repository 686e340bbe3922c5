/*
 * vrel_protover.cpp - module versions, their comparison and the feature
 * scale-down for an older peer.
 */
#include "vrel_protover.h"

#include <stdio.h>

#include "vrel_blocknum.h"
#include "vrel_rateparams.h"
#include "vrel_session_def.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

/* Resume policies: the sparse checksum and its newer form. */
constexpr uint8_t k_resume_sparse = 2;
constexpr uint8_t k_resume_sparse_new = 4;
/* Definition bits that an old peer cannot take. */
constexpr uint8_t k_create_owner = VREL_CREATE_OWNER | VREL_CREATE_GROUP;
constexpr uint8_t k_create_mode = 0x10;
constexpr uint8_t k_time_atime_ctime = VREL_TIME_ATIME | VREL_TIME_CTIME;

/* A checksum mode the peer announced (0 none, 0xFF not learnt or refused). */
bool announced(uint8_t mode) {
    return mode != 0 && mode != 0xFF;
}

/* The steps of DataSession minors 0 to 7; an older peer runs every later step too. */
void scaledown_data(vrel_session_t *s, uint32_t minor) {
    vrel_session_def_t *def = s->def;
    // Step n withdraws what came in with minor n + 1, so a 2.5 peer enters at step 5 and runs 5, 6
    // and 7. A minor above 7 would run no step at all; the caller admits only 2.0 to 2.7.
    for (uint32_t step = minor; step <= 7; step++) {
        switch (step) {
        case 0:
            zv_log("Limiting session length to no more than 2^32 blocks");
            // This acts on the session's block numbering, not on the definition, so it must stay
            // outside the null checks on def.
            proto_forbid_block_number_rollover(&s->blocknum);
            if (def != nullptr && (def->create_policy & k_create_owner)) {
                zv_log("Peer doesn't support preservation of owner uid/gid");
                def->create_policy &= static_cast<uint8_t>(~k_create_owner);
            }
            if (def != nullptr && (def->create_policy & k_create_mode)) {
                zv_log("Peer doesn't support preservation of mode");
                // The complement is computed as an int; the cast brings it back to eight bits, so
                // ~0x10 becomes 0xEF and the other policy bits survive.
                def->create_policy &= static_cast<uint8_t>(~k_create_mode);
            }
            break;
        case 1:
            if (def != nullptr && def->time_policy != 0) {
                zv_log("Peer doesn't support preservation of atime/ctime");
                def->time_policy &= static_cast<uint8_t>(~k_time_atime_ctime);
            }
            // A definition that creates files with times still has to name one the peer can take.
            // With just the atime bit set, the clearing above leaves 0 and this puts
            // VREL_TIME_MTIME in its place.
            if (def != nullptr && (def->create_policy & VREL_CREATE_TIMES) &&
                !(def->time_policy & VREL_TIME_MTIME))
                def->time_policy |= VREL_TIME_MTIME;
            break;
        case 2:
            zv_log("Peer doesn't support vrel_file_arg_index, vrel_file_id, or "
                   "vrel_estimate_bytes");
            zv_log("Peer doesn't support changing all policies on-the-fly");
            if (def != nullptr) {
                def->file_id = 0;
                def->estimate_bytes = 0;
                def->xopt_flags &= ~VREL_XOPT_ALL_POLICIES;
            }
            // No bit changes for this one here. The attribute and ACL options are cleared by
            // proto_xattrs_modes_peer_override, which has its own limit of 2.8.
            zv_log("Peer doesn't support preserving Mac OSX extended attributes");
            break;
        case 3:
            // Steps 3 to 7 log and change nothing. The session learns of these gaps from the bits
            // features_of leaves out, here VREL_PEER_SENDER_PROGRESS for a peer below 2.4.
            zv_log("Peer doesn't support sender progress reports");
            break;
        case 4:
            zv_log("Peer doesn't support chunked file paths");
            zv_log("Peer doesn't support file-pair lists");
            break;
        case 5:
            zv_log("Peer doesn't support ds file done message");
            break;
        case 6:
            if (s->server)
                zv_log("Peer client doesn't support alternative datagram sz");
            if (def != nullptr && def->direction == VREL_DIR_RECV)
                zv_log("Peer client doesn't support OOO DS responses");
            break;
        case 7:
            zv_log("Peer doesn't support inline file checksums");
            break;
        default:
            break;
        }
    }
}

/* The features of a peer's DataSession version. */
uint32_t features_of(uint32_t ver) {
    // The ranges nest, so a later minor keeps what earlier ones had: 0x20000 yields 0, and 0x20005
    // yields 0x10F2, the file flag up to the file pairs plus the low contiguous byte.
    uint32_t f = 0;
    if (ver >= 0x20001 && ver <= 0x20007)
        f |= VREL_PEER_FILE_FLAG;
    if (ver >= 0x20003 && ver <= 0x20007)
        f |= VREL_PEER_DOWNLOAD_ENCRYPT | VREL_PEER_LOW_CONTIG;
    if (ver >= 0x20004 && ver <= 0x20007)
        f |= VREL_PEER_SENDER_PROGRESS;
    if (ver >= 0x20005 && ver <= 0x20007)
        f |= VREL_PEER_CHUNKED_PATHS | VREL_PEER_FILE_PAIRS;
    if (ver >= 0x20006 && ver <= 0x20007)
        f |= VREL_PEER_FILE_DONE;
    if (ver == 0x20007)
        f |= VREL_PEER_ALT_DGRAM_SIZE | VREL_PEER_OOO_RESPONSES;
    // Any version outside 2.0 to 2.7 gets the full word 0x1FF2, lower majors included. This is the
    // one branch that grants VREL_PEER_INLINE_CSUM, so a new minor that lacks a feature needs a
    // range of its own above.
    if (ver < 0x20000 || ver > 0x20007)
        f |= VREL_PEER_FILE_FLAG | VREL_PEER_DOWNLOAD_ENCRYPT | VREL_PEER_LOW_CONTIG |
             VREL_PEER_SENDER_PROGRESS | VREL_PEER_CHUNKED_PATHS | VREL_PEER_FILE_PAIRS |
             VREL_PEER_FILE_DONE | VREL_PEER_ALT_DGRAM_SIZE | VREL_PEER_OOO_RESPONSES |
             VREL_PEER_INLINE_CSUM;
    return f;
}

/* A peer whose version text reads 2.7.x.y with x of 6 or more sends the low contiguous byte. */
bool text_gives_low_contig(const char *text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // All four numbers must parse: "2.7.6" stops at three and is refused.
    if (text == nullptr || sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return false;
    return a == 2 && b == 7 && c >= 6;
}

/* A server that capped an old peer replays the caps after the first negotiation. */
void save_capped_rates(vrel_session_t *s) {
    vrel_session_rate_lock(s);
    // A reference to the live rates, not a copy, so the reads through it, the log arguments
    // included, must stay before the unlock.
    const vrel_rate_params_t &r = s->rates;
    s->saved_rates = r;
    // The flags name the three saved values that make up the request: target rate, minimum rate
    // and policy.
    s->saved_flags = VREL_RATE_SET_TARGET | VREL_RATE_SET_MIN | VREL_RATE_SET_POLICY;
    zv_log("Peer ignores rate params in open_sess, save extra request: target_rate=%llu "
           "min_rate=%llu policy=%d ",
           static_cast<unsigned long long>(r.target_rate),
           static_cast<unsigned long long>(r.min_rate), r.policy);
    vrel_session_rate_unlock(s);
}

} // namespace

void proto_version_print(uint32_t version, const char *module, const char *label) {
    if (zv_dbg_level() < 1)
        return;
    zv_dbg("%5s proto module vers %11s = 0x%x [0x%x 0x%d] = [%d %d]", label, module, version,
           VREL_VERSION_MAJOR(version), static_cast<int>(VREL_VERSION_MINOR(version)),
           static_cast<int>(VREL_VERSION_MAJOR(version)),
           static_cast<int>(VREL_VERSION_MINOR(version)));
}

void proto_versions_print_all(const vrel_session_t *s) {
    if (s == nullptr || zv_dbg_level() < 1)
        return;
    proto_version_print(s->ver_open, "OpenSession", "Local");
    proto_version_print(s->ver_udp, "UdpSession", "Local");
    proto_version_print(s->ver_bwmeas, "BandWMeas", "Local");
    proto_version_print(s->ver_data, "DataSession", "Local");
    proto_version_print(s->peer_ver_open, "OpenSession", "Peer");
    proto_version_print(s->peer_ver_udp, "UdpSession", "Peer");
    proto_version_print(s->peer_ver_bwmeas, "BandWMeas", "Peer");
    proto_version_print(s->peer_ver_data, "DataSession", "Peer");
}

int proto_versions_compat(uint32_t a, uint32_t b) {
    // Equal upper halves cancel in the XOR, leaving less than 0x10000: 0x20003 ^ 0x20008 is 0xB
    // and passes, 0x20003 ^ 0x30003 is 0x10000 and fails.
    return (a ^ b) < 0x10000u ? 0 : -1;
}

int proto_versions_compare(const vrel_session_t *s) {
    if (s == nullptr)
        return -1;
    proto_versions_print_all(s);
    // Once set to -1 the result stays so, and no check returns early, so one call logs every
    // module that differs.
    int rc = 0;
    if (proto_versions_compat(s->ver_open, s->peer_ver_open) != 0) {
        zv_err("Incompatible version for OpenSession module local %x != peer %x", s->ver_open,
               s->peer_ver_open);
        rc = -1;
    }
    if (proto_versions_compat(s->ver_udp, s->peer_ver_udp) != 0) {
        zv_err("Incompatible version for UdpSession module local %x != peer %x", s->ver_udp,
               s->peer_ver_udp);
        rc = -1;
    }
    if (proto_versions_compat(s->ver_bwmeas, s->peer_ver_bwmeas) != 0) {
        zv_err("Incompatible version for BandWidth Measurement module local %x != peer %x",
               s->ver_bwmeas, s->peer_ver_bwmeas);
        rc = -1;
    }
    if (proto_versions_compat(s->ver_data, s->peer_ver_data) != 0) {
        zv_err("Incompatible version for DataSession module local %x != peer %x", s->ver_data,
               s->peer_ver_data);
        rc = -1;
    }
    return rc;
}

int proto_xattrs_modes_peer_override(vrel_session_t *s) {
    // The whole version word is compared, so a higher major also counts as new enough.
    if (s == nullptr || s->def == nullptr || s->peer_ver_data > 0x20008)
        return 0;
    // Either option is enough to trigger the override, and both are then cleared together.
    uint32_t bits = VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET;
    if (!(s->def->xopt_flags & bits))
        return 0;
    zv_err("Peer doesn't support preserving extended attributes and ACLs");
    s->def->xopt_flags &= ~bits;
    return 1;
}

void proto_versions_scaledown(vrel_session_t *s) {
    if (s == nullptr)
        return;
    vrel_session_def_t *def = s->def;
    // Only the minors are compared here; matching majors are the business of
    // proto_versions_compare. A newer peer enters this block as well, so the steps inside test the
    // peer's version again.
    if (VREL_VERSION_MINOR(s->ver_open) != VREL_VERSION_MINOR(s->peer_ver_open)) {
        zv_log("Minor version numbers for 'open_sess proto' do not match");
        if (def != nullptr && s->peer_ver_open == 0x20000 && def->direction == VREL_DIR_SEND &&
            (def->xopt_flags & VREL_XOPT_SYMLINK_CREATE)) {
            zv_log("Peer does not support symlink copying, disabling.");
            def->xopt_flags &= ~VREL_XOPT_SYMLINK_CREATE;
        }
        // A peer of OpenSession 2.1 or later moves the definition from 2 to 4, while a 2.0 peer
        // keeps it at 2. With equal minors the policy is left as it was.
        if (def != nullptr && def->resume == k_resume_sparse) {
            if (s->peer_ver_open > 0x20000)
                def->resume = k_resume_sparse_new;
            else
                zv_log("Peer only supports old checksum method, falling back.");
        }
        if (s->server && s->capped && s->peer_ver_open <= 0x20001)
            save_capped_rates(s);
    }
    // Differences in the UDP and bandwidth modules are logged without switching anything off.
    if (VREL_VERSION_MINOR(s->ver_udp) != VREL_VERSION_MINOR(s->peer_ver_udp))
        zv_log("Minor version numbers for 'udp_sess proto' do not match");
    if (VREL_VERSION_MINOR(s->ver_bwmeas) != VREL_VERSION_MINOR(s->peer_ver_bwmeas))
        zv_log("Minor version numbers for 'bwmeas proto' do not match");

    uint32_t data = s->peer_ver_data;
    // The peer's version alone decides, whatever the local minor is. The bounds also keep the
    // minor handed on within the steps 0 to 7.
    if (data >= 0x20000 && data <= 0x20007)
        scaledown_data(s, VREL_VERSION_MINOR(data));

    // This assigns the whole word, so a bit set earlier would be lost; the version text below can
    // add its bit only afterwards.
    s->peer_features = features_of(data);
    // The flag is raised but not lowered here, so a value of 1 from before survives for a peer
    // without the bit.
    if (s->peer_features & VREL_PEER_DOWNLOAD_ENCRYPT)
        s->peer_policy_change = 1;
    // By version number this concerns peers 2.0 to 2.2; their version text gets a second say.
    if (!(s->peer_features & VREL_PEER_LOW_CONTIG)) {
        if (text_gives_low_contig(s->peer_version))
            s->peer_features |= VREL_PEER_LOW_CONTIG;
        else
            zv_log("Peer doesn't support sending low contiguous byte.");
    }
    if (!(s->peer_features & VREL_PEER_INLINE_CSUM)) {
        if (s->csum_mode != 0 || announced(s->peer_csum_mode)) {
            zv_log("Denying requested file checksums, peer not equipped.");
            // With 0xFF stored, announced() turns false for this peer from here on. The local
            // csum_mode is not touched.
            if (data == 0x20007 && announced(s->peer_csum_mode))
                s->peer_csum_mode = 0xFF;
        }
    }
}

int vrel_session_is_block_rcvd(vrel_session_t *s, uint64_t block) {
    if (s == nullptr || s->blockio.have_block == nullptr)
        return 0;
    // The operation gets its own table as context, and its result is passed on unchanged.
    return s->blockio.have_block(&s->blockio, block);
}
