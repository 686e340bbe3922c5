/*
 * vrel_srclist.cpp - source paths and the chunks of a source list.
 */
#include "vrel_srclist.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "authtoken.h"
#include "authtoken_chunked.h"
#include "vrel.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_opt_sess.h"
#include "vrel_session_types.h"
#include "vrel_tlv.h"
#include "zv_except.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

namespace {

// Source paths end up in a vrel_pathchunk_t, whose clear and append-failure paths release them
// with vrel_mem_free, so copies have to come from the matching engine allocator rather than from
// strdup.
char *mem_dup(const char *text) {
    return vrel_mem_strdup(text);
}

/* |text| in canonical form into a new engine allocation; NULL when it fails. */
char *canonical_dup(const char *text) {
    char out[VREL_SRC_PATH_MAX];
    if (zv_path_canonical_path(text, out, sizeof(out)) != 0)
        return nullptr;
    return mem_dup(out);
}

/* A URI keeps its scheme; the rest is put in canonical form. */
char *canonical_keep_scheme(const char *text) {
    const char *sep = strstr(text, "://");
    if (sep == nullptr)
        return canonical_dup(text);
    size_t scheme_len = static_cast<size_t>(sep - text);
    const char *rest;
    const char *mark;
    if (strncmp(sep, ":////", 5) == 0) {
        mark = ":///";
        rest = sep + 4; /* from the fourth slash */
    } else {
        mark = "://";
        rest = sep + 3;
    }
    char canon[VREL_SRC_PATH_MAX];
    if (zv_path_canonical_path(rest, canon, sizeof(canon)) != 0)
        return nullptr;
    char out[VREL_SRC_PATH_MAX];
    size_t pos = 0;
    // The first test keeps a scheme that alone would fill the buffer from being copied; the
    // chained appends share pos, so the first one that does not fit ends the chain and gives NULL
    // instead of a cut path.
    if (scheme_len >= sizeof(out) || zv_str_nto(out, text, scheme_len, sizeof(out), &pos) != 0 ||
        zv_str_to(out, mark, sizeof(out), &pos) != 0 ||
        zv_str_to(out, canon, sizeof(out), &pos) != 0)
        return nullptr;
    return mem_dup(out);
}

/*
 * Reads one line (at most 2048 bytes with the pending prefix) into |line|; 1 line, 0 end, -1
 * error, -2 a line longer than that (refused whole: its rest would become a path of its own and
 * shift every pair after it).
 */
int read_line(FILE *stream, uint8_t *pending_prefix, char *line, size_t size) {
    // The loop repeats just for blank lines, so an empty line in the list is skipped and does not
    // become an empty path.
    for (;;) {
        size_t pre = 0;
        // The prefix holds bytes already taken from the stream, with byte 0 as their count.
        // Zeroing the count once they are copied makes them part of one line; leaving it set would
        // put them before the next line too.
        if (pending_prefix != nullptr && pending_prefix[0] > 0) {
            pre = pending_prefix[0];
            if (pre >= size)
                pre = size - 1;
            memcpy(line, pending_prefix + 1, pre);
            pending_prefix[0] = 0;
        }
        line[pre] = '\0';
        // The read continues right behind the prefix bytes. At end of file with nothing read, the
        // buffer keeps the terminated prefix, which then counts as a last line without a newline.
        if (fgets(line + pre, static_cast<int>(size - pre), stream) == nullptr) {
            if (ferror(stream))
                return -1;
            if (pre > 0)
                return 1;
            return 0;
        }
        if (line[0] == '\n' || line[0] == '\r')
            continue;
        size_t n = strlen(line);
        // A full buffer without a newline is either a line that fits exactly or one that is too
        // long, and one more character decides. With a size of 2048, 2047 characters followed by a
        // newline or the end of the file are accepted; anything else after them gives -2.
        if (n == size - 1 && line[n - 1] != '\n') {
            int c = fgetc(stream);
            if (c == EOF && ferror(stream))
                return -1;
            if (c != EOF && c != '\n')
                return -2;
        }
        return 1;
    }
}

// Removes one newline and then one carriage return, so "a\r\n" and "a\n" both become "a". The
// order matters, because the carriage return is last only after the newline has gone.
void chomp(char *line) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r')
        line[--n] = '\0';
}

