/*
 * vrel_wp.cpp - destination rules and wire paths.
 *
 * The runtime's path join folds ".." even above its base, so a wire path is
 * vetted before it is joined and the result is checked again afterwards:
 * the vetting keeps peers from climbing, the checks keep a vetting gap from
 * becoming an escape.
 */
#include "vrel_wp.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "pvcl.h"
#include "vrel_error.h"
#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

// clang-format off
const int32_t g_action_table[VREL_WP_FACTS_COUNT] = {
    /*  0 */ 5, 2, 5, 2, 1, 2, 3, 2, 6, 6, 6, 6, 1, 4, 4, 4,
    /* 16 */ 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 0, 0, 0, 0,
    /* 32 */ 5, 2, 6, 6, 5, 2, 6, 6, 6, 6, 6, 6, 4, 4, 6, 6,
    /* 48 */ 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 0, 0, 6, 6,
};
// clang-format on

const vrel_wp_action_fn_t g_action_function_table[VREL_WP_ACTION_COUNT] = {
    vrel_wp_action_place_under_destination_dir,
    vrel_wp_action_replace_destination_file,
    vrel_wp_action_create_destination_dir_and_place_under,
    vrel_wp_action_create_destination_dir_and_place_contents_under,
    vrel_wp_action_fail_destination_is_file,
    vrel_wp_action_fail_destination_does_not_exist,
    vrel_wp_action_fail_invalid_facts,
};

