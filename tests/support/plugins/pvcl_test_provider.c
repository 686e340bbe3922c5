/*
 * A storage provider plug-in for the module manager tests, built as
 * libpvcl_plugtest.so (interface "pvcl", group "plugtest"). Its probe
 * returns four entries:
 *   "plugtest" - a provider whose file_stat reports every path as a
 *                regular file of 4242 bytes (its other slots answer
 *                EUNIMPL), so a test can tell that it answered;
 *   "file"     - the same provider under the built-in's name, which the
 *                built-in local-file provider shadows;
 *   "failing"  - a provider whose init fails with EIO;
 *   "oldver"   - an entry carrying another interface version's magic.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "pvcl_types.h"
#include "zv_module.h"

/* Hides a return statement. Outputs stay untouched on this path, so a caller must check the return
   code before reading them; the void casts only quiet unused-parameter warnings. */
#define NI return EUNIMPL

static int p_dir_open(pvcl_t *p, const char *a, void **h, int f) {
    (void)p, (void)a, (void)h, (void)f;
    NI;
}
static int p_dir_close(pvcl_t *p, void *h) {
    (void)p, (void)h;
    NI;
}
static int p_dir_next(pvcl_t *p, void *h, char *n) {
    (void)p, (void)h, (void)n;
    NI;
}
static int p_dir_create(pvcl_t *p, const char *a, const mode_t *m, int r,
                        const pvcl_file_times_t *t) {
    (void)p, (void)a, (void)m, (void)r, (void)t;
    NI;
}
static int p_dir_stat(pvcl_t *p, void *h, zv_stat_t *s, int f, char *l, size_t n, zv_stat_t *t,
                      int *r) {
    (void)p, (void)h, (void)s, (void)f, (void)l, (void)n, (void)t, (void)r;
    NI;
}
/* Never looks at the path, so a name that does not exist succeeds too. Only s is written, and
   clearing it first leaves every field but type and size at zero, mode included. */
static int p_file_stat(pvcl_t *p, const char *a, zv_stat_t *s, int f, char *l, size_t n,
                       zv_stat_t *t, int *r, int32_t o) {
    (void)p, (void)a, (void)f, (void)l, (void)n, (void)t, (void)r, (void)o;
    memset(s, 0, sizeof *s);
    s->type = ZV_FILE_TYPE_REG;
    s->size = 4242;
    return 0;
}
static int p_item_delete(pvcl_t *p, const char *a, int r) {
    (void)p, (void)a, (void)r;
    NI;
}
static int p_file_create(pvcl_t *p, const char *a, const mode_t *m, const void *d, size_t n,
                         void *x) {
    (void)p, (void)a, (void)m, (void)d, (void)n, (void)x;
    NI;
}
static int p_file_contents(pvcl_t *p, const char *a, size_t *n, void *b, uint64_t o) {
    (void)p, (void)a, (void)n, (void)b, (void)o;
    NI;
}
static int p_browse_info(pvcl_t *p, pvcl_info_t *i) {
    (void)p, (void)i;
    NI;
}
static int p_browse_ls(pvcl_t *p, const char *a, uint64_t w, const char *const *pt, uint32_t n,
                       pvcl_lsstat_t ***o, uint32_t *c) {
    (void)p, (void)a, (void)w, (void)pt, (void)n, (void)o, (void)c;
    NI;
}
static int p_browse_du(pvcl_t *p, const char *a, uint64_t w, int f, const char *const *pt,
                       uint32_t n, const char *s1, const char *s2, const char *b,
                       pvcl_du_totals_t *t) {
    (void)p, (void)a, (void)w, (void)f, (void)pt, (void)n, (void)s1, (void)s2, (void)b, (void)t;
    NI;
}
static int p_item_copy(pvcl_t *p, const char *s, const char *d, int k, const mode_t *m) {
    (void)p, (void)s, (void)d, (void)k, (void)m;
    NI;
}
static int p_item_rename(pvcl_t *p, const char *s, const char *d) {
    (void)p, (void)s, (void)d;
    NI;
}
static int p_startread(pvcl_t *p, pvclntl_vio_t *lv, void *h, uint64_t o, uint64_t n) {
    (void)p, (void)lv, (void)h, (void)o, (void)n;
    NI;
}
static int p_startwrite(pvcl_t *p, pvclntl_vio_t *lv, void *h, uint64_t o) {
    (void)p, (void)lv, (void)h, (void)o;
    NI;
}
/* Succeeds, unlike the slots around it: neither open stores a handle, so there is nothing here to
   release or to fail on. */