/* Bytes a path TLV takes. */
uint32_t tlv_size(const char *path) {
    size_t n = strlen(path);
    // The value is the text with its terminator, n + 1 bytes, and the header grows from 2 to 4
    // bytes once that value reaches 254. A path of 252 characters takes 255 bytes, one of 253
    // takes 258. pack relies on this matching what tlv_append writes.
    return static_cast<uint32_t>(n + 1 + (n >= 253 ? 4 : 2));
}

/* Replaces a URI |*path| by its local path; false when that fails. */
bool convert_uri(char **path) {
    if (strstr(*path, "://") == nullptr)
        return true;
    char local[VREL_SRC_PATH_MAX];
    if (read_uri_path_as_unix(*path, local, sizeof(local)) != 0)
        return false;
    char *copy = mem_dup(local);
    if (copy == nullptr)
        return false;
    // The old text is released after the copy exists, so on failure *path still holds its original
    // allocation and the caller can free it or keep it.
    vrel_mem_free(*path);
    *path = copy;
    return true;
}

/* Hands |path| to |list|, or frees it without a list. */
bool keep(vrel_pathchunk_t *list, char *path) {
    // A NULL path counts as success, which lets the caller pass an absent second path. In the
    // other cases ownership ends here: the list takes the path, or it is freed, also when the
    // append fails, so callers must not free it again.
    if (path == nullptr)
        return true;
    if (list == nullptr) {
        vrel_mem_free(path);
        return true;
    }
    if (vrel_pathchunk_append(list, path) != 0) {
        vrel_mem_free(path);
        return false;
    }
    return true;
}

// Clears the caller's pointer even when fclose reports an error, since a stream may not be used
// after fclose; a second call then finds NULL and does nothing.
void close_stream(FILE **stream, uint8_t pair_mode) {
    if (*stream == nullptr)
        return;
    if (fclose(*stream) != 0)
        zv_err("Error closing %s input file: error %d",
               pair_mode != 0 ? "file-pair-list" : "file-list", errno);
    *stream = nullptr;
}

} // namespace

// Takes ownership of path on success alone. The array stays NULL-terminated after each append, so
// it can be walked by count or up to the terminator.
int vrel_pathchunk_append(vrel_pathchunk_t *list, char *path) {
    if (list == nullptr || path == nullptr)
        return EINVAL;
    uint32_t n = list->count;
    /* Room for the new path and the terminator; arrays grow by doubling from 16. */
    if (list->paths == nullptr || n + 2 > list->capacity) {
        uint32_t cap = list->capacity != 0 ? list->capacity : 16;
        // Two entries beyond the current count are needed, one for the path and one for the
        // terminator. With a capacity of 16 the 15th path (n = 14) still fits, and the 16th (n =
        // 15) needs 17 entries and doubles the array to 32.
        while (cap < n + 2)
            cap *= 2;
        auto *paths = static_cast<char **>(
            vrel_mem_realloc(list->paths, static_cast<size_t>(cap) * sizeof(char *)));
        // The record is untouched at this point, so after a failed growth the list still owns its
        // old array and paths and can be cleared normally.
        if (paths == nullptr)
            return ENOMEM;
        list->paths = paths;
        list->capacity = cap;
    }
    list->paths[n] = path;
    list->paths[n + 1] = nullptr;
    list->count = n + 1;
    return 0;
}

