#include "uac_docroot_walker.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <utility>
#include <vector>

#include "uac.h"
#include "zv_dir.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

namespace {

const char kWorkspaceMessage[] = "File system walk aborted due to lack of workspace memory";

/*
 * Failed entries are stepped over, but a run this long ends the walk: a
 * directory whose listing fails on every read must not hold the caller
 * forever. Entries refused for leaving the bound do not count: each of
 * them is a step forward.
 */
constexpr int kMaxConsecutiveFailures = 65536;

/* The local walk plus what keeps it inside its bound. */
struct native_walk {
    zv_dir_walk_t *walk = nullptr;
    char bound[PATH_MAX] = {}; /* resolved root the walk may not leave */
    std::vector<std::pair<dev_t, ino_t>>
        entered; /* directories the walk is inside, outermost first */
};

/* 1 when the resolved path |path| is |root| or lies below it on whole components. */
bool inside(const char *root, const char *path) {
    size_t n = strlen(root);
    if (n == 1 && root[0] == '/')
        return path[0] == '/';
    return strncmp(root, path, n) == 0 && (path[n] == 0 || path[n] == '/');
}

int native_init_bounded(void **out, const char *start, const char *bound) {
    if (!out || !start || !bound)
        return EINVAL;
    *out = nullptr;
    auto *w = new (std::nothrow) native_walk;
    if (!w)
        return ENOMEM;
    char resolved[PATH_MAX];
    int rc = 0;
    struct stat st;
    if (!realpath(bound, w->bound) || !realpath(start, resolved)) {
        rc = errno ? errno : ENOENT;
    } else if (!inside(w->bound, resolved)) {
        /* The start itself is a link (or below one) that leads out of the docroot. */
        zv_log("Docroot walk of %s refused: it resolves to %s, outside %s", start, resolved,
               w->bound);
        rc = EACCES;
    } else if (stat(resolved, &st) != 0) {
        rc = errno;
    } else {
        rc = zv_dir_walk_init(&w->walk, start);
    }
    if (rc == 0 && S_ISDIR(st.st_mode)) {
        try {
            w->entered.emplace_back(st.st_dev, st.st_ino);
        } catch (const std::bad_alloc &) {
            rc = ENOMEM;
        }
    }
    if (rc != 0) {
        if (w->walk)
            zv_dir_walk_release(&w->walk);
        delete w;
        return rc;
    }
    *out = w;
    return 0;
}

/*
 * 0 when the entry |path| of kind |kind| may be reported; otherwise the
 * reason it is stepped over. A directory accepted here counts as entered.
 */
int vet_native_entry(native_walk *w, const char *path, int32_t kind) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode)) {
        /*
         * Only links can lead elsewhere: everything else lies below a
         * directory that was itself vetted when the walk entered it.
         */
        char resolved[PATH_MAX];
        if (!realpath(path, resolved))
            return errno;
        if (!inside(w->bound, resolved)) {
            zv_dbg("Docroot walk skips %s: the link leads to %s, outside %s", path, resolved,
                   w->bound);
            return EACCES;
        }
    }
    if (kind != ZV_DIR_WALK_DIR)
        return 0;
    if (stat(path, &st) != 0)
        return errno;
    for (const auto &d : w->entered) {
        if (d.first == st.st_dev && d.second == st.st_ino) {
            zv_dbg("Docroot walk skips %s: a link back into a directory being walked", path);
            return ELOOP;
        }
    }
    try {
        w->entered.emplace_back(st.st_dev, st.st_ino);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

/* ---- Walker helpers ---------------------------------------------------- */

/* |path| is |root| or lies below it on whole components (both rooted and canonical). */
bool user_path_within(const char *root, const char *path) {
    return inside(root, path);
}

/* |show_as| is |requested| or lies below it on whole components. */
bool covers(const char *show_as, const char *requested) {
    return inside(requested, show_as);
}

/* Length of |path| without trailing '/' (a lone "/" counts 0). */
size_t length_without_trailing_slash(const char *path) {
    size_t n = strlen(path);
    while (n > 0 && path[n - 1] == '/')
        n--;
    return n;
}

bool excluded(const zv_uac_docroot_walker_t *w, const char *user_path) {
    for (const zv_uac_docroot_walker_exclusion_t *e = w->exclusions; e; e = e->next)
        if (user_path_within(e->pattern, user_path))
            return true;
    return false;
}

/* Marks |d|'s user-visible tree as listed. false when the arena cannot grow. */
bool push_exclusion(zv_uac_docroot_walker_t *w, const zv_uac_docroot_option_set_t *d) {
    /* A docroot whose roots could not be expanded maps nothing, so it shadows nothing. */
    if (d->unusable || !d->show_as_path[0])
        return true;
    auto *e = static_cast<zv_uac_docroot_walker_exclusion_t *>(
        memory_heap_malloc(w->arena, sizeof(zv_uac_docroot_walker_exclusion_t), 8));
    if (!e) {
        zv_err("%s", kWorkspaceMessage);
        return false;
    }
    if (zv_str_ncpy(e->pattern, d->show_as_path, sizeof(e->pattern)) != 0)
        return true; /* a root that long cannot have been listed either */
    e->next = w->exclusions;
    w->exclusions = e;
    return true;
}

void end_walk(zv_uac_docroot_walker_t *w) {
    if (w->walk_table && w->walk)
        w->walk_table->release(&w->walk);
    w->walk = nullptr;
    w->walk_table = nullptr;
}

/* The docroot at w->current is done: the docroots after it no longer show its tree. */
bool finish_docroot(zv_uac_docroot_walker_t *w) {
    end_walk(w);
    bool ok = push_exclusion(w, w->current);
    w->current = ok ? w->current->next : nullptr;
    return ok;
}

/*
 * Opens the walk of the next docroot from w->current on. Returns 1 when a
 * walk is open, 0 when no docroot remains, -1 on a workspace failure.
 */
int open_next_walk(zv_uac_docroot_walker_t *w, int *end_result) {
    char mapped[ZV_PATH_MAX];
    size_t requested_length = strlen(w->user_root);
    while (w->current) {
        /*
         * Once the requested path itself lies in a tree already listed,
         * everything the later docroots could add is shadowed.
         */
        if (!w->conversion_off && excluded(w, w->user_root)) {
            w->current = nullptr;
            return 0;
        }
        zv_uac_docroot_option_set_t *d = w->current;
        bool unmapped = w->conversion_off || !d->absolute || !d->absolute[0];
        const char *start;
        const char *bound;
        if (unmapped || strlen(d->show_as_path) < requested_length) {
            zv_uac_docroot_option_set_t *found =
                zv_uac_docroot_show_as_to_absolute(w->user_root, d, mapped, sizeof(mapped));
            if (!found) {
                w->current = nullptr;
                return 0;
            }
            w->current = d = found;
            unmapped = w->conversion_off || !d->absolute || !d->absolute[0];
            start = unmapped ? w->requested : mapped;
            bound = unmapped ? start : d->absolute_path;
            w->entry_base = "";
            w->entry_base_length = 0;
        } else {
            if (!covers(d->show_as_path, w->user_root)) {
                w->current = d->next;
                continue;
            }
            start = bound = d->absolute_path;
            w->entry_base = d->show_as_path + (requested_length > 1 ? requested_length : 0);
            w->entry_base_length = strlen(w->entry_base);
        }
        if (!d->read_allowed) {
            if (!finish_docroot(w))
                return -1;
            continue;
        }
        const zv_uac_docroot_walk_vtbl_t *table =
            w->table ? w->table : &zv_uac_detail::_native_walker_vtbl;
        int rc = table == &zv_uac_detail::_native_walker_vtbl
                     ? native_init_bounded(&w->walk, start, bound)
                     : table->init(w->source, &w->walk, start);
        if (rc != 0) {
            zv_dbg("Docroot walk cannot start at %s: %s", start, strerror(rc));
            w->walk = nullptr;
            /* Its user paths still map to it, never to a docroot after it. */
            if (!finish_docroot(w))
                return -1;
            continue;
        }
        w->walk_table = table;
        w->unmapped = unmapped ? 1 : 0;
        w->skip_length = unmapped ? 0 : length_without_trailing_slash(d->absolute_path);
        w->depth = 0;
        w->current_dir[0] = 0;
        *end_result = -1;
        return 1;
    }
    return 0;
}

/*
 * Forms the real and user-visible paths of the walk result part |rel| (the
 * walk result after the skip). false when either does not fit.
 */
bool form_paths(const zv_uac_docroot_walker_t *w, const char *rel, char *real, char *user) {
    const zv_uac_docroot_option_set_t *d = w->current;
    int rc = w->unmapped ? zv_path_canonical_path(rel, real, ZV_PATH_MAX)
                         : zv_path_append(d->absolute_path, rel, real, ZV_PATH_MAX);
    if (rc != 0)
        return false;
    const char *show_as = d->show_as_path[0] ? d->show_as_path : "/";
    return zv_path_append(show_as, rel, user, ZV_PATH_MAX) == 0;
}

zv_uac_docroot_walker_t *open_walker(const char *path, zv_uac_docroot_option_set_t *list,
                                     int recurse, bool wildcardable) {
    if (!path)
        return nullptr;
    memory_heap_t *arena = nullptr;
    if (memory_heap_create(&arena, nullptr, nullptr) != 0 || !arena) {
        zv_err("%s", kWorkspaceMessage);
        return nullptr;
    }
    auto *w = static_cast<zv_uac_docroot_walker_t *>(
        memory_heap_calloc(arena, sizeof(zv_uac_docroot_walker_t), 8));
    size_t length = strlen(path);
    char *requested = w ? static_cast<char *>(memory_heap_malloc(arena, length + 1, 1)) : nullptr;
    char *user_root =
        requested ? static_cast<char *>(memory_heap_malloc(arena, ZV_PATH_MAX, 1)) : nullptr;
    char *current_dir =
        user_root ? static_cast<char *>(memory_heap_malloc(arena, ZV_PATH_MAX, 1)) : nullptr;
    if (!current_dir) {
        zv_err("%s", kWorkspaceMessage);
        memory_heap_release(&arena);
        return nullptr;
    }
    memcpy(requested, path, length + 1);
    w->arena = arena;
    w->requested = requested;
    w->requested_length = length;
    w->user_root = user_root;
    w->current_dir = current_dir;
    current_dir[0] = 0;
    if (wildcardable && zv_str_wildcards_present(path)) {
        /* Matched against rooted canonical user paths, so it takes the same form. */
        w->pattern = static_cast<char *>(memory_heap_malloc(arena, ZV_PATH_MAX, 1));
        if (w->pattern && uac_token_rooted_path(path, w->pattern, ZV_PATH_MAX) != 0)
            zv_str_ncpy(w->pattern, path, ZV_PATH_MAX);
        if (!w->pattern) {
            zv_err("%s", kWorkspaceMessage);
            memory_heap_release(&arena);
            return nullptr;
        }
        size_t first = strcspn(path, "*?");
        size_t cut = first;
        while (cut > 0 && requested[cut - 1] != '/')
            cut--;
        /* Walk the directory before the wildcard; a pattern in the first component walks "/". */
        if (cut <= 1)
            requested[cut] = 0;
        else
            requested[cut - 1] = 0;
    }
    if (uac_token_rooted_path(requested, user_root, ZV_PATH_MAX) != 0)
        user_root[0] = 0;
    w->recurse = recurse ? 1 : 0;
    w->current = user_root[0] ? list : nullptr;
    w->table = &zv_uac_detail::_native_walker_vtbl;
    w->entry_base = "";
    return w;
}

} // namespace

