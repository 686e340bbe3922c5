/*
 * vrel_token.cpp - transfer-token checks of a session.
 */
#include "vrel_token.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "authtoken.h"
#include "uac_token_approval.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uac_memory_heap.h"

namespace {

/* Size of a head token text split off a master (bytes). */
constexpr size_t k_head_size = 4096;
/* Size of a subchunk token text (bytes). */
constexpr size_t k_piece_size = 1024;

int token_action(uint32_t flags) {
    // The sync flag is tested first because the push flag means something else beside it: both
    // together are bidirectional, sync alone is a pull, push alone is a push. Only when neither is
    // set does the paths flag choose between download and upload.
    if (flags & VREL_TOKEN_F_SYNC)
        return (flags & VREL_TOKEN_F_SYNC_PUSH) ? AUTHTOKEN_ACTION_SYNC_BIDI
                                                : AUTHTOKEN_ACTION_SYNC_PULL;
    if (flags & VREL_TOKEN_F_SYNC_PUSH)
        return AUTHTOKEN_ACTION_SYNC_PUSH;
    return (flags & VREL_TOKEN_F_PATHS) ? AUTHTOKEN_ACTION_DOWNLOAD : AUTHTOKEN_ACTION_UPLOAD;
}

// Writes up to VREL_TOKEN_REASON_SIZE bytes whatever the caller's array holds, so every reason
// buffer passed in must have at least that size. Longer texts are cut, and a NULL |reason| drops
// the message.
void set_reason(char *reason, const char *fmt, ...) ZV_PRINTF(2, 3);
void set_reason(char *reason, const char *fmt, ...) {
    if (reason == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, VREL_TOKEN_REASON_SIZE, fmt, ap);
    va_end(ap);
}

/* A path set in a heap buffer, grown until it fits. */
struct path_set {
    // Holds the pointer array at its start and the path texts behind it, as vrel_zv_build_path_set
    // lays them out.
    char *buf = nullptr;
    size_t size = 0;
    uint32_t count = 0;
    // Frees the buffer on every return of the functions that keep a set on their stack. A set
    // mapped from it is a separate object that they must delete themselves.
    ~path_set() { free(buf); }
    const char *const *paths() const { return reinterpret_cast<const char *const *>(buf); }
};

/*
 * Builds |set| (doubling its buffer while it is too small). 0; 12 with
 * "internal error - unable to allocate token path buffer"; another code with
 * "unable to build path set - %s".
 */
int build_set(path_set *set, const char *const *paths, uint32_t count, const char *base,
              uint32_t flags, char *reason) {
    size_t size = VREL_TOKEN_PATHSET_SIZE;
    for (;;) {
        // Growing may move the block, which would leave the pointers stored in it aimed at the old
        // place. That does no harm here, because each pass builds the whole set again.
        char *buf = static_cast<char *>(realloc(set->buf, size));
        if (buf == nullptr) {
            set_reason(reason, "internal error - unable to allocate token path buffer");
            return ENOMEM;
        }
        // Stored only after the NULL test: when realloc fails, the old block is still owned by
        // |set| and its destructor frees it.
        set->buf = buf;
        set->size = size;
        const char *err = nullptr;
        int rc = vrel_zv_build_path_set(buf, size, paths, base, count, &set->count, flags, &err);
        if (rc == 0)
            return 0;
        // Only EBUFFER is worth another pass. The second test stops before doubling would wrap
        // size_t.
        if (rc != EBUFFER || size > SIZE_MAX / 2) {
            set_reason(reason, "unable to build path set - %s", err != nullptr ? err : "");
            return rc;
        }
        size *= 2;
    }
}

/* Maps |set| through |docroots|; the mapped set goes to |*mapped|. */
int map_set(const path_set &set, zv_uac_docroot_option_set_t *docroots,
            zv_docroot_token_path_set_t *mapped) {
    return zv_docroot_create_token_path_set(set.paths(), set.count, docroots, mapped);
}

/* ---- Validator lists (in the validator's arena) ---- */

int push_string(vrel_token_validator_t *v, vrel_token_item_t **list, const char *text) {
    // Item and text both come from the validator's heap, so neither is freed singly; they last
    // until the heap is released, even after an item is unlinked.
    auto *item =
        static_cast<vrel_token_item_t *>(memory_heap_calloc(v->heap, sizeof(vrel_token_item_t), 0));
    // Skipping the copy when the item is missing lets the one test below cover both failures.
    char *copy = item != nullptr ? memory_heap_strdup(v->heap, text) : nullptr;
    if (copy == nullptr) {
        zv_err("_push_string: out of memory");
        return ENOMEM;
    }
    item->text = copy;
    // Goes in at the front, so a list runs from the newest item to the oldest.
    item->next = *list;
    *list = item;
    return 0;
}

/* Whether the known root |root| covers the canonical |path|. */
bool root_covers(const char *root, const char *path, bool *whole_root) {
    size_t n = strlen(root);
    // A bare prefix is not enough; the match must also end at a path boundary. Root /data/in
    // covers /data/in and /data/in/a, but not /data/inbox, where path[8] is 'b'.
    if (strncmp(path, root, n) != 0)
        return false;
    *whole_root = n > 0 && root[n - 1] == '/';
    // Reading path[n] is within bounds, since a match over |n| characters means that |path| has at
    // least that many before its NUL. A root ending in a slash already ends at a boundary, so what
    // follows does not matter.
    return *whole_root || path[n] == '\0' || path[n] == '/';
}

int dbg_level() {
    return zv_dbg_level();
}

} // namespace