// Frees the first count entries and then the array, leaving a record that append can fill again
// from a capacity of 0. Pointers taken from the list earlier are dangling after this.
void vrel_pathchunk_clear(vrel_pathchunk_t *list) {
    if (list == nullptr)
        return;
    if (list->paths != nullptr) {
        for (uint32_t i = 0; i < list->count; i++)
            vrel_mem_free(list->paths[i]);
        vrel_mem_free(list->paths);
    }
    list->paths = nullptr;
    list->count = 0;
    list->capacity = 0;
    list->state = VREL_PATHCHUNK_EMPTY;
}

// Works in two stages: the prefix and path are joined into a stack buffer, then the result is
// reduced to its part after the host or put in canonical form. The returned text is a fresh engine
// allocation, so path and prefix stay the caller's.
char *create_client_sourcepath(const char *path, const char *prefix, uint32_t strip_host,
                               int sending) {
    if (path == nullptr)
        return nullptr;
    char joined[VREL_SRC_PATH_MAX];
    const char *text = path;
    if (prefix != nullptr && prefix[0] != '\0') {
        if (strstr(prefix, "://") != nullptr) {
            if (sending && g_vrel != nullptr && g_vrel->docroot != nullptr) {
                zv_err("Illegal src_prefix in URI");
                return nullptr;
            }
            int rc = zv_uristr_path_append(prefix, path, joined, sizeof(joined));
            if (rc != 0) {
                zv_err("error appending uri src-prefix, error %d", rc);
                return nullptr;
            }
        } else {
            size_t plen = strlen(prefix);
            if (plen > VREL_SRC_PATH_MAX - 3) {
                zv_err("source prefix %.*s... too long", 20, prefix);
                return nullptr;
            }
            // Slashes are trimmed on both sides so that exactly one joins them: "/data/" with
            // "/a.txt" gives "/data/a.txt". A prefix of "/" shrinks to length 0 and the joining
            // slash alone restores the root.
            while (plen > 0 && (prefix[plen - 1] == '/' || prefix[plen - 1] == '\\'))
                plen--;
            const char *rest = path;
            while (*rest == '/' || *rest == '\\')
                rest++;
            // Counts the trimmed prefix, the joining slash and the rest against 2047, leaving one
            // byte for the terminator; the memcpy and strcpy below depend on this check.
            if (plen + 1 + strlen(rest) > VREL_SRC_PATH_MAX - 1) {
                zv_err("source path %.*s... too long", 100, path);
                return nullptr;
            }
            memcpy(joined, prefix, plen);
            joined[plen] = '/';
            strcpy(joined + plen + 1, rest);
        }
        text = joined;
    }
    if (strip_host && strchr(text, ':') != nullptr) {
        const char *host = text;
        const char *at = strchr(text, '@');
        if (at != nullptr)
            host = at + 1;
        const char *after;
        // A bracketed IPv6 host has colons of its own, so the split must be at "]:".
        // "user@[::1]:/data" gives "/data", while cutting at the first colon would leave
        // ":1]:/data". The bracket has to be the first character of the host.
        const char *bracket = host[0] == '[' ? strstr(host, "]:") : nullptr;
        if (bracket != nullptr)
            after = bracket + 2;
        else
            after = strchr(text, ':') + 1;
        return canonical_dup(after);
    }
    return canonical_keep_scheme(text);
}

