/*
 * ovra_db_transfers_query.cpp - transfer listings, access, deletion,
 * purges and the console listing.
 */
#include "ovra_db_transfers_query.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "ovra_db_transfers_internal.h"
#include "ovra_db_transfers_records.h"
#include "ovra_db_transfers_status.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_zset.h"
#include "zv_encode.h"

using namespace ovradb;
using namespace ovradb::xfer;

namespace {

// Sorted set whose members are the tenant ids; each_tenant walks it for both purges.
constexpr const char *kTenants = "tnid:{zset}";
constexpr size_t kColumnWidth = 20;

// Treats a null pointer, an empty text and the client's null text alike as "no value". The view
// check uses it on the root id, so that none of the three forms is looked up as a real root.
bool none(const char *text) {
    return !text || !*text || strcmp(text, ZV_DB_NULL_TEXT) == 0;
}

// Seconds since |start| on the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point start) {
    // The steady clock keeps the logged durations right when the wall clock is set during a long
    // deletion.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Hands the member array straight to the caller, who must free it. The functions here that walk a
// set themselves use members() with a Texts instead, which keeps ownership local.
int listing(zv_db_ctx_t *ctx, const std::string &set, char ***out, size_t *count) {
    return zv_db_zset_get_by_index(ctx, set.c_str(), 0, 0, 1, 1, out, nullptr, count);
}

// Drops the result on purpose: a key that cannot be deleted must not stop the removal of the
// remaining ones.
void del(zv_db_ctx_t *ctx, const std::string &k) {
    (void)zv_db_delete(ctx, k.c_str());
}

// Removes a transfer in stages: index entries, GUID and job keys, sessions, files, samples. Many
// key names can be built only from values stored in other records, so each stage reads what it
// needs before it deletes the record holding it. Changing that order would leave keys that can no
// longer be named. The index entries go first, so a transfer that is only partly deleted has
// already left the tenant's listings.
void delete_transfer(zv_db_ctx_t *ctx, const char *t, const char *x, int to_log) {
    ovra_db_log(to_log, "Started deleting transfer for tnid='%s', xnid='%s'", t, x);
    const auto start = std::chrono::steady_clock::now();

    // The GUID is computed from the id and the endpoint in the first session's start spec. This
    // must be read now, because the session loop below deletes that record.
    Texts ident;
    std::string xfer_id, guid;
    if (hmget(ctx, first_xss(t, x), {"id", "endpoint"}, ident) == 0 && ident[0] && ident[1]) {
        const int end = ovra_db_transfers_get_endpoint_from_str(ident[1]);
        // Only these two ends yield a GUID. For another endpoint, or when creation gives null,
        // both strings stay empty and the GUID and job keys are left alone.
        if (end == OVRA_DB_TRANSFERS_ENDPOINT_CLIENT || end == OVRA_DB_TRANSFERS_ENDPOINT_SERVER) {
            char *g = ovra_db_transfers_create_guid(ident[0], end);
            if (g) {
                xfer_id = ident[0];
                guid = g;
                free(g);
            }
        }
    }
    // The node id is taken out of every index set of the tenant without first finding out which
    // ones hold it. The tenant's id counter, xnid_incr, is not touched, as the other transfers
    // share it.
    for (const std::string &set : {xnids(t), times(t), active(t), inactive(t), clients(t),
                                   servers(t), incoming(t), outgoing(t)})
        (void)zv_db_zset_remove(ctx, set.c_str(), x);
    if (!guid.empty()) {
        del(ctx, xgx(t, guid));
        del(ctx, xxj(t, xfer_id));
    }

    // The session ids are copied out before the set that lists them is deleted; the loop further
    // down needs them to build the record keys.
    Texts sessions;
    (void)members(ctx, snids(t, x), sessions); // a failed listing counts as empty
    // The maximum value marks "not known" and remains if the call fails without storing a count.
    // The read comes before the session records are deleted.
    uint64_t parts = UINT64_MAX;
    (void)ovra_db_transfers_get_multi_session_number_of_parts(ctx, t, x, xfer_first_snid, &parts);
    for (const std::string &k :
         {snids(t, x), snid_incr(t, x), snids_active(t, x), snids_inactive(t, x)})
        del(ctx, k);
    // Part numbers start at 1: with 3 parts, the session sets and retry counters of parts "1", "2"
    // and "3" go. Without the test for the marker, an unknown count would run the loop up to
    // OVRA_DB_TRANSFERS_PARTS_MAX; the same cap limits an oversized stored count.
    if (parts != UINT64_MAX && parts >= 1)
        for (uint64_t p = 1; p <= parts && p <= OVRA_DB_TRANSFERS_PARTS_MAX; ++p) {
            del(ctx, part_snids(t, x, utext(p)));
            del(ctx, retries(t, x, utext(p)));
        }
    for (size_t i = 0; i < sessions.size(); ++i) {
        const char *s = sessions[i];
        if (!s)
            continue;
        // The session-id key is named by the "id" text inside the metadata record, so that text is
        // fetched before the metadata is deleted just below. Without an id only the lookup key is
        // skipped; the session's own records still go.
        Text sid;
        if (zv_db_hash_get(ctx, xsm(t, x, s).c_str(), "id", sid.out()) == 0 && !sid.null())
            del(ctx, xis(t, x, sid.get()));
        for (const std::string &k :
             {xss(t, x, s), xsp(t, x, s), xsm(t, x, s), fnids_active(t, x, s)})
            del(ctx, k);
    }

    // Same pattern as for the sessions: list the members first, then delete the set and its id
    // counter.
    Texts files;
    (void)members(ctx, fnids(t, x), files); // a failed listing counts as empty
    del(ctx, fnids(t, x));
    del(ctx, fnid_incr(t, x));
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i])
            continue;
        Text path;
        const std::string h = xfm(t, x, files[i]);
        // The path key is built from the path stored in the file record, so the path is read and
        // remembered before the record is deleted.
        const bool has_path =
            zv_db_hash_get(ctx, h.c_str(), "path", path.out()) == 0 && !path.null();
        del(ctx, h);
        if (has_path)
            del(ctx, xff(t, x, path.get()));
    }

    // Samples have no lookup key of their own, so nothing has to be read from their records before
    // these are deleted.
    Texts samples;
    (void)members(ctx, cnids(t, x), samples); // a failed listing counts as empty
    del(ctx, cnids(t, x));
    del(ctx, cnid_incr(t, x));
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i])
            del(ctx, xcm(t, x, samples[i]));

    ovra_db_log(to_log,
                "Finished deleting transfer for tnid='%s', xnid='%s' in %0.4f seconds, errno=%d", t,
                x, seconds_since(start), 0);
}

