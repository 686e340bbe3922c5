/*
 * ovra_db_fp_cache.cpp - listing caches: build, page reads, in-place
 * updates, registry and invalidation, and the filters.
 */
#include "ovra_db_fp_cache.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ovra_db_fp_counts.h"
#include "ovra_db_fp_internal.h"
#include "ovra_db_fp_link.h"
#include "uac_cache.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_list.h"
#include "zv_db_zset.h"
#include "zv_encode.h"
#include "zv_log.h"
#include "zv_path_legal.h"

using namespace ovradb;
using namespace ovradb::fp;

namespace {

// Every letter a stored sort text may carry. parse_sort rejects others, so a new sort key must be
// added here as well as in score_of, or updates of caches sorted by it end in EINVAL.
constexpr const char kSortKeys[] = "bdflmnst";
// Limits both the copy parse_filter makes of a stored text and the comparison of an 'n' filter.
// Sharing one limit lets a filter read back from the store judge a name by the same leading bytes
// as the request's own filter.
constexpr size_t kNameCompare = 2048;
// Side files of the storage layer that listings and counts skip.
const char *const ignored_pttrns[] = {"*.zev-meta", "*.zev-preview"};

// A sort order, with key 0 for none. Name order is the special case: such a cache is stored as a
// list ordered by weight, while the other orders use a sorted set with scores. Code that touches a
// cache key must branch on list() to pick the matching calls.
struct Sort {
    char key = 0;
    bool desc = false;
    bool list() const { return key == 'n'; }
    // This text is part of the cache key and is also stored under ":sort", so parse_sort must
    // accept what it yields. Descending by name gives "-n", ascending by size "+s", and no key a
    // lone "-", told from a descending sort by its length.
    std::string text() const {
        return key ? std::string(1, desc ? '-' : '+') + key : std::string("-");
    }
};

// The low byte holds the key letter and a nonzero upper half means descending. For example
// 0x10000006E gives 'n' with desc set, whose text is "-n".
Sort sort_of(uint64_t word) {
    Sort s;
    s.key = static_cast<char>(word & 0xff);
    s.desc = (word >> 32) != 0;
    return s;
}

// Reads a stored sort text; false for one outside the eight keys.
bool parse_sort(const char *text, Sort *s) {
    if (strcmp(text, "-") == 0) {
        *s = Sort{};
        return true;
    }
    if (strlen(text) != 2 || (text[0] != '+' && text[0] != '-') || !text[1] ||
        !strchr(kSortKeys, text[1]))
        return false;
    s->key = text[1];
    s->desc = text[0] == '-';
    return true;
}

// Kinds whose value is a text pointer. ovra_db_fp_free_filters frees the value for these kinds
// alone, so a new text kind must be added here or its copy leaks.
bool is_text_kind(char k) {
    return k == 'g' || k == 'l' || k == 'm' || k == 'n';
}

// The text form of a filter. Texts are kept whole: a cut text would make
// filters that differ only in their tails share one cache.
std::string filter_text(const ovra_db_fp_filter_t &f) {
    // The longest number has 20 characters, so with the kind letter and the terminator it fits.
    // The output is the exact form parse_filter reads: a '[' filter with value -3 becomes "[-3".
    char buf[32];
    switch (f.kind) {
    case '(':
    case ')':
        snprintf(buf, sizeof(buf), "%c%llu", f.kind, static_cast<unsigned long long>(f.value.u));
        return buf;
    case '[':
    case ']':
        snprintf(buf, sizeof(buf), "%c%lld", f.kind, static_cast<long long>(f.value.i));
        return buf;
    case 't':
        snprintf(buf, sizeof(buf), "%c%d", f.kind, static_cast<int>(f.value.n));
        return buf;
    default:
        return std::string(1, f.kind) + (f.value.text ? f.value.text : "");
    }
}

// The filters that make a cache's identity: the first bound of each kind,
// loosened by later ones of the same kind, and every text and type filter.
std::vector<ovra_db_fp_filter_t> normalise(const ovra_db_fp_filter_t *filters, size_t n) {
    // The copies are shallow, so text values still belong to the caller's filters and must outlive
    // the result. Filters of unknown kind and text filters without a text are left out and do not
    // influence the cache key.
    std::vector<ovra_db_fp_filter_t> out;
    // Index in out of the first bound of each kind, in the order of the bounds string, or -1 while
    // none has been seen.
    int place[4] = {-1, -1, -1, -1};
    const char bounds[] = "()[]";
    for (size_t i = 0; i < n; ++i) {
        const ovra_db_fp_filter_t &f = filters[i];
        // strchr also finds the terminating zero, so a kind of 0 must be excluded first. It would
        // otherwise give index 4, one past the end of place.
        const char *b = f.kind ? strchr(bounds, f.kind) : nullptr;
        if (b) {
            const int k = static_cast<int>(b - bounds);
            if (place[k] < 0) {
                place[k] = static_cast<int>(out.size());
                out.push_back(f);
                continue;
            }
            // Lower bounds keep the smaller value and upper bounds the larger. With "(10" followed
            // by "(5" the single entry left is "(5", in the position of the first.
            ovra_db_fp_filter_t &have = out[static_cast<size_t>(place[k])];
            switch (f.kind) {
            case '(':
                have.value.u = std::min(have.value.u, f.value.u);
                break;
            case ')':
                have.value.u = std::max(have.value.u, f.value.u);
                break;
            case '[':
                have.value.i = std::min(have.value.i, f.value.i);
                break;
            default:
                have.value.i = std::max(have.value.i, f.value.i);
                break;
            }
        } else if ((is_text_kind(f.kind) && f.value.text) || f.kind == 't') {
            out.push_back(f);
        }
    }
    return out;
}

// The name an entry is filtered by: a link's own name.
std::string filter_name(const ovra_db_fp_file_t *file) {
    const std::string name = file->filename ? file->filename : "";
    return display_name(name, file->type);
}

// Converting the unknown marker itself would rank the entry as enormous. Known values are
// unsigned, so -1 lies below all of them. A double is exact only up to 2^53, so larger
// neighbouring values can share a score.
double as_score(uint64_t v, bool unknown) {
    return unknown ? -1.0 : static_cast<double>(v);
}

// The score of an entry in a cache sorted by |s|.
int score_of(zv_db_ctx_t *ctx, const char *t, const Sort &s, const ovra_db_fp_file_t *file,
             double *score) {
    double v = 0;
    const bool folder = file->type == OVRA_DB_FP_FILE_TYPE_FOLDER;
    // The second test is needed because strchr matches the terminating zero when no sort key is
    // set. Without it an unsorted cache would fetch recursive counts for each entry and score it
    // by links.
    if (strchr("bdfl", s.key) && s.key) {
        size_t dirs = 0, links = 0, files = 0;
        uint64_t bytes = 0;
        int rc = ovra_db_fp_get_recursive_counts(ctx, t, file->path ? file->path : "", &dirs,
                                                 &links, &files, &bytes, nullptr);
        if (rc != 0)
            return rc;
        switch (s.key) {
        case 'b':
            v = as_score(bytes, bytes == OVRA_DB_FP_BYTES_UNKNOWN);
            break;
        case 'd':
            v = as_score(dirs, dirs == OVRA_DB_FP_COUNT_UNKNOWN);
            break;
        case 'f':
            v = as_score(files, files == OVRA_DB_FP_COUNT_UNKNOWN);
            break;
        default:
            v = as_score(links, links == OVRA_DB_FP_COUNT_UNKNOWN);
            break;
        }
    } else if (s.key == 's' && folder) {
        uint64_t bytes = 0;
        int rc = ovra_db_fp_get_recursive_counts(ctx, t, file->path ? file->path : "", nullptr,
                                                 nullptr, nullptr, &bytes, nullptr);
        if (rc != 0)
            return rc;
        v = as_score(bytes, bytes == OVRA_DB_FP_BYTES_UNKNOWN);
    } else if (s.key == 's') {
        v = static_cast<double>(file->size);
    } else if (s.key == 'm') {
        v = static_cast<double>(file->mtime);
    } else if (s.key == 't') {
        v = file->type;
    }
    *score = s.desc ? -v : v;
    return 0;
}

// Key pattern by which name-sorted caches are ordered. They need no score of their own, which is
// why list_folder stores their entries with score 0.
std::string sort_weight(const char *t) {
    return key("ffn:{c}", {t, "*"});
}

// Parses one stored filter item into |f| (texts copied). False for an unknown kind.
bool parse_filter(const char *item, ovra_db_fp_filter_t *f) {
    *f = ovra_db_fp_filter_t{};
    f->kind = item[0];
    const char *v = item + 1;
    switch (f->kind) {
    case '(':
    case ')':
        f->value.u = strtoull(v, nullptr, 10);
        return true;
    case '[':
    case ']':
        f->value.i = strtoll(v, nullptr, 10);
        return true;
    case 't':
        f->value.n = static_cast<int32_t>(strtol(v, nullptr, 10));
        return true;
    case 'g':
    case 'l':
    case 'm':
    case 'n':
        // The text is a heap copy owned by the filter, and ovra_db_fp_free_filters releases it. A
        // failed allocation is reported as false, just like an unknown kind.
        f->value.text = strndup(v, kNameCompare);
        return f->value.text != nullptr;
    default:
        return false;
    }
}

// Invalidates K and logs why: a cache without lifetime would never go away.
int drop_immortal(zv_db_ctx_t *ctx, const char *t, const char *folder, const char *k) {
    zv_err("ovra_db_fp: no expiration set for cache='%s'; invalidating cache", k);
    ovra_db_fp_invalidate_file_cache(ctx, t, folder, k);
    return 0;
}

// Brings one entry of an existing cache up to date without listing the folder again. The sort and
// filters are read back from the side keys, the old entry is removed, and the file is inserted
// again if it still passes. A cache whose side keys are gone is left alone with result 0.
int add_to_cache(zv_db_ctx_t *ctx, const char *t, const char *folder, const char *k,
                 const ovra_db_fp_file_t *file) {
    const std::string kk = k;
    Text sort_text;
    int rc = zv_db_get(ctx, (kk + ":sort").c_str(), sort_text.out());
    if (rc != 0 || sort_text.null())
        return rc;
    Sort s;
    if (!parse_sort(sort_text.get(), &s))
        return EINVAL;
    Texts items;
    if ((rc = zv_db_list_get(ctx, (kk + ":filters").c_str(), 0, 0, 1, 1, items.out(),
                             items.count())) != 0 ||
        items.size() == 0)
        return rc;
    std::vector<ovra_db_fp_filter_t> filters;
    // Frees the copied filter texts on each way out of the function, including the early error
    // returns below. It holds a reference, so it sees filters pushed after its construction.
    struct Release {
        std::vector<ovra_db_fp_filter_t> &f;
        ~Release() { ovra_db_fp_free_filters(f.data(), f.size()); }
    } release{filters};
    // A lone "-" is what store_cache writes for a cache without filters. An empty list therefore
    // means the key is gone, not that there are no filters.
    const bool none = items.size() == 1 && items[0] && strcmp(items[0], "-") == 0;
    if (!none) {
        if (items.size() > OVRA_DB_FP_FILTERS_MAX)
            return EINVAL;
        for (size_t i = 0; i < items.size(); ++i) {
            ovra_db_fp_filter_t f;
            if (!items[i] || !parse_filter(items[i], &f))
                return EINVAL;
            filters.push_back(f);
        }
    }
    uint64_t left = 0;
    int exists = 0;
    if ((rc = zv_db_get_expiration(ctx, k, &left, &exists)) != 0)
        return rc;
    if (exists && left == 0)
        return drop_immortal(ctx, t, folder, k);
    // An empty listing has no key K, since store_cache writes it only when something was listed.
    // The ":info" key then proves that the cache is alive and supplies the remaining lifetime. If
    // that is missing too, there is nothing to update.
    if (!exists) {
        if ((rc = zv_db_get_expiration(ctx, (kk + ":info").c_str(), &left, &exists)) != 0)
            return rc;
        if (!exists)
            return 0;
        if (left == 0)
            return drop_immortal(ctx, t, folder, k);
    }
    // Removal comes first because the file may no longer match the filters, and because the push
    // onto a list below would otherwise leave the same id in it twice.
    if (s.list())
        rc = zv_db_list_remove(ctx, k, 1, 0, file->id);
    else
        rc = zv_db_zset_remove(ctx, k, file->id);
    if (rc != 0)
        return rc;
    if (ovra_db_fp_filter_file(filters.data(), filters.size(), file)) {
        if (s.list()) {
            // The id is appended at the end and the list is then sorted in place by name weight,
            // which moves it to its proper position.
            if ((rc = zv_db_list_rpush(ctx, k, file->id, nullptr)) != 0 ||
                (rc = zv_db_sort_by_weight(ctx, k, k, sort_weight(t).c_str(), s.desc, 1)) != 0)
                return rc;
        } else {
            double score = 0;
            if ((rc = score_of(ctx, t, s, file, &score)) != 0 ||
                (rc = zv_db_zset_add(ctx, k, file->id, score)) != 0)
                return rc;
        }
    }
    // Puts back the lifetime read before the change. K may have just been created here for a
    // formerly empty listing, and without this it would have no expiry and be dropped by
    // drop_immortal at the next update.
    return zv_db_expire(ctx, k, left);
}

// The canonical filter text of a request, built on the server.
int canonical_filters(zv_db_ctx_t *ctx, const std::string &scratch,
                      const std::vector<ovra_db_fp_filter_t> &norm, std::string *text,
                      std::vector<std::string> *items) {
    int rc = 0;
    // Members go through a server-side set and sort, so requests with the same filters in another
    // order reach the same text and share a cache. Filters "t1" and "nfoo", for instance, are
    // joined with a colon once sorted.
    for (const auto &f : norm) {
        const std::string ft = filter_text(f);
        if ((rc = zv_db_zset_add_with_str(ctx, scratch.c_str(), "0", ft.c_str())) != 0)
            break;
    }
    if (rc == 0)
        rc = zv_db_sort(ctx, scratch.c_str(), scratch.c_str(), 0, 1);
    Texts sorted;
    if (rc == 0)
        rc = zv_db_list_get(ctx, scratch.c_str(), 0, 0, 1, 1, sorted.out(), sorted.count());
    // Deleted even after a failure above, and before the size check below. get_cache uses the same
    // scratch name again for entry ids, which must not mix with filter texts.
    int del = zv_db_delete(ctx, scratch.c_str());
    if (rc != 0 || (rc = del) != 0)
        return rc;
    std::string joined;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (!sorted[i])
            continue;
        if (!joined.empty())
            joined += ':';
        joined += sorted[i];
        items->emplace_back(sorted[i]);
    }
    // The text becomes part of the cache key, so an overlong one is refused rather than cut.
    if (joined.size() > OVRA_DB_FP_FILTER_TEXT_MAX)
        return ENAMETOOLONG;
    if (joined.empty())
        joined.push_back('-');
    text->swap(joined);
    return 0;
}

