/*
 * ovra_db_transfers_status.cpp - a transfer's status from the last
 * sessions of its parts.
 */
#include "ovra_db_transfers_status.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ovra_db_transfers_internal.h"
#include "zv_db_hash.h"
#include "zv_db_zset.h"
#include "zv_log.h"

using namespace ovradb;
using namespace ovradb::xfer;

namespace {

// Stands for an absent number: a missing hash field reads as all bits set, so real values are
// compared only after testing against this.
constexpr uint64_t kNone = UINT64_MAX;

// Leaves |*out| untouched when the read fails. An absent field is no error: it returns 0 and shows
// only in the value.
int read_u64(zv_db_ctx_t *ctx, const std::string &hash, const char *field, uint64_t *out) {
    Text v;
    int rc = zv_db_hash_get(ctx, hash.c_str(), field, v.out());
    if (rc == 0)
        *out = ovra_db_uint_from_str(v.get());
    return rc;
}

// Owns the array of last sessions until it is handed out.
struct LastSnids {
    char **v = nullptr;
    size_t n = 0;
    // Runs on every early return, so the ids collected so far are released. Whoever hands the
    // array out must set |v| to NULL first, or the caller would hold freed texts.
    ~LastSnids() { zv_db_free_values(&v, n); }
};

struct Status {
    int status = OVRA_DB_TRANSFERS_STATUS_NULL;
    uint64_t last_update = kNone;
    const char *error_session = nullptr; // session whose error is reported
};

// Works in two passes. The first finds each part's newest session and the latest update over all
// parts; the second judges the session states. They can't be merged, because the timeout test
// needs the final |last_update|. |last| must arrive with |n| NULL entries.
int walk_parts(zv_db_ctx_t *ctx, const char *t, const char *x, LastSnids &last, Status *st) {
    static const char *const fn = "ovra_db_transfers_get_status_with_last_snids";
    bool complete = true;
    for (size_t p = 0; p < last.n; ++p) {
        int none = 0;
        int rc =
            ovra_db_transfers_get_last_snid_by_part_number(ctx, t, x, p + 1, &last.v[p], &none);
        if (rc != 0) {
            zv_err("%s: Internal error: could not retrieve last session id.", fn);
            return rc;
        }
        if (none) {
            complete = false;
            break;
        }
        // Progress writes also store "end_time_usec", so for a running session it is the time of
        // the last update. The maximum over the parts is kept: ends of 50 and 80 give 80, and
        // parts without one are skipped.
        uint64_t end = kNone;
        if ((rc = read_u64(ctx, xsm(t, x, last.v[p]), "end_time_usec", &end)) != 0)
            return rc;
        if (end != kNone && (st->last_update == kNone || end > st->last_update))
            st->last_update = end;
    }
    // A part without a session means the transfer has not fully started. It is waiting, or failed
    // once the wait limit since its submission has passed; without a submission time it stays
    // waiting.
    if (!complete) {
        // Only logged; the status below is still worked out for several parts.
        if (last.n != 1)
            zv_err("%s: Internal error - detected multiple parts for a waiting transfer.  This "
                   "shouldn't happen.",
                   fn);
        uint64_t submitted = kNone;
        int rc = read_u64(ctx, first_xss(t, x), "submission_time_usec", &submitted);
        if (rc != 0)
            return rc;
        st->status = OVRA_DB_TRANSFERS_STATUS_WAITING;
        if (submitted != kNone &&
            now_usec() - submitted >= OVRA_DB_TRANSFERS_WAIT_LIMIT_SEC * 1000000ULL)
            st->status = OVRA_DB_TRANSFERS_STATUS_FAILED;
        // NULL here, since the walk stopped at a part without a session and later entries were
        // never filled. The caller then reports the default error texts.
        st->error_session = last.v[last.n - 1];
        return 0;
    }
    size_t running = 0, completed = 0;
    int other = OVRA_DB_TRANSFERS_STATUS_NULL;
    // Unless a timed-out part replaces it below, the error reported is that of the last part's
    // newest session.
    st->error_session = last.v[last.n - 1];
    for (size_t p = 0; p < last.n; ++p) {
        int s = 0;
        int rc = ovra_db_transfers_get_session_status(ctx, t, x, last.v[p], &s);
        if (rc != 0)
            return rc;
        // The first failed part in part order settles the result and later parts are not looked
        // at. While its retry timeout has not run out, a retry may still come, so the transfer
        // counts as running.
        if (s == OVRA_DB_TRANSFERS_STATUS_FAILED) {
            int timed_out = 0;
            if ((rc = ovra_db_transfers_is_timed_out(ctx, t, x, last.v[p], st->last_update,
                                                     &timed_out)) != 0)
                return rc;
            st->status =
                timed_out ? OVRA_DB_TRANSFERS_STATUS_FAILED : OVRA_DB_TRANSFERS_STATUS_RUNNING;
            if (timed_out)
                st->error_session = last.v[p];
            return 0;
        }
        if (s == OVRA_DB_TRANSFERS_STATUS_COMPLETED)
            ++completed;
        else if (s == OVRA_DB_TRANSFERS_STATUS_RUNNING)
            ++running;
        else
            other = s;
    }
    // One running part is enough for running, and completed needs all parts. Completed, running,
    // completed gives running; completed, completed, partially completed gives |other|, the last
    // status that was neither.
    st->status = running > 0           ? OVRA_DB_TRANSFERS_STATUS_RUNNING
                 : completed == last.n ? OVRA_DB_TRANSFERS_STATUS_COMPLETED
                                       : other;
    return 0;
}

// Fills |last|, which the caller owns even on failure. |status| and |last_update_usec| are written
// only at the end, so a failing call leaves them as they were.
int status_of(zv_db_ctx_t *ctx, const char *t, const char *x, int *status, char **error_code,
              char **error_desc, LastSnids &last, uint64_t *last_update_usec) {
    uint64_t n = kNone;
    int rc = read_u64(ctx, first_xss(t, x), "multi_session", &n);
    if (rc != 0)
        return rc;
    // The part count sizes the array and drives one round of reads per part, so an absent, zero or
    // oversized count is refused before allocating.
    if (n == 0 || n == kNone || n > OVRA_DB_TRANSFERS_PARTS_MAX) {
        zv_err("%s: Internal error - unexpected number of parts.  Expected >=1.  Got %llu",
               "ovra_db_transfers_get_status_with_last_snids", static_cast<unsigned long long>(n));
        return EINVAL;
    }
    // Zeroed, so that entries of parts not reached are NULL when the array is freed or examined.
    last.v = static_cast<char **>(calloc(n, sizeof(char *)));
    if (!last.v)
        return ENOMEM;
    last.n = n;
    Status st;
    if ((rc = walk_parts(ctx, t, x, last, &st)) != 0)
        return rc;
    if (error_code || error_desc) {
        Text code, desc;
        // When the session has neither error field, both texts stay NULL and the defaults are
        // handed out instead.
        if (st.error_session && (rc = ovra_db_transfers_get_session_error(
                                     ctx, t, x, st.error_session, code.out(), desc.out())) != 0)
            return rc;
        if ((rc = hand(code.null() ? xfer_default_error_code : code.get(), error_code)) != 0)
            return rc;
        if ((rc = hand(desc.null() ? xfer_default_error_desc : desc.get(), error_desc)) != 0) {
            // The caller gets both texts or none, so the code already handed out is taken back.
            if (error_code)
                zv_db_free_value(error_code);
            return rc;
        }
    }
    if (status)
        *status = st.status;
    if (last_update_usec)
        *last_update_usec = st.last_update;
    return 0;
}

} // namespace