int vrel_zv_build_path_set(char *buf, size_t size, const char *const *paths, const char *base,
                           uint32_t count, uint32_t *out_count, uint32_t flags, const char **err) {
    // Names the failure only where |err| points to a NULL, so the caller has to clear its pointer
    // before the call, as build_set does.
    auto fail = [err](int rc) {
        if (err != nullptr && *err == nullptr)
            *err = rc == EBUFFER ? "source list overflow" : "invalid source list";
        return rc;
    };
    if (buf == nullptr || out_count == nullptr || (count > 0 && paths == nullptr))
        return fail(EINVAL);
    uint32_t first = 0, step = 1, entries;
    bool join = false, whole_base = false;
    // The flags pick one of three sets: entries of |paths| as they stand, entries joined to
    // |base|, or |base| alone. In the last case |paths| is not used at all.
    if (flags & VREL_TOKEN_F_PATHS) {
        // Pairs without the both flag keep only the first of each pair: 6 entries give step 2,
        // indexes 0, 2 and 4, and 3 entries in the set. With the both flag the step stays 1 and
        // all 6 are kept.
        step = (flags & (VREL_TOKEN_F_PAIRS | VREL_TOKEN_F_BOTH)) == VREL_TOKEN_F_PAIRS ? 2 : 1;
        entries = count / step;
    } else if (flags & VREL_TOKEN_F_PAIRS) {
        join = true;
        // Without the all flag the second of each pair is joined, at indexes 1, 3, 5 and so on;
        // with it, every entry is.
        if (!(flags & VREL_TOKEN_F_ALL)) {
            first = 1;
            step = 2;
        }
        entries = count / step;
    } else {
        whole_base = true;
        entries = 1;
    }
    if ((join || whole_base) && base == nullptr)
        return fail(EINVAL);
    // The extra slot is for the closing NULL. Three entries with 8-byte pointers take 32 bytes,
    // and the texts start right behind them.
    size_t array = (static_cast<size_t>(entries) + 1) * sizeof(char *);
    if (array > size)
        return fail(EBUFFER);
    // |buf| must be aligned for pointers, which holds for the realloc memory that build_set
    // passes.
    char **slots = reinterpret_cast<char **>(buf);
    if (whole_base) {
        // |base| is stored here as a pointer and not copied, unlike the texts below, so it has to
        // outlive the set.
        slots[0] = const_cast<char *>(base);
        slots[1] = nullptr;
        *out_count = 1;
        return 0;
    }
    size_t used = array;
    uint32_t n = 0;
    // The bound on |n| keeps the writes within the slots counted above. With 5 entries and step 2
    // there are 2 slots, so indexes 0 and 2 are taken and the unpaired one at 4 is left out.
    for (uint32_t i = first; i < count && n < entries; i += step) {
        char joined[VREL_TOKEN_PATH_MAX];
        const char *text = paths[i];
        if (text == nullptr)
            return fail(EINVAL);
        if (join) {
            if (zv_path_append(base, text, joined, sizeof(joined)) != 0)
                return fail(EINVAL);
            text = joined;
        }
        size_t len = strlen(text) + 1;
        // |used| never exceeds |size|, so the difference cannot wrap; |used| + |len| is not formed
        // before it is known to fit.
        if (len > size - used)
            return fail(EBUFFER);
        memcpy(buf + used, text, len);
        // Points into |buf| itself, so the finished set is valid only as long as the buffer stays
        // where it is. |joined| can be reused in the next pass because its text was copied.
        slots[n++] = buf + used;
        used += len;
    }
    slots[n] = nullptr;
    *out_count = n;
    return 0;
}

