/*
 * ovra_db_transfers_internal.h - the key space of the transfer database,
 * shared by its modules and seen by no caller. C++ only.
 *
 * t is the tenant id, x the transfer node id, s the session node id, f the
 * file node id, c the counter (bandwidth sample) id; all decimal texts.
 * Keys are built whole, never cut.
 */
#ifndef OVRA_DB_TRANSFERS_INTERNAL_H
#define OVRA_DB_TRANSFERS_INTERNAL_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "ovra_db_internal.h"
#include "ovra_db_transfers.h"

namespace ovradb::xfer {

using sv = std::string_view;

// Records.
inline std::string xss(sv t, sv x, sv s) {
    return key("xss", {t, x, s});
}
inline std::string xsp(sv t, sv x, sv s) {
    return key("xsp", {t, x, s});
}
inline std::string xsm(sv t, sv x, sv s) {
    return key("xsm", {t, x, s});
}
inline std::string xfm(sv t, sv x, sv f) {
    return key("xfm", {t, x, f});
}
inline std::string xcm(sv t, sv x, sv c) {
    return key("xcm", {t, x, c});
}
// The first session's start spec and metadata, which hold the transfer-wide fields.
inline std::string first_xss(sv t, sv x) {
    return xss(t, x, xfer_first_snid);
}
inline std::string first_xsm(sv t, sv x) {
    return xsm(t, x, xfer_first_snid);
}

// Lookups of ids.
inline std::string xgx(sv t, sv guid) {
    return key("xgx", {t, guid});
}
inline std::string xxj(sv t, sv xfer_id) {
    return key("xxj", {t, xfer_id});
}
inline std::string xis(sv t, sv x, sv session_id) {
    return key("xis", {t, x, session_id});
}
inline std::string xff(sv t, sv x, sv path) {
    return key("xff", {t, x, path});
}

// Transfers of a tenant.
inline std::string xnid_incr(sv t) {
    return key("xfer:xnid:incr", {t});
}
inline std::string xnids(sv t) {
    return key("xfer:xnid:{zset}", {t});
}
inline std::string times(sv t) {
    return key("xfer:time:{zset}", {t});
}
inline std::string active(sv t) {
    return key("xfer:xnid_act:{zset}", {t});
}
inline std::string inactive(sv t) {
    return key("xfer:xnid_inact:{zset}", {t});
}
inline std::string clients(sv t) {
    return key("xfer:xnid_client:{zset}", {t});
}
inline std::string servers(sv t) {
    return key("xfer:xnid_server:{zset}", {t});
}
inline std::string outgoing(sv t) {
    return key("xfer:xnid_out:{zset}", {t});
}
inline std::string incoming(sv t) {
    return key("xfer:xnid_in:{zset}", {t});
}

// Sessions of a transfer.
inline std::string snid_incr(sv t, sv x) {
    return key("xfer:snid:incr", {t, x});
}
inline std::string snids(sv t, sv x) {
    return key("xfer:snid:{zset}", {t, x});
}
inline std::string snids_active(sv t, sv x) {
    return key("xfer:snid_act:{zset}", {t, x});
}
inline std::string snids_inactive(sv t, sv x) {
    return key("xfer:snid_inact:{zset}", {t, x});
}
inline std::string part_snids(sv t, sv x, sv part) {
    return key("xfer:snid_pnum:{zset}", {t, x, part});
}
inline std::string retries(sv t, sv x, sv part) {
    return key("xfer:retry_count:incr", {t, x, part});
}

// Files and samples of a transfer.
inline std::string fnid_incr(sv t, sv x) {
    return key("xfer:fnid:incr", {t, x});
}
inline std::string fnids(sv t, sv x) {
    return key("xfer:fnid:{zset}", {t, x});
}
inline std::string fnids_active(sv t, sv x, sv s) {
    return key("xfer:fnid_act:{zset}", {t, x, s});
}
inline std::string cnid_incr(sv t, sv x) {
    return key("xfer:cnid:incr", {t, x});
}
inline std::string cnids(sv t, sv x) {
    return key("xfer:cnid:{zset}", {t, x});
}

/* Every member of the sorted set |k| by rank, lowest score first. */
int members(zv_db_ctx_t *ctx, const std::string &k, Texts &out);

/* The current time in microseconds, whole seconds times 1,000,000. */
uint64_t now_usec();

/* The number of an id text, for scores. */
double score_of(const char *id);

} // namespace ovradb::xfer

#endif /* OVRA_DB_TRANSFERS_INTERNAL_H */
