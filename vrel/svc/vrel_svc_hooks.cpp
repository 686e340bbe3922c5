/*
 * vrel_svc_hooks.cpp - the service table and the fall-backs of its data
 * paths.
 */
#include "vrel_svc_hooks.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vrel_conf.h"
#include "vrel_ds_session.h"
#include "vrel_session_def.h"
#include "zv_errors.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

// The service-table lock: a leaf, held only while the table is copied.
zv_mutex_t g_hooks_lock = ZV_MUTEX_INITIALIZER;
vrel_svc_hooks_t g_hooks = {};

// Returning the table by value lets a caller finish its call on one consistent set of slots, even
// if another thread replaces the table meanwhile.
vrel_svc_hooks_t snapshot() {
    zv::mutex_guard g(&g_hooks_lock);
    return g_hooks;
}

// The paths of the session's source list and their number.
char *const *source_list(const vrel_session_t *session, uint32_t *count) {
    *count = 0;
    if (session == nullptr)
        return nullptr;
    // The working list wins only when it has entries; a null or empty one falls through to the
    // definition's current chunk.
    if (session->src_paths != nullptr && session->src_count > 0) {
        *count = session->src_count;
        return session->src_paths;
    }
    const vrel_session_def_t *def = session->def;
    // The index is checked before it is used on the fixed chunk array; an index at or past
    // VREL_PATHCHUNK_SLOTS yields no list and a count of 0.
    if (def == nullptr || def->chunk_index >= VREL_PATHCHUNK_SLOTS)
        return nullptr;
    const vrel_pathchunk_t *chunk = &def->chunks[def->chunk_index];
    if (chunk->paths == nullptr)
        return nullptr;
    *count = chunk->count;
    return chunk->paths;
}

// VREL_DIR_NONE matches neither direction test below, so a session without a definition never gets
// the root applied.
int direction_of(const vrel_session_t *session) {
    return session != nullptr && session->def != nullptr ? session->def->direction : VREL_DIR_NONE;
}

} // namespace

void vrel_svc_set_hooks(const vrel_svc_hooks_t *hooks) {
    zv::mutex_guard g(&g_hooks_lock);
    if (hooks != nullptr)
        g_hooks = *hooks;
    else
        g_hooks = vrel_svc_hooks_t{};
}

void vrel_svc_get_hooks(vrel_svc_hooks_t *out) {
    if (out != nullptr)
        *out = snapshot();
}

int vrel_svc_path_to(vrel_session_t *session, char *out, const char *path, size_t size, int flags,
                     int apply_root, size_t *out_len) {
    vrel_svc_hooks_t h = snapshot();
    if (h.path_to != nullptr)
        return h.path_to(session, out, path, size, flags, apply_root, out_len);
    if (out == nullptr || size == 0)
        return EINVAL;
    // The offset is both input and output: text starts at it and successive calls can build one
    // string. With size 16, an offset of 15 still leaves room for the terminator, while 16 is
    // refused before anything is written.
    size_t local = 0;
    size_t *pos = out_len != nullptr ? out_len : &local;
    if (*pos >= size)
        return EBUFFER;
    out[*pos] = '\0';
    if (path == nullptr)
        path = "";
    const vrel_ds_session_t *ds = vrel_ds_session_of(session);
    const char *root = ds != nullptr ? ds->docroot_uri : nullptr;
    // Any non-zero flags value admits the root here, not only VREL_PATH_F_ROOT. A URI root is left
    // out, and the path then goes on to the plain copy at the end.
    if (apply_root && flags != 0 && root != nullptr && root[0] != '\0' &&
        strstr(root, "://") == nullptr) {
        int rc = zv_str_to(out, root, size, pos);
        size_t rl = strlen(root);
        // Exactly one slash joins the parts: root "/data" or "/data/" with path "//a/b" both give
        // "/data/a/b". The index is valid because an empty root was excluded above.
        if (rc == 0 && root[rl - 1] != '/')
            rc = zv_str_to(out, "/", size, pos);
        while (*path == '/')
            ++path;
        return rc != 0 ? rc : zv_str_to(out, path, size, pos);
    }
    // Only a URI path for which no root was requested is stripped; with apply_root set it is
    // copied as it stands.
    if (!apply_root && strstr(path, "://") != nullptr) {
        char *stripped = nullptr;
        int rc = zv_url_stripped(path, &stripped);
        if (rc != 0)
            return rc;
        rc = zv_str_to(out, stripped, size, pos);
        free(stripped);
        return rc;
    }
    return zv_str_to(out, path, size, pos);
}

// Counts from the session's own lists even when a source_to slot is installed.
uint32_t vrel_svc_source_count(const vrel_session_t *session) {
    uint32_t count = 0;
    source_list(session, &count);
    return count;
}

int vrel_svc_source_to(vrel_session_t *session, char *out, size_t size, uint32_t index, int flags,
                       size_t *out_len) {
    vrel_svc_hooks_t h = snapshot();
    if (h.source_to != nullptr)
        return h.source_to(session, out, size, index, flags, out_len);
    uint32_t count = 0;
    char *const *list = source_list(session, &count);
    if (list == nullptr || index >= count)
        return ERANGE;
    // Going through vrel_svc_path_to keeps an installed path_to slot in effect when source_to is
    // empty.
    return vrel_svc_path_to(session, out, list[index], size, flags,
                            direction_of(session) == VREL_DIR_SEND, out_len);
}

int vrel_svc_dest_to(vrel_session_t *session, char *out, size_t size, int flags, size_t *out_len) {
    vrel_svc_hooks_t h = snapshot();
    if (h.dest_to != nullptr)
        return h.dest_to(session, out, size, flags, out_len);
    // A missing destination counts as empty, so a receiver with root "/data" and non-zero flags
    // gets "/data/" from the fall-back.
    const char *dest = session != nullptr && session->def != nullptr ? session->def->dest : nullptr;
    return vrel_svc_path_to(session, out, dest != nullptr ? dest : "", size, flags,
                            direction_of(session) == VREL_DIR_RECV, out_len);
}
