/*
 * pvcl_mock.cpp - the mock provider: the tree from its text and the listing
 * slots.
 */
#include "pvcl_mock.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

/* A listing: the next entry to hand out. */
struct mock_listing {
    // Points into the tree without owning the node, and is NULL once the last sibling has been
    // handed out. A listing must not be advanced after slot_fini, which frees the nodes it points
    // to.
    const pvcl_mock_node_t *next;
};

// Usable only after pvcl_mock_init has returned 0 and before slot_fini, which sets |impl| to NULL.
pvcl_mock_root_t *root_of(pvcl_t *pvcl) {
    return static_cast<pvcl_mock_root_t *>(pvcl->impl);
}

/* Frees every node below |root| and |root| itself, without recursion (trees may be deep). */
void free_tree(pvcl_mock_root_t *root) {
    if (!root)
        return;
    pvcl_mock_node_t *top = &root->node;
    pvcl_mock_node_t *n = top->child;
    // Goes down to a leaf, unlinks and frees it, then takes the parent's next child, or the parent
    // itself once it has none left and so has become a leaf. For /a/b and /c the order is b, a, c.
    // The walk stops at |top|, which is part of the root record and is freed with it.
    while (n) {
        if (n->child) {
            n = n->child;
            continue;
        }
        // |n| is its parent's first child: every descent goes through |child|.
        pvcl_mock_node_t *p = n->parent;
        p->child = n->next;
        free(n->name);
        free(n);
        n = p->child ? p->child : (p == top ? nullptr : p);
    }
    free(root);
}

int conflict() {
    zv_err("Conflicting insertion.");
    return EINVAL;
}

/* Inserts the path |path| (components separated by '/') with |type| and |size|. */
int insert(pvcl_mock_root_t *root, char *path, uint32_t type, uint64_t size) {
    pvcl_mock_node_t *cur = &root->node;
    char *save = nullptr;
    bool created = false;
    // strtok_r skips empty components, so "a//b" is the same path as "a/b". A new node goes to the
    // end of its sibling list, which makes listings follow the order of declaration.
    for (char *comp = strtok_r(path, "/", &save); comp; comp = strtok_r(nullptr, "/", &save)) {
        // Tested before each descent, so nothing can be placed below a file: after FILE:/a, the
        // path /a/b stops here at "b".
        if (cur->type != PVCL_MOCK_DIR)
            return conflict();
        pvcl_mock_node_t *last = nullptr;
        pvcl_mock_node_t *found = nullptr;
        for (pvcl_mock_node_t *c = cur->child; c; c = c->next) {
            if (strcmp(c->name, comp) == 0) {
                found = c;
                break;
            }
            last = c;
        }
        created = !found;
        if (!found) {
            found = static_cast<pvcl_mock_node_t *>(calloc(1, sizeof *found));
            if (!found)
                return ENOMEM;
            // The node is not linked into the tree yet, so a failure has to free it here; once
            // linked, free_tree reaches it.
            found->name = strdup(comp);
            if (!found->name) {
                free(found);
                return ENOMEM;
            }
            // A new node starts as a directory, which is what a missing parent must be. The last
            // component gets its declared kind after the loop.
            found->type = PVCL_MOCK_DIR;
            found->parent = cur;
            if (last)
                last->next = found;
            else
                cur->child = found;
        }
        cur = found;
    }
    if (cur == &root->node)
        return ERANGE; // no component at all
    // A node made by this call still has its provisional directory type, so only an entry that
    // existed before is held to its kind: DIR:/a/b followed by FILE:/a is a conflict.
    if (!created && cur->type != type)
        return conflict();
    cur->type = type;
    cur->size = type == PVCL_MOCK_FILE ? size : 0;
    return 0;
}