int vrel_build_token(const char *const *paths, uint32_t count, const char *base, uint32_t flags,
                     const size_t *budgets, zv_uac_docroot_option_set_t *docroots,
                     const zv_uac_user_option_set_t *uos, char **token, const char *user,
                     char *reason) {
    // A reason buffer is required here, while vrel_validate_token accepts NULL for it.
    if (uos == nullptr || token == nullptr || reason == nullptr)
        return EINVAL;
    reason[0] = '\0';
    *token = nullptr;
    // Frees itself on every return below. |mapped| and |builder| do not, so each failure path has
    // to let go of those that exist by then.
    path_set set;
    int rc = build_set(&set, paths, count, base, flags, reason);
    if (rc != 0)
        return rc;
    zv_docroot_token_path_set_t mapped = nullptr;
    rc = map_set(set, docroots, &mapped);
    if (rc != 0) {
        set_reason(reason, rc == EBUFFER
                               ? "invalid paths for token - one or more paths are too large"
                               : "invalid paths for token - outside allowed area?");
        return rc;
    }
    authtoken_chunked_token_t *builder = nullptr;
    int action = token_action(flags);
    // The two starters differ in the kind of token they begin; both leave their result in
    // |builder|, and the steps from here on are the same.
    rc = (flags & VREL_TOKEN_F_ACCESS_KEY)
             ? uac_start_chunked_token_ak(user, uos, action, nullptr, &builder)
             : uac_start_chunked_token(user, uos, action, nullptr, &builder);
    if (rc != 0) {
        set_reason(reason, "Internal error - unable to start token generation");
        zv_docroot_delete_token_path_set(&mapped);
        return rc;
    }
    /* A set of sources and destinations is sealed by its sources, pair by pair. */
    bool pairs = (flags & (VREL_TOKEN_F_PATHS | VREL_TOKEN_F_PAIRS | VREL_TOKEN_F_BOTH)) ==
                 (VREL_TOKEN_F_PATHS | VREL_TOKEN_F_PAIRS | VREL_TOKEN_F_BOTH);
    const char *const *members = mapped;
    // In the paired case the both flag made the set hold sources and destinations in turn, so the
    // number of groups is half its count: 6 paths are 3 pairs.
    rc = pairs ? authtoken_add_to_chunked_token_ex(builder, members, set.count / 2, budgets, 2, 0x1,
                                                   0x3, 4)
               : authtoken_add_to_chunked_token(builder, members, set.count, budgets);
    if (rc != 0) {
        set_reason(reason, "internal error - unable to assemble token");
        authtoken_release_chunked_token(&builder);
        zv_docroot_delete_token_path_set(&mapped);
        return rc;
    }
    // Takes the address of |builder|, and there is no release of it after this call, unlike after
    // a failed add.
    rc = authtoken_finalize_chunked_token(&builder, token);
    if (rc != 0)
        set_reason(reason, "internal error - unable to finalize token");
    // Reached whether or not finalizing worked, so the mapped set is deleted either way and |rc|
    // carries the outcome.
    zv_docroot_delete_token_path_set(&mapped);
    return rc;
}