struct Options {
    uint64_t prefetch_unit = 1;
    uint64_t max = 0;
    int64_t ttl = 0;
};

int read_options(Options *o) {
    zv_uac_server_option_set_t *s = nullptr;
    int rc = zv_get_server_option_set(&s);
    if (rc != 0)
        return rc;
    if (!s)
        return EINVAL;
    // get_cache divides by this unit, so it must never be 0.
    o->prefetch_unit = s->files_prefetch_count > 0 ? s->files_prefetch_count : 1;
    o->max = s->files_max_count;
    // A lifetime of 0 means no lasting cache: get_cache rebuilds on each read and invalidates the
    // result after reading the page.
    o->ttl = s->files_cache_ttl.tv_sec > 0 ? s->files_cache_ttl.tv_sec : 0;
    return 0;
}

// Reads the folder into the scratch set; |*listed| entries, |*end| when the folder was exhausted.
int list_folder(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t, const char *folder,
                const std::string &path, const std::string &suffix, const Sort &s,
                const ovra_db_fp_filter_t *filters, size_t nfilters, uint64_t prefetch,
                const std::string &scratch, uint64_t *listed, bool *end) {
    pvcl_dir_t *dir = nullptr;
    int rc = pvcl_dir_open(pvcl, path.c_str(), &dir, 0);
    if (rc != 0)
        return rc;
    char name[PVCL_PATH_MAX];
    // Counts matching entries, not names seen, so a strict filter may walk the whole folder to
    // fill the quota. When the quota is met first, end stays false even if no entry remains.
    while (*listed < prefetch) {
        int next = pvcl_dir_next(pvcl, &dir, name);
        if (next != 0) {
            *end = next == EDIREND;
            break;
        }
        size_t len = strlen(name);
        // Drops a trailing slash so that "sub/" is checked and looked up as "sub". The length test
        // keeps a bare "/" from becoming an empty name.
        if (len > 1 && name[len - 1] == '/')
            name[--len] = '\0';
        if (ovra_db_fp_ignore_file(suffix.c_str(), name))
            continue;
        zv_stat_t st{};
        // An entry that cannot be examined or has no usable record is skipped and not counted, so
        // one bad entry does not fail the listing.
        if (pvcl_dir_stat(pvcl, &dir, &st, 0) != 0)
            continue;
        ovra_db_fp_file_t rec{};
        if (ovra_db_fp_get_file_with_stat(ctx, pvcl, t, folder, path.c_str(), name, &st, &rec) != 0)
            continue;
        double score = 0;
        if (ovra_db_fp_filter_file(filters, nfilters, &rec)) {
            rc = s.list() ? 0 : score_of(ctx, t, s, &rec, &score);
            if (rc == 0)
                rc = zv_db_zset_add(ctx, scratch.c_str(), rec.id, score);
            if (rc == 0)
                ++*listed;
        }
        // The record is released before the error check, so it is freed on failure as well. Its id
        // must not be used past this point.
        ovra_db_fp_free_file(&rec);
        if (rc != 0)
            break;
    }
    pvcl_dir_close(pvcl, &dir);
    return rc;
}