// Tenant "0", then every tenant of the registry; |fn| runs per tenant.
template <class Fn> int each_tenant(zv_db_ctx_t *ctx, Fn fn) {
    // The constant is used here for its text, the tenant id "0". Running it before the registry is
    // read means that this tenant is handled even when the listing fails.
    fn(xfer_default_error_code);
    Texts tenants;
    int rc = members(ctx, kTenants, tenants);
    if (rc != 0)
        return rc;
    // A list that does not pass the check is not walked at all, and the result is still 0; tenant
    // "0" has been handled by then.
    if (!zv_db_check_values(tenants.data(), tenants.size()))
        return 0;
    for (size_t i = 0; i < tenants.size(); ++i)
        fn(tenants[i]);
    return 0;
}

// Compares |seconds| directly with the scores of the inactive set, so it is a point in time, not
// an age. The error is returned and also written to the closing log line, which is where it shows,
// since the caller that walks the tenants ignores it.
int purge_transfers(zv_db_ctx_t *ctx, const char *t, uint64_t seconds, int to_log) {
    const unsigned long long bound = seconds;
    ovra_db_log(to_log, "Started deleting transfers older than t=%llu for tnid='%s'", bound, t);
    const auto start = std::chrono::steady_clock::now();
    int err = 0, exists = 0;
    const std::string set = inactive(t);
    // A tenant without an inactive set has nothing to purge; the closing line is still logged,
    // with the result of this probe.
    if ((err = zv_db_exists(ctx, set.c_str(), &exists)) == 0 && exists) {
        Texts old;
        // No lower bound and an excluded upper one: for 1000, a score of 999 is selected and 1000
        // is kept. The result is a copy, so delete_transfer can remove entries from this same set
        // while the loop runs.
        err = zv_db_zset_get_by_score(ctx, set.c_str(), ZV_DB_SCORE_UNBOUNDED,
                                      ZV_DB_SCORE_EXCLUSIVE, 0, 0, 0, static_cast<double>(seconds),
                                      old.out(), nullptr, old.count());
        if (err == 0 && zv_db_check_values(old.data(), old.size()))
            for (size_t i = 0; i < old.size(); ++i)
                delete_transfer(ctx, t, old[i], to_log);
    }
    ovra_db_log(to_log,
                "Finished deleting transfers older than t=%llu for tnid='%s' in %0.4f seconds, "
                "errno=%d",
                bound, t, seconds_since(start), err);
    return err;
}