const zv_uac_docroot_walk_vtbl_t zv_uac_detail::_native_walker_vtbl = {
    zv_uac_detail::_native_dir_walk_init,
    zv_uac_detail::_native_dir_walk_pop,
    zv_uac_detail::_native_dir_walk_iterate,
    zv_uac_detail::_native_dir_walk_release,
};

int zv_uac_detail::_native_dir_walk_init(void *source, void **walk, const char *start) {
    (void)source;
    return native_init_bounded(walk, start, start);
}

int zv_uac_detail::_native_dir_walk_pop(void *walk) {
    auto *w = static_cast<native_walk *>(walk);
    if (!w)
        return EINVAL;
    if (!w->entered.empty())
        w->entered.pop_back();
    return zv_dir_walk_pop(w->walk);
}

int zv_uac_detail::_native_dir_walk_iterate(void *walk, char *buf, size_t size, int32_t *kind) {
    auto *w = static_cast<native_walk *>(walk);
    if (!w || !buf)
        return EINVAL;
    int failures = 0;
    for (;;) {
        int k = 0;
        int rc = zv_dir_walk_iterate(w->walk, buf, size, &k);
        if (rc == EDIREND)
            return rc;
        if (rc != 0) {
            /* The failed entry is already stepped over; the walk goes on. */
            zv_dbg("Docroot walk skips an entry: %s", strerror(rc));
            if (++failures >= kMaxConsecutiveFailures)
                return rc;
            continue;
        }
        if (k == ZV_DIR_WALK_END) {
            if (!w->entered.empty())
                w->entered.pop_back();
        } else if (vet_native_entry(w, buf, k) != 0) {
            if (k == ZV_DIR_WALK_DIR)
                zv_dir_walk_pop(w->walk);
            continue;
        }
        if (kind)
            *kind = k;
        return 0;
    }
}

