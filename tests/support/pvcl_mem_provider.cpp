/*
 * Backs a pvcl_t with files held in memory, so a test can script what storage answers and count
 * what reaches it. MemStore::create() passes the store to init() in arg1; init() saves it as impl,
 * where the slot functions find it. File contents are guarded by lock, the completion threads by
 * threads_lock_. An asynchronous open or close returns EINPROGRESS and has later() run the
 * callback on another thread. The store must outlive the pvcl_t and those threads, which hold
 * plain pointers to it.
 */
#include "support/pvcl_mem_provider.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>

namespace zvtest {

namespace {

struct handle {
    std::string name;
    bool writing;
};

MemStore *store_of(pvcl_t *pvcl) {
    return static_cast<MemStore *>(pvcl->impl);
}

// A listing's handle: the folder, how many entries it gave, the last one's path.
struct listing {
    std::string folder;
    size_t next = 0;
    std::string current;
};

int s_dir_open(pvcl_t *, const char *path, void **h, int) {
    auto *l = new listing;
    l->folder = path != nullptr ? path : "";
    *h = l;
    return 0;
}
int s_dir_close(pvcl_t *, void *h) {
    delete static_cast<listing *>(h);
    return 0;
}
// Gives the store's listing whatever folder was opened. Once the names run out, list_error
// replaces EDIREND: with two names and EIO set, the third call returns EIO. A non-null name buffer
// must hold PVCL_PATH_MAX bytes.
int s_dir_next(pvcl_t *pvcl, void *h, char *name) {
    MemStore *s = store_of(pvcl);
    auto *l = static_cast<listing *>(h);
    std::lock_guard<std::mutex> g(s->lock);
    if (l == nullptr || l->next >= s->listing.size())
        return s->list_error != 0 ? s->list_error : EDIREND;
    if (name != nullptr)
        snprintf(name, PVCL_PATH_MAX, "%s", s->listing[l->next].c_str());
    // s_dir_stat() looks this path up in files, so a listed name that is not stored as folder/name
    // gets ENOENT there.
    l->current = l->folder + "/" + s->listing[l->next];
    l->next++;
    return 0;
}
// The stat of the stored file |path|, under the store's lock.
int file_stat_locked(MemStore *s, const std::string &path, zv_stat_t *st) {
    auto it = s->files.find(path);
    if (it == s->files.end())
        return ENOENT;
    memset(st, 0, sizeof *st);
    st->type = ZV_FILE_TYPE_REG;
    st->size = static_cast<int64_t>(it->second.size());
    return 0;
}
int s_dir_create(pvcl_t *, const char *, const mode_t *, int, const pvcl_file_times_t *) {
    return 0;
}
int s_dir_stat(pvcl_t *pvcl, void *h, zv_stat_t *st, int, char *, size_t, zv_stat_t *, int *) {
    MemStore *s = store_of(pvcl);
    auto *l = static_cast<listing *>(h);
    std::lock_guard<std::mutex> g(s->lock);
    return l != nullptr ? file_stat_locked(s, l->current, st) : ENOENT;
}
int s_file_stat(pvcl_t *pvcl, const char *path, zv_stat_t *st, int, char *, size_t, zv_stat_t *,
                int *, int32_t) {
    MemStore *s = store_of(pvcl);
    std::lock_guard<std::mutex> g(s->lock);
    if (path != nullptr && !s->folder.empty() && s->folder == path) {
        memset(st, 0, sizeof *st);
        st->type = ZV_FILE_TYPE_DIR;
        st->mode = S_IFDIR | 0755;
        return 0;
    }
    return file_stat_locked(s, path ? path : "", st);
}
int s_item_delete(pvcl_t *pvcl, const char *path, int) {
    MemStore *s = store_of(pvcl);
    std::lock_guard<std::mutex> g(s->lock);
    return s->files.erase(path ? path : "") ? 0 : ENOENT;
}
int s_file_create(pvcl_t *pvcl, const char *path, const mode_t *, const void *data, size_t len,
                  void *) {
    MemStore *s = store_of(pvcl);
    std::lock_guard<std::mutex> g(s->lock);
    s->files[path] = std::string(static_cast<const char *>(data), len);
    return 0;
}
// *len is the buffer's capacity on entry and the bytes copied on return: for a 10-byte file,
// offset 8 and *len 100 give 2.
int s_file_contents(pvcl_t *pvcl, const char *path, size_t *len, void *buf, uint64_t offset) {
    MemStore *s = store_of(pvcl);
    std::lock_guard<std::mutex> g(s->lock);
    auto it = s->files.find(path);
    if (it == s->files.end())
        return ENOENT;
    size_t n = 0;
    if (offset < it->second.size())
        n = std::min(*len, it->second.size() - offset);
    memcpy(buf, it->second.data() + offset, n);
    *len = n;
    return 0;
}
int s_browse_info(pvcl_t *, pvcl_info_t *) {
    return 0;
}
int s_browse_ls(pvcl_t *, const char *, uint64_t, const char *const *, uint32_t, pvcl_lsstat_t ***,
                uint32_t *count) {
    *count = 0;
    return 0;
}
int s_browse_du(pvcl_t *, const char *, uint64_t, int, const char *const *, uint32_t, const char *,
                const char *, const char *, pvcl_du_totals_t *) {
    return 0;
}
int s_item_copy(pvcl_t *pvcl, const char *src, const char *dst, int, const mode_t *) {
    MemStore *s = store_of(pvcl);
    std::lock_guard<std::mutex> g(s->lock);
    auto it = s->files.find(src);
    if (it == s->files.end())
        return ENOENT;
    s->files[dst] = it->second;
    return 0;
}
int s_item_rename(pvcl_t *pvcl, const char *src, const char *dst) {
    MemStore *s = store_of(pvcl);
    std::lock_guard<std::mutex> g(s->lock);
    auto it = s->files.find(src);
    if (it == s->files.end())
        return ENOENT;
    s->files[dst] = it->second;
    s->files.erase(src);
    return 0;
}
int s_startread(pvcl_t *, pvclntl_vio_t *, void *, uint64_t, uint64_t) {
    return 0;
}
int s_startwrite(pvcl_t *, pvclntl_vio_t *, void *, uint64_t) {
    return 0;
}
int s_close(pvcl_t *pvcl, pvclntl_vio_t *lv, void *h) {
    MemStore *s = store_of(pvcl);
    delete static_cast<handle *>(h);
    if (!s->async_close)
        return 0;
    s->later([pvcl, lv] { pvcl->cb(pvcl, pvclp_cb_close, 0, nullptr, lv); });
    return EINPROGRESS;
}
int s_openread(pvcl_t *pvcl, pvclntl_vio_t *lv, void **h, const char *path, uint64_t) {
    MemStore *s = store_of(pvcl);
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->files.count(path))
            return ENOENT;
    }
    // The handle must be stored through h before later() starts a thread, since the callback may
    // run before this function returns.
    handle *hd = new handle{path, false};
    *h = hd;
    if (!s->async_open)
        return 0;
    // Copied now, so changing open_status while the completion is held does not alter this open's
    // outcome.
    int status = s->open_status;
    s->later([pvcl, lv, status, hd] {
        // An open that fails later leaves no handle behind: nobody closes it.
        if (status != 0)
            delete hd;
        pvcl->cb(pvcl, pvclp_cb_openread, status, status ? "refused later" : nullptr, lv);
    });
    return EINPROGRESS;
}
int s_openwrite(pvcl_t *pvcl, pvclntl_vio_t *lv, void **h, const char *path, uint64_t, uint32_t,
                uint64_t *low, const pvcl_file_times_t *, void *) {
    MemStore *s = store_of(pvcl);
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Creates an empty entry when the name is new and keeps existing bytes otherwise: opening
        // does not truncate.
        s->files[path];
    }
    handle *hd = new handle{path, true};
    *h = hd;
    if (!s->async_open) {
        if (low)
            *low = s->low_contig;
        return 0;
    }
    int status = s->open_status;
    uint64_t lc = s->low_contig;
    s->later([pvcl, lv, status, lc, hd] {
        if (status != 0)
            delete hd;
        pvcl->cb(pvcl, pvclp_cb_openwrite, status, status ? "refused later" : nullptr, lv, lc);
    });
    return EINPROGRESS;
}
// The malloc'd buffer is its own token. s_write() frees it after a data write, s_release() frees
// it otherwise; a token must go to just one of them.
int s_claim(pvcl_t *, pvclntl_vio_t *, void *, void **token, uint64_t, uint32_t length,
            struct iovec *iov, uint32_t) {
    void *buf = malloc(length);
    if (!buf)
        return ENOMEM;
    iov->iov_base = buf;
    iov->iov_len = length;
    *token = buf;
    return 0;
}
// Stores the first iovec only. A call without data marks the end: it fires the flushed callback on
// the calling thread, then returns EEND. With write_error set the file stays as it was, but the
// token is still freed.
int s_write(pvcl_t *pvcl, pvclntl_vio_t *lv, void *h, void *token, uint64_t offset,
            struct iovec *iov, uint32_t count) {
    MemStore *s = store_of(pvcl);
    handle *hd = static_cast<handle *>(h);
    if (!iov || count == 0) {
        s->eofs++;
        pvcl->cb(pvcl, pvclp_cb_write_flushed, 0, nullptr, lv);
        return EEND;
    }
    int now = ++s->concurrent;
    int seen = s->max_concurrent.load();
    // Raises the recorded peak without a lock. A failed exchange reloads seen, so if now is 3 and
    // another thread has just stored 4, the loop ends and 4 stays.
    while (now > seen && !s->max_concurrent.compare_exchange_weak(seen, now)) {
    }
    int rc = s->write_error;
    if (rc == 0 && iov->iov_len > 0) {
        std::lock_guard<std::mutex> g(s->lock);
        std::string &f = s->files[hd->name];
        // Writes may come out of order: 4 bytes at offset 10 grow a 6-byte file to 14, and bytes 6
        // to 9 are zero until written.
        if (f.size() < offset + iov->iov_len)
            f.resize(offset + iov->iov_len);
        memcpy(&f[offset], iov->iov_base, iov->iov_len);
        s->writes++;
    }
    s->concurrent--;
    if (token)
        free(token);
    return rc;
}
// With a token pointer the buffer is allocated here and must be freed through the token; without
// one, iov already points at the caller's. In a 10-byte file with chunk 4, offset 4 gives 4 bytes
// and 0, while offset 8 gives 2 bytes together with EEND.
int s_read(pvcl_t *pvcl, pvclntl_vio_t *, void *h, void **token, uint64_t offset, uint32_t chunk,
           struct iovec *iov, uint32_t) {
    MemStore *s = store_of(pvcl);
    handle *hd = static_cast<handle *>(h);
    if (token) {
        // malloc(0) may return null, which would pass for a lack of memory.
        iov->iov_base = malloc(chunk ? chunk : 1);
        if (!iov->iov_base)
            return ENOMEM;
        *token = iov->iov_base;
    }
    std::lock_guard<std::mutex> g(s->lock);
    const std::string &f = s->files[hd->name];
    size_t n = offset < f.size() ? std::min<size_t>(chunk, f.size() - offset) : 0;
    memcpy(iov->iov_base, f.data() + (n ? offset : 0), n);
    iov->iov_len = n;
    return n < chunk ? EEND : 0;
}
int s_release(pvcl_t *, pvclntl_vio_t *, void *, void *token, uint64_t, struct iovec *, uint32_t) {
    free(token);
    return 0;
}
// Counts the call even when it fails. negotiate_error wins over negotiate_to.
int s_negotiate(pvcl_t *pvcl, int, int, uint32_t *chunk, uint32_t) {
    MemStore *s = store_of(pvcl);
    s->negotiations++;
    if (s->negotiate_error)
        return s->negotiate_error;
    if (s->negotiate_to)
        *chunk = s->negotiate_to;
    return 0;
}

} // namespace