// Drops the samples below the bound from the sorted set and deletes their records. It serves both
// the single-transfer call and the purge over all tenants.
int trim(zv_db_ctx_t *ctx, const char *t, const char *x, uint64_t seconds) {
    const std::string set = cnids(t, x);
    Texts old;
    Scores scores;
    int rc = zv_db_zset_get_by_score(ctx, set.c_str(), ZV_DB_SCORE_UNBOUNDED, ZV_DB_SCORE_EXCLUSIVE,
                                     0, 0, 0, static_cast<double>(seconds), old.out(), scores.out(),
                                     old.count());
    if (rc != 0)
        return rc;
    // Nothing old enough is a success. This must come before the check below, whose refusal is
    // reported as EINVAL.
    if (old.size() == 0)
        return 0;
    if (!zv_db_check_values(old.data(), old.size()))
        return EINVAL;
    for (size_t i = 0; i < old.size(); ++i) {
        // Repeats the bound on the returned scores, so a member above |seconds| is kept even if
        // the query hands it back.
        if (scores[i] > static_cast<double>(seconds))
            continue;
        (void)zv_db_zset_remove(ctx, set.c_str(), old[i]);
        del(ctx, xcm(t, x, old[i]));
    }
    return 0;
}

// Trims the samples of the tenant's active transfers only; those of an ended transfer are deleted
// along with it by purge_transfers. Errors end up in the log line and are not returned, so one
// tenant's failure does not keep each_tenant from going on to the next.
void purge_samples(zv_db_ctx_t *ctx, const char *t, uint64_t seconds, int to_log) {
    const unsigned long long bound = seconds;
    ovra_db_log(to_log, "Started deleting transfer bandwidth data older than t=%llu for tnid='%s'",
                bound, t);
    const auto start = std::chrono::steady_clock::now();
    const std::string set = active(t);
    int exists = 0;
    // With no active set, or when the probe fails, the function leaves here and logs no closing
    // line.
    if (zv_db_exists(ctx, set.c_str(), &exists) != 0 || !exists)
        return;
    Texts running;
    int err = members(ctx, set, running);
    for (size_t i = 0; err == 0 && i < running.size(); ++i)
        if (running[i]) {
            const int rc = trim(ctx, t, running[i], seconds);
            if (err == 0)
                err = rc;
        }
    ovra_db_log(to_log,
                "Finished deleting transfer bandwidth data older than t=%llu for tnid='%s' in "
                "%0.4f seconds, errno=%d",
                bound, t, seconds_since(start), err);
}

