/*
 * ovra_db_fp_counts.cpp - recursive counts: the job queue, job records,
 * the path index, and the calculate and invalidate runners.
 */
#include "ovra_db_fp_counts.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ovra_db_fp_cache.h"
#include "ovra_db_fp_internal.h"
#include "ovra_db_fp_link.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_list.h"
#include "zv_db_zset.h"
#include "zv_log.h"

using namespace ovradb;
using namespace ovradb::fp;

namespace {

// Keeps recursive totals of directories, links, files and bytes per folder by running numbered
// jobs. Enqueueing stores a job's type and base path in a hash and pushes "<t>:<job>" on this one
// list; whoever dequeues it runs the matching runner. Calculate sums a subtree into the job's own
// hash and only then points the path index at that job, so a reader goes from path to job number
// to counts text. Invalidate drops index entries instead. All shared state lives in the database:
// the queue, job hashes, index, completion markers, and the sets of active and completed jobs.
constexpr const char kQueue[] = "file:rcnid:list";
constexpr size_t kScanPage = 100;

std::string job_key(const char *t, const std::string &j) {
    return key("ffc", {t, j});
}
std::string marker_key(const char *t, const std::string &j) {
    return key("fcs", {t, j});
}
std::string index_key(const char *t) {
    return key("fpc", {t});
}
std::string active_key(const char *t) {
    return key("file:rcnid_act:{zset}", {t});
}
std::string completed_key(const char *t) {
    return key("file:rcnid_comp:{zset}", {t});
}
std::string jobs_key(const char *t) {
    return key("file:rcnid:{zset}", {t});
}

// The queue rule: |path| begins with |base| and continues with nothing or "/".
bool covers(const std::string &base, const std::string &path) {
    // The character after the prefix must be a slash, so "/a" covers "/a" and "/a/b" but not
    // "/ab". Base "/" does not cover "/a", because the character at index 1 is "a"; below()
    // therefore handles the root on its own.
    return path.compare(0, base.size(), base) == 0 &&
           (path.size() == base.size() || path[base.size()] == '/');
}

// |path| lies at or below |base| (every path lies below "/").
bool below(const std::string &base, const std::string &path) {
    if (base == "/")
        return !path.empty() && path[0] == '/';
    return covers(base, path);
}

// The member order is part of the contract: callers fill this by position as dirs, links, files,
// bytes, and swapping two size_t members would still compile. The stored text uses the same order.
struct Counts {
    size_t dirs = 0, links = 0, files = 0;
    uint64_t bytes = 0;
    bool zero() const { return dirs == 0 && links == 0 && files == 0 && bytes == 0; }
};

// Two directories, no links, five files and 1024 bytes become "2:0:5:1024", which parse_counts()
// reads back.
std::string counts_text(const Counts &c) {
    return utext(c.dirs) + ":" + utext(c.links) + ":" + utext(c.files) + ":" + utext(c.bytes);
}

// Accepts exactly four decimal numbers separated by colons and writes to the output only after all
// four have parsed, so a failure leaves the caller's value as it was.
bool parse_counts(const char *text, Counts *c) {
    uint64_t v[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        // strtoull would skip blanks and accept a sign, so "-1" would turn into a huge count;
        // requiring a digit first rules that out, and empty fields as well.
        if (*p < '0' || *p > '9')
            return false;
        // strtoull reports overflow only through errno, which has to be cleared first or an older
        // error would be taken for one.
        errno = 0;
        v[i] = strtoull(p, &end, 10);
        // The first three numbers must end at a colon and the fourth at the end of the text, so
        // both "1:2:3" and "1:2:3:4:5" are refused.
        if (errno != 0 || *end != (i < 3 ? ':' : '\0'))
            return false;
        p = end + 1;
    }
    c->dirs = static_cast<size_t>(v[0]);
    c->links = static_cast<size_t>(v[1]);
    c->files = static_cast<size_t>(v[2]);
    c->bytes = v[3];
    return true;
}

// Reads a job's type and base path; EINVAL when either is missing.
int job_info(zv_db_ctx_t *ctx, const char *t, const std::string &j, std::string *type,
             std::string *base) {
    Texts v;
    int rc = hmget(ctx, job_key(t, j), {"type", "base_path"}, v);
    if (rc != 0)
        return rc;
    if (!v[0] || !v[1])
        return EINVAL;
    *type = v[0];
    *base = v[1];
    return 0;
}

// Adds the delta to the path and to each folder above it up to the base, which is what makes the
// stored counts recursive. With base "/a", path "/a/b/c" and two files of 10 bytes in all,
// "/a/b/c", "/a/b" and "/a" each gain 0:0:2:10. The sums go on top of what the job's hash already
// holds.
int add_counts(zv_db_ctx_t *ctx, const char *t, const std::string &j, const std::string &base,
               const std::string &path, const Counts &delta) {
    // The climb ends when it meets the base, so a path outside it is refused before anything is
    // written.
    if (!below(base, path))
        return EINVAL;
    const std::string hash = job_key(t, j);
    std::string cur = path;
    for (;;) {
        Text old;
        int rc = zv_db_hash_get(ctx, hash.c_str(), cur.c_str(), old.out());
        if (rc != 0)
            return rc;
        Counts c;
        // A folder without a field starts from zero, while a field that is present but malformed
        // stops the update instead of being overwritten.
        if (!old.null() && !parse_counts(old.get(), &c))
            return EINVAL;
        c.dirs += delta.dirs;
        c.links += delta.links;
        c.files += delta.files;
        c.bytes += delta.bytes;
        if ((rc = zv_db_hash_set(ctx, hash.c_str(), cur.c_str(), counts_text(c).c_str())) != 0)
            return rc;
        // A zero delta stops after the first level: it has made sure the folder has a field, at
        // least "0:0:0:0", and adding nothing to the parents would only cost round trips.
        if (delta.zero() || cur == base)
            return 0;
        const std::string up = dirname_of(cur);
        // The top of the tree is its own parent, so this ends the climb there.
        if (up == cur)
            return 0;
        cur = up;
    }
}

// The job's periodic sign of life: its score in the active set, at most once a second.
class Life {
public:
    // Keeps the pointer to t but copies the job id, so the text behind t must outlive the object.
    Life(zv_db_ctx_t *ctx, const char *t, const std::string &j) : ctx_(ctx), t_(t), j_(j) {}
    int tick() {
        const int64_t now = now_sec();
        // The starting value 0 lets the first call through at once; later calls within the same
        // second return without touching the database, so tick() can be called for every entry of
        // a walk.
        if (now <= last_)
            return 0;
        last_ = now;
        return ovra_db_fp_mark_recursive_counts_active(ctx_, t_, j_.c_str(),
                                                       static_cast<double>(now));
    }

private:
    zv_db_ctx_t *ctx_;
    const char *t_;
    std::string j_;
    int64_t last_ = 0;
};

// A link of its own for a blocking wait.
struct OwnLink {
    // The destructor closes the link on each way out of the function that waits on it, early error
    // returns included.
    zv_db_ctx_t *ctx = nullptr;
    ~OwnLink() { ovra_db_close(&ctx); }
    int open() { return ovra_db_open(&ctx, "ovra_db_fp", ZV_DB_TABLE_FP, ZV_DB_OPEN_QUIET, 0); }
};

// The times are stored before the job is marked complete, because completion wakes the waiters and
// a woken reader should find the stop time in place.
int write_stats(zv_db_ctx_t *ctx, const char *t, const std::string &j, int64_t start) {
    int rc = ovra_db_fp_set_recursive_counts_stats(ctx, t, j.c_str(), static_cast<uint64_t>(start),
                                                   static_cast<uint64_t>(now_sec()));
    return rc != 0 ? rc : ovra_db_fp_mark_recursive_counts_complete(ctx, t, j.c_str());
}

// Walks the base path's subtree and records every folder's counts.
int walk(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t, const std::string &j,
         const std::string &base, const std::string &suffix, Life &life, Counts *last) {
    pvcl_dir_t *dir = nullptr;
    int rc = pvcl_dir_open(pvcl, base.c_str(), &dir, PVCL_DIR_RECURSIVE);
    if (rc != 0)
        return rc;
    if (zv_dbg_level() > 0)
        zv_dbg("RECURSIVE_COUNTS: begin calc, tnid='%s', rcnid='%s', base_path='%s'", t, j.c_str(),
               base.c_str());
    // Gives the base a field of its own before any entry is read, so an empty folder ends up with
    // known zero counts rather than with none.
    rc = add_counts(ctx, t, j, base, base, Counts{});
    std::string folder;
    bool have_folder = false;
    Counts counts;
    char name[PVCL_PATH_MAX];
    while (rc == 0 && pvcl_dir_next(pvcl, &dir, name) == 0) {
        if ((rc = life.tick()) != 0)
            break;
        size_t len = strlen(name);
        // Removes a trailing slash from a directory name so that its base name and parent come out
        // as they do for a file; the length test keeps a lone "/" intact.
        if (len > 1 && name[len - 1] == '/')
            name[--len] = '\0';
        if (ovra_db_fp_ignore_file(suffix.c_str(), basename_of(name).c_str()))
            continue;
        zv_stat_t st{};
        // An entry that cannot be stat'ed is left out of the counts and does not fail the job.
        if (pvcl_dir_stat(pvcl, &dir, &st, 0) != 0)
            continue;
        std::string path;
        if ((rc = join(base, name, &path)) != 0)
            break;
        const std::string parent = dirname_of(path);
        // Entries are totalled in memory while they share a parent and written when the parent
        // changes, which saves a climb to the base per entry. In base "/a", folder "x", file "y"
        // of 5 bytes and then "x/z" of 7 bytes write 1:0:1:5 to "/a", then 0:0:1:7 to "/a/x" and
        // "/a", leaving "/a" at 1:0:2:12. Coming back to a folder later is fine, since each write
        // adds.
        if (!have_folder || parent != folder) {
            if (have_folder && (rc = add_counts(ctx, t, j, base, folder, counts)) != 0)
                break;
            folder = parent;
            have_folder = true;
            counts = Counts{};
        }
        if (st.type == ZV_FILE_TYPE_DIR) {
            // Creates the field even if the directory turns out to be empty. Being a zero delta,
            // it leaves alone any sums already stored for that directory.
            if ((rc = add_counts(ctx, t, j, base, path, Counts{})) != 0)
                break;
            ++counts.dirs;
        } else if (ovra_db_fp_is_link(name)) {
            ++counts.links;
        } else {
            ++counts.files;
            // A negative size counts as no bytes, as the cast would otherwise make it enormous.
            // Links add nothing to the byte total.
            counts.bytes += st.size > 0 ? static_cast<uint64_t>(st.size) : 0;
        }
    }
    // The last group has no following entry to trigger its write, so it is written here, unless
    // the walk has already failed.
    if (rc == 0 && have_folder)
        rc = add_counts(ctx, t, j, base, folder, counts);
    if (rc == 0 && zv_dbg_level() > 0)
        zv_dbg("RECURSIVE_COUNTS: end calc, tnid='%s', rcnid='%s', base_path='%s'", t, j.c_str(),
               base.c_str());
    pvcl_dir_close(pvcl, &dir);
    *last = counts;
    return rc;
}

// Points the path index at the job for every field of its hash.
int index_job(zv_db_ctx_t *ctx, const char *t, const std::string &j, const std::string &base) {
    const std::string index = index_key(t);
    int rc;
    // A job for the root replaces the whole index, so paths that no longer exist do not linger.
    // Other jobs only overwrite the entries of the fields they hold.
    if (base == "/" && (rc = zv_db_delete(ctx, index.c_str())) != 0)
        return rc;
    const std::string hash = job_key(t, j);
    uint64_t cursor = 0;
    do {
        Texts fields, values;
        size_t n = 0;
        if ((rc = zv_db_hash_scan(ctx, &cursor, hash.c_str(), nullptr, kScanPage, fields.out(),
                                  values.out(), &n)) != 0)
            return rc;
        *fields.count() = n;
        *values.count() = n;
        // In a do-while loop, continue goes on to the cursor test, so an empty page in the middle
        // of the scan does not end it.
        if (n == 0)
            continue;
        std::vector<const char *> names, ids(n, j.c_str());
        for (size_t i = 0; i < n; ++i)
            names.push_back(fields[i]);
        if ((rc = zv_db_hash_amset(ctx, index.c_str(), names.data(), ids.data(), n)) != 0)
            return rc;
    } while (cursor != 0);
    return 0;
}

// Deletes the completed jobs whose results this one replaces.
void supersede(zv_db_ctx_t *ctx, const char *t, const std::string &j, const std::string &base) {
    // This cleanup is best effort: the new results are already indexed when it runs, so failures
    // here are ignored and do not fail the job.
    Texts done;
    if (zv_db_zset_get_by_index(ctx, completed_key(t).c_str(), 0, 0, 1, 1, done.out(), nullptr,
                                done.count()) != 0)
        return;
    for (size_t i = 0; i < done.size(); ++i) {
        // The current job is in the completed set by now and has to be skipped, or it would delete
        // its own results.
        if (!done[i] || j == done[i])
            continue;
        Texts v;
        if (hmget(ctx, job_key(t, done[i]), {"base_path", "stop_time"}, v) != 0 || !v[0] || !v[1])
            continue;
        // Only jobs whose base lies inside this one's go: a finished job for "/a" removes an older
        // one for "/a/b" but keeps one for "/ab" or "/".
        if (covers(base, v[0]))
            ovra_db_fp_delete_recursive_counts(ctx, t, done[i]);
    }
}

int calculate(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *user, const char *t, const std::string &j,
              Counts *last) {
    // Taken before any work so that the recorded start time spans the whole run.
    const int64_t start = now_sec();
    std::string suffix, type, base;
    int rc = resume_suffix(user, &suffix);
    if (rc != 0 || (rc = job_info(ctx, t, j, &type, &base)) != 0)
        return rc;
    // Refuses a job queued for the other runner, so calling the wrong runner by mistake changes no
    // counts.
    if (type != ovra_db_fp_get_rc_type_str(OVRA_DB_FP_RC_TYPE_CALCULATE) || no_id(base.c_str()))
        return EINVAL;
    Life life(ctx, t, j);
    // The order matters. The first tick puts the job in the active set, where enqueueing can match
    // it; the walk fills the job's hash unseen by index readers; indexing then switches them over;
    // the stop time and marker come last. When the walk fails, the index still points at the
    // previous jobs. A second run of the same job would add to the sums of the first.
    if ((rc = life.tick()) != 0 || (rc = walk(ctx, pvcl, t, j, base, suffix, life, last)) != 0 ||
        (rc = index_job(ctx, t, j, base)) != 0 || (rc = write_stats(ctx, t, j, start)) != 0)
        return rc;
    // Has to follow the indexing: until then the index may still point at the very jobs deleted
    // here.
    supersede(ctx, t, j, base);
    return 0;
}

// The job id of an index value, or false when it has none.
bool job_number(const char *text, uint64_t *out) {
    return text && parse_u64(text, out);
}

int invalidate(zv_db_ctx_t *ctx, const char *t, const std::string &j) {
    const int64_t start = now_sec();
    std::string type, base;
    int rc = job_info(ctx, t, j, &type, &base);
    if (rc != 0)
        return rc;
    if (type != ovra_db_fp_get_rc_type_str(OVRA_DB_FP_RC_TYPE_INVALIDATE) || no_id(base.c_str()))
        return EINVAL;
    Life life(ctx, t, j);
    if ((rc = life.tick()) != 0)
        return rc;
    Texts newest;
    if ((rc = zv_db_zset_get_by_index(ctx, completed_key(t).c_str(), 1, 1, 1, 1, newest.out(),
                                      nullptr, newest.count())) != 0)
        return rc;
    uint64_t limit = 0;
    // The highest completed job number is the cut-off. With a limit of 12, an entry held by job 9
    // is dropped while one held by job 13 stays, so results of a later calculation survive.
    // Without a completed job there is no cut-off, and the call returns EINVAL.
    if (newest.size() != 1 || !job_number(newest[0], &limit))
        return EINVAL;
    const std::string index = index_key(t);
    Text holder;
    if ((rc = zv_db_hash_get(ctx, index.c_str(), base.c_str(), holder.out())) != 0)
        return rc;
    uint64_t id = 0;
    if (job_number(holder.get(), &id) && id <= limit &&
        (rc = zv_db_hash_delete(ctx, index.c_str(), base.c_str())) != 0)
        return rc;
    // Names below the base match literally, whatever characters they hold.
    const std::string pattern = base == "/" ? std::string("/*") : glob_escape(base) + "/*";
    uint64_t cursor = 0;
    do {
        Texts fields, values;
        size_t n = 0;
        if ((rc = zv_db_hash_scan(ctx, &cursor, index.c_str(), pattern.c_str(), kScanPage,
                                  fields.out(), values.out(), &n)) != 0)
            return rc;
        *fields.count() = n;
        *values.count() = n;
        std::vector<const char *> stale;
        for (size_t i = 0; i < n; ++i)
            if (fields[i] && job_number(values[i], &id) && id <= limit)
                stale.push_back(fields[i]);
        // Pages without stale entries skip the delete, so it is not sent with an empty field list.
        if (!stale.empty() &&
            (rc = zv_db_hash_amdelete(ctx, index.c_str(), stale.data(), stale.size())) != 0)
            return rc;
        if ((rc = life.tick()) != 0)
            return rc;
    } while (cursor != 0);
    return write_stats(ctx, t, j, start);
}

} // namespace