namespace {

/* A validator for the master's check when the caller gave none. */
struct local_validator {
    // Only the dechunker of this record is used; its heap and lists stay NULL, because checking a
    // master pushes no items.
    vrel_token_validator_t v{};
    ~local_validator() {
        if (v.dechunker != nullptr)
            authtoken_stop_dechunking_token(&v.dechunker);
    }
};

int check_master(const authtoken_info_t &info, const char *const *mapped, uint32_t count,
                 uint32_t flags, const zv_uac_user_option_set_t *uos, const char *token,
                 const char *user, vrel_token_validator_t *validator, char *reason) {
    // Compared before the token is split, so that a list of the wrong length is turned down
    // without opening the head.
    if (static_cast<uint32_t>(info.file_count) != count) {
        set_reason(reason,
                   "invalid token - source file count mismatch. %d chunk token needs %d paths but "
                   "there are %d paths",
                   info.chunk_count, info.file_count, static_cast<int>(count));
        return EINVAL;
    }
    if (dbg_level() >= 1) {
        for (uint32_t i = 0; i < count && i < 10; i++)
            zv_dbg("File %d: %s", static_cast<int>(i), mapped[i]);
        if (count > 10)
            zv_dbg("%d files total", static_cast<int>(count));
    }
    char head[k_head_size];
    authtoken_split_t *split = nullptr;
    if (authtoken_start_token_split(token, head, sizeof(head), &split) != 0) {
        set_reason(reason, "invalid token - unable to split");
        return EINVAL;
    }
    local_validator local;
    vrel_token_validator_t *v = validator != nullptr ? validator : &local.v;
    // Goes back into the caller with the head. That branch only opens the dechunker in |v| and
    // returns before any path set is built, which is why no paths, count or base are needed here.
    // On failure it has already filled |reason|.
    int rc = vrel_validate_token(nullptr, 0, nullptr, flags, nullptr, uos, head, user, v, reason);
    // Counts the paths matched so far and is also the offset of the next piece's first path. With
    // pieces of 4 and 3 files, the checks start at mapped[0] and mapped[4], and the count ends at
    // 7.
    uint32_t covered = 0;
    for (uint64_t i = 0; rc == 0 && i < split->chunk_count; i++) {
        char piece[k_piece_size];
        int files = 0;
        if (authtoken_get_chunked_token_piece(split, i, &files, piece, sizeof(piece)) != 0) {
            set_reason(reason, "internal error retrieving chunk %d", static_cast<int>(i));
            rc = EINVAL;
            break;
        }
        // The pieces must be checked in order, since each one is held against the paths that
        // follow those of the piece before. |files| says how far to move on.
        int err =
            authtoken_dechunker_check_path_set(v->dechunker, piece, &files, mapped + covered, -1);
        if (err != 0) {
            set_reason(reason, "token doesn't match file list - chunk=%d error=%d",
                       static_cast<int>(i), err);
            rc = err;
            break;
        }
        covered += static_cast<uint32_t>(files);
    }
    // Every piece matched, yet paths may be left over that no piece vouches for. Without this test
    // they would pass unchecked.
    if (rc == 0 && covered != count) {
        set_reason(reason,
                   "invalid token - too many source files for the token. %d chunk token needs %d "
                   "paths but got %d paths",
                   info.chunk_count, static_cast<int>(covered), static_cast<int>(count));
        rc = EINVAL;
    }
    // Ends the dechunking in a caller's validator as well, so after a master has been checked a
    // subchunk needs a newly opened head.
    if (v->dechunker != nullptr)
        authtoken_stop_dechunking_token(&v->dechunker);
    authtoken_stop_splitting_token(&split);
    return rc;
}

} // namespace