namespace {

// The result is never NULL, so callers can pass it straight to a %s. When it is not the fixed text
// it points into |ctx| and is valid only as long as the context is.
const char *shown_destination(const vrel_session_path_context_t *ctx) {
    return ctx && ctx->dst[0] ? ctx->dst : "(empty)";
}

// Starts |err| afresh; false when there is no room for a message.
bool message_room(char *err, size_t size) {
    if (!err || size == 0)
        return false;
    err[0] = '\0';
    return true;
}

// Shared by action 4 and by the parent test in vrel_receiver_check_session_path_context. Both name
// the destination, even when it is the parent that turned out not to be a directory.
void message_not_a_directory(const vrel_session_path_context_t *ctx, char *err, size_t size) {
    size_t pos = 0;
    if (message_room(err, size))
        zv_str_printf_to(err, size, &pos, "Destination must be a directory: %s",
                         shown_destination(ctx));
}

/*
 * The storage form of the real path |real| that the docroot whose absolute
 * root is |root| produced: the part below the root, rooted. A root the
 * real path does not begin with (on a component boundary) gives -1.
 */
int below_root(const char *root, const char *real, char *out, size_t size) {
    size_t n = strlen(root);
    // With no root there is nothing to strip, so the mapped path itself is the storage form. A
    // copy that does not fit is a failure, since a cut path would name something else.
    if (n == 0)
        return zv_str_ncpy(out, real, size) == 0 ? 0 : -1;
    const char *rest = nullptr;
    if (strncmp(real, root, n) == 0)
        rest = real + n;
    else if (real[0] == '/' && strncmp(real + 1, root, n) == 0)
        rest = real + 1 + n; // a relative root, written rooted by the mapping
    else
        return -1;
    // The prefix must end where a component ends. Root "/srv/d" with real "/srv/data/x" leaves
    // "ata/x" and is refused, while a root that itself ends in "/" already stops on a boundary and
    // may be followed by a name at once.
    if (*rest && *rest != '/' && root[n - 1] != '/')
        return -1;
    // One slash is written back below, so those left over here are dropped first. A real path
    // equal to the root leaves nothing and becomes "/".
    while (*rest == '/')
        rest++;
    size_t pos = 0;
    if (zv_str_to(out, "/", size, &pos) != 0 || zv_str_to(out, rest, size, &pos) != 0)
        return -1;
    return 0;
}

/*
 * The form of the user path |path| that file-system questions take (see
 * "Path forms" in the header) into |out|; 0, or -1 when no docroot of the
 * context maps it (the path then counts as absent).
 */
int storage_form(const vrel_session_path_context_t *ctx, const char *path, char *out, size_t size) {
    if (!ctx || !ctx->docroots || !path)
        return -1;
    char real[ZV_PATH_MAX];
    // The mapping returns the matching docroot as well as the real path; the docroot's absolute
    // root is what has to be cut off when a storage instance is asked.
    zv_uac_docroot_option_set_t *d =
        zv_uac_docroot_show_as_to_absolute(path, ctx->docroots, real, sizeof(real));
    if (!d)
        return -1;
    if (!ctx->pvcl)
        return zv_str_ncpy(out, real, size) == 0 ? 0 : -1;
    return below_root(d->absolute_path, real, out, size);
}

// False covers both a missing path and one that no docroot maps, so callers cannot tell the two
// apart.
bool mapped_exists(const vrel_session_path_context_t *ctx, const char *user_path) {
    char form[ZV_PATH_MAX];
    return storage_form(ctx, user_path, form, sizeof(form)) == 0 &&
           vrel_wp_destination_exists(ctx, form);
}

// False for a plain file as well as for an absent or unmapped path. A caller that needs "exists
// but is no directory" must ask mapped_exists too.
bool mapped_is_dir(const vrel_session_path_context_t *ctx, const char *user_path) {
    char form[ZV_PATH_MAX];
    return storage_form(ctx, user_path, form, sizeof(form)) == 0 &&
           vrel_wp_destination_is_dir(ctx, form);
}

/* Why a wire path is refused, or NULL when it is a plain relative path. */
const char *wire_path_fault(const char *wire) {
    if (!wire || !wire[0])
        return "empty";
    // The leading backslash is tested on its own because the component scan below looks only for
    // "..", and would take "\x" as an empty component followed by "x".
    if (!zv_path_is_relative(wire) || wire[0] == '\\')
        return "absolute";
    if (strchr(wire, '\n'))
        return "line feed";
    // The runtime's canonical form reads a backslash as a separator too.
    for (const char *p = wire; *p;) {
        // A component is refused only when it is exactly two dots: "a\..\b" splits into "a", ".."
        // and "b" and fails, while "..a" and "a..b" are ordinary names.
        size_t n = strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return "parent component";
        p += n;
        // Just one separator is skipped per round, and not at the terminator. A doubled separator
        // yields an empty component, so the ".." in "a//.." is still seen.
        if (*p)
            p++;
    }
    return nullptr;
}

/* True when |path| lies inside |base|, both taken in canonical form. */
bool inside(const char *base, const char *path) {
    char b[ZV_PATH_MAX];
    char p[ZV_PATH_MAX];
    // A path without a canonical form cannot be compared, so it counts as outside.
    if (zv_path_canonical_path(base, b, sizeof(b)) != 0 ||
        zv_path_canonical_path(path, p, sizeof(p)) != 0)
        return false;
    // A base naming the current directory is no textual prefix of "a/b", so the prefix test below
    // cannot serve. Instead the path must be relative and must not climb out.
    if (!b[0] || strcmp(b, ".") == 0)
        return zv_path_is_relative(p) && !zv_path_leaves_home_dir(p);
    size_t n = strlen(b);
    if (strncmp(p, b, n) != 0)
        return false;
    // Base "/in" accepts "/in" and "/in/x" but not "/inx". The last condition serves a base such
    // as "/", whose own final slash is already the boundary.
    return p[n] == '\0' || p[n] == '/' || b[n - 1] == '/';
}

// Logs the refusal and hands |code| back, so that a caller can refuse in a single return
// statement. |wire| may be NULL here, because wire_path_fault reports NULL as "empty".
int refuse_wire(const char *wire, const char *why, int code) {
    zv_err("Wire path \"%s\" refused: %s - possible malicious attack", wire ? wire : "(null)", why);
    return code;
}

} // namespace

/* ---- Symbolic links ------------------------------------------------------------ */