extern "C" {

// Hands back an existing job when an active or queued one of the same type covers the path, and
// creates a new one otherwise. A request for "/a/b" thus joins a pending calculation of "/a",
// while an invalidation of "/a" does not satisfy it.
int ovra_db_fp_enqueue_recursive_counts(zv_db_ctx_t *ctx, const char *t, int type, const char *path,
                                        char **job) {
    if (!ctx || !t || !job ||
        (type != OVRA_DB_FP_RC_TYPE_CALCULATE && type != OVRA_DB_FP_RC_TYPE_INVALIDATE))
        return EINVAL;
    *job = nullptr;
    return guarded([&] {
        const std::string want = ovra_db_fp_get_rc_type_str(type);
        const std::string p = zv_db_null_proof(path);
        auto matches = [&](const std::string &j, bool *hit) {
            std::string jt, base;
            int rc = job_info(ctx, t, j, &jt, &base);
            *hit = rc == 0 && jt == want && covers(base, p);
            return rc;
        };
        Texts active;
        int rc = zv_db_zset_get_by_index(ctx, active_key(t).c_str(), 0, 0, 1, 1, active.out(),
                                         nullptr, active.count());
        if (rc != 0)
            return rc;
        for (size_t i = 0; i < active.size(); ++i) {
            bool hit = false;
            if (!active[i])
                continue;
            if ((rc = matches(active[i], &hit)) != 0)
                return rc;
            if (hit)
                return hand(active[i], job);
        }
        Texts queued;
        if ((rc = zv_db_list_get(ctx, kQueue, 0, 0, 1, 1, queued.out(), queued.count())) != 0)
            return rc;
        for (size_t i = 0; i < queued.size(); ++i) {
            if (!queued[i])
                continue;
            const std::string item = queued[i];
            const size_t colon = item.find(':');
            // The queue is shared, so items whose part before the first colon is not exactly this
            // t are passed over.
            if (colon == std::string::npos || item.compare(0, colon, t) != 0)
                continue;
            const std::string j = item.substr(colon + 1);
            bool hit = false;
            if ((rc = matches(j, &hit)) != 0)
                return rc;
            if (hit)
                return hand(j, job);
        }
        int64_t n = 0;
        // The counter is kept per t and the job number doubles as its score, so a higher number
        // means a later job, which the cut-off in invalidate() relies on.
        if ((rc = zv_db_incr(ctx, key("file:rcnid:incr", {t}).c_str(), nullptr, &n)) != 0)
            return rc;
        const std::string j = itext(n);
        // The push comes last: a waiting consumer can take the job the moment it is queued, and
        // its runner needs the type and base path to be stored by then.
        if ((rc = zv_db_zset_add(ctx, jobs_key(t).c_str(), j.c_str(), static_cast<double>(n))) !=
                0 ||
            (rc = ovra_db_fp_set_recursive_counts_info(ctx, t, j.c_str(), type, path)) != 0 ||
            (rc = zv_db_list_rpush(ctx, kQueue, (std::string(t) + ":" + j).c_str(), nullptr)) != 0)
            return rc;
        return hand(j, job);
    });
}

int ovra_db_fp_dequeue_recursive_counts(uint64_t seconds, char **t, char **job) {
    if (!t || !job)
        return EINVAL;
    *t = nullptr;
    *job = nullptr;
    return guarded([&] {
        OwnLink link;
        int rc = link.open();
        if (rc != 0)
            return rc;
        Text item;
        // A wait that runs out is not an error: the result is 0 with both outputs NULL, so callers
        // must test the outputs as well as the return value.
        if ((rc = zv_db_list_blpop(link.ctx, kQueue, seconds, item.out())) != 0 || item.null())
            return rc;
        const std::string text = item.get();
        const size_t colon = text.find(':');
        if (colon == std::string::npos)
            return EINVAL;
        if ((rc = hand(text.substr(0, colon), t)) != 0)
            return rc;
        // The caller gets both texts or neither; if the second cannot be handed over, the first is
        // freed and cleared.
        if ((rc = hand(text.substr(colon + 1), job)) != 0) {
            free(*t);
            *t = nullptr;
        }
        return rc;
    });
}

int ovra_db_fp_get_recursive_counts_status(const char *t, const char *job, uint64_t seconds,
                                           int *done) {
    if (!t || !job || !done)
        return EINVAL;
    *done = 0;
    return guarded([&] {
        OwnLink link;
        int rc = link.open();
        if (rc != 0)
            return rc;
        const std::string marker = marker_key(t, job);
        Text item;
        // Source and destination are the same list, so the marker is put back as it is taken.
        // Completion can therefore be seen by many waiters, and by one that asks long after the
        // job ended.
        if ((rc = zv_db_list_brpoplpush(link.ctx, marker.c_str(), marker.c_str(), seconds,
                                        item.out())) != 0)
            return rc;
        *done = item.null() ? 0 : 1;
        return 0;
    });
}

int ovra_db_fp_get_recursive_counts_info(zv_db_ctx_t *ctx, const char *t, const char *job,
                                         int *type, char **base) {
    if (!ctx || !t || !job)
        return EINVAL;
    if (type)
        *type = 0;
    if (base)
        *base = nullptr;
    return guarded([&] {
        Texts v;
        int rc = hmget(ctx, job_key(t, job), {"type", "base_path"}, v);
        if (rc != 0)
            return rc;
        if (type)
            *type = ovra_db_fp_get_rc_type_from_str(v[0]);
        // A job without a stored base path leaves the output NULL and still returns 0, unlike
        // job_info(), which treats that as EINVAL.
        if (base && v[1])
            return hand(v[1], base);
        return 0;
    });
}

int ovra_db_fp_set_recursive_counts_info(zv_db_ctx_t *ctx, const char *t, const char *job, int type,
                                         const char *base) {
    if (!ctx || !t || !job || type < 0 || type > OVRA_DB_FP_RC_TYPE_INVALIDATE)
        return EINVAL;
    return guarded([&] {
        const char *fields[] = {"type", "base_path"};
        const char *values[] = {ovra_db_fp_get_rc_type_str(type), zv_db_null_proof(base)};
        return zv_db_hash_amset(ctx, job_key(t, job).c_str(), fields, values, 2);
    });
}

int ovra_db_fp_get_recursive_counts_stats(zv_db_ctx_t *ctx, const char *t, const char *job,
                                          uint64_t *start, uint64_t *stop) {
    if (!ctx || !t || !job)
        return EINVAL;
    return guarded([&] {
        Texts v;
        int rc = hmget(ctx, job_key(t, job), {"start_time", "stop_time"}, v);
        if (rc != 0)
            return rc;
        // A time not yet recorded reads as 0, so a stop time of 0 marks a job that has not
        // finished.
        if (start)
            *start = v[0] ? ovra_db_uint_from_str(v[0]) : 0;
        if (stop)
            *stop = v[1] ? ovra_db_uint_from_str(v[1]) : 0;
        return 0;
    });
}

int ovra_db_fp_set_recursive_counts_stats(zv_db_ctx_t *ctx, const char *t, const char *job,
                                          uint64_t start, uint64_t stop) {
    if (!ctx || !t || !job)
        return EINVAL;
    return guarded([&] {
        const std::string a = utext(start), b = utext(stop);
        const char *fields[] = {"start_time", "stop_time"};
        const char *values[] = {a.c_str(), b.c_str()};
        return zv_db_hash_amset(ctx, job_key(t, job).c_str(), fields, values, 2);
    });
}

int ovra_db_fp_mark_recursive_counts_active(zv_db_ctx_t *ctx, const char *t, const char *job,
                                            double score) {
    if (!ctx || !t || !job)
        return EINVAL;
    // Adding a job again just moves its score, so the score tells when the job last reported in.
    return guarded([&] { return zv_db_zset_add(ctx, active_key(t).c_str(), job, score); });
}

int ovra_db_fp_mark_recursive_counts_complete(zv_db_ctx_t *ctx, const char *t, const char *job) {
    if (!ctx || !t || !job)
        return EINVAL;
    return guarded([&] {
        int rc = zv_db_zset_remove(ctx, active_key(t).c_str(), job);
        // Scored by job number and not by finishing time: job "12" gets 12 even if it ends after
        // job 13. This keeps the last member the highest number, as invalidate() expects.
        if (rc == 0)
            rc = zv_db_zset_add(ctx, completed_key(t).c_str(), job, strtod(job, nullptr));
        // The marker is pushed only after both sets are updated, since it releases those waiting
        // in ovra_db_fp_get_recursive_counts_status().
        if (rc == 0)
            rc = zv_db_list_lpush(ctx, marker_key(t, job).c_str(), "1", nullptr);
        return rc;
    });
}

int ovra_db_fp_delete_recursive_counts(zv_db_ctx_t *ctx, const char *t, const char *job) {
    if (!ctx || !t || !job)
        return EINVAL;
    return guarded([&] {
        // Only a failure to delete the hash is reported; the removals after it are attempted
        // regardless and their results ignored. Index entries are not touched, and a lookup
        // through one that still names this job finds no counts and reports them as unknown.
        int rc = zv_db_delete(ctx, job_key(t, job).c_str());
        if (rc != 0)
            return rc;
        zv_db_list_remove(ctx, kQueue, 0, 0, (std::string(t) + ":" + job).c_str());
        for (const std::string &set : {jobs_key(t), active_key(t), completed_key(t)})
            zv_db_zset_remove(ctx, set.c_str(), job);
        zv_db_delete(ctx, marker_key(t, job).c_str());
        return 0;
    });
}

int ovra_db_fp_get_recursive_counts(zv_db_ctx_t *ctx, const char *t, const char *path, size_t *dirs,
                                    size_t *links, size_t *files, uint64_t *bytes, uint64_t *stop) {
    if (!ctx || !t || !path)
        return EINVAL;
    // Starts from the unknown values, which stay in place for a path without an index entry, a job
    // whose hash is gone, or counts text that does not parse.
    Counts c{OVRA_DB_FP_COUNT_UNKNOWN, OVRA_DB_FP_COUNT_UNKNOWN, OVRA_DB_FP_COUNT_UNKNOWN,
             OVRA_DB_FP_BYTES_UNKNOWN};
    int rc = guarded([&] {
        Text j;
        int r = zv_db_hash_get(ctx, index_key(t).c_str(), path, j.out());
        // A path that was never indexed returns 0 with unknown counts and leaves the stop output
        // unwritten, so callers should set it beforehand.
        if (r != 0 || j.null())
            return r;
        Texts v;
        if ((r = hmget(ctx, job_key(t, j.get()), {path, "stop_time"}, v)) != 0)
            return r;
        Counts found;
        if (v[0] && parse_counts(v[0], &found))
            c = found;
        if (stop)
            *stop = static_cast<uint64_t>(ovra_db_time_from_str(v[1]));
        return 0;
    });
    // The count outputs are filled in even when the lookup failed, so they hold either real counts
    // or the unknown values.
    if (dirs)
        *dirs = c.dirs;
    if (links)
        *links = c.links;
    if (files)
        *files = c.files;
    if (bytes)
        *bytes = c.bytes;
    return rc;
}

int ovra_db_fp_add_recursive_counts_with_base(zv_db_ctx_t *ctx, const char *t, const char *job,
                                              const char *base, const char *path, size_t dirs,
                                              size_t links, size_t files, uint64_t bytes) {
    if (!ctx || !t || !job || !base || !path)
        return EINVAL;
    return guarded([&] {
        // The base is taken from the caller without reading the job's hash, so it must be the
        // job's real base path or the climb will stop at the wrong folder.
        Counts delta{dirs, links, files, bytes};
        return add_counts(ctx, t, job, base, path, delta);
    });
}

int ovra_db_fp_add_recursive_counts(zv_db_ctx_t *ctx, const char *t, const char *job,
                                    const char *path, size_t dirs, size_t links, size_t files,
                                    uint64_t bytes) {
    if (!ctx || !t || !job || !path)
        return EINVAL;
    return guarded([&] {
        Text base;
        int rc = zv_db_hash_get(ctx, job_key(t, job).c_str(), "base_path", base.out());
        if (rc != 0)
            return rc;
        // Without a stored base path there is nowhere for the climb to stop, so an unprepared job
        // is refused.
        if (base.absent())
            return EINVAL;
        Counts delta{dirs, links, files, bytes};
        return add_counts(ctx, t, job, base.get(), path, delta);
    });
}

int ovra_db_fp_calculate_recursive_counts(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *user,
                                          const char *t, const char *job, size_t *dirs,
                                          size_t *links, size_t *files, uint64_t *bytes) {
    if (!ctx || !pvcl || !t || !job)
        return EINVAL;
    Counts last;
    int rc = guarded([&] { return calculate(ctx, pvcl, user, t, job, &last); });
    // On failure the caller's outputs keep their earlier values.
    if (rc == 0) {
        if (dirs)
            *dirs = last.dirs;
        if (links)
            *links = last.links;
        if (files)
            *files = last.files;
        if (bytes)
            *bytes = last.bytes;
    }
    return rc;
}

int ovra_db_fp_invalidate_recursive_counts(zv_db_ctx_t *ctx, const char *t, const char *job) {
    if (!ctx || !t || !job)
        return EINVAL;
    return guarded([&] { return invalidate(ctx, t, job); });
}

int ovra_db_fp_calculate_perm_count(zv_db_ctx_t *ctx, const char *t, const char *file,
                                    uint64_t *count) {
    if (!ctx || !t || !file || !count)
        return EINVAL;
    // The count is the size of the file's permission set, so no members are fetched.
    return guarded([&] { return zv_db_zset_size(ctx, file_perms_key(t, file).c_str(), count); });
}

} // extern "C"