int vrel_validate_token(const char *const *paths, uint32_t count, const char *base, uint32_t flags,
                        zv_uac_docroot_option_set_t *docroots, const zv_uac_user_option_set_t *uos,
                        const char *token, const char *user, vrel_token_validator_t *validator,
                        char *reason) {
    // Stands in for a NULL |reason|, so that the code below can write to it without testing.
    char scratch[VREL_TOKEN_REASON_SIZE];
    if (reason == nullptr)
        reason = scratch;
    authtoken_info_t info;
    memset(&info, 0, sizeof(info));
    info.form = AUTHTOKEN_INFO_SHORT;
    int rc = authtoken_identify(token, &info);
    if (rc != 0) {
        set_reason(reason, "unable to identify token - %s", info.reason);
        return rc;
    }
    reason[0] = '\0';
    if (info.kind > AUTHTOKEN_KIND_AK_HEAD) {
        set_reason(reason, "invalid token - unexpected token type (%d)", info.kind);
        return EINVAL;
    }
    if (info.kind == AUTHTOKEN_KIND_UNRECOGNIZED) {
        set_reason(reason, "invalid token - unknown token type (%s)", info.reason);
        return EINVAL;
    }
    int action = token_action(flags);
    // A head has no files to compare. It only prepares |validator| for the subchunks that follow,
    // and therefore returns before the path set is built.
    if (info.kind == AUTHTOKEN_KIND_HEAD || info.kind == AUTHTOKEN_KIND_AK_HEAD) {
        if (validator == nullptr) {
            set_reason(reason, "internal error - no token dechunker handle supplied");
            return EINVAL;
        }
        // A validator holds one opened head at a time; a new head replaces the earlier one, which
        // has to be stopped first.
        if (validator->dechunker != nullptr)
            authtoken_stop_dechunking_token(&validator->dechunker);
        char why[AUTHTOKEN_REASON_SIZE] = "";
        rc = uac_start_dechunking_token(user, uos, action, nullptr, token, &validator->dechunker,
                                        why);
        if (rc != 0)
            set_reason(reason, "unable to start dechunking - %s", why);
        return rc;
    }
    /* A subchunk is checked against an opened head: without one it cannot be checked at all. */
    if (info.kind == AUTHTOKEN_KIND_SUBCHUNK &&
        (validator == nullptr || validator->dechunker == nullptr)) {
        set_reason(reason, "internal error - no token dechunker handle supplied");
        return EINVAL;
    }
    // From here on the token is a kind that is checked against paths, so the set is built and
    // mapped once for all the cases below.
    path_set set;
    rc = build_set(&set, paths, count, base, flags, reason);
    if (rc != 0)
        return rc;
    zv_docroot_token_path_set_t mapped = nullptr;
    rc = map_set(set, docroots, &mapped);
    if (rc != 0) {
        set_reason(reason, "invalid paths for token - outside allowed area?");
        return rc;
    }
    switch (info.kind) {
    case AUTHTOKEN_KIND_SINGLE: {
        /* The approval takes the action as the issuer wrote it: the other end's. */
        static const int issuer_action[] = {AUTHTOKEN_ACTION_UPLOAD, AUTHTOKEN_ACTION_DOWNLOAD,
                                            AUTHTOKEN_ACTION_SYNC_PUSH, AUTHTOKEN_ACTION_SYNC_PULL,
                                            AUTHTOKEN_ACTION_SYNC_BIDI};
        // |action| is the index into the table, so the order of the table is tied to the numeric
        // values of the action constants: adding or renumbering one means changing the table too.
        // The approval returns nonzero for yes, the opposite of the 0 that the other calls here
        // return for success.
        if (!zv_uac_approve_token_ex(token, mapped, user, uos, issuer_action[action])) {
            set_reason(reason, "token rejected - denied by server");
            rc = EINVAL;
        }
        break;
    }
    case AUTHTOKEN_KIND_MASTER:
    case AUTHTOKEN_KIND_AK_MASTER:
        rc = check_master(info, mapped, set.count, flags, uos, token, user, validator, reason);
        break;
    case AUTHTOKEN_KIND_SUBCHUNK:
        // |validator| and its dechunker are known to be set, because a subchunk without them was
        // turned away above. The check's own error code is replaced by EINVAL.
        if (authtoken_dechunker_check_path_set(validator->dechunker, token, nullptr, mapped,
                                               static_cast<int>(set.count)) != 0) {
            set_reason(reason, "invalid token - transfer files don't match");
            rc = EINVAL;
        }
        break;
    default:
        set_reason(reason, "token rejected - unknown token type %d", info.kind);
        rc = EINVAL;
        break;
    }
    // All cases leave the switch by break instead of returning, so that this one call releases the
    // mapped set.
    zv_docroot_delete_token_path_set(&mapped);
    return rc;
}