int vrel_wp_links_stay_inside(const char *root, const char *real) {
    if (root == nullptr || real == nullptr)
        return EDOCROOT;
    if (root[0] != '/' || real[0] != '/')
        return 0;
    char real_root[ZV_FILE_PATH_MAX];
    // The resolved path is compared with a resolved root, because the docroot may itself be
    // reached through a link. If "/srv/d" links to "/mnt/d", then "/srv/d/x" resolves to
    // "/mnt/d/x", which is inside only when measured against "/mnt/d". A root that cannot be
    // resolved is used as written.
    if (zv_file_realpath(root, real_root, sizeof(real_root)) != 0 &&
        zv_str_ncpy(real_root, root, sizeof(real_root)) != 0)
        return EDOCROOT;
    char cur[ZV_PATH_MAX];
    if (zv_str_ncpy(cur, real, sizeof(cur)) != 0)
        return EDOCROOT;
    // Each round drops the last component of |cur| until something resolves. With only "/srv/d/in"
    // existing, "/srv/d/in/new/f" and "/srv/d/in/new" fail with ENOENT, and the third round
    // settles the answer. The bound keeps the climb finite.
    for (int depth = 0; depth <= ZV_PATH_MAX_COMPONENTS; depth++) {
        char resolved[ZV_FILE_PATH_MAX];
        int rc = zv_file_realpath(cur, resolved, sizeof(resolved));
        // The first part that resolves decides: the components cut off below it do not exist, so
        // they cannot redirect the path.
        if (rc == 0)
            return zv_docroot_check(real_root, resolved) == 0 ? 0 : EDOCROOT;
        if (rc != ENOENT && rc != ENOTDIR)
            return EDOCROOT; // a loop, a path too long, no permission: cannot be vouched for
        struct stat st;
        // Resolving gives the same error for a missing name and for a link whose target is
        // missing. lstat looks at the name itself and so tells them apart; this must come before
        // the climb, which would drop the link from |cur|.
        if (lstat(cur, &st) == 0 && S_ISLNK(st.st_mode))
            return EDOCROOT;
        // |cur| is still spelled through the unresolved root, so it is measured against |root| and
        // not |real_root|.
        if (strcmp(cur, root) == 0 || zv_docroot_check(root, cur) != 0)
            return 0; // nothing of it exists below the root
        char up[ZV_PATH_MAX];
        // A path that is its own parent has reached the top; another round would only repeat this
        // one.
        if (zv_path_parent_dir(cur, up, sizeof(up)) < 0 || strcmp(up, cur) == 0)
            return 0;
        memcpy(cur, up, strlen(up) + 1);
    }
    // Reached when the rounds run out without an answer, which counts as leaving the docroot.
    return EDOCROOT;
}

/* ---- Actions ---------------------------------------------------------------- */

int vrel_wp_action_place_under_destination_dir(vrel_session_path_context_t *, char *, size_t) {
    return 0;
}

// The zero result merely lets the session check go on to its parent test. The action takes effect
// in vrel_wire_to_destination_path, which then uses the destination as the full result and ignores
// the name in the wire path.
int vrel_wp_action_replace_destination_file(vrel_session_path_context_t *, char *, size_t) {
    return 0;
}

int vrel_wp_action_create_destination_dir_and_place_under(vrel_session_path_context_t *, char *,
                                                          size_t) {
    return 0;
}

// The "contents" part is carried out in vrel_wire_to_destination_path, which drops the wire path's
// first component, the source directory's name.
int vrel_wp_action_create_destination_dir_and_place_contents_under(vrel_session_path_context_t *,
                                                                   char *, size_t) {
    return 0;
}

int vrel_wp_action_create_destination_dir(vrel_session_path_context_t *, char *, size_t) {
    return 0;
}

int vrel_wp_action_place_contents_under_destination_dir(vrel_session_path_context_t *, char *,
                                                        size_t) {
    return 0;
}

int vrel_wp_action_fail_destination_is_file(vrel_session_path_context_t *ctx, char *err,
                                            size_t size) {
    message_not_a_directory(ctx, err, size);
    return VREL_E_DST_MUST_BE_DIR;
}

