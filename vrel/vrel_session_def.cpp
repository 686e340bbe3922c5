/*
 * vrel_session_def.cpp - the session definition: defaults, release, copy,
 * credential setters, path joining and path chunks.
 */
#include "vrel_session_def.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "authtoken_chunked.h"
#include "vrel.h"
#include "vrel_mem.h"
#include "vrel_session_types.h"
#include "vrel_srclist.h"
#include "vrel_tlv.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

/* Calls |fn| with the address of every owned text of |d| (the patterns and lists aside). */
template <typename F> void for_each_text(vrel_session_def_t *d, F fn) {
    // Both release and clone_session_def walk this list. An owned text added to the record but not
    // listed here would leak on release, and a clone would go on sharing its pointer with the
    // original.
    char **texts[] = {&d->dest,
                      &d->stripped_dest,
                      &d->source_prefix,
                      &d->archive_dir,
                      &d->remotehost,
                      &d->remoteuser,
                      &d->remotepassword,
                      &d->nodeuser,
                      &d->node_id_user,
                      &d->node_file_id,
                      &d->manifest_path,
                      &d->manifest_suffix,
                      &d->partial_suffix,
                      &d->lua_script,
                      &d->token,
                      &d->local_token,
                      &d->local_access_key,
                      &d->local_file_id,
                      &d->cookie,
                      &d->user_str,
                      &d->passphrase,
                      &d->fallback_protocol,
                      &d->prepost_cmd,
                      &d->local_ip_str,
                      &d->srcbase,
                      &d->srclist_file,
                      &d->ax_id,
                      &d->metatags,
                      &d->pvcl_src_user,
                      &d->pvcl_src_pass,
                      &d->pvcl_src_opts,
                      &d->pvcl_dst_user,
                      &d->pvcl_dst_pass,
                      &d->pvcl_dst_opts,
                      &d->alt_source};
    for (char **t : texts)
        fn(t);
}

/* Secrets are wiped before their memory goes back. */
void free_secret(char **text) {
    if (*text != nullptr) {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be freed. The length comes from strlen, so the wipe has to come before anything
        // shortens the text.
        OPENSSL_cleanse(*text, strlen(*text));
        free(*text);
        *text = nullptr;
    }
}

// Compares the address of the slot, not the text in it, so |slot| must be a member of this same
// |d|. A new secret field has to be named here as well as in for_each_text, or it is freed without
// a wipe.
bool is_secret(const vrel_session_def_t *d, char *const *slot) {
    return slot == &d->remotepassword || slot == &d->passphrase || slot == &d->pvcl_src_pass ||
           slot == &d->pvcl_dst_pass || slot == &d->token || slot == &d->local_token;
}

/* Frees everything |d| owns (not |d|). */
void release(vrel_session_def_t *d) {
    // Each pointer is cleared as it is freed, so a second call finds nothing left to free. Texts
    // come from strdup and go back with free.
    for_each_text(d, [d](char **slot) {
        if (is_secret(d, slot)) {
            free_secret(slot);
        } else {
            free(*slot);
            *slot = nullptr;
        }
    });
    // The pending sources belong to the engine's allocator, unlike the texts above, so the two
    // kinds of free must not be swapped.
    vrel_mem_free(d->pending_src);
    d->pending_src = nullptr;
    vrel_mem_free(d->pending_src2);
    d->pending_src2 = nullptr;
    for (vrel_pathchunk_t &c : d->chunks)
        vrel_pathchunk_clear(&c);
    free(d->token_paths);
    d->token_paths = nullptr;
    if (d->texts != nullptr) {
        // The entries go first, then the array that holds them; text_count must match the array
        // until this loop is done.
        for (uint32_t i = 0; i < d->text_count; i++)
            free(d->texts[i]);
        free(d->texts);
        d->texts = nullptr;
    }
    d->text_count = 0;
    for (char *&p : d->patterns) {
        free(p);
        p = nullptr;
    }
    d->pattern_count = 0;
    // The definition owns its list stream. That is why a clone starts with a NULL stream:
    // otherwise both releases would close the same one.
    if (d->srclist_stream != nullptr) {
        fclose(d->srclist_stream);
        d->srclist_stream = nullptr;
    }
}