int vrel_open_token_validator(int sending, const zv_uac_user_option_set_t *uos, const char *token,
                              const char *user, vrel_token_validator_t **out, char *reason) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    memory_heap_t *heap = nullptr;
    // The heap comes first because the validator record itself is allocated in it, along with all
    // its list items. Releasing the heap is thus what frees the validator.
    if (memory_heap_create(&heap, nullptr, nullptr) != 0)
        return ENOMEM;
    auto *v = static_cast<vrel_token_validator_t *>(
        memory_heap_calloc(heap, sizeof(vrel_token_validator_t), 0));
    if (v == nullptr) {
        memory_heap_release(&heap);
        return ENOMEM;
    }
    v->heap = heap;
    char head[k_head_size] = "";
    authtoken_split_t *split = nullptr;
    // A failed split is only logged at debug level. Both branches below overwrite |rc|, so the
    // start of the dechunking decides the result.
    int rc = authtoken_start_token_split(token, head, sizeof(head), &split);
    if (rc != 0 && dbg_level() >= 1)
        zv_dbg("vrel_open_token_validator: authtoken_start_token_split rc=%d (%s)", rc,
               zv_errno2str(rc));
    if (dbg_level() >= 1) {
        const char *key = uos != nullptr ? uos->token_encryption_key : nullptr;
        const char *file = uos != nullptr ? uos->token_encryption_keyfile : nullptr;
        // Shows only the lengths of the key and the key file name, which tells whether they are
        // set without putting them in the log.
        zv_dbg("vrel_open_token_validator: Start dechunking for user=%s key=[%d] keyfile=[%d]",
               zv::log_bare(user).c_str(), key != nullptr ? static_cast<int>(strlen(key)) : 0,
               file != nullptr ? static_cast<int>(strlen(file)) : 0);
    }
    char why[AUTHTOKEN_REASON_SIZE] = "";
    int action = sending ? AUTHTOKEN_ACTION_DOWNLOAD : AUTHTOKEN_ACTION_UPLOAD;
    int drc = uac_start_dechunking_token(user, uos, action, nullptr, head, &v->dechunker, why);
    if (drc != 0) {
        zv_log("vrel_open_token_validator: authtoken_start_dechunking_token rc=%d (%s)", drc, why);
        // |reason| is written on this failure alone; after ENOMEM or success the caller's buffer
        // is as it was.
        if (reason != nullptr)
            zv_str_ncpy(reason, why, VREL_TOKEN_REASON_SIZE);
        rc = drc;
    } else {
        rc = 0;
        char piece[k_piece_size];
        // Has no count to go by: it ends when no piece can be fetched for the next index. The
        // items are pushed at the front, so the last piece is tried first later on.
        for (uint64_t i = 0;
             authtoken_get_chunked_token_piece(split, i, nullptr, piece, sizeof(piece)) == 0; i++)
            push_string(v, &v->unmatched, piece);
    }
    authtoken_stop_splitting_token(&split);
    if (rc != 0) {
        if (dbg_level() >= 1)
            zv_dbg("vrel_open_token_validator: rc=%d (%s)", rc, zv_errno2str(rc));
        // Has to come before the heap is released, since |v| and its dechunker field lie in that
        // heap.
        if (v->dechunker != nullptr)
            authtoken_stop_dechunking_token(&v->dechunker);
        memory_heap_release(&heap);
        return rc;
    }
    *out = v;
    return 0;
}

int vrel_close_token_validator(vrel_token_validator_t **validator) {
    if (validator == nullptr || *validator == nullptr)
        return 0;
    vrel_token_validator_t *v = *validator;
    int stop = v->dechunker != nullptr ? authtoken_stop_dechunking_token(&v->dechunker) : 0;
    memory_heap_t *heap = v->heap;
    // Released through a local copy of the pointer: the field in |v| lies inside the memory being
    // given back. The dechunker was stopped before that for the same reason.
    int released = memory_heap_release(&heap);
    *validator = nullptr;
    // Both steps are always carried out; if both fail, the error of the dechunker is the one
    // returned.
    return stop != 0 ? stop : released;
}