// Release comes first: joining a thread that is still held would wait for ever.
MemStore::~MemStore() {
    release_completions();
    join_completions();
}

// fn runs after the lock is dropped, so a callback may start another completion through later()
// without deadlock. The new thread cannot pass its wait before emplace_back is done, as
// threads_lock_ is held here.
void MemStore::later(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(threads_lock_);
    threads_.emplace_back([this, fn = std::move(fn)] {
        {
            std::unique_lock<std::mutex> w(threads_lock_);
            released_.wait(w, [this] { return !held_; });
        }
        fn();
    });
}

void MemStore::hold_completions() {
    std::lock_guard<std::mutex> g(threads_lock_);
    held_ = true;
}

void MemStore::release_completions() {
    {
        std::lock_guard<std::mutex> g(threads_lock_);
        held_ = false;
    }
    released_.notify_all();
}

// Swaps the threads out and joins them unlocked, since each needs threads_lock_ to get past its
// wait. Held completions block this call until they are released. Threads started after the swap
// are left for the next call.
void MemStore::join_completions() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> g(threads_lock_);
        done.swap(threads_);
    }
    for (auto &t : done)
        t.join();
}

// A missing file and an empty one both give an empty string.
std::string MemStore::get(const std::string &name) {
    std::lock_guard<std::mutex> g(lock);
    auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
}