// Stores a freshly listed scratch set as the cache K with its side keys.
int store_cache(zv_db_ctx_t *ctx, const char *t, const char *folder, const std::string &k,
                const Sort &s, const std::vector<std::string> &items, const std::string &scratch,
                uint64_t listed, bool end, int64_t ttl) {
    // Clears the old keys first. A leftover "end_reached" would mark a shorter new listing as
    // complete, and the old filter items would stay in front of the new ones.
    int rc = ovra_db_fp_invalidate_file_cache(ctx, t, folder, k.c_str());
    if (rc != 0)
        return rc;
    // With a ttl of 0 the cache still has to exist long enough for get_cache to read its page, so
    // it gets five seconds.
    const uint64_t life = ttl > 0 ? static_cast<uint64_t>(ttl) : 5;
    if (listed > 0) {
        // Name order turns the scratch set into a sorted list under K. The other orders already
        // have their scores, so the set is just renamed.
        rc = s.list() ? zv_db_sort_by_weight(ctx, scratch.c_str(), k.c_str(),
                                             sort_weight(t).c_str(), s.desc, 1)
                      : zv_db_rename(ctx, scratch.c_str(), k.c_str());
        if (rc != 0 || (rc = zv_db_expire(ctx, k.c_str(), life)) != 0)
            return rc;
    }
    const int64_t now = now_sec();
    const std::string info = k + ":info", sort_key = k + ":sort", filters = k + ":filters";
    const std::string created = itext(now);
    // The ":info" key is written even when nothing was listed. It is how get_cache tells a folder
    // known to be empty from one that was never listed.
    if ((rc = zv_db_hash_set(ctx, info.c_str(), "created_time", created.c_str())) != 0 ||
        (end && (rc = zv_db_hash_set(ctx, info.c_str(), "end_reached", OVRA_DB_TRUE)) != 0) ||
        (rc = zv_db_expire(ctx, info.c_str(), life)) != 0 ||
        (rc = zv_db_setex(ctx, sort_key.c_str(), s.text().c_str(), life)) != 0)
        return rc;
    std::vector<const char *> values;
    for (const auto &i : items)
        values.push_back(i.c_str());
    if (values.empty())
        values.push_back("-");
    if ((rc = zv_db_list_amrpush(ctx, filters.c_str(), values.data(), values.size(), nullptr)) !=
            0 ||
        (rc = zv_db_expire(ctx, filters.c_str(), life)) != 0)
        return rc;
    // Registered last, with the creation time as score. ovra_db_fp_get_file_caches uses that score
    // to prune old entries, and ovra_db_fp_invalidate_file_caches finds the caches through this
    // set.
    return zv_db_zset_add(ctx, caches_key(t, folder).c_str(), k.c_str(), static_cast<double>(now));
}