/* Replaces |*slot| with a copy of |text|; 0, or ENOMEM with the old text kept. */
int set_text(vrel_session_def_t *d, char **slot, const char *text) {
    if (d == nullptr)
        return EINVAL;
    // The copy is made before the old text is touched, which is what keeps the old value when
    // memory is short. A NULL |text| skips the copy and leaves the slot empty.
    char *copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr)
        return ENOMEM;
    if (is_secret(d, slot))
        free_secret(slot);
    else
        free(*slot);
    *slot = copy;
    return 0;
}

// For a text that is not terminated at |len|. set_text makes its own duplicate, so the temporary
// piece is wiped and freed here whatever the result; it may be part of a credential.
int set_text_n(vrel_session_def_t *d, char **slot, const char *text, size_t len) {
    char *copy = strndup(text, len);
    if (copy == nullptr)
        return ENOMEM;
    int rc = set_text(d, slot, copy);
    OPENSSL_cleanse(copy, len);
    free(copy);
    return rc;
}

// Splits at the first colon, so a password may itself hold colons: "bob:a:b" gives user "bob" and
// password "a:b". Text without a colon sets the user and leaves the password slot as it was; NULL
// clears both.
int creds_from(vrel_session_def_t *d, char **user, char **pass, const char *creds) {
    if (d == nullptr)
        return EINVAL;
    if (creds == nullptr) {
        set_text(d, user, nullptr);
        set_text(d, pass, nullptr);
        return 0;
    }
    const char *colon = strchr(creds, ':');
    if (colon == nullptr)
        return set_text(d, user, creds);
    int rc = set_text_n(d, user, creds, static_cast<size_t>(colon - creds));
    if (rc == 0)
        rc = set_text(d, pass, colon + 1);
    return rc;
}

// The reverse of creds_from, written through |pos| so that a caller can go on in the same buffer.
// A NULL password leaves out the colon, while an empty one still gives "user:", so the two cases
// stay distinct.
int creds_to(const char *user, const char *pass, char *buf, size_t size, size_t *pos) {
    if (buf == nullptr)
        return EINVAL;
    int rc = zv_str_to(buf, user != nullptr ? user : "", size, pos);
    if (rc == 0 && pass != nullptr) {
        rc = zv_str_to(buf, ":", size, pos);
        if (rc == 0)
            rc = zv_str_to(buf, pass, size, pos);
    }
    return rc;
}

// Overwrites the slot without freeing the old pointer, because after the clone's memcpy that
// pointer still belongs to the original definition. On failure the slot is left NULL.
bool dup_text(char **slot) {
    if (*slot == nullptr)
        return true;
    *slot = strdup(*slot);
    return *slot != nullptr;
}

/* True when |path| has a ".." component. */
bool has_dotdot(const char *path) {
    const char *p = path;
    while ((p = strstr(p, "..")) != nullptr) {
        // The two dots must fill the whole component: "a/../b" matches, "a..b" and "..." do not.
        // Moving on by two afterwards cannot skip a component, since the characters passed over
        // are both dots, not a slash.
        bool start = p == path || p[-1] == '/';
        bool end = p[2] == '\0' || p[2] == '/';
        if (start && end)
            return true;
        p += 2;
    }
    return false;
}

/* The rest of a list beyond the last token piece must be empty. */
bool rest_is_empty(FILE *stream) {
    if (stream == nullptr)
        return true;
    // The small buffer is enough because a long line simply arrives in several pieces. Only line
    // ends are tolerated, so even a single space counts as content. The stream is consumed by the
    // check.
    char chunk[10];
    while (fgets(chunk, sizeof(chunk), stream) != nullptr) {
        for (const char *c = chunk; *c != '\0'; c++)
            if (*c != '\n' && *c != '\r')
                return false;
    }
    return true;
}

} // namespace