// Walks the parsed segments once to check them and then writes the path as a whole. Once
// zv_uri_strinit has succeeded, each way out runs zv_uri_fini on the parsed URI.
int read_uri_path_as_unix(const char *uri, char *out, size_t size) {
    if (uri == nullptr || out == nullptr || size == 0)
        return EINVAL;
    zv_uri_t u;
    int rc = zv_uri_strinit(&u, uri);
    if (rc != 0)
        return rc;
    for (const zv_uri_path_seg_t *seg = zv_uri_path_seg_first(&u); seg != nullptr;
         seg = zv_uri_path_seg_next(seg)) {
        char part[VREL_SRC_PATH_MAX];
        size_t pos = 0;
        part[0] = '\0';
        if (zv_uri_path_seg_to(part, seg, sizeof(part), &pos) != 0) {
            zv_uri_fini(&u);
            return EBUFFER;
        }
        // Segments are decoded one at a time because an encoded slash can be told from a separator
        // only here. "a%2Fb" decodes to "a/b" and is refused; in the joined path it would look
        // like two directories.
        zv_uri_strunescape(part);
        if (strchr(part, '/') != nullptr) {
            zv_err("Illegal path. File names cannot contain '/' characters");
            zv_uri_fini(&u);
            return EINVAL;
        }
    }
    /* The URI layer writes an absolute path without its leading '/'. */
    size_t pos = 0;
    out[0] = '\0';
    if (strstr(uri, "://") != nullptr)
        rc = zv_str_to(out, "/", size, &pos);
    if (rc == 0)
        rc = zv_uri_path_to(out, &u, size, &pos);
    zv_uri_fini(&u);
    if (rc != 0)
        return rc;
    // Decoding comes last and works in place, so the size check above applies to the encoded text,
    // which is at least as long as the decoded one.
    zv_uri_strunescape(out);
    return 0;
}