int vrel_wp_action_fail_destination_does_not_exist(vrel_session_path_context_t *ctx, char *err,
                                                   size_t size) {
    size_t pos = 0;
    if (message_room(err, size))
        zv_str_printf_to(err, size, &pos, "Destination directory does not exist: %s",
                         shown_destination(ctx));
    // The code is returned whether or not there was room for a message, so callers must act on it
    // and not on the text.
    return VREL_E_DST_MUST_PREEXIST;
}

// Besides being action 6, this is what the session check calls directly when the context's action
// has no function.
int vrel_wp_action_fail_invalid_facts(vrel_session_path_context_t *ctx, char *err, size_t size) {
    size_t pos = 0;
    if (message_room(err, size))
        zv_str_printf_to(err, size, &pos, "Internal error processing destination path: %s",
                         shown_destination(ctx));
    return VREL_E_SESSION_INTERNAL;
}

/* ---- Decisions ---------------------------------------------------------------- */

int vrel_wp_decide(unsigned int facts) {
    if (facts >= VREL_WP_FACTS_COUNT)
        return VREL_WP_FAIL_INVALID_FACTS;
    // Word 0x06 (parent exists, source is a directory) gives action 3, so the contents land
    // directly in the new destination. With the directory flag added, 0x07 gives action 2 and the
    // source directory keeps its name below it.
    return g_action_table[facts];
}

vrel_wp_action_fn_t vrel_wp_action_function(int action) {
    // |action| is signed, so both ends need a test before it is used as an index.
    if (action < 0 || action >= VREL_WP_ACTION_COUNT)
        return nullptr;
    return g_action_function_table[action];
}

int vrel_wp_effective_destination_is_parent(int action) {
    return action == VREL_WP_REPLACE_DST_FILE ? 1 : 0;
}

int vrel_wp_receiver_set_effective_destination(const vrel_session_path_context_t *ctx, char *buf,
                                               size_t size) {
    if (!ctx || !buf || size == 0)
        return EINVAL;
    return zv_str_ncpy(
        buf, vrel_wp_effective_destination_is_parent(ctx->action) ? ctx->parent : ctx->dst, size);
}

/* ---- Sources and wildcards ------------------------------------------------------ */

int vrel_path_has_wildcard(const char *path) {
    return path && strchr(path, '*') ? 1 : 0;
}

int vrel_more_than_one_source(const char *const *sources) {
    if (!sources || !sources[0])
        return 0;
    // Reading the second entry is valid because the first is known not to be NULL, so the
    // terminator comes at index 1 or later.
    return sources[1] || vrel_path_has_wildcard(sources[0]) ? 1 : 0;
}

int vrel_path_without_wildcard(const char *path, char *buf, size_t size) {
    if (!path || !path[0] || !buf)
        return -1;
    const char *star = strchr(path, '*');
    size_t n = star ? static_cast<size_t>(star - path) + 1 : strlen(path);
    if (n >= ZV_PATH_MAX)
        return -1;
    char head[ZV_PATH_MAX];
    memcpy(head, path, n);
    head[n] = '\0';
    return zv_path_parent_dir(head, buf, size);
}

int vrel_canonical_source_path(const char *path, char *buf, size_t size) {
    if (!path || !buf)
        return -1;
    // The wildcard helper returns a length, which is folded into 0 here so that both branches
    // report success alike.
    if (vrel_path_has_wildcard(path))
        return vrel_path_without_wildcard(path, buf, size) < 0 ? -1 : 0;
    return zv_path_canonical_path(path, buf, size) == 0 ? 0 : -1;
}

int vrel_target_must_be_dir(const vrel_session_path_context_t *ctx, const char *const *sources) {
    if (!ctx || !sources || !sources[0])
        return 0;
    // Several sources or a wildcard settle the question without touching the file system. Only a
    // single plain source needs the context's docroots and storage instance, which must be set by
    // then.
    if (vrel_more_than_one_source(sources))
        return 1;
    return mapped_is_dir(ctx, sources[0]) ? 1 : 0;
}

/* ---- File-system questions --------------------------------------------------------- */