// Zeroes the record without freeing anything, so it is meant for fresh memory or a record already
// released; texts still held would be lost.
void vrel_session_def_init(vrel_session_def_t *def) {
    if (def == nullptr)
        return;
    memset(def, 0, sizeof(*def));
    def->ssh_port = VREL_DEF_SSH_PORT;
    def->udp_port = VREL_DEF_UDP_PORT;
    def->cipher = 0;
    // The unset markers let session set-up tell a value nobody chose from a real one and fill it
    // from the user options.
    def->rates.policy = VREL_POLICY_UNSET;
    def->rates.target_rate = VREL_RATE_UNSET;
    def->rates.min_rate = VREL_RATE_UNSET;
    def->resume = 0;
    def->tuning48[0] = 48;
    def->tuning48[1] = 48;
    def->max_rex = VREL_DEF_MAX_REX;
    def->dgram_size = VREL_DEF_DGRAM_SIZE;
    def->max_sock_buf = VREL_DEF_MAX_SOCK_BUF;
    def->min_sock_buf = 0;
    def->bwmeas_op = 0;
    def->peer_bwmeas_op = 0;
    def->bw_obs_len = VREL_DEF_BW_OBS_LEN;
    def->bw_probe_size = 0;
    def->bw_probe_rate = VREL_DEF_BW_PROBE_RATE;
    def->xopt_flags |= VREL_DEF_XOPT_FLAGS;
    def->vl_version = 1;
    def->filelist_type = 1;
    def->cluster_num_nodes = 1;
    def->ms_threshold = -1;
    def->ms_threshold_rcvd = -2;
    def->pipeline_depth = VREL_DEF_PIPELINE_DEPTH;
}

// The record comes from vrel_mem_alloc, so it has to go back through vrel_session_def_cleanup and
// not through free.
vrel_session_def_t *vrel_session_def_create(void) {
    auto *def = static_cast<vrel_session_def_t *>(vrel_mem_alloc(sizeof(vrel_session_def_t)));
    if (def == nullptr) {
        zv_err("Internal error: cannot create vrel definition.");
        return nullptr;
    }
    vrel_session_def_init(def);
    return def;
}

// For a record whose memory belongs to someone else: the contents are freed and the record is
// zeroed but kept. The defaults are gone too, so vrel_session_def_init is needed before it is used
// again.
void vrel_session_def_release(vrel_session_def_t *def) {
    if (def == nullptr)
        return;
    release(def);
    memset(def, 0, sizeof(*def));
}

// Frees the contents and then the record, so |def| must come from the engine's allocator and the
// caller's pointer is dead afterwards. The result is 0 in each case.
int vrel_session_def_cleanup(vrel_session_def_t *def) {
    if (def == nullptr)
        return 0;
    release(def);
    vrel_mem_free(def);
    return 0;
}

int vrel_sessdef_set_src_user(vrel_session_def_t *def, const char *text) {
    // The NULL test keeps a member address from being formed on a NULL record; set_text then
    // answers EINVAL before it looks at the slot. The five setters below work the same way.
    return set_text(def, def != nullptr ? &def->pvcl_src_user : nullptr, text);
}
int vrel_sessdef_set_src_pass(vrel_session_def_t *def, const char *text) {
    return set_text(def, def != nullptr ? &def->pvcl_src_pass : nullptr, text);
}
int vrel_sessdef_set_dst_user(vrel_session_def_t *def, const char *text) {
    return set_text(def, def != nullptr ? &def->pvcl_dst_user : nullptr, text);
}
int vrel_sessdef_set_dst_pass(vrel_session_def_t *def, const char *text) {
    return set_text(def, def != nullptr ? &def->pvcl_dst_pass : nullptr, text);
}
int vrel_sessdef_set_src_opts(vrel_session_def_t *def, const char *text) {
    return set_text(def, def != nullptr ? &def->pvcl_src_opts : nullptr, text);
}
int vrel_sessdef_set_dst_opts(vrel_session_def_t *def, const char *text) {
    return set_text(def, def != nullptr ? &def->pvcl_dst_opts : nullptr, text);
}