// The caller's output pointers, borrowed for one call. The entries and count pointers must be set;
// the others may be null and are then skipped.
struct Page {
    char ***entries;
    size_t *count;
    uint64_t *size;
    char **cache_id;
    int64_t *created;
    int64_t *age;
    int64_t *left;
};

void clear(const Page &p) {
    *p.entries = nullptr;
    *p.count = 0;
    if (p.size)
        *p.size = 0;
    if (p.cache_id)
        *p.cache_id = nullptr;
    for (int64_t *o : {p.created, p.age, p.left})
        if (o)
            *o = 0;
}

// Answers one page, from the stored cache if it is long enough and otherwise after listing the
// folder again. The order matters: the canonical filter text is needed for the key, the key for
// the rebuild decision, and the page is read only once the cache is in place.
int get_cache(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *user, const char *t, const char *folder,
              uint64_t sort, const ovra_db_fp_filter_t *filters, size_t nfilters, uint64_t first,
              uint64_t last, int refresh, const Page &page) {
    Options o;
    int rc = read_options(&o);
    std::string suffix;
    if (rc != 0 || (rc = resume_suffix(user, &suffix)) != 0)
        return rc;
    const uint64_t need = last + 1;
    // Rounds the need up to whole prefetch units so that the following pages are often cached
    // already. With last 120 and unit 50, need is 121 and prefetch 150; a max of 100 would then
    // cut it to 100.
    uint64_t prefetch = (need + o.prefetch_unit - 1) / o.prefetch_unit * o.prefetch_unit;
    if (prefetch > o.max)
        prefetch = o.max;
    const Sort s = sort_of(sort);

    int64_t n = 0;
    // The counter value makes the scratch key differ between requests, so that two running at once
    // do not write into one set.
    if ((rc = zv_db_incr(ctx, mstore_counter_key(t).c_str(), nullptr, &n)) != 0)
        return rc;
    const std::string scratch = key("file:temp_cache:zset:{c}", {t, itext(n)});
    std::string ftext;
    std::vector<std::string> items;
    if ((rc = canonical_filters(ctx, scratch, normalise(filters, nfilters), &ftext, &items)) != 0)
        return rc;

    // Everything that tells one listing from another is in this key: t, folder, sort and canonical
    // filters. The side keys are derived from it by suffix.
    const std::string k = key("file:cache:zset:{c}", {t, folder, s.text(), ftext});
    const std::string info = k + ":info";
    uint64_t size = 0;
    if ((rc = s.list() ? zv_db_list_size(ctx, k.c_str(), &size)
                       : zv_db_zset_size(ctx, k.c_str(), &size)) != 0)
        return rc;
    int info_exists = 0;
    Text end_reached;
    if ((rc = zv_db_exists(ctx, info.c_str(), &info_exists)) != 0 ||
        (rc = zv_db_hash_get(ctx, info.c_str(), "end_reached", end_reached.out())) != 0)
        return rc;
    // Rebuilds on request, when nothing is cached, when the cache is shorter than the prefetch
    // goal and the folder was not exhausted, or when caching is off. With 100 entries stored and a
    // goal of 150, it rebuilds only if "end_reached" is missing.
    const bool rebuild = refresh || (size == 0 && !info_exists) ||
                         (size < prefetch && end_reached.null()) || o.ttl == 0;
    if (rebuild) {
        Text path;
        // A folder without a known path is no error: rc is 0 here and the caller gets the cleared,
        // empty page.
        if ((rc = ovra_db_fp_get_file_path(ctx, t, folder, path.out())) != 0 || path.null())
            return rc;
        uint64_t listed = 0;
        bool end = false;
        rc = list_folder(ctx, pvcl, t, folder, path.get(), suffix, s, filters, nfilters, prefetch,
                         scratch, &listed, &end);
        if (rc == 0)
            rc = store_cache(ctx, t, folder, k, s, items, scratch, listed, end, o.ttl);
        // Needed after a failed listing and after a name sort, which leaves the scratch set
        // behind. The listing's own error takes precedence over one from this delete.
        int del = zv_db_delete(ctx, scratch.c_str());
        if (rc != 0 || (rc = del) != 0)
            return rc;
        size = listed;
    }

    if (page.size)
        *page.size = size;
    if (page.cache_id) {
        // Base64 turns each started group of three bytes into four characters, plus the
        // terminator. A key of 10 bytes needs 4 * 4 + 1 = 17.
        std::vector<char> b64(4 * ((k.size() + 2) / 3) + 1);
        if ((rc = zv_str_buf_to_base64(k.data(), k.size(), b64.data(), b64.size())) != 0 ||
            !(*page.cache_id = strdup(b64.data())))
            return rc != 0 ? rc : ENOMEM;
    }
    if (page.created) {
        Text created;
        if ((rc = zv_db_hash_get(ctx, info.c_str(), "created_time", created.out())) != 0)
            return rc;
        *page.created = ovra_db_time_from_str(created.get());
    }
    // Right values for a cache built just now. For a reused one the age follows from the remaining
    // lifetime: ttl 60 with 45 seconds left gives age 15.
    int64_t left = o.ttl, age = 0;
    if (!rebuild) {
        uint64_t remaining = 0;
        int exists = 0;
        if ((rc = zv_db_get_expiration(ctx, k.c_str(), &remaining, &exists)) != 0)
            return rc;
        left = static_cast<int64_t>(remaining);
        age = o.ttl - left;
    }
    if (page.left)
        *page.left = left;
    if (page.age)
        *page.age = age;
    rc = s.list() ? zv_db_list_get(ctx, k.c_str(), first, 0, last, 0, page.entries, page.count)
                  : zv_db_zset_get_by_index(ctx, k.c_str(), first, 0, last, 0, page.entries,
                                            nullptr, page.count);
    // With caching off, the stored copy has served its purpose once the page is read. The result
    // of the cleanup is ignored because the page itself is good.
    if (rc == 0 && o.ttl == 0)
        ovra_db_fp_invalidate_file_cache(ctx, t, folder, k.c_str());
    return rc;
}

} // namespace