// A path column: at most 20 characters keeping the head; empty when it cannot be shortened.
std::string column(const char *path) {
    if (!path)
        return std::string();
    // The shortened text is a heap buffer, copied into the string and then released with free(). A
    // null result becomes an empty column.
    char *c = zv_utf8_compress_string_with_ellipsis(path, nullptr, kColumnWidth, 1);
    std::string out = c ? c : "";
    free(c);
    return out;
}

// Prints the transfers whose current status equals |status|. The index sets only separate active
// from ended, so the right set is chosen first and each member's status is then read and compared.
int show(zv_db_ctx_t *ctx, const char *t, int status) {
    const std::string set =
        status == OVRA_DB_TRANSFERS_STATUS_RUNNING || status == OVRA_DB_TRANSFERS_STATUS_WAITING
            ? active(t)
            : inactive(t);
    Texts list;
    int rc = members(ctx, set, list);
    if (rc != 0) {
        fprintf(stderr, "Unable to retrieve transfer data.\n");
        return rc;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const char *x = list[i];
        int st = 0;
        // A transfer whose status cannot be read is passed over like one with another status; it
        // does not fail the listing.
        if (!x || ovra_db_transfers_get_status(ctx, t, x, &st, nullptr, nullptr, nullptr) != 0 ||
            st != status)
            continue;
        Texts v;
        // All the fields are needed for a line: a transfer with an incomplete start spec is left
        // out, so the indexes into |v| below can be used without null tests.
        if (hmget(ctx, first_xss(t, x),
                  {"id", "direction", "endpoint", "num_source_paths", "destination_path"},
                  v) != 0 ||
            !zv_db_check_values(v.data(), v.size()))
            continue;
        // The peer is the opposite end: a node that acted as server shows the client's address,
        // any other node the server's. The address is optional and prints as empty when absent.
        const bool server =
            ovra_db_transfers_get_endpoint_from_str(v[2]) == OVRA_DB_TRANSFERS_ENDPOINT_SERVER;
        Text peer;
        (void)zv_db_hash_get(ctx, first_xsm(t, x).c_str(),
                             server ? "client_ip_address" : "server_ip_address", peer.out());
        // Text that is not a number counts as 0 and leaves the source empty. With 3 paths the
        // column shows the first one followed by " (+2)"; with 1 there is no suffix.
        const size_t n = strtoull(v[3], nullptr, 10);
        std::string source;
        if (n > 0) {
            Text first;
            if (zv_db_hash_get(ctx, first_xss(t, x).c_str(), "source_paths:0", first.out()) == 0)
                source = column(first.get());
            if (n > 1)
                source += " (+" + utext(n - 1) + ")";
        }
        // The temporary string made for the destination lives until the whole printf statement
        // ends, so its c_str() stays valid during the call.
        printf("%-2s %-40s %-15s %-15s %-15s %-24s %-24s\n", "", v[0],
               ovra_db_transfers_get_status_str(st), v[1], peer.null() ? "" : peer.get(),
               source.c_str(), column(v[4]).c_str());
    }
    return 0;
}

} // namespace