// Takes the path left over from the previous chunk first, then reads lines until the stream ends,
// the path budget is reached or a path does not fit, and finally writes the closing entry. The
// list state goes to FILLING at the start and to READY only on success, so a failed call leaves it
// at FILLING.
int vrel_detail::_load_buf_from_stream(FILE **stream, uint8_t *pending_prefix, const char *prefix,
                                       uint8_t type, uint8_t *buf, uint32_t space, char **pending,
                                       char **pending2, uint8_t *list_end, uint32_t strip_host,
                                       uint32_t *count, uint32_t max_paths, vrel_pathchunk_t *list,
                                       uint8_t pair_mode, int last_piece, int force_complete,
                                       int convert_uris, int sending) {
    if (count != nullptr)
        *count = 0;
    if (stream == nullptr || *stream == nullptr) {
        zv_err("Internal error: NULL file pointer");
        return -1;
    }
    if (list != nullptr)
        list->state = VREL_PATHCHUNK_FILLING;
    uint32_t used = 0;
    uint32_t packed = 0;
    // The closing entry's room is set aside up front, so paths cannot use it up. With a space of
    // 32763 the paths may take 32760 bytes; a space of 3 or less leaves no room for paths.
    uint32_t limit = space > VREL_SRCLIST_CLOSE_ROOM ? space - VREL_SRCLIST_CLOSE_ROOM : 0;
    uint8_t end_flag = list_end != nullptr ? *list_end : 0;
    uint8_t overflow = 0;

    /* Appends the file's TLVs when they fit; false when they do not (nothing written). */
    auto pack = [&](const char *first, const char *second) -> bool {
        const char *a = pair_mode == 1 ? nullptr : first;
        const char *b = pair_mode != 0 ? second : nullptr;
        // The pair is measured as a whole before anything is written, so in mode 2 a source cannot
        // land in one chunk and its destination in the next.
        uint32_t need = (a != nullptr ? tlv_size(a) : 0) + (b != nullptr ? tlv_size(b) : 0);
        if (used + need > limit)
            return false;
        if (buf != nullptr) {
            for (const char *p : {a, b}) {
                if (p == nullptr)
                    continue;
                // The length includes the terminator, the same n + 1 bytes that tlv_size counted.
                // The position is then taken from the returned end, so the next entry starts where
                // this one really stopped.
                uint8_t *end = tlv_append(buf + used, limit - used, VREL_TLV_SOURCE_PATH,
                                          static_cast<uint32_t>(strlen(p) + 1), p, &overflow);
                used = static_cast<uint32_t>(end - buf);
            }
        } else {
            used += need;
        }
        /* Counted as sent: one or two TLVs by pair mode (a token piece counts them so). */
        packed += (a != nullptr ? 1u : 0u) + (b != nullptr ? 1u : 0u);
        return true;
    };

    if (pending != nullptr && *pending != nullptr) {
        // A leftover path is converted here as well, since it may have been stored as a URI. A
        // path already converted has no "://" and passes through unchanged.
        if (convert_uris && !convert_uri(pending)) {
            zv_err("Internal error: error creating source path");
            return -1;
        }
        if (!pack(*pending, pending2 != nullptr ? *pending2 : nullptr)) {
            /* A pending path that can never fit stops the list. */
            zv_err("Internal error: input file read error");
            return -1;
        }
        if (!keep(list, *pending) ||
            (pair_mode != 0 && pending2 != nullptr && !keep(list, *pending2))) {
            *pending = nullptr;
            if (pending2 != nullptr)
                *pending2 = nullptr;
            return -1;
        }
        *pending = nullptr;
        if (pending2 != nullptr)
            *pending2 = nullptr;
    }

    char line[VREL_SRC_PATH_MAX];
    char line2[VREL_SRC_PATH_MAX];
    // The budget is checked before a line is read, so a list that ends exactly at the budget is
    // not seen as ended: without force_complete the flag stays 0, and a later call finds the end
    // of the stream and closes the list.
    while ((pending == nullptr || *pending == nullptr) && !end_flag && packed < max_paths &&
           used < limit) {
        if (type != 1) {
            zv_err("Internal error: unsupported data stream type %x", type);
            return -1;
        }
        int r = read_line(*stream, pending_prefix, line, sizeof(line));
        if (r == -2) {
            zv_err("failed to parse file list (command too long)");
            return -1;
        }
        if (r < 0) {
            zv_err("Internal error: input file read error");
            return -1;
        }
        if (r == 0) {
            end_flag = 1;
            close_stream(stream, pair_mode);
            break;
        }
        char *second = nullptr;
        if (pair_mode != 0) {
            // The destination line gets no pending prefix, because those bytes belong to the
            // source line that was just read. A missing destination is an error and not an end of
            // list, as a source without its partner cannot be sent.
            int r2 = read_line(*stream, nullptr, line2, sizeof(line2));
            if (r2 == -2) {
                zv_err("failed to parse file list (command too long)");
                close_stream(stream, pair_mode);
                return -1;
            }
            if (r2 <= 0) {
                zv_err("Internal error: input file read error");
                close_stream(stream, pair_mode);
                return -1;
            }
            chomp(line2);
            if (strstr(line2, "://") != nullptr)
                return -3;
            // The destination is built without the source prefix and with sending set to 0, since
            // the prefix applies to sources only.
            second = create_client_sourcepath(line2, nullptr, strip_host, 0);
            if (second == nullptr) {
                zv_err("Internal error: error creating source pair path");
                return -1;
            }
        }
        chomp(line);
        char *first = create_client_sourcepath(line, prefix, strip_host, sending);
        if (first == nullptr) {
            zv_err("Internal error: error creating source path");
            vrel_mem_free(second);
            return -1;
        }
        if (convert_uris && !convert_uri(&first)) {
            zv_err("Internal error: error creating source pair path");
            vrel_mem_free(first);
            vrel_mem_free(second);
            return -1;
        }
        // The lines have already been consumed from the stream, so a file that does not fit is
        // handed to the caller through pending and pending2, and the next call takes it first.
        // Ownership moves with it.
        if (!pack(first, second)) {
            if (pending != nullptr && pending2 != nullptr) {
                *pending = first;
                *pending2 = second;
            } else {
                vrel_mem_free(first);
                vrel_mem_free(second);
            }
            break;
        }
        if (!keep(list, first)) {
            vrel_mem_free(second);
            return -1;
        }
        if (second != nullptr && !keep(list, second))
            return -1;
    }

    // Piece and chunk must cover the same files. If the last piece covers 10 files and the list
    // has only 8 left, the call fails with -2 here, before the closing entry is written.
    if (last_piece && packed != max_paths) {
        zv_err("Internal error: token/path chunk don't match, token_paths %d, actual paths %d, "
               "buffer space used %d bytes",
               static_cast<int>(max_paths), static_cast<int>(packed), static_cast<int>(used));
        return -2;
    }
    if (list != nullptr)
        list->state = VREL_PATHCHUNK_READY;
    // Runs after the count check. A last piece stops at its budget without having seen the end of
    // the stream, so the flag has to be set by hand for the closing entry to say that no paths
    // follow.
    if (force_complete)
        end_flag = 1;
    if (list_end != nullptr)
        *list_end = end_flag;
    if (buf != nullptr) {
        uint8_t *end =
            tlv_append(buf + used, space - used, VREL_TLV_LIST_END, 1, &end_flag, &overflow);
        used = static_cast<uint32_t>(end - buf);
    } else {
        // Without a buffer the closing entry is still counted, so a counting call returns the same
        // size as a packing call.
        used += VREL_SRCLIST_CLOSE_ROOM;
    }
    if (count != nullptr)
        *count = packed;
    return static_cast<int>(used);
}