int vrel_wp_destination_exists(const vrel_session_path_context_t *ctx, const char *path) {
    if (!ctx || !path)
        return 0;
    if (ctx->pvcl) {
        zv_stat_t st;
        return pvcl_file_stat(ctx->pvcl, path, &st, 0, 0) == 0 ? 1 : 0;
    }
    return zv_path_exists(path) ? 1 : 0;
}

int vrel_wp_destination_parent_exists(const vrel_session_path_context_t *ctx, const char *path) {
    return vrel_wp_destination_exists(ctx, path);
}

int vrel_wp_destination_is_dir(const vrel_session_path_context_t *ctx, const char *path) {
    if (!ctx || !path)
        return 0;
    if (ctx->pvcl) {
        zv_stat_t st;
        return pvcl_file_stat(ctx->pvcl, path, &st, 0, 0) == 0 && st.type == ZV_FILE_TYPE_DIR ? 1
                                                                                              : 0;
    }
    return zv_path_is_dir(path) ? 1 : 0;
}

unsigned int vrel_wp_receiver_gather_facts(const vrel_session_path_context_t *ctx) {
    if (!ctx)
        return 0;
    unsigned int facts = 0;
    // The two source bits exclude each other. If several sources also set the directory bit, a
    // word such as 0x26 would select action 6 (invalid facts) instead of action 5, which 0x24
    // gives.
    if (ctx->several_sources)
        facts |= VREL_WP_FACT_SEVERAL;
    else if (ctx->src_is_dir)
        facts |= VREL_WP_FACT_SRC_IS_DIR;
    if (ctx->dst_is_dir)
        facts |= VREL_WP_FACT_DST_DIR_FLAG;
    if (mapped_exists(ctx, ctx->parent))
        facts |= VREL_WP_FACT_PARENT_EXISTS;
    char form[ZV_PATH_MAX];
    if (storage_form(ctx, ctx->dst, form, sizeof(form)) == 0 &&
        vrel_wp_destination_exists(ctx, form)) {
        facts |= VREL_WP_FACT_DST_EXISTS;
        // Asked only for an existing destination, so bit 4 does not appear without bit 3. The
        // table holds action 6 for words that break this, such as 0x14.
        if (vrel_wp_destination_is_dir(ctx, form))
            facts |= VREL_WP_FACT_DST_IS_DIR;
    }
    return facts;
}

/* ---- Preparation ------------------------------------------------------------------------ */

int vrel_sender_prepare_session_path_context(vrel_session_path_context_t *ctx, int dst_is_dir,
                                             zv_uac_docroot_option_set_t *docroots,
                                             const char *const *sources, const char *dst) {
    if (!ctx)
        return VREL_E_INVALID_ARGUMENT;
    if (!sources || !sources[0])
        return VREL_E_NO_SOURCE_LIST;
    if (!docroots)
        return VREL_E_PERMISSION;
    // Must be stored before the next call, which maps the source through this list. Without it a
    // single source directory would count as unmapped and be taken for no directory.
    ctx->docroots = docroots;
    ctx->src_is_dir = vrel_target_must_be_dir(ctx, sources);
    ctx->dst_is_dir = dst_is_dir;
    // The bounded length test comes before strlen and the copy, so at most 2047 bytes plus the
    // terminator reach the field.
    if (!dst || zv_str_nlen(dst, VREL_WP_PATH_SIZE) >= VREL_WP_PATH_SIZE)
        return VREL_E_DST_PATH_INVALID;
    memcpy(ctx->dst, dst, strlen(dst) + 1);
    // src_is_dir is 1 in both cases, so the sources are tested again to log the right reason.
    if (vrel_more_than_one_source(sources))
        zv_dbg("The target must be a directory.");
    else if (ctx->src_is_dir)
        zv_dbg("Source path %s is a directory. Target must be a directory as well.", sources[0]);
    return 0;
}