int vrel_sessdef_set_src_creds_from(vrel_session_def_t *def, const char *creds) {
    if (def == nullptr)
        return EINVAL;
    return creds_from(def, &def->pvcl_src_user, &def->pvcl_src_pass, creds);
}

int vrel_sessdef_set_dst_creds_from(vrel_session_def_t *def, const char *creds) {
    if (def == nullptr)
        return EINVAL;
    return creds_from(def, &def->pvcl_dst_user, &def->pvcl_dst_pass, creds);
}

int vrel_sessdef_src_creds_to(const vrel_session_def_t *def, char *buf, size_t size, size_t *pos) {
    if (def == nullptr)
        return EINVAL;
    return creds_to(def->pvcl_src_user, def->pvcl_src_pass, buf, size, pos);
}

int vrel_sessdef_dst_creds_to(const vrel_session_def_t *def, char *buf, size_t size, size_t *pos) {
    if (def == nullptr)
        return EINVAL;
    return creds_to(def->pvcl_dst_user, def->pvcl_dst_pass, buf, size, pos);
}

// Stores the text first and counts afterwards, so when the copy fails both the old pass phrase and
// its old figures stay. "Ab1!" gives length 4 and one in each class; NULL clears the text and sets
// all figures to 0.
int vrel_sessdef_set_passphrase(vrel_session_def_t *def, const char *text) {
    if (def == nullptr)
        return EINVAL;
    int rc = set_text(def, &def->passphrase, text);
    if (rc != 0)
        return rc;
    /*
     * The summary travels in one byte per figure. A figure that wrapped would
     * misreport a long pass phrase as short (or a class as absent) to the
     * peer's strength check, so each one stops at 255 instead.
     */
    uint8_t len = 0, special = 0, upper = 0, lower = 0, digits = 0;
    // Stops at 255: a pass phrase of 300 small letters gives length 255 and lower 255, where plain
    // uint8_t arithmetic would give 44.
    auto bump = [](uint8_t &n) {
        if (n < UINT8_MAX)
            n++;
    };
    for (const char *c = text; c != nullptr && *c != '\0'; c++) {
        // The cast to unsigned keeps bytes above 127 from turning negative. Such bytes land in the
        // special class, and the length counts bytes, so one multi-byte character adds more than
        // one.
        unsigned char ch = static_cast<unsigned char>(*c);
        bump(len);
        if (ch >= 'A' && ch <= 'Z')
            bump(upper);
        else if (ch >= 'a' && ch <= 'z')
            bump(lower);
        else if (ch >= '0' && ch <= '9')
            bump(digits);
        else
            bump(special);
    }
    def->pp_len = len;
    def->pp_special = special;
    def->pp_upper = upper;
    def->pp_lower = lower;
    def->pp_digits = digits;
    return 0;
}