/* Parses one declaration (leading white space skipped already). */
int parse_line(pvcl_mock_root_t *root, char *line) {
    // kind:path:size; from a further ':' on the line is cut off.
    char *fields[3] = {line, nullptr, nullptr};
    int n = 1;
    // Cuts the line in place: "FILE:/a:5:x" becomes "FILE", "/a" and "5". The third ':' is
    // overwritten before the loop stops, which ends the size field there.
    for (char *p = line; *p; p++) {
        if (*p != ':')
            continue;
        *p = 0;
        if (n == 3)
            break;
        fields[n++] = p + 1;
    }
    uint32_t type;
    if (strcmp(fields[0], "DIR") == 0)
        type = PVCL_MOCK_DIR;
    else if (strcmp(fields[0], "FILE") == 0)
        type = PVCL_MOCK_FILE;
    else
        return ERANGE;
    char *path = fields[1];
    if (!path)
        return ERANGE;
    while (*path == '/')
        path++;
    if (!*path)
        return ERANGE;
    uint64_t size = 0;
    if (type == PVCL_MOCK_FILE && fields[2] && *fields[2]) {
        const char *s = fields[2];
        // strtoull alone would accept leading white space and a sign, and would turn "-1" into a
        // huge value. Text after the digits is ignored, so "12k" gives 12.
        if (*s < '0' || *s > '9')
            return ERANGE;
        errno = 0;
        char *end = nullptr;
        unsigned long long v = strtoull(s, &end, 10);
        if (errno == ERANGE)
            return ERANGE;
        size = v;
    }
    return insert(root, path, type, size);
}

int build(pvcl_mock_root_t *root, char *text) {
    char *save = nullptr;
    for (char *line = text; line; line = save) {
        char *lf = strchr(line, '\n');
        // The next line's start is saved before |line| is moved past white space and cut up by
        // parse_line.
        save = lf ? lf + 1 : nullptr;
        if (lf)
            *lf = 0;
        if (!*line)
            continue;
        while (*line && isspace(static_cast<unsigned char>(*line)))
            line++;
        if (!*line)
            return ERANGE; // only white space
        if (*line == '#')
            continue;
        int rc = parse_line(root, line);
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* ---- Slots --------------------------------------------------------------------------- */

void slot_fini(pvcl_t *pvcl) {
    free_tree(root_of(pvcl));
    pvcl->impl = nullptr;
}

int slot_dir_open(pvcl_t *pvcl, const char *path, void **handle, int flags) {
    (void)flags;
    // The path must be present and not empty, but is not looked up.
    if (!path || !*path || !handle)
        return EINVAL;
    mock_listing *l = static_cast<mock_listing *>(calloc(1, sizeof *l));
    if (!l)
        return ENOMEM;
    // Every listing shows the top level of the declared tree.
    l->next = root_of(pvcl)->node.child;
    *handle = l;
    return 0;
}

int slot_dir_close(pvcl_t *pvcl, void *handle) {
    (void)pvcl;
    free(handle);
    return 0;
}

int slot_dir_next(pvcl_t *pvcl, void *handle, char *name) {
    (void)pvcl;
    mock_listing *l = static_cast<mock_listing *>(handle);
    // The cursor stays NULL at the end, so further calls keep answering EDIREND.
    if (!l || !l->next)
        return EDIREND;
    // A caller's |name| needs room for PVCL_PATH_MAX bytes; with NULL the entry is skipped.
    if (name)
        zv_str_ncpy(name, l->next->name, PVCL_PATH_MAX);
    l->next = l->next->next;
    return 0;
}

int slot_file_stat(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags, char *link,
                   size_t link_size, zv_stat_t *target, int *link_result, int32_t option) {
    (void)pvcl;
    (void)link;
    (void)link_size;
    (void)target;
    (void)link_result;
    (void)option;
    return zv_file_stat(path, st, flags);
}

} // namespace

extern "C" {

int pvcl_mock_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params, const char *spec) {
    (void)params;
    if (!pvcl || size < sizeof(pvcl_t))
        return EINVAL;
    memset(pvcl, 0, size);
    pvcl_mock_root_t *root = static_cast<pvcl_mock_root_t *>(calloc(1, sizeof *root));
    if (!root)
        return ENOMEM;
    root->node.type = PVCL_MOCK_DIR;
    root->self = root;
    // Parsing writes terminators into the text, so it works on a copy. The nodes hold their own
    // copies of the names, so this one can be freed right after.
    char *text = spec ? strdup(spec) : nullptr;
    int rc = spec && !text ? ENOMEM : 0;
    if (rc == 0 && text)
        rc = build(root, text);
    free(text);
    if (rc != 0) {
        free_tree(root);
        return rc;
    }
    // The record is filled only after the tree is complete; on an error it stays zeroed.
    pvcl->impl = root;
    pvcl->ops.fini = slot_fini;
    pvcl->ops.dir_open = slot_dir_open;
    pvcl->ops.dir_close = slot_dir_close;
    pvcl->ops.dir_next = slot_dir_next;
    pvcl->ops.file_stat = slot_file_stat;
    return 0;
}

} // extern "C"