int vrel_receiver_initialize_session_path_context(pvcl_t *pvcl, vrel_session_path_context_t *ctx,
                                                  int dst_is_dir, int src_is_dir,
                                                  zv_uac_docroot_option_set_t *docroots,
                                                  const char *const *sources, const char *dst,
                                                  const char *requested_dst) {
    if (!ctx)
        return VREL_E_INVALID_ARGUMENT;
    if (!sources || !sources[0])
        return VREL_E_NO_SOURCE_LIST;
    if (!docroots)
        return VREL_E_PERMISSION;
    ctx->pvcl = pvcl;
    // This one test guards both copies of |dst| below, as the parent field has the same size as
    // the destination field.
    if (!dst || zv_str_nlen(dst, VREL_WP_PATH_SIZE) >= VREL_WP_PATH_SIZE)
        return VREL_E_DST_PATH_INVALID;
    // A destination the user asked for as the root (or not at all) is its own parent.
    if (requested_dst && (!requested_dst[0] || strcmp(requested_dst, "/") == 0))
        memcpy(ctx->parent, dst, strlen(dst) + 1);
    else if (zv_path_parent_dir(dst, ctx->parent, sizeof(ctx->parent)) < 0)
        ctx->parent[0] = '\0';
    memcpy(ctx->dst, dst, strlen(dst) + 1);
    ctx->dst_is_dir = dst_is_dir;
    ctx->src_is_dir = src_is_dir;
    ctx->several_sources = vrel_more_than_one_source(sources);
    ctx->docroots = docroots;
    // Gathering reads the storage instance, the docroots, both paths and the source and directory
    // flags from |ctx|, so it must follow all the assignments above. The effective destination in
    // turn depends on the action chosen from these facts.
    unsigned int facts = vrel_wp_receiver_gather_facts(ctx);
    ctx->action = vrel_wp_decide(facts);
    // Both sources are at most as long as the field, so the copy cannot be cut.
    vrel_wp_receiver_set_effective_destination(ctx, ctx->effective_dst, sizeof(ctx->effective_dst));
    zv_dbg("Receiver initialize session path: facts=0x%x action=0x%x effective_dest=%s", facts,
           static_cast<unsigned int>(ctx->action), zv::log_bare(ctx->effective_dst).c_str());
    return 0;
}

int vrel_receiver_check_session_path_context(vrel_session_path_context_t *ctx, char *err,
                                             size_t size) {
    if (!ctx)
        return VREL_E_INVALID_ARGUMENT;
    vrel_wp_action_fn_t fn = vrel_wp_action_function(ctx->action);
    int rc = fn ? fn(ctx, err, size) : vrel_wp_action_fail_invalid_facts(ctx, err, size);
    if (rc != 0)
        return rc;
    // Both tests are needed: a missing parent is no error here, since action 2 may be chosen
    // without one (word 0x01). Only a parent that exists as something other than a directory is
    // refused.
    if (mapped_exists(ctx, ctx->parent) && !mapped_is_dir(ctx, ctx->parent)) {
        message_not_a_directory(ctx, err, size);
        return VREL_E_DST_MUST_BE_DIR;
    }
    return 0;
}

int vrel_receiver_prepare_session_path_context(pvcl_t *pvcl, vrel_session_path_context_t *ctx,
                                               int dst_is_dir, int src_is_dir,
                                               zv_uac_docroot_option_set_t *docroots,
                                               const char *const *sources, const char *dst,
                                               const char *requested_dst, char *err, size_t size) {
    // Tested ahead of the initialisation, so missing docroots are reported even when the context
    // or the source list is missing too.
    if (!docroots)
        return VREL_E_PERMISSION;
    int rc = vrel_receiver_initialize_session_path_context(pvcl, ctx, dst_is_dir, src_is_dir,
                                                           docroots, sources, dst, requested_dst);
    // Nothing has been written to |err| at this point, so the caller has only the code to go by.
    if (rc != 0)
        return rc;
    return vrel_receiver_check_session_path_context(ctx, err, size);
}

/* ---- Wire paths ------------------------------------------------------------------------- */