extern "C" {

int ovra_db_transfers_get_status_with_last_snids(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                 int *status, char **error_code, char **error_desc,
                                                 char ***last_snids, uint64_t *last_update_usec,
                                                 size_t *parts) {
    // These two are checked and cleared before the other arguments, so a caller may free the array
    // whatever the result.
    if (!last_snids || !parts) {
        zv_err("%s: Internal error - bad function initialization.",
               "ovra_db_transfers_get_status_with_last_snids");
        return EINVAL;
    }
    *last_snids = nullptr;
    *parts = 0;
    if (!ctx || !t || !x)
        return EINVAL;
    return guarded([&] {
        LastSnids last;
        int rc = status_of(ctx, t, x, status, error_code, error_desc, last, last_update_usec);
        if (rc == 0) {
            *last_snids = last.v;
            *parts = last.n;
            // Ownership has moved to the caller; without this the destructor would free the array
            // just handed out.
            last.v = nullptr;
        }
        return rc;
    });
}

int ovra_db_transfers_get_status(zv_db_ctx_t *ctx, const char *t, const char *x, int *status,
                                 char **error_code, char **error_desc, uint64_t *last_update_usec) {
    char **last = nullptr;
    size_t n = 0;
    int rc = ovra_db_transfers_get_status_with_last_snids(ctx, t, x, status, error_code, error_desc,
                                                          &last, last_update_usec, &n);
    zv_db_free_values(&last, n);
    return rc;
}

// A failed session still within its retry timeout makes the transfer running, hence active; a
// waiting transfer is not active.
int ovra_db_transfers_is_active(zv_db_ctx_t *ctx, const char *t, const char *x, int *active) {
    if (!active)
        return EINVAL;
    int status = 0;
    int rc = ovra_db_transfers_get_status(ctx, t, x, &status, nullptr, nullptr, nullptr);
    if (rc == 0)
        *active = status == OVRA_DB_TRANSFERS_STATUS_RUNNING ? 1 : 0;
    return rc;
}

// Sessions are scored by their own id and ids count upwards, so the first entry in reverse order
// is the newest session. With sessions 2 and 5 in the part, |*snid| is "5". A part without
// sessions returns 0 with a NULL id and |*none| 1.
int ovra_db_transfers_get_last_snid_by_part_number(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                   uint64_t part, char **snid, int *none) {
    if (!snid)
        return EINVAL;
    *snid = nullptr;
    if (!ctx || !t || !x)
        return EINVAL;
    return guarded([&] {
        Texts m;
        int rc = zv_db_zset_get_by_reverse_index(ctx, part_snids(t, x, utext(part)).c_str(), 0, 0,
                                                 0, 0, m.out(), nullptr, m.count());
        if (rc != 0)
            return rc;
        if (none)
            *none = m.size() == 0 || !m[0] ? 1 : 0;
        if (m.size() > 0 && m[0]) {
            *snid = m.data()[0];
            // Takes the text out of |m|, which would otherwise free it on return.
            m.data()[0] = nullptr;
        }
        return 0;
    });
}

// Compares the time since |last_update_usec| with the session's "retry_timeout", stored in
// seconds. With a timeout of 30 and an update at 100 s, it is timed out from 130 s on. If either
// value is absent the answer is 0.
int ovra_db_transfers_is_timed_out(zv_db_ctx_t *ctx, const char *t, const char *x, const char *s,
                                   uint64_t last_update_usec, int *timed_out) {
    if (!ctx || !t || !x || !s || !timed_out)
        return EINVAL;
    return guarded([&] {
        uint64_t timeout = kNone;
        int rc = read_u64(ctx, xsm(t, x, s), "retry_timeout", &timeout);
        if (rc != 0)
            return rc;
        *timed_out = timeout != kNone && last_update_usec != kNone &&
                             now_usec() - last_update_usec >= timeout * 1000000ULL
                         ? 1
                         : 0;
        return 0;
    });
}

// |*error_code| and |*error_desc| must hold NULL or a heap text on entry, because the old value is
// freed before being replaced. When both fields are absent they are left alone; when one is
// absent, its out becomes NULL.
int ovra_db_transfers_get_session_error(zv_db_ctx_t *ctx, const char *t, const char *x,
                                        const char *s, char **error_code, char **error_desc) {
    if (!ctx || !t || !x || !s)
        return EINVAL;
    return guarded([&] {
        Texts v;
        int rc = hmget(ctx, xsm(t, x, s), {"error_code", "error_desc"}, v);
        if (rc != 0 || (!v[0] && !v[1]))
            return rc;
        if (error_code) {
            zv_db_free_value(error_code);
            *error_code = v.data()[0];
            v.data()[0] = nullptr;
        }
        if (error_desc) {
            zv_db_free_value(error_desc);
            *error_desc = v.data()[1];
            v.data()[1] = nullptr;
        }
        return 0;
    });
}

int ovra_db_transfers_get_session_status(zv_db_ctx_t *ctx, const char *t, const char *x,
                                         const char *s, int *status) {
    if (!ctx || !t || !x || !s || !status)
        return EINVAL;
    return guarded([&] {
        Text v;
        int rc = zv_db_hash_get(ctx, xsm(t, x, s).c_str(), "status", v.out());
        if (rc != 0)
            return rc;
        // Unlike the numeric readers, a missing status is an error, and it makes the status of the
        // whole transfer fail with EINVAL.
        if (v.null())
            return EINVAL;
        *status = ovra_db_transfers_get_status_from_str(v.get());
        return 0;
    });
}

// Returns 0 with UINT64_MAX in |*parts| when the field is absent, so callers must check the range
// before using it as a count.
int ovra_db_transfers_get_multi_session_number_of_parts(zv_db_ctx_t *ctx, const char *t,
                                                        const char *x, const char *s,
                                                        uint64_t *parts) {
    if (!ctx || !t || !x || !s || !parts)
        return EINVAL;
    return guarded([&] { return read_u64(ctx, xss(t, x, s), "multi_session", parts); });
}

// The field is written only with action 0, so a spec stored by another action alone yields
// UINT64_MAX.
int ovra_db_transfers_get_submission_time_usec(zv_db_ctx_t *ctx, const char *t, const char *x,
                                               const char *s, uint64_t *usec) {
    if (!ctx || !t || !x || !s || !usec)
        return EINVAL;
    return guarded([&] { return read_u64(ctx, xss(t, x, s), "submission_time_usec", usec); });
}

// Reads "end_time_usec", which progress writes keep moving forward, so a value does not mean that
// the session has ended.
int ovra_db_transfers_get_last_updated_at_usec(zv_db_ctx_t *ctx, const char *t, const char *x,
                                               const char *s, uint64_t *usec) {
    if (!ctx || !t || !x || !s || !usec)
        return EINVAL;
    return guarded([&] { return read_u64(ctx, xsm(t, x, s), "end_time_usec", usec); });
}

} // extern "C"