static int p_close(pvcl_t *p, pvclntl_vio_t *lv, void *h) {
    (void)p, (void)lv, (void)h;
    return 0;
}
static int p_openread(pvcl_t *p, pvclntl_vio_t *lv, void **h, const char *a, uint64_t n) {
    (void)p, (void)lv, (void)h, (void)a, (void)n;
    NI;
}
static int p_openwrite(pvcl_t *p, pvclntl_vio_t *lv, void **h, const char *a, uint64_t s,
                       uint32_t r, uint64_t *l, const pvcl_file_times_t *t, void *v) {
    (void)p, (void)lv, (void)h, (void)a, (void)s, (void)r, (void)l, (void)t, (void)v;
    NI;
}
static int p_write(pvcl_t *p, pvclntl_vio_t *lv, void *h, void *t, uint64_t o, struct iovec *v,
                   uint32_t c) {
    (void)p, (void)lv, (void)h, (void)t, (void)o, (void)v, (void)c;
    NI;
}
static int p_read(pvcl_t *p, pvclntl_vio_t *lv, void *h, void **t, uint64_t o, uint32_t n,
                  struct iovec *v, uint32_t c) {
    (void)p, (void)lv, (void)h, (void)t, (void)o, (void)n, (void)v, (void)c;
    NI;
}

/* Fills the operations table inside the caller's pvcl and keeps no state, so instances can share
   these functions. The configuration text is ignored and cannot make it fail. The claim, release
   and io_negotiate slots are not assigned and stay as the caller left them. */
static int plug_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params, const char *conf,
                     size_t len) {
    (void)size, (void)params, (void)conf, (void)len;
    pvcl_ops_t *o = &pvcl->ops;
    o->dir_open = p_dir_open;
    o->dir_close = p_dir_close;
    o->dir_next = p_dir_next;
    o->dir_create = p_dir_create;
    o->dir_stat = p_dir_stat;
    o->file_stat = p_file_stat;
    o->item_delete = p_item_delete;
    o->file_create = p_file_create;
    o->file_contents = p_file_contents;
    o->browse_info = p_browse_info;
    o->browse_ls = p_browse_ls;
    o->browse_du = p_browse_du;
    o->item_copy = p_item_copy;
    o->item_rename = p_item_rename;
    o->startread = p_startread;
    o->startwrite = p_startwrite;
    o->close = p_close;
    o->openread = p_openread;
    o->openwrite = p_openwrite;
    o->write = p_write;
    o->read = p_read;
    return 0;
}

/* Returns before touching pvcl, so no slot is filled and nothing needs undoing. */
static int failing_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params,
                        const char *conf, size_t len) {
    (void)pvcl, (void)size, (void)params, (void)conf, (void)len;
    return EIO;
}

/* Frees the entry alone, since its name, version and magic point at constants. This function lives
   in the library too, so entries must be released before it is unloaded. */
static void release(zv_module_t *m) {
    free(m);
}

/* Puts a new entry in front of next and returns the new head. When calloc fails it returns next
   unchanged, so the list is one entry shorter but still well formed. The name and magic pointers
   are stored, not copied. */
static zv_module_t *entry(const char *name, const char *magic, pvcl_init_fn_t init,
                          zv_module_t *next) {
    zv_module_t *m = (zv_module_t *)calloc(1, sizeof *m);
    if (!m)
        return next;
    m->interface = PVCL_MODULE_INTERFACE;
    m->name = name;
    m->version = "9.9";
    m->magic = magic;
    /* The init function travels as a data pointer, so a reader of table must cast it back to
       pvcl_init_fn_t before calling it. */
    m->table = (void *)init;
    m->release = release;
    m->next = next;
    return m;
}

/* Default visibility keeps the symbol findable by name even in a build that hides symbols. Each
   entry() call prepends, so the finished order is "plugtest", "file", "failing", "oldver". The
   caller then owns the entries and frees each through its release pointer. The result is 0 even if
   an allocation failed. */
__attribute__((visibility("default"))) int zv_modules_probe_pvcl_plugtest(zv_module_t **out,
                                                                          const char *context) {
    (void)context;
    /* Pairs the foreign magic with the working plug_init, so a refusal of this entry can come from
       its magic but not from its init. */
    zv_module_t *list = entry("oldver", "PVCL_VERSION_MAGIC_017", plug_init, NULL);
    list = entry("failing", PVCL_VERSION_MAGIC, failing_init, list);
    list = entry("file", PVCL_VERSION_MAGIC, plug_init, list);
    list = entry("plugtest", PVCL_VERSION_MAGIC, plug_init, list);
    *out = list;
    return 0;
}