int MemStore::init(pvcl_t *pvcl, size_t, const pvcl_init_params_t *params, const char *, size_t) {
    MemStore *s = static_cast<MemStore *>(params->arg1);
    pvcl->impl = s;
    pvcl_ops_t &o = pvcl->ops;
    o.dir_open = s_dir_open;
    o.dir_close = s_dir_close;
    o.dir_next = s_dir_next;
    o.dir_create = s_dir_create;
    o.dir_stat = s_dir_stat;
    o.file_stat = s_file_stat;
    o.item_delete = s_item_delete;
    o.file_create = s_file_create;
    o.file_contents = s_file_contents;
    o.browse_info = s_browse_info;
    o.browse_ls = s_browse_ls;
    o.browse_du = s_browse_du;
    o.item_copy = s_item_copy;
    o.item_rename = s_item_rename;
    o.startread = s_startread;
    o.startwrite = s_startwrite;
    o.close = s_close;
    o.openread = s_openread;
    o.openwrite = s_openwrite;
    o.write = s_write;
    o.read = s_read;
    // Whether the optional slots exist is decided once, here, so with_claim and the negotiate
    // settings must be made before create().
    if (s->with_claim) {
        o.claim = s_claim;
        o.release = s_release;
    }
    if (s->negotiate_to || s->negotiate_error)
        o.io_negotiate = s_negotiate;
    return 0;
}

// Works on a copy, so the caller's params are not changed. An arg1 given there is replaced,
// because init() expects the store in it.
pvcl_t *MemStore::create(const char *conf, pvcl_init_params_t *params) {
    pvcl_init_params_t p = {};
    if (params)
        p = *params;
    p.arg1 = this;
    if (!p.docroot)
        p.docroot = "mem://store";
    pvcl_t *pvcl = nullptr;
    if (pvcl_create(&pvcl, &MemStore::init, &p, conf) != 0)
        return nullptr;
    return pvcl;
}

} // namespace zvtest