int vrel_token_validate_path(vrel_token_validator_t *v, const char *path) {
    if (v == nullptr || path == nullptr)
        return EINVAL;
    if (dbg_level() >= 2)
        zv_dbg("vrel_token_validate_path: check path (%s)", path);
    char canonical[VREL_TOKEN_PATH_MAX];
    // Roots are compared by text, so every path has to be brought to one spelling first.
    if (zv_path_canonical_path(path, canonical, sizeof(canonical)) != 0) {
        zv_err("vrel_token_validate_path: Unable to canonicalize path (%s)", path);
        return EINVAL;
    }
    // Paths proven by earlier calls are tried first. A hit answers without the dechunker and uses
    // up no piece.
    for (vrel_token_item_t *r = v->roots; r != nullptr; r = r->next) {
        if (dbg_level() >= 2)
            zv_dbg("vrel_token_validate_path: check known item (%s) vs canonical path (%s)",
                   r->text, canonical);
        bool whole_root = false;
        if (root_covers(r->text, canonical, &whole_root)) {
            if (whole_root)
                zv_dbg("vrel_token_validate_path: known root (%s) matches path (%s)", r->text,
                       canonical);
            else
                zv_dbg("vrel_token_validate_path: known path (%s) matches path (%s)", r->text,
                       canonical);
            return 0;
        }
    }
    char candidate[VREL_TOKEN_PATH_MAX];
    zv_str_ncpy(candidate, canonical, sizeof(candidate));
    // Climbs from the path towards the root and tries every unused piece at each level. If a piece
    // covers /data/in, the path /data/in/a/f is tried as itself, then as /data/in/a, then as
    // /data/in, where it matches.
    for (;;) {
        const char *set[2] = {candidate, nullptr};
        // Walks by the address of the link, so that a matching item can be taken out without
        // keeping track of the one before it, also at the front of the list.
        for (vrel_token_item_t **link = &v->unmatched; *link != nullptr; link = &(*link)->next) {
            zv_dbg("vrel_token_validate_path: check path set %s for %s", (*link)->text, candidate);
            if (authtoken_dechunker_check_path_set(v->dechunker, (*link)->text, nullptr, set, 1) !=
                0)
                continue;
            *link = (*link)->next;
            zv_dbg("vrel_token_validate_path: identified path %s", candidate);
            // Records the level that matched, not the path asked for. After a match at /data/in, a
            // later /data/in/b is found among the roots, although the piece is no longer in the
            // unmatched list.
            return push_string(v, &v->roots, candidate);
        }
        char parent[VREL_TOKEN_PATH_MAX];
        // The top directory may be its own parent; without the comparison the climb would never
        // end there.
        if (zv_path_parent_dir(candidate, parent, sizeof(parent)) < 0 ||
            strcmp(parent, candidate) == 0)
            break;
        zv_str_ncpy(candidate, parent, sizeof(candidate));
    }
    zv_dbg("vrel_token_validate_path: no entry for path %s", canonical);
    // Tells a path that no piece covers apart from EINVAL, for a path that could not be checked,
    // and from ENOMEM.
    return 2;
}

char *vrel_token_print(const char *token, char *dest, size_t size) {
    // Tested before |dest|, since with no bytes at all not even a terminating NUL could be
    // written.
    if (size == 0)
        return nullptr;
    if (dest == nullptr)
        return dest;
    if (token == nullptr || token[0] == '\0') {
        zv_str_ncpy(dest, "-", size);
        return dest;
    }
    // A basic or bearer credential's secret follows its kind at once: none of it is shown.
    if (strncasecmp(token, "Basic", 5) == 0) {
        zv_str_ncpy(dest, "Basic ...", size);
        return dest;
    }
    if (strncasecmp(token, "Bearer", 6) == 0) {
        zv_str_ncpy(dest, "Bearer ...", size);
        return dest;
    }
    int level = dbg_level();
    // How much of the token shows depends on the debug level: 8 characters at level 0 or below, 16
    // at level 1, 32 above that.
    size_t keep = level <= 0 ? 8 : level == 1 ? 16 : 32;
    // Three characters of ellipsis and the NUL need 4 bytes. The test also keeps size - 4 below
    // from wrapping.
    if (size < 4) {
        dest[0] = '\0';
        return dest;
    }
    // With a 10-byte buffer |keep| drops to 6; 6 + 3 characters and the NUL then fill it exactly.
    if (keep > size - 4)
        keep = size - 4;
    char *shortened = zv_utf8_compress_string_with_ellipsis(token, nullptr, keep + 3, 1);
    zv_str_ncpy(dest, shortened != nullptr ? shortened : "-", size);
    // The shortened text is a heap string owned here. It may be NULL, in which case "-" was copied
    // and free does nothing.
    free(shortened);
    return dest;
}
