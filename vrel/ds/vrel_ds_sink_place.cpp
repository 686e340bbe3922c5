/*
 * vrel_ds_sink_place.cpp - where a received item acts on the local file system (see the header).
 */
#include "vrel_ds_sink_place.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "zv_errors.h"
#include "zv_except.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_thread.h"

struct vrel_ds_sink_dir {
    vrel_ds_sink_root *root = nullptr;
    std::string key; // the name it was resolved by below the root; "" also for a followed place's
    bool shared = true; // in the table (a followed place's folder, or one dropped from the
                        // table while items still act in it, is held by its places alone)
    int fd = -1;
    dev_t dev = 0; // the folder's identity, against which its name is resolved again
    ino_t ino = 0;
    uint32_t refs = 0;
    std::list<vrel_ds_sink_dir *>::iterator idle_at; // its place in |idle| while idle
};

struct vrel_ds_sink_root {
    zv_beneath_root_t base = {-1, ""};
    std::string canon; // the root as given, absolute and canonical
    std::string cwd;   // the current folder when it was opened (relative targets lie below it)
    zv_mutex_t lock;   // "sink folder table" (leaf): |dirs|, |idle|, |closing|, refs
    std::unordered_map<std::string, std::unique_ptr<vrel_ds_sink_dir>> dirs;
    std::list<vrel_ds_sink_dir *> idle; // most recently released first
    uint32_t own = 0;                   // followed places' folders still held
    bool closing = false;
    std::unordered_set<std::string> writing; // targets claimed (claim_key)
    // Folders the system refused to make, the latest last: the name below the root, the name
    // as noted, the error.
    struct refused_dir {
        std::string rel, path;
        int err;
    };
    std::list<refused_dir> refused;
};

namespace {

/* The name of |path| below the root, by the root as given or as resolved. */
int rel_of(const vrel_ds_sink_root *r, const char *path, std::string &rel) {
    char below[ZV_PATH_MAX];
    if (path == nullptr ||
        (zv_beneath_rel(r->canon.c_str(), path, r->cwd.c_str(), below, sizeof(below)) != 0 &&
         zv_beneath_rel(r->base.real, path, r->cwd.c_str(), below, sizeof(below)) != 0))
        return EDOCROOT;
    rel = below;
    return 0;
}

/* The start of a placement: |out| zeroed, and the name of |path| below the root into |rel|. */
int begin_place(const vrel_ds_sink_root *r, const char *path, vrel_ds_place_t *out,
                std::string &rel) {
    if (r == nullptr || out == nullptr)
        return EINVAL;
    memset(out, 0, sizeof(*out));
    return rel_of(r, path, rel);
}

/* Whether the folder key |key| is |rel| or lies below it. */
bool at_or_below(const std::string &key, const std::string &rel) {
    if (rel.empty())
        return true;
    return key.compare(0, rel.size(), rel) == 0 &&
           (key.size() == rel.size() || key[rel.size()] == '/');
}

void free_root(vrel_ds_sink_root *r) {
    zv_beneath_root_close(&r->base);
    zv_mutex_destroy(&r->lock);
    delete r;
}

/* With the lock held: whether a closing root has nothing left and may go. */
bool root_done(const vrel_ds_sink_root *r) {
    return r->closing && r->dirs.empty() && r->own == 0;
}

/* With the lock held: |d| taken by one more place (out of the idle list when it was idle). */
vrel_ds_sink_dir *take(vrel_ds_sink_root *r, vrel_ds_sink_dir *d) {
    if (d->refs++ == 0)
        r->idle.erase(d->idle_at);
    return d;
}

/* With the lock held: one place fewer on the folder |d| that is out of the table; the last
 * closes it. */
void unref_own(vrel_ds_sink_root *r, vrel_ds_sink_dir *d) {
    if (--d->refs == 0) {
        close(d->fd);
        delete d;
        r->own--;
    }
}

/* With the lock held: the table's folder |d|, taken by the caller, out of the table: its name
 * leads elsewhere now. The places that hold it keep it until they let go. */
void retire(vrel_ds_sink_root *r, vrel_ds_sink_dir *d) {
    auto it = r->dirs.find(d->key);
    if (it != r->dirs.end() && it->second.get() == d) {
        (void)it->second.release();
        r->dirs.erase(it);
        d->shared = false;
        r->own++;
    }
}

/* Whether |fd| is open on the folder |d| holds. */
bool same_folder(int fd, const vrel_ds_sink_dir *d) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == d->dev && st.st_ino == d->ino;
}

/* Whether a failed lookup of a folder's name says that the name no longer leads to a folder
 * beneath the root (rather than that the lookup itself could not be made). */
bool name_gone(int rc) {
    return rc == ENOENT || rc == ENOTDIR || rc == EDOCROOT || rc == ELOOP;
}

/* With the lock held: closes and forgets the idle folder |d|. */
void drop_idle(vrel_ds_sink_root *r, vrel_ds_sink_dir *d) {
    r->idle.erase(d->idle_at);
    close(d->fd);
    const std::string key = d->key; // the entry goes with its own key
    r->dirs.erase(key);
}