int vrel_source_to_wire_path(const char *source, const char *local, char *buf, size_t size) {
    if (!source || !local || !buf || size == 0)
        return -1;
    char base[ZV_PATH_MAX];
    if (vrel_canonical_source_path(source, base, sizeof(base)) != 0)
        return -1;
    // A source such as "*.txt" has the base ".", while its files are named "a.txt" without a
    // leading "./". An empty base matches them.
    if (strcmp(base, ".") == 0)
        base[0] = '\0';
    size_t n = strlen(base);
    // The path must continue the base; indexing a shorter or foreign path would read past it.
    if (strncmp(local, base, n) != 0 ||
        (n > 0 && local[n] != '\0' && local[n] != '/' && base[n - 1] != '/'))
        return -1;
    // For "/data/dir" and "/data/dir/sub/f" the base ends at 9, and stepping back to 6 gives
    // "dir/sub/f". For "/data/a*.txt" the base "/data" ends at 5 with no stepping back, and
    // skipping the slash gives "a1.txt" from "/data/a1.txt".
    size_t pos = n;
    if (!vrel_path_has_wildcard(source)) {
        // Back to the start of the source item's own name, so that it travels too.
        while (pos > 0 && local[pos - 1] != '/')
            pos--;
    }
    if (local[pos] == '/')
        pos++;
    const char *wire = local + pos;
    size_t len = strlen(wire);
    // A cut wire path would name a different file, so the buffer is emptied and the call fails.
    if (len >= size) {
        buf[0] = '\0';
        return -1;
    }
    memcpy(buf, wire, len + 1);
    return static_cast<int>(len);
}

int vrel_wire_to_destination_path(const vrel_session_path_context_t *ctx, const char *wire,
                                  char *buf, size_t size) {
    if (!ctx || !buf || size == 0)
        return EINVAL;
    if (const char *why = wire_path_fault(wire))
        return refuse_wire(wire, why, EBADPATHNAME);
    char out[ZV_PATH_MAX];
    // |base| is the directory the containment test uses. It stays the destination for actions 1
    // and 3, and the default case switches it to the effective destination.
    const char *base = ctx->dst;
    switch (ctx->action) {
    case VREL_WP_REPLACE_DST_FILE:
        if (zv_str_ncpy(out, ctx->dst, sizeof(out)) != 0)
            return -1;
        break;
    case VREL_WP_CREATE_DST_DIR_AND_CONTENTS: {
        const char *rest = strchr(wire, '/');
        if (!rest)
            return -1; // the source directory itself: it is the destination
        // Only the part after the first component is appended: "dir/sub/f" leaves "sub/f", and
        // extra slashes as in "dir//f" are skipped so that the remainder does not start with one.
        while (*rest == '/')
            rest++;
        if (zv_file_append_path(ctx->dst, rest, out, sizeof(out)) != 0)
            return -1;
        break;
    }
    default:
        base = ctx->effective_dst;
        if (zv_path_append(ctx->effective_dst, wire, out, sizeof(out)) != 0)
            return -1;
        break;
    }
    // Tested on the joined result rather than on the wire path, so it also covers whatever the
    // join itself did to the text.
    if (!inside(base, out))
        return refuse_wire(wire, "outside the destination", EDOCROOT);
    char real[ZV_PATH_MAX];
    zv_uac_docroot_option_set_t *d =
        ctx->docroots ? zv_uac_docroot_show_as_to_absolute(out, ctx->docroots, real, sizeof(real))
                      : nullptr;
    // A context without a docroot list ends here too: with no list nothing can admit the path.
    if (!d)
        return refuse_wire(wire, "outside the docroot", EDOCROOT);
    // A storage instance confines its own paths; the local file system is checked here.
    if (!ctx->pvcl && vrel_wp_links_stay_inside(d->absolute_path, real) != 0)
        return refuse_wire(wire, "a symbolic link leads outside the docroot", EDOCROOT);
    // |buf| is first written here, after the checks above, so a refused path does not reach the
    // caller's buffer.
    size_t len = strlen(out);
    if (len >= size) {
        buf[0] = '\0';
        return EBUFFER;
    }
    memcpy(buf, out, len + 1);
    return 0;
}