extern "C" {

// Reads both user ids and the endpoint in one request, then hands out the id for the end that was
// played. If the endpoint is known but that user id is absent, the result is 0 with a null text,
// so callers must test the text too. |user_id| itself may be null, in which case only the result
// of the read is returned.
int ovra_db_transfers_get_user_id(zv_db_ctx_t *ctx, const char *t, const char *x, char **user_id) {
    if (user_id)
        *user_id = nullptr;
    if (!ctx || !t || !x)
        return EINVAL;
    return guarded([&] {
        Texts v;
        int rc = hmget(ctx, first_xss(t, x),
                       {"client_token_user_id", "server_token_user_id", "endpoint"}, v);
        if (rc != 0 || !zv_db_check_values_soft(v.data(), v.size()) || !user_id)
            return rc;
        const int end = ovra_db_transfers_get_endpoint_from_str(v[2]);
        // Moves the text out instead of copying it: clearing the slot stops |v| from releasing a
        // value the caller now owns.
        if (end == OVRA_DB_TRANSFERS_ENDPOINT_CLIENT)
            *user_id = v.data()[0], v.data()[0] = nullptr;
        else if (end == OVRA_DB_TRANSFERS_ENDPOINT_SERVER)
            *user_id = v.data()[1], v.data()[1] = nullptr;
        else
            return EINVAL;
        return 0;
    });
}

int ovra_db_transfers_get_root_id(zv_db_ctx_t *ctx, const char *t, const char *x, char **root_id) {
    if (!ctx || !t || !x || !root_id)
        return EINVAL;
    *root_id = nullptr;
    return guarded([&] {
        Texts v;
        int rc =
            hmget(ctx, first_xss(t, x), {"direction", "source_root_id", "destination_root_id"}, v);
        if (rc != 0)
            return rc;
        const int direction = ovra_db_transfers_get_direction_from_str(v[0]);
        // Index into the fields requested above: 1 is the source root, 2 the destination root.
        size_t pick;
        if (direction == OVRA_DB_TRANSFERS_DIRECTION_SEND)
            pick = 1;
        else if (direction == OVRA_DB_TRANSFERS_DIRECTION_RECEIVE)
            pick = 2;
        else
            return EINVAL;
        *root_id = v.data()[pick];
        // The caller owns the text from here on, so the slot is cleared. The text may be null when
        // the root field is absent; the view check covers that case.
        v.data()[pick] = nullptr;
        return 0;
    });
}

int ovra_db_transfers_get_transfers(zv_db_ctx_t *ctx, const char *t, int kind, char ***xnids_out,
                                    size_t *count) {
    if (!ctx || !t || !xnids_out || !count)
        return EINVAL;
    return guarded([&] {
        // Any kind other than active or inactive, not just the "all" value, lists every transfer.
        const std::string set = kind == OVRA_DB_TRANSFERS_LIST_ACTIVE     ? active(t)
                                : kind == OVRA_DB_TRANSFERS_LIST_INACTIVE ? inactive(t)
                                                                          : xnids(t);
        return listing(ctx, set, xnids_out, count);
    });
}

int ovra_db_transfers_get_sessions(zv_db_ctx_t *ctx, const char *t, const char *x, int kind,
                                   char ***snids_out, size_t *count) {
    if (!ctx || !t || !x || !snids_out || !count)
        return EINVAL;
    return guarded([&] {
        const std::string set = kind == OVRA_DB_TRANSFERS_LIST_ACTIVE     ? snids_active(t, x)
                                : kind == OVRA_DB_TRANSFERS_LIST_INACTIVE ? snids_inactive(t, x)
                                                                          : snids(t, x);
        return listing(ctx, set, snids_out, count);
    });
}

int ovra_db_transfers_get_session_count(zv_db_ctx_t *ctx, const char *t, const char *x,
                                        uint64_t *count) {
    if (!ctx || !t || !x || !count)
        return EINVAL;
    return guarded([&] { return zv_db_zset_size(ctx, snids(t, x).c_str(), count); });
}

int ovra_db_transfers_get_active_session_count(zv_db_ctx_t *ctx, const char *t, const char *x,
                                               uint64_t *count) {
    if (!ctx || !t || !x || !count)
        return EINVAL;
    return guarded([&] { return zv_db_zset_size(ctx, snids_active(t, x).c_str(), count); });
}

int ovra_db_transfers_get_files(zv_db_ctx_t *ctx, const char *t, const char *x, const char *s,
                                int kind, char ***fnids_out, size_t *count) {
    if (!ctx || !t || !x || !fnids_out || !count)
        return EINVAL;
    // There is no set of ended files in the key space, so that kind is refused. The active files
    // are kept per session, so that kind cannot be answered without |s|.
    if (kind == OVRA_DB_TRANSFERS_LIST_INACTIVE || (kind == OVRA_DB_TRANSFERS_LIST_ACTIVE && !s))
        return EINVAL;
    return guarded([&] {
        return listing(ctx,
                       kind == OVRA_DB_TRANSFERS_LIST_ACTIVE ? fnids_active(t, x, s) : fnids(t, x),
                       fnids_out, count);
    });
}

int ovra_db_transfers_get_counters(zv_db_ctx_t *ctx, const char *t, const char *x,
                                   char ***cnids_out, size_t *count) {
    if (!ctx || !t || !x || !cnids_out || !count)
        return EINVAL;
    return guarded([&] { return listing(ctx, cnids(t, x), cnids_out, count); });
}

int ovra_db_get_job_id_from_xfer_id(zv_db_ctx_t *ctx, const char *t, const char *xfer_id,
                                    char **job_id) {
    if (!ctx || !t || !xfer_id || !job_id)
        return EINVAL;
    *job_id = nullptr;
    return guarded([&] { return zv_db_get(ctx, xxj(t, xfer_id).c_str(), job_id); });
}

int ovra_db_transfers_get_global_access(const ovra_db_fp_access_id_t *identity, int *allowed) {
    if (!identity || !allowed)
        return EINVAL;
    *allowed = identity->admin ? 1 : 0;
    return 0;
}

// |*allowed| is set before anything can fail, so the early returns leave a definite answer. An
// administrator is answered without touching either database, and a null |x| without an
// administrator gives 0 with success.
int ovra_db_transfers_get_view_access(zv_db_ctx_t *ctx, zv_db_ctx_t *fp_ctx, const char *t,
                                      const char *x, const ovra_db_fp_access_id_t *identity,
                                      int *allowed, char *cache_key) {
    if (!identity || !allowed)
        return EINVAL;
    *allowed = identity->admin ? 1 : 0;
    if (!x || identity->admin)
        return 0;
    if (!ctx || !fp_ctx || !t)
        return EINVAL;
    return guarded([&] {
        Text root;
        int rc = ovra_db_transfers_get_root_id(ctx, t, x, root.out());
        // EINVAL here means that the direction names no side with a root. That is turned into "not
        // allowed" with success, while other errors are passed on to the caller.
        if (rc == EINVAL || (rc == 0 && none(root.get())))
            return 0; // no root: nothing to see
        if (rc != 0)
            return rc;
        return ovra_db_fp_get_recursive_access_for_file(fp_ctx, t, root.get(), identity, allowed,
                                                        cache_key);
    });
}

// Goes from the transfer id to the client-side node id, from there to the recorded user id, and
// compares that with the identity's. Every step that finds nothing leaves |*allowed| at 0.
int ovra_db_transfers_get_edit_access(zv_db_ctx_t *ctx, const char *t, const char *xfer_id,
                                      const ovra_db_fp_access_id_t *identity, int *allowed) {
    if (!identity || !allowed)
        return EINVAL;
    *allowed = identity->admin ? 1 : 0;
    if (!xfer_id || identity->admin)
        return 0;
    if (!ctx || !t)
        return EINVAL;
    return guarded([&] {
        Text client, user;
        // Only the client-side node is asked for. A transfer known just from its server side
        // therefore ends at the next test, with no right to edit for anyone but an administrator.
        int rc = ovra_db_transfers_get_xnid_from_xfer_id(ctx, t, xfer_id, client.out(), nullptr);
        if (rc != 0 || client.null())
            return rc;
        // The user text can still be null after a successful call, so the comparison below tests
        // both ids before strcmp; two missing ids never count as a match.
        if ((rc = ovra_db_transfers_get_user_id(ctx, t, client.get(), user.out())) != 0)
            return rc;
        *allowed =
            !user.null() && identity->user_id && strcmp(user.get(), identity->user_id) == 0 ? 1 : 0;
        return 0;
    });
}

int ovra_db_transfers_delete_transfer(zv_db_ctx_t *ctx, const char *t, const char *x, int to_log) {
    if (!ctx || !t || !x)
        return 0;
    (void)guarded([&] {
        delete_transfer(ctx, t, x, to_log);
        return 0;
    });
    return 0;
}

int ovra_db_transfers_delete_transfer_by_xfer_id(zv_db_ctx_t *ctx, const char *t,
                                                 const char *xfer_id, int to_log) {
    if (!ctx || !t || !xfer_id)
        return 0;
    (void)guarded([&] {
        ovra_db_log(to_log, "Started deleting transfers for tnid='%s', xfer_id='%s'", t, xfer_id);
        const auto start = std::chrono::steady_clock::now();
        // One transfer id can belong to two transfers of a tenant, one per end. Both node ids are
        // looked up before either deletion, because delete_transfer removes the GUID keys that
        // lead to them.
        Text client, server;
        if (ovra_db_transfers_get_xnid_from_xfer_id(ctx, t, xfer_id, client.out(), server.out()) ==
            0) {
            if (!client.null())
                delete_transfer(ctx, t, client.get(), to_log);
            if (!server.null())
                delete_transfer(ctx, t, server.get(), to_log);
        }
        ovra_db_log(to_log,
                    "Finished deleting transfers for tnid='%s', xfer_id='%s' in %0.4f seconds, "
                    "errno=%d",
                    t, xfer_id, seconds_since(start), 0);
        return 0;
    });
    return 0;
}

int ovra_db_transfers_delete_transfers_older_than_timestamp(zv_db_ctx_t *ctx, uint64_t seconds,
                                                            int to_log) {
    if (!ctx)
        return EINVAL;
    return guarded([&] {
        // The result of each tenant's purge is dropped, so a failure in one does not stop the
        // others; it can be seen only in the log.
        return each_tenant(ctx,
                           [&](const char *t) { (void)purge_transfers(ctx, t, seconds, to_log); });
    });
}

int ovra_db_transfers_trim_bandwidth_data(zv_db_ctx_t *ctx, const char *t, const char *x,
                                          uint64_t seconds) {
    if (!ctx || !t || !x)
        return EINVAL;
    return guarded([&] { return trim(ctx, t, x, seconds); });
}

int ovra_db_transfers_delete_bandwidth_data_older_than_timestamp(zv_db_ctx_t *ctx, uint64_t seconds,
                                                                 int to_log) {
    if (!ctx)
        return EINVAL;
    return guarded([&] {
        return each_tenant(ctx, [&](const char *t) { purge_samples(ctx, t, seconds, to_log); });
    });
}

int ovra_db_transfers_show_transfers(zv_db_ctx_t *ctx, const char *t, int status) {
    if (!ctx || !t)
        return EINVAL;
    return guarded([&] { return show(ctx, t, status); });
}

// Calls show() once per status, which groups the lines by status. The sets are read anew on each
// pass, so a transfer that changes status meanwhile can appear twice or not at all.
int ovra_db_transfers_show_all_transfers(zv_db_ctx_t *ctx, const char *t) {
    if (!ctx || !t)
        return EINVAL;
    return guarded([&] {
        printf("%-2s %-40s %-15s %-15s %-15s %-24s %-24s\n", " ", "ID", "STATUS", "DIRECTION",
               "PEER IP", "SOURCE", "DESTINATION");
        int first = 0;
        // Counts through the status values, so it relies on them being consecutive from running to
        // orphaned. A failing pass does not end the loop: the first error is kept and returned
        // after the remaining statuses have been printed.
        for (int s = OVRA_DB_TRANSFERS_STATUS_RUNNING; s <= OVRA_DB_TRANSFERS_STATUS_ORPHANED;
             ++s) {
            const int rc = show(ctx, t, s);
            if (rc != 0 && first == 0)
                first = rc;
        }
        return first;
    });
}

} // extern "C"