extern "C" {

// Checks the arguments, clears the outputs and runs get_cache. The range first to last is
// inclusive, and the largest last is refused because last + 1 would wrap to 0. On success the
// caller owns entries and cache_id; on failure both are freed and reset here.
int ovra_db_fp_get_file_cache(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *user, const char *t,
                              const char *folder, uint64_t sort, const ovra_db_fp_filter_t *filters,
                              size_t nfilters, uint64_t first, uint64_t last, int refresh,
                              char ***entries, size_t *count, uint64_t *size, char **cache_id,
                              int64_t *created, int64_t *age, int64_t *left) {
    if (!ctx || !pvcl || !t || !folder || !entries || !count || (nfilters > 0 && !filters) ||
        last == UINT64_MAX)
        return EINVAL;
    const Page page{entries, count, size, cache_id, created, age, left};
    clear(page);
    int rc = guarded([&] {
        return get_cache(ctx, pvcl, user, t, folder, sort, filters, nfilters, first, last, refresh,
                         page);
    });
    if (rc != 0) {
        zv_db_free_values(entries, *count);
        *count = 0;
        if (cache_id) {
            free(*cache_id);
            *cache_id = nullptr;
        }
    }
    return rc;
}

int ovra_db_fp_add_file_to_file_cache(zv_db_ctx_t *ctx, const char *t, const char *folder,
                                      const char *cache_key, const ovra_db_fp_file_t *file) {
    if (!ctx || !t || !folder || !cache_key || !file || !file->id)
        return EINVAL;
    return guarded([&] { return add_to_cache(ctx, t, folder, cache_key, file); });
}

int ovra_db_fp_get_file_caches(zv_db_ctx_t *ctx, const char *t, const char *folder, char ***keys,
                               size_t *count) {
    if (!ctx || !t || !folder || !keys || !count)
        return EINVAL;
    *keys = nullptr;
    *count = 0;
    return guarded([&] {
        int64_t ttl = 0;
        int rc = cache_ttl(&ttl);
        if (rc != 0)
            return rc;
        // Drops registry members stored ttl seconds ago or earlier before returning the rest. With
        // now 1000 and ttl 60, scores up to 940 go. The cache keys themselves are not touched
        // here, as they carry their own expiry.
        const std::string registry = caches_key(t, folder);
        if ((rc = zv_db_zset_remove_by_score(ctx, registry.c_str(), ZV_DB_SCORE_UNBOUNDED,
                                             ZV_DB_SCORE_INCLUSIVE, 0,
                                             static_cast<double>(now_sec() - ttl))) != 0)
            return rc;
        return zv_db_zset_get_by_index(ctx, registry.c_str(), 0, 0, 1, 1, keys, nullptr, count);
    });
}

int ovra_db_fp_invalidate_file_cache(zv_db_ctx_t *ctx, const char *t, const char *folder,
                                     const char *cache_key) {
    if (!ctx || !t || !folder || !cache_key)
        return EINVAL;
    return guarded([&] {
        // A failure on the main key is returned at once and leaves the registry entry, so the
        // cache can still be found. Errors from the side keys and the registry are not reported.
        int rc = zv_db_delete(ctx, cache_key);
        if (rc != 0)
            return rc;
        const std::string k = cache_key;
        for (const char *side : {":info", ":sort", ":filters"})
            zv_db_delete(ctx, (k + side).c_str());
        zv_db_zset_remove(ctx, caches_key(t, folder).c_str(), cache_key);
        return 0;
    });
}

int ovra_db_fp_invalidate_file_caches(zv_db_ctx_t *ctx, const char *t, const char *folder) {
    if (!ctx || !t || !folder)
        return EINVAL;
    return guarded([&] {
        const std::string registry = caches_key(t, folder);
        Texts caches;
        int rc = zv_db_zset_get_by_index(ctx, registry.c_str(), 0, 0, 1, 1, caches.out(), nullptr,
                                         caches.count());
        if (rc != 0 || (rc = zv_db_delete(ctx, registry.c_str())) != 0)
            return rc;
        // The list was read before the registry was deleted, so the loop works from that copy. It
        // goes on after a failure and returns the first error.
        for (size_t i = 0; i < caches.size(); ++i) {
            if (!caches[i])
                continue;
            int one = ovra_db_fp_invalidate_file_cache(ctx, t, folder, caches[i]);
            if (rc == 0)
                rc = one;
        }
        return rc;
    });
}

// Returns 1 if the file passes all the filters, 0 at the first it fails. Bounds are inclusive, an
// unknown kind passes, and 'l' and 'm' can match only links with a recorded target. Without
// filters each file passes.
int ovra_db_fp_filter_file(const ovra_db_fp_filter_t *filters, size_t count,
                           const ovra_db_fp_file_t *file) {
    if (!file)
        return 0;
    if (!filters || count == 0)
        return 1;
    const bool link = file->type == OVRA_DB_FP_FILE_TYPE_LINK;
    std::string name;
    bool have_name = false;
    // Builds the shown name at the first name filter and reuses it for later ones, so filters on
    // size, time or type cost no string work.
    auto shown = [&]() -> const std::string & {
        if (!have_name) {
            name = filter_name(file);
            have_name = true;
        }
        return name;
    };
    for (size_t i = 0; i < count; ++i) {
        const ovra_db_fp_filter_t &f = filters[i];
        bool pass = true;
        switch (f.kind) {
        case '(':
            pass = file->size >= f.value.u;
            break;
        case ')':
            pass = file->size <= f.value.u;
            break;
        case '[':
            pass = file->mtime >= f.value.i;
            break;
        case ']':
            pass = file->mtime <= f.value.i;
            break;
        case 'g':
            pass = f.value.text && zv_match(shown().c_str(), f.value.text) == 0;
            break;
        case 'n':
            pass = f.value.text && strncmp(shown().c_str(), f.value.text, kNameCompare) == 0;
            break;
        case 'l':
            pass = link && f.value.text && file->target_nid &&
                   strcmp(file->target_nid, f.value.text) == 0;
            break;
        case 'm':
            pass = link && f.value.text && file->target_node_nid &&
                   strcmp(file->target_node_nid, f.value.text) == 0;
            break;
        case 't':
            pass = file->type == f.value.n;
            break;
        default:
            break;
        }
        if (!pass)
            return 0;
    }
    return 1;
}

// Returns 1 for a name to skip. A name that is null, illegal or cannot be checked is skipped too,
// so list_folder never looks up a record for it.
int ovra_db_fp_ignore_file(const char *suffix, const char *name) {
    int legal = 0;
    if (!name || vrel_utils_path_is_legal_filename(name, &legal) != 0 || !legal)
        return 1;
    // An empty suffix names no partial files; every name would end with it.
    if (suffix && *suffix) {
        const size_t n = strlen(name), s = strlen(suffix);
        // The length test keeps the pointer inside the name. A name equal to the suffix counts as
        // ending with it.
        if (n >= s && strcmp(name + n - s, suffix) == 0)
            return 1;
    }
    for (const char *p : ignored_pttrns)
        if (zv_match(name, p) == 0)
            return 1;
    return 0;
}

void ovra_db_fp_free_filters(ovra_db_fp_filter_t *filters, size_t count) {
    if (!filters)
        return;
    for (size_t i = 0; i < count; ++i) {
        if (is_text_kind(filters[i].kind))
            free(filters[i].value.text);
        // Resetting the entry clears kind and pointer, so a second call on the same array frees
        // nothing twice. The array itself stays with the caller.
        filters[i] = ovra_db_fp_filter_t{};
    }
}

} // extern "C"