/* The key of a claimed target: its folder's identity and its name. */
std::string claim_key(const vrel_ds_sink_dir *d, const char *leaf) {
    return std::to_string(static_cast<unsigned long long>(d->dev)) + ':' +
           std::to_string(static_cast<unsigned long long>(d->ino)) + '/' + leaf;
}

/* With the lock held: the claim of |p| let go. */
void unclaim_locked(vrel_ds_sink_root *r, vrel_ds_place_t *p) {
    if (p->writing) {
        r->writing.erase(claim_key(p->dir, p->leaf));
        p->writing = 0;
    }
}

/* With the lock held: closes and forgets every idle folder. */
void drop_all_idle(vrel_ds_sink_root *r) {
    while (!r->idle.empty())
        drop_idle(r, r->idle.front());
}

} // namespace

extern "C" {

int vrel_ds_sink_root_open(const char *path, vrel_ds_sink_root_t **out) try {
    if (path == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    auto *r = new (std::nothrow) vrel_ds_sink_root();
    if (r == nullptr)
        return ENOMEM;
    zv_mutex_init(&r->lock);
    char cwd[ZV_PATH_MAX];
    r->cwd = getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "/";
    char canon[ZV_PATH_MAX];
    const char *given = path[0] != '\0' ? path : ".";
    int rc = zv_path_absolute(given, r->cwd.c_str(), canon, sizeof(canon));
    if (rc == 0) {
        r->canon = canon;
        rc = zv_beneath_root_open(&r->base, given);
    }
    if (rc != 0) {
        free_root(r);
        return rc;
    }
    *out = r;
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

void vrel_ds_sink_root_close(vrel_ds_sink_root_t *r) {
    if (r == nullptr)
        return;
    bool done;
    {
        zv::mutex_guard g(&r->lock);
        r->closing = true;
        drop_all_idle(r);
        done = root_done(r);
    }
    if (done)
        free_root(r);
}

int vrel_ds_sink_place(vrel_ds_sink_root_t *r, const char *path, zv_beneath_mk_t *mk,
                       vrel_ds_place_t *out) try {
    std::string rel;
    if (int rc = begin_place(r, path, out, rel); rc != 0)
        return rc;
    // The folder's key is the name without its last component (canonical: no "." or "..");
    // the root itself is its own place.
    const size_t slash = rel.rfind('/');
    const std::string key = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string leaf =
        rel.empty() ? "." : rel.substr(slash == std::string::npos ? 0 : slash + 1);
    if (leaf.size() >= sizeof(out->leaf))
        return ENAMETOOLONG;
    vrel_ds_sink_dir *held = nullptr;
    {
        zv::mutex_guard g(&r->lock);
        auto it = r->dirs.find(key);
        if (it != r->dirs.end())
            held = take(r, it->second.get());
    }
    if (held != nullptr && key.empty()) {
        out->dir = held; // the root: no name of its own to have moved
        memcpy(out->leaf, leaf.c_str(), leaf.size() + 1);
        return 0;
    }
    // A folder held or idle is taken only while its name still leads to it beneath the root:
    // someone may have moved it out, removed or replaced it since it was resolved.
    int fd = -1;
    int rc = zv_beneath_open_dir(&r->base, key.c_str(), mk, &fd);
    if (held != nullptr) {
        if (rc == 0 && same_folder(fd, held)) {
            close(fd);
            out->dir = held;
            memcpy(out->leaf, leaf.c_str(), leaf.size() + 1);
            return 0;
        }
        if (rc == 0 || name_gone(rc)) {
            zv::mutex_guard g(&r->lock);
            retire(r, held); // its places keep it; the name is decided afresh below
        }
        // Let go of it as a place does (a lookup that could not be made leaves the entry).
        vrel_ds_place_t was;
        was.dir = held;
        vrel_ds_place_release(&was);
    }
    if (rc != 0)
        return rc;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        rc = errno;
        close(fd);
        return rc;
    }
    auto fresh = std::unique_ptr<vrel_ds_sink_dir>(new (std::nothrow) vrel_ds_sink_dir());
    if (!fresh) {
        close(fd);
        return ENOMEM;
    }
    fresh->root = r;
    fresh->key = key;
    fresh->fd = fd;
    fresh->dev = st.st_dev;
    fresh->ino = st.st_ino;
    fresh->refs = 1;
    {
        zv::mutex_guard g(&r->lock);
        auto it = r->dirs.find(key);
        if (it != r->dirs.end()) {
            out->dir = take(r, it->second.get()); // opened meanwhile: one descriptor a folder
        } else {
            out->dir = fresh.get();
            r->dirs.emplace(key, std::move(fresh));
        }
    }
    if (fresh)
        close(fresh->fd);
    memcpy(out->leaf, leaf.c_str(), leaf.size() + 1);
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int vrel_ds_sink_place_follow(vrel_ds_sink_root_t *r, const char *path, vrel_ds_place_t *out) try {
    std::string rel;
    if (int rc = begin_place(r, path, out, rel); rc != 0)
        return rc;
    auto d = std::unique_ptr<vrel_ds_sink_dir>(new (std::nothrow) vrel_ds_sink_dir());
    if (!d)
        return ENOMEM;
    int rc = zv_beneath_follow(&r->base, rel.c_str(), &d->fd, out->leaf, sizeof(out->leaf));
    if (rc != 0) {
        out->leaf[0] = '\0';
        return rc;
    }
    d->root = r;
    d->shared = false;
    d->refs = 1;
    {
        zv::mutex_guard g(&r->lock);
        r->own++;
    }
    out->dir = d.release();
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

void vrel_ds_place_release(vrel_ds_place_t *p) {
    if (p == nullptr || p->dir == nullptr)
        return;
    vrel_ds_sink_dir *d = p->dir;
    vrel_ds_sink_root *r = d->root;
    bool done;
    {
        zv::mutex_guard g(&r->lock);
        try {
            unclaim_locked(r, p);
        } catch (...) {
            zv::exception_code(__func__);
        }
        p->dir = nullptr;
        p->leaf[0] = '\0';
        if (!d->shared) {
            unref_own(r, d);
        } else if (--d->refs == 0) {
            if (r->closing) {
                close(d->fd);
                const std::string key = d->key;
                r->dirs.erase(key);
            } else {
                r->idle.push_front(d);
                d->idle_at = r->idle.begin();
                if (r->idle.size() > VREL_DS_SINK_IDLE_DIRS)
                    drop_idle(r, r->idle.back());
            }
        }
        done = root_done(r);
    }
    if (done)
        free_root(r);
}

int vrel_ds_place_claim(vrel_ds_place_t *p) try {
    if (p == nullptr || p->dir == nullptr)
        return EINVAL;
    if (p->writing)
        return 0;
    vrel_ds_sink_root *r = p->dir->root;
    zv::mutex_guard g(&r->lock);
    if (!r->writing.insert(claim_key(p->dir, p->leaf)).second)
        return EBUSY;
    p->writing = 1;
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

void vrel_ds_place_unclaim(vrel_ds_place_t *p) try {
    if (p == nullptr || p->dir == nullptr || !p->writing)
        return;
    vrel_ds_sink_root *r = p->dir->root;
    zv::mutex_guard g(&r->lock);
    unclaim_locked(r, p);
} catch (...) {
    zv::exception_code(__func__);
}

int vrel_ds_place_fd(const vrel_ds_place_t *p) {
    return p != nullptr && p->dir != nullptr ? p->dir->fd : -1;
}

int vrel_ds_sink_root_busy(vrel_ds_sink_root_t *r, const char *path) try {
    std::string rel;
    if (r == nullptr || rel_of(r, path, rel) != 0)
        return 0;
    zv::mutex_guard g(&r->lock);
    for (const auto &e : r->dirs)
        if (e.second->refs > 0 && at_or_below(e.first, rel))
            return 1;
    return 0;
} catch (...) {
    zv::exception_code(__func__);
    return 1;
}

void vrel_ds_sink_root_forget(vrel_ds_sink_root_t *r, const char *path) try {
    std::string rel;
    if (r == nullptr || rel_of(r, path, rel) != 0)
        return;
    zv::mutex_guard g(&r->lock);
    for (auto it = r->idle.begin(); it != r->idle.end();) {
        vrel_ds_sink_dir *d = *it++;
        if (at_or_below(d->key, rel))
            drop_idle(r, d);
    }
} catch (...) {
    zv::exception_code(__func__);
}

void vrel_ds_sink_root_refuse(vrel_ds_sink_root_t *r, const char *path, int err) try {
    std::string rel;
    if (r == nullptr || (err != EACCES && err != EPERM) || rel_of(r, path, rel) != 0)
        return;
    zv::mutex_guard g(&r->lock);
    r->refused.push_back({rel, path, err});
    if (r->refused.size() > VREL_DS_SINK_REFUSED_DIRS)
        r->refused.pop_front();
} catch (...) {
    // Not noted: what lies below it fails as a missing folder's entries do.
}

int vrel_ds_sink_root_refused_above(vrel_ds_sink_root_t *r, const char *path, char *folder,
                                    size_t size) try {
    if (folder != nullptr && size > 0)
        folder[0] = '\0';
    std::string rel;
    if (r == nullptr || rel_of(r, path, rel) != 0)
        return 0;
    zv::mutex_guard g(&r->lock);
    for (const auto &d : r->refused) {
        if (rel.size() <= d.rel.size() || !at_or_below(rel, d.rel))
            continue;
        if (folder != nullptr && size > 0)
            (void)zv_str_ncpy(folder, d.path.c_str(), size);
        return d.err;
    }
    return 0;
} catch (...) {
    return 0;
}

void vrel_ds_sink_root_drop_idle(vrel_ds_sink_root_t *r) {
    if (r == nullptr)
        return;
    zv::mutex_guard g(&r->lock);
    drop_all_idle(r);
}

size_t vrel_ds_sink_root_dirs(vrel_ds_sink_root_t *r) {
    if (r == nullptr)
        return 0;
    zv::mutex_guard g(&r->lock);
    return r->dirs.size() + r->own;
}

} // extern "C"