// Makes an independent definition with the same settings and texts but without the list stream,
// path chunks or pending sources. The caller releases it with free_clone_session_def.
vrel_session_def_t *clone_session_def(const vrel_session_def_t *def) {
    if (def == nullptr)
        return nullptr;
    auto *copy = static_cast<vrel_session_def_t *>(vrel_mem_alloc(sizeof(vrel_session_def_t)));
    if (copy == nullptr) {
        zv_err("Unable to allocate memory for sess_def");
        return nullptr;
    }
    // After this line each pointer in the copy still belongs to the original. All owned ones must
    // be cleared or duplicated before any release of the copy, or the original's memory would be
    // freed.
    memcpy(copy, def, sizeof(*copy));
    /* What the copy must not share with the session. */
    memset(copy->chunks, 0, sizeof(copy->chunks));
    copy->pending_src = nullptr;
    copy->pending_src2 = nullptr;
    copy->token_paths = nullptr;
    copy->token_paths_len = 0;
    copy->texts = nullptr;
    copy->text_count = 0;
    copy->srclist_stream = nullptr;
    bool ok = true;
    /* A text that cannot be copied is cleared, so that the release below frees only copies. */
    for_each_text(copy, [&ok](char **slot) {
        // The walk goes on after a failure on purpose: a slot not visited would still hold the
        // original's pointer when the copy is released.
        if (!dup_text(slot)) {
            *slot = nullptr;
            ok = false;
        }
    });
    for (char *&p : copy->patterns)
        if (!dup_text(&p)) {
            p = nullptr;
            ok = false;
        }
    if (!ok) {
        zv_err("Unable to allocate memory for sess_def");
        free_clone_session_def(copy);
        return nullptr;
    }
    return copy;
}

void free_clone_session_def(vrel_session_def_t *copy) {
    if (copy == nullptr)
        return;
    release(copy);
    vrel_mem_free(copy);
}

// Joins with exactly one slash between the parts: "/data//" and "/x/" give "/data/x". An empty
// |first| leaves the leading slashes of |second| alone, so "/x" stays absolute.
int path_append(const char *first, const char *second, char *out, size_t size) {
    if (out == nullptr || size == 0)
        return EINVAL;
    out[0] = '\0';
    size_t pos = 0;
    int rc = 0;
    if (first != nullptr && first[0] != '\0') {
        size_t n = strlen(first);
        // May trim |first| down to nothing; for "/" the slash appended below then restores the
        // root.
        while (n > 0 && first[n - 1] == '/')
            n--;
        rc = zv_str_nto(out, first, n, size, &pos);
        if (rc == 0)
            rc = zv_str_to(out, "/", size, &pos);
    }
    if (rc == 0 && second != nullptr && second[0] != '\0') {
        const char *s = second;
        if (pos > 0)
            while (*s == '/')
                s++;
        rc = zv_str_to(out, s, size, &pos);
        size_t n = strlen(out);
        while (n > 0 && out[n - 1] == '/')
            out[--n] = '\0';
    }
    if (rc != 0)
        return rc;
    // Tested on the joined path, so a ".." from either part is caught: "/data" with "../etc" gives
    // EDOCROOT. The rejected text is still in |out|, so the result must be checked before |out| is
    // used.
    if (has_dotdot(out)) {
        zv_err("Failed to compose full path - dotdot not allowed: %s", out);
        return EDOCROOT;
    }
    return 0;
}