int zv_uac_detail::_native_dir_walk_release(void **walk) {
    if (!walk || !*walk)
        return EINVAL;
    auto *w = static_cast<native_walk *>(*walk);
    if (w->walk)
        zv_dir_walk_release(&w->walk);
    delete w;
    *walk = nullptr;
    return 0;
}

extern "C" {

zv_uac_docroot_walker_t *zv_uac_docroot_walker_open(const char *path,
                                                    zv_uac_docroot_option_set_t *list) {
    return open_walker(path, list, 1, false);
}

zv_uac_docroot_walker_t *zv_uac_docroot_walker_open_wildcardable(const char *path,
                                                                 zv_uac_docroot_option_set_t *list,
                                                                 int recurse) {
    return open_walker(path, list, recurse, true);
}

int zv_uac_docroot_walker_set_source(zv_uac_docroot_walker_t *walker,
                                     const zv_uac_docroot_walk_vtbl_t *table, void *source) {
    if (!walker)
        return EINVAL;
    walker->table = table ? table : &zv_uac_detail::_native_walker_vtbl;
    walker->source = source;
    return 0;
}

int zv_uac_docroot_walker_set_conversion(zv_uac_docroot_walker_t *walker, int conversion) {
    if (!walker)
        return EINVAL;
    walker->conversion_off = conversion ? 0 : 1;
    return 0;
}

int zv_uac_docroot_walker_get(zv_uac_docroot_walker_t *w, zv_uac_docroot_walk_entry_t *entry) {
    if (!w || !entry)
        return 0;
    int end_result = 0;
    char result[ZV_PATH_MAX];
    char real[ZV_PATH_MAX];
    char user[ZV_PATH_MAX];
    for (;;) {
        if (!w->current)
            return end_result;
        if (!w->walk_table) {
            int opened = open_next_walk(w, &end_result);
            if (opened < 0)
                return 0;
            if (opened == 0)
                return end_result;
        }
        int32_t kind = 0;
        const zv_uac_docroot_walk_vtbl_t *table = w->walk_table;
        if (table->iterate(w->walk, result, sizeof(result), &kind) != 0) {
            if (!finish_docroot(w))
                return 0;
            continue;
        }
        size_t length = strnlen(result, sizeof(result));
        /* A walk result outside the storage root (a table's end marker such as "..") carries no
         * entry. */
        const char *rel = length >= w->skip_length ? result + w->skip_length : "";
        if (kind == ZV_DIR_WALK_END) {
            /* The start directory's own end is the end of the walk, not an entry. */
            if (w->depth == 0)
                continue;
            zv_str_ncpy(result, w->current_dir, sizeof(result));
            rel = result;
            char *slash = strrchr(w->current_dir, '/');
            if (slash)
                *slash = 0;
            else
                w->current_dir[0] = 0;
            w->depth--;
        } else if (!form_paths(w, rel, real, user) || excluded(w, user)) {
            /* Shadowed by a docroot listed before, or not expressible: never entered. */
            if (kind == ZV_DIR_WALK_DIR)
                table->pop(w->walk);
            continue;
        } else if (kind == ZV_DIR_WALK_DIR) {
            if (!w->recurse) {
                table->pop(w->walk);
            } else {
                if (zv_str_ncpy(w->current_dir, rel, ZV_PATH_MAX) != 0) {
                    table->pop(w->walk);
                    continue;
                }
                w->depth++;
            }
        }
        if (!form_paths(w, rel, real, user))
            continue;
        if (w->pattern && zv_str_wildcard_strcmp(w->pattern, user) != 0)
            continue;
        /* Restrictions hold whether or not the caller asks for the real path. */
        if (!zv_docroot_check_restriction(real, w->current))
            continue;
        if (entry->real_path && zv_str_ncpy(entry->real_path, real, ZV_PATH_MAX) != 0)
            continue;
        if (entry->user_path && zv_str_ncpy(entry->user_path, user, ZV_PATH_MAX) != 0)
            continue;
        entry->kind = kind;
        entry->read_allowed = w->current->read_allowed;
        entry->write_allowed = w->current->write_allowed;
        entry->dir_allowed = w->current->dir_allowed;
        entry->reporting_allowed = w->current->reporting_allowed;
        return 1;
    }
}

void zv_uac_docroot_walker_close(zv_uac_docroot_walker_t *walker) {
    if (!walker)
        return;
    end_walk(walker);
    memory_heap_t *arena = walker->arena;
    memory_heap_release(&arena);
}

} // extern "C"