namespace {

/* Logs the message of engine code |code| and returns it. */
int fail(int code) {
    zv_err("%s", vrel_errno2str(code));
    return code;
}

/* The first characters of a token, enough to tell tokens apart without printing a credential. */
std::string token_hint(const char *token) {
    std::string t(token);
    return t.size() > 8 ? t.substr(0, 8) + "..." : t;
}

/* Source paths from the path arguments (no list stream). */
int client_paths_from_args(vrel_session_def_t *def, char *const *paths, int count, bool sending) {
    // The running chunk index is reduced to one of the two slots, so consecutive chunks alternate
    // between them.
    vrel_pathchunk_t &slot = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    uint32_t bytes = 0;
    for (int i = 0; i < count; i++) {
        char *p = paths != nullptr && paths[i] != nullptr
                      ? create_client_sourcepath(paths[i], def->source_prefix, def->strip_host,
                                                 sending ? 1 : 0)
                      : nullptr;
        // Until the append succeeds the path belongs to this function and is freed here;
        // afterwards it belongs to the slot, and reading it for its size below is still valid.
        if (p == nullptr || vrel_pathchunk_append(&slot, p) != 0) {
            vrel_mem_free(p);
            return fail(VREL_E_SOURCELIST_CMDLINE);
        }
        bytes += tlv_size(p);
    }
    zv_dbg("OpenSession TLV: len=%d, paths=%d", static_cast<int>(bytes), count);
    return 0;
}

/*
 * Splits a chunked token for the session and takes its first piece; the
 * piece's path count goes to |*budget|. 0, or the engine code.
 */
int take_first_piece(vrel_session_t *s, const char *token, uint32_t *budget) {
    // These buffers come from calloc because the session's token fields are released with free,
    // unlike path texts, which use the engine's hooks.
    char *head = static_cast<char *>(calloc(1, VREL_SRCLIST_HEAD_TOKEN_SIZE));
    char *piece = static_cast<char *>(calloc(1, VREL_SUBCHUNK_TOKEN_SIZE));
    if (head == nullptr || piece == nullptr) {
        free(head);
        free(piece);
        return fail(VREL_E_CHUNKED_TOKEN_ALLOC);
    }
    authtoken_split_t *split = nullptr;
    int rc = authtoken_start_token_split(token, head, VREL_SRCLIST_HEAD_TOKEN_SIZE, &split);
    if (rc != 0) {
        zv_err("Error extracting master token, code %d", rc);
        free(head);
        free(piece);
        return fail(VREL_E_TOKEN_NO_MASTER);
    }
    int files = 0;
    rc = authtoken_get_chunked_token_piece(split, 0, &files, piece, VREL_SUBCHUNK_TOKEN_SIZE);
    if (rc != 0 || files < 0) {
        zv_err("Error extracting subchunk token %d, code %d", 0, rc);
        // The split is already open at this point, so it has to be stopped along with freeing the
        // two buffers; the earlier exits have no split to release.
        authtoken_stop_splitting_token(&split);
        free(head);
        free(piece);
        return fail(VREL_E_TOKEN_SUBSET);
    }
    // The session is changed only after both extractions succeeded, so a failure above leaves its
    // previous tokens and split in place. Old values are released before being replaced, which
    // lets the function run again on the same session.
    free(s->head_token);
    s->head_token = head;
    free(s->subchunk_token);
    s->subchunk_token = piece;
    if (s->token_split != nullptr) {
        auto *old = static_cast<authtoken_split_t *>(s->token_split);
        authtoken_stop_splitting_token(&old);
    }
    s->token_split = split;
    // Piece 0 has just been taken, so the next chunk continues with piece 1.
    s->token_piece_next = 1;
    *budget = static_cast<uint32_t>(files);
    return 0;
}

/* True when |token| travels piece by piece with the chunks of the list. */
bool chunked_token(const vrel_session_def_t *def, const char *token, int *pieces) {
    authtoken_info_t info;
    memset(&info, 0, sizeof(info));
    info.form = AUTHTOKEN_INFO_SHORT;
    // A token that cannot be identified is logged by its hint and treated as unchunked, so the
    // list is then packed without a per-piece budget.
    if (authtoken_identify(token, &info) != 0) {
        zv_log("Unidentifiable token: %s (%s)", token_hint(token).c_str(), info.reason);
        return false;
    }
    bool chunked = info.chunked != 0 || info.kind == AUTHTOKEN_KIND_AK_MASTER;
    /* A plain upload list covered by a single-file token uses the token whole. */
    if (chunked && def->direction == VREL_DIR_SEND && def->pair_list == 0 && info.file_count == 1)
        return false;
    *pieces = info.chunk_count;
    return chunked;
}

/* The first chunk of a list read from the definition's stream. */
int client_first_chunk(vrel_session_t *s, bool sending) {
    vrel_session_def_t *def = s->def;
    def->chunked = 1;
    uint32_t space = VREL_SRCLIST_CHUNK_SPACE;
    uint32_t budget = 0;
    bool token_pieces = false;
    int pieces = 0;
    if (def->token != nullptr && def->token[0] != '\0' && chunked_token(def, def->token, &pieces)) {
        int rc = take_first_piece(s, def->token, &budget);
        if (rc != 0)
            return rc;
        s->token_pieces = pieces > 0 ? static_cast<uint32_t>(pieces) : 1;
        token_pieces = true;
        // In pair mode 2 a file makes two entries and the filler counts entries, so a piece of 10
        // files becomes a budget of 20. The limit below is checked on the doubled value.
        if (def->pair_list == 2)
            budget *= 2;
        if (budget > VREL_CMDLINE_MAX_BUFS)
            return fail(VREL_E_TOO_MANY_PATHS);
    } else {
        /* The chunk shares the request with every other open-session entry. */
        std::vector<uint8_t> scratch(VREL_TLV_LIST_MAX);
        // The other entries are built into a scratch buffer just to learn their length. If they
        // take 1000 bytes, the chunk gets 32763 - 1000 = 31763.
        int other = build_tlv_sess(scratch.data(), s, 0);
        if (other > 0 && static_cast<uint32_t>(other) < space)
            space -= static_cast<uint32_t>(other);
        /* A receiving list holds 6,549 paths; more in one chunk would be dropped there. */
        budget = VREL_SRCLIST_FIRST_CHUNK_PATHS;
        if (def->pair_list == 2)
            budget -= budget % 2;
    }
    // With a single piece the first chunk is also the last, so it must match the piece's count
    // exactly and closes the list itself.
    bool last_piece = token_pieces && s->token_pieces <= 1;
    bool no_docroot = g_vrel == nullptr || g_vrel->docroot == nullptr;
    vrel_pathchunk_t *slot = &def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    uint32_t paths = 0;
    // URI sources become local paths only when this side sends and the engine has no docroot. The
    // pending and list_end fields of the definition carry the state over to the next chunk.
    int len = vrel_detail::_load_buf_from_stream(
        &def->srclist_stream, def->pending_prefix, def->source_prefix, def->filelist_type,
        def->addpath_buf, space, &def->pending_src, &def->pending_src2, &def->list_end,
        def->strip_host, &paths, budget, slot, def->pair_list, last_piece ? 1 : 0,
        last_piece ? 1 : 0, no_docroot && sending ? 1 : 0, sending ? 1 : 0);
    if (len == -2)
        return fail(VREL_E_TOKEN_MISMATCH);
    if (len == -3)
        return fail(VREL_E_PAIR_DST_URI);
    if (len < 0)
        return fail(VREL_E_FILE_LIST_READ);
    if (paths == 0)
        return fail(VREL_E_FILE_LIST_EMPTY);
    // The narrowing is lossless for the length, which is at most 32763. The state is set last, so
    // it reads as packed only when the buffer, length and count belong together.
    def->addpath_len = static_cast<uint16_t>(len);
    def->addpath_paths = static_cast<uint16_t>(paths);
    def->addpath_state = VREL_ADDPATH_BUF_PACKED;
    return 0;
}

} // namespace