// Reads the next batch of paths from the source list into a TLV at |out|, a path chunk slot, or
// both. Returns the length, 0 once the list has ended, or a negative code: -2 when token and list
// disagree, -3 for a URI in a list. Progress lives in the session and its definition, so calls
// must follow one another.
int build_pathchunk(uint8_t *out, vrel_session_t *session) {
    if (session == nullptr || session->def == nullptr)
        return -1;
    vrel_session_def_t *def = session->def;
    bool has_pieces = session->token_pieces > 0;
    // Taken before this call advances the piece counter, so it tells whether earlier calls used up
    // the token.
    bool pieces_used = has_pieces && session->token_piece_next >= session->token_pieces;

    if (def->list_end) {
        if (pieces_used && !rest_is_empty(def->srclist_stream)) {
            zv_err("Failed to complete transfer -- token only contains a subset of the source "
                   "arguments");
            return -1;
        }
        zv_dbg("No more files in list.  pathchunk TLV not built");
        return 0;
    }

    uint32_t limit = VREL_PATHCHUNK_MAX_PATHS;
    bool beyond_token = false;
    if (has_pieces && !pieces_used) {
        uint32_t index = session->token_piece_next;
        // Allocated with the first piece and overwritten by each later one, so a caller needing an
        // earlier piece must copy it. vrel_session_fini frees it.
        if (session->subchunk_token == nullptr)
            session->subchunk_token = static_cast<char *>(calloc(1, VREL_SUBCHUNK_TOKEN_SIZE));
        int files = 0;
        int rc = session->subchunk_token == nullptr
                     ? ENOMEM
                     : authtoken_get_chunked_token_piece(
                           static_cast<const authtoken_split_t *>(session->token_split), index,
                           &files, session->subchunk_token, VREL_SUBCHUNK_TOKEN_SIZE);
        if (rc != 0 || files < 0) {
            session->token_piece_next = index;
            zv_err("Error extracting subchunk token %d, code %d", static_cast<int>(index), rc);
            return -1;
        }
        session->token_piece_next = index + 1;
        // The piece's file count becomes the path limit, which keeps the chunk and its subchunk
        // token on the same files. Negative counts were turned away above, so the cast cannot
        // produce a huge limit.
        limit = static_cast<uint32_t>(files);
    } else if (has_pieces) {
        beyond_token = true;
    }
    // In this mode each file takes two paths, so a piece of 50 files allows 100. The bound below
    // is checked after the doubling for that reason.
    if (def->pair_list == 2)
        limit *= 2;
    if (limit > VREL_CMDLINE_MAX_BUFS) {
        zv_err("Too many file paths, increase CMDLINE_MAX_BUFS");
        return -1;
    }

    bool sending = def->direction == VREL_DIR_SEND;
    // The counter has already moved on here: with 3 pieces, the call that takes index 2 leaves it
    // at 3 and is the last.
    bool last_piece =
        has_pieces && !beyond_token && session->token_piece_next >= session->token_pieces;
    bool token_in_use = has_pieces || def->token != nullptr || session->head_token != nullptr;
    bool no_docroot = g_vrel == nullptr || g_vrel->docroot == nullptr;
    // A receiver that writes to |out| keeps no chunk. The index is reduced modulo the slot count,
    // so slots are reused in turn; it is not advanced here.
    vrel_pathchunk_t *slot =
        sending || out == nullptr ? &def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS] : nullptr;
    uint32_t paths = 0;
    // The stream, the pending sources and the end flag are passed by address, because the reader
    // updates them and the next call resumes from there.
    int len = vrel_detail::_load_buf_from_stream(
        &def->srclist_stream, def->pending_prefix, def->source_prefix, def->filelist_type, out,
        VREL_TLV_LIST_MAX, &def->pending_src, &def->pending_src2, &def->list_end, def->strip_host,
        &paths, limit, slot, def->pair_list, last_piece ? 1 : 0, last_piece && token_in_use ? 1 : 0,
        no_docroot && sending ? 1 : 0, sending ? 1 : 0);
    // The special codes are tested before the general negative case, which would otherwise hide
    // their messages.
    if (len == -2) {
        zv_err("Error: token doesn't match file-list/file-pair-list");
        return -2;
    }
    if (len == -3) {
        zv_err("Error: URIs not allowed in file%s lists", def->pair_list != 0 ? "-pair" : "");
        return -3;
    }
    if (len < 0) {
        zv_err("Error reading file list from file/stdin");
        return len;
    }
    // All pieces were spent before this read, so a list that has still not ended holds more files
    // than the token covers.
    if (beyond_token && !def->list_end) {
        zv_err("Extra files in list not included in token.");
        return -2;
    }
    if (out != nullptr)
        def->addpath_paths = static_cast<uint16_t>(paths);
    zv_dbg("Pathchunk TLV: len=%d, paths=%d", len, static_cast<int>(paths));
    return len;
}