// Wraps the whole body in a function try block, because the vector and string used below may throw
// and an exception must not leave through this C interface; it becomes an engine code instead.
int zv_build_client_sourcelist(vrel_session_t *s, char *const *paths, int count,
                               uint32_t strip_host) try {
    if (s == nullptr || s->def == nullptr)
        return fail(VREL_E_SESSION_INTERNAL);
    vrel_session_def_t *def = s->def;
    def->strip_host = strip_host;
    bool send_or_recv = def->direction == VREL_DIR_SEND || def->direction == VREL_DIR_RECV;
    // Keep-alive and login-test sessions may start without sources. They go on with a count of 0,
    // which appends nothing and returns 0.
    if (count <= 0 && def->srclist_stream == nullptr && !def->keepalive && !def->test_login &&
        send_or_recv)
        return fail(VREL_E_NO_SOURCE_LIST);
    bool sending = def->direction == VREL_DIR_SEND;
    if (def->srclist_stream == nullptr)
        return client_paths_from_args(def, paths, count > 0 ? count : 0, sending);
    return client_first_chunk(s, sending);
} catch (...) {
    zv::exception_code(__func__);
    return fail(VREL_E_SESSION_INTERNAL);
}

int zv_build_server_sourcelist(vrel_session_def_t *def) {
    if (def == nullptr)
        return -1;
    // Allocates in a first pass and assigns in a second, so a failure on the second slot can
    // release the first array before the definition has been changed.
    char **made[VREL_PATHCHUNK_SLOTS] = {nullptr, nullptr};
    for (int i = 0; i < VREL_PATHCHUNK_SLOTS; i++) {
        if (def->chunks[i].paths != nullptr)
            continue;
        made[i] =
            static_cast<char **>(vrel_mem_calloc(VREL_SERVER_SOURCELIST_ENTRIES, sizeof(char *)));
        if (made[i] == nullptr) {
            for (char **m : made)
                vrel_mem_free(m);
            return -1;
        }
    }
    for (int i = 0; i < VREL_PATHCHUNK_SLOTS; i++) {
        if (made[i] == nullptr)
            continue;
        def->chunks[i].paths = made[i];
        // The capacity tells vrel_pathchunk_append how much room there is: 6,549 paths and the
        // terminator fit in 6,550 entries, and one more path would make it grow the array.
        def->chunks[i].capacity = VREL_SERVER_SOURCELIST_ENTRIES;
        def->chunks[i].count = 0;
    }
    return 0;
}
