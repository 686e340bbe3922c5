/*
 * zv_uri.cpp - parsed URIs over uriparser.
 */
#include "zv_uri.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zv_errors.h"
#include "zv_str.h"

namespace {

/* Target of empty texts in owning records: uriparser frees a range only when
 * it is non-empty, so an empty range must never hold a heap block. */
const char k_empty[] = "";

// Folds uriparser's result codes into errno-style values. Syntax, memory and space failures keep a
// value of their own (EINVAL, ENOMEM, EBUFFER); a null argument, a relative base and any unlisted
// code all come back as ERANGE.
int map_rc(int rc) {
    switch (rc) {
    case URI_SUCCESS:
        return 0;
    case URI_ERROR_SYNTAX:
        return EINVAL;
    case URI_ERROR_NULL:
        return ERANGE;
    case URI_ERROR_MALLOC:
        return ENOMEM;
    case URI_ERROR_OUTPUT_TOO_LARGE:
        return EBUFFER;
    case URI_ERROR_ADDBASE_REL_BASE:
        return ERANGE;
    default:
        return ERANGE;
    }
}

// An absent range (null pointers) and an empty one both give 0, so code that must tell them apart
// has to test first against null.
size_t range_len(const UriTextRangeA &r) {
    return r.first == nullptr || r.afterLast == nullptr ? 0 : (size_t)(r.afterLast - r.first);
}

// Copies a range, which has no terminator of its own, into a terminated heap string the caller
// frees. An empty range gives "", while null means either an absent range or a failed allocation.
char *range_dup(const UriTextRangeA &r) {
    if (r.first == nullptr)
        return nullptr;
    size_t len = range_len(r);
    char *copy = (char *)malloc(len + 1);
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, r.first, len);
    copy[len] = 0;
    return copy;
}

/* Checks the buffer and position of a bounded write; EINVAL (buffer emptied)
 * when it cannot take text. Done here so that zv_str_nto never logs. */
int check_bounded(char *buf, size_t size, size_t *pos) {
    if (buf == nullptr)
        return EINVAL;
    // A null pos stands for writing from the start of the buffer.
    size_t at = pos != nullptr ? *pos : 0;
    // At least one byte must remain for the terminator, so a position equal to size is refused
    // already. With size 0 not even buf[0] may be touched.
    if (at >= size) {
        if (size >= 1)
            buf[0] = 0;
        return EINVAL;
    }
    return 0;
}

// Appends text at the position and keeps the buffer terminated. The checks run first, so the
// direct write for empty text below is known to fall inside the buffer.
int append_bytes(char *buf, const char *text, size_t len, size_t size, size_t *pos) {
    int rc = check_bounded(buf, size, pos);
    if (rc != 0)
        return rc;
    if (len == 0 || text == nullptr) {
        // Empty or absent text counts as success: the string is cut off at the position and the
        // position does not move.
        buf[pos != nullptr ? *pos : 0] = 0;
        return 0;
    }
    return zv_str_nto(buf, text, len, size, pos);
}

int range_to(char *buf, const UriTextRangeA &r, size_t size, size_t *pos) {
    return append_bytes(buf, r.first, range_len(r), size, pos);
}

// Writes from the start of buf through a local position, so the caller doesn't learn how much was
// written.
int range_ncpy(char *buf, const UriTextRangeA &r, size_t size) {
    if (size == 0)
        return EINVAL;
    size_t pos = 0;
    return range_to(buf, r, size, &pos);
}

/* Replaces a component range; see the contract of the *_set family. */
int range_set(zv_uri_t *uri, UriTextRangeA *r, const char *text, ssize_t len) {
    // A negative length is tolerated when text is null, because that means removal and len then
    // goes unused.
    if (uri == nullptr || (text != nullptr && len < 0))
        return EINVAL;
    const char *first = nullptr;
    const char *last = nullptr;
    if (text != nullptr) {
        // An owning record takes a heap copy, since its parts are freed with it. A record that
        // does not own its text merely points at the caller's bytes, which must then outlive it.
        if (uri->owner) {
            if (len == 0) {
                first = k_empty;
            } else {
                char *copy = (char *)malloc((size_t)len + 1);
                if (copy == nullptr)
                    return ENOMEM;
                memcpy(copy, text, (size_t)len);
                copy[len] = 0;
                first = copy;
            }
        } else {
            first = text;
        }
        // afterLast is one past the final byte: a text of 3 bytes ends at first + 3. Empty text
        // gives first == last, both non-null, so the component is present but empty.
        last = first + len;
    }
    // The old text goes last. By now the copy exists, so text may lie inside the component being
    // replaced, and an ENOMEM above leaves the old value in place. The non-empty test keeps
    // k_empty away from free().
    if (uri->owner && r->first != nullptr && r->first != r->afterLast)
        free((void *)r->first);
    r->first = first;
    r->afterLast = last;
    return 0;
}

/* Drops the parsed address data of the host so the host text alone decides
 * how the host prints. */
void clear_host_data(zv_uri_t *uri) {
    // The address structs are heap blocks made by the parser even when the record borrows its
    // text, so they are freed without looking at owner.
    free(uri->hostData.ip4);
    uri->hostData.ip4 = nullptr;
    free(uri->hostData.ip6);
    uri->hostData.ip6 = nullptr;
    // The future-form range may share its pointer with the host text. In that case the block is
    // left alone here, because range_set() frees it when it replaces the host text.
    UriTextRangeA &fut = uri->hostData.ipFuture;
    if (fut.first != nullptr && uri->owner && fut.first != uri->hostText.first &&
        fut.first != fut.afterLast)
        free((void *)fut.first);
    fut.first = nullptr;
    fut.afterLast = nullptr;
}

// Builds an unlinked segment whose next is null thanks to calloc, which link_segment() relies on
// to end the list. With owner false, non-empty text is borrowed rather than copied.
UriPathSegmentA *new_segment(const char *text, size_t len, bool owner) {
    UriPathSegmentA *seg = (UriPathSegmentA *)calloc(1, sizeof(*seg));
    if (seg == nullptr)
        return nullptr;
    if (len == 0) {
        // Empty text points at k_empty rather than at a heap block, whatever owner says, and a
        // null text is fine here because it isn't read.
        seg->text.first = k_empty;
    } else if (owner) {
        char *copy = (char *)malloc(len + 1);
        if (copy == nullptr) {
            free(seg);
            return nullptr;
        }
        memcpy(copy, text, len);
        copy[len] = 0;
        seg->text.first = copy;
    } else {
        seg->text.first = text;
    }
    seg->text.afterLast = seg->text.first + len;
    return seg;
}

// Adds a segment at the end of the list, which takes it over. seg->next must be null, as seg
// becomes the new tail.
void link_segment(zv_uri_t *uri, UriPathSegmentA *seg) {
    if (uri->pathHead == nullptr) {
        uri->pathHead = seg;
    } else {
        UriPathSegmentA *tail = uri->pathTail;
        // A path with a head but no recorded tail is walked to its end, so that the new segment
        // can't cut off existing ones.
        if (tail == nullptr) {
            tail = uri->pathHead;
            while (tail->next != nullptr)
                tail = tail->next;
        }
        tail->next = seg;
    }
    uri->pathTail = seg;
}

// Gives null for a record without a path, and falls back to walking the list when no tail is
// recorded.
const UriPathSegmentA *last_segment(const zv_uri_t *uri) {
    if (uri->pathTail != nullptr)
        return uri->pathTail;
    const UriPathSegmentA *seg = uri->pathHead;
    while (seg != nullptr && seg->next != nullptr)
        seg = seg->next;
    return seg;
}

/* Appends an empty segment unless the path already ends in one. */
int ensure_dir(zv_uri_t *uri) {
    const UriPathSegmentA *last = last_segment(uri);
    if (last != nullptr && range_len(last->text) == 0)
        return 0;
    UriPathSegmentA *seg = new_segment(nullptr, 0, uri->owner);
    if (seg == nullptr)
        return ENOMEM;
    link_segment(uri, seg);
    return 0;
}

/* Escaped copy of |len| bytes of |text|. */
bool escape_into(std::string &out, const char *text, size_t len) {
    try {
        // One byte grows to at most three (%XX), plus the terminator. For "a b" that reserves 10
        // bytes, of which "a%20b" uses 5.
        out.assign(3 * len + 1, '\0');
    } catch (...) {
        // Allocation failure becomes a return value, so no exception leaves through the C-style
        // functions that call this.
        return false;
    }
    char *end = uriEscapeExA(text, text + len, out.data(), URI_FALSE, URI_FALSE);
    // uriparser returns a pointer to the terminator it wrote, so the difference is the escaped
    // length and the unused tail is dropped.
    out.resize((size_t)(end - out.data()));
    return true;
}

/* Shallow copy of |uri| without the components whose bit is clear. */
zv_uri_t masked_copy(const zv_uri_t *uri, zv_uri_mask_t mask) {
    zv_uri_t tmp = *uri;
    const UriTextRangeA none = {nullptr, nullptr};
    if (!(mask & ZV_URI_MASK_SCHEME))
        tmp.scheme = none;
    if (!(mask & ZV_URI_MASK_USERINFO))
        tmp.userInfo = none;
    if (!(mask & ZV_URI_MASK_HOST)) {
        tmp.hostText = none;
        // The parsed address has to go along with the text, or the host would still be printed
        // from it.
        memset(&tmp.hostData, 0, sizeof(tmp.hostData));
    }
    if (!(mask & ZV_URI_MASK_PORT))
        tmp.portText = none;
    if (!(mask & ZV_URI_MASK_PATH)) {
        tmp.pathHead = nullptr;
        tmp.pathTail = nullptr;
        // Left set, this flag would print a lone slash for a path that was masked out.
        tmp.absolutePath = URI_FALSE;
    }
    if (!(mask & ZV_URI_MASK_QUERY))
        tmp.query = none;
    if (!(mask & ZV_URI_MASK_FRAGMENT))
        tmp.fragment = none;
    return tmp;
}

/*
 * Shallow copy of |uri| that prints its IP literal host as the text it was
 * given ('[2001:db8::1]'), not as the parser's expanded form of the address:
 * the literal is printed in brackets as the host text, like a future form.
 */
zv_uri_t as_given(const zv_uri_t *uri) {
    zv_uri_t tmp = *uri;
    if (tmp.hostData.ip6 != nullptr && tmp.hostText.first != nullptr) {
        // This clears just the copy's pointer; the original still holds the block and frees it.
        // The copy must not be finalised.
        tmp.hostData.ip6 = nullptr;
        tmp.hostData.ipFuture = tmp.hostText;
    }
    return tmp;
}

// Gives the printed length without the terminator, measured on the form as_given() produces so
// that it matches what print_dup() writes.
int print_len(const zv_uri_t *given, size_t *len) {
    const zv_uri_t copy = as_given(given);
    const zv_uri_t *uri = &copy;
    int chars = 0;
    int rc = uriToStringCharsRequiredA(uri, &chars);
    if (rc != URI_SUCCESS)
        return map_rc(rc);
    *len = (size_t)chars;
    return 0;
}

// Measures, allocates, then prints. On success the caller owns *out; on failure it stays null.
int print_dup(const zv_uri_t *given, char **out) {
    *out = nullptr;
    const zv_uri_t copy = as_given(given);
    const zv_uri_t *uri = &copy;
    size_t len = 0;
    // print_len() applies as_given() again, which changes nothing: the first pass already cleared
    // ip6, so both steps see the same form.
    int rc = print_len(uri, &len);
    if (rc != 0)
        return rc;
    char *text = (char *)malloc(len + 1);
    if (text == nullptr)
        return ENOMEM;
    int written = 0;
    // The limit handed to uriparser counts the terminator, while len does not, hence the + 1.
    rc = uriToStringA(text, uri, (int)len + 1, &written);
    if (rc != URI_SUCCESS) {
        free(text);
        return map_rc(rc);
    }
    text[len] = 0;
    *out = text;
    return 0;
}

// Prints into a heap string first and then appends it, so the bounds are handled by append_bytes()
// like those of a single component. A bad buffer is reported before a null uri.
int print_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos) {
    int rc = check_bounded(buf, size, pos);
    if (rc != 0)
        return rc;
    if (uri == nullptr)
        return ERANGE;
    char *text = nullptr;
    rc = print_dup(uri, &text);
    if (rc != 0)
        return rc;
    rc = append_bytes(buf, text, strlen(text), size, pos);
    free(text);
    return rc;
}

int print_ncpy(char *buf, const zv_uri_t *uri, size_t size) {
    if (size == 0)
        return EINVAL;
    size_t pos = 0;
    return print_to(buf, uri, size, &pos);
}

// Numbers the components for the macro below. Each index there must name the same member as the
// member argument, or the _len function would measure a different component from the one the
// others return. Any other index yields the fragment.
const UriTextRangeA *comp_range(const zv_uri_t *uri, int comp) {
    switch (comp) {
    case 0:
        return &uri->scheme;
    case 1:
        return &uri->userInfo;
    case 2:
        return &uri->hostText;
    case 3:
        return &uri->portText;
    case 4:
        return &uri->query;
    default:
        return &uri->fragment;
    }
}

} // namespace

/* ---- Life of a record ---------------------------------------------------- */

void zv_uri_init(zv_uri_t *uri) {
    if (uri != nullptr)
        memset(uri, 0, sizeof(*uri));
}

// A zeroed record is a valid empty one, so calloc does the work of zv_uri_init(). Release it with
// zv_uri_destroy().
zv_uri_t *zv_uri_create(void) {
    return (zv_uri_t *)calloc(1, sizeof(zv_uri_t));
}

void zv_uri_fini(zv_uri_t *uri) {
    if (uri == nullptr)
        return;
    uriFreeUriMembersA(uri);
    // Zeroing drops the freed pointers and the owner flag, so the record can be parsed into again
    // and a second call finds nothing to free.
    memset(uri, 0, sizeof(*uri));
}

void zv_uri_destroy(zv_uri_t *uri) {
    if (uri == nullptr)
        return;
    zv_uri_fini(uri);
    free(uri);
}

// The record must have been initialised, because its old content is released first. After success
// it points into text, which must stay alive and unchanged until zv_uri_take_ownership() or
// zv_uri_fini().
int zv_uri_parse(zv_uri_t *uri, const char *text) {
    if (uri == nullptr)
        return ERANGE;
    zv_uri_fini(uri);
    if (text == nullptr)
        return ERANGE;
    const char *err = nullptr;
    int rc = uriParseSingleUriA(uri, text, &err);
    if (rc != URI_SUCCESS) {
        // Leaves an empty record after a failed parse, so callers may finalise it again or skip
        // that.
        zv_uri_fini(uri);
        return map_rc(rc);
    }
    return 0;
}

int zv_uri_strinit(zv_uri_t *uri, const char *text) {
    // Initialising has to come first: zv_uri_parse() releases the record's old content and would
    // otherwise free whatever stray pointers it held.
    zv_uri_init(uri);
    return zv_uri_parse(uri, text);
}

// Turns borrowed text into copies held by the record, after which the parsed string may go away.
// It does nothing on a record that is already an owner.
int zv_uri_take_ownership(zv_uri_t *uri) {
    if (uri == nullptr)
        return ERANGE;
    if (uri->owner)
        return 0;
    return map_rc(uriMakeOwnerA(uri));
}

int zv_uri_add_base(zv_uri_t *result, const zv_uri_t *relative, const zv_uri_t *base) {
    if (result == nullptr || relative == nullptr || base == nullptr)
        return ERANGE;
    // result is emptied before the two inputs are read, so it must be a different record from both
    // relative and base.
    zv_uri_fini(result);
    int rc = uriAddBaseUriA(result, relative, base);
    if (rc != URI_SUCCESS) {
        zv_uri_fini(result);
        return map_rc(rc);
    }
    return 0;
}

// Translates the component mask into uriparser's bits. The port bit has no translation here, so a
// mask holding nothing else returns 0 and leaves the record as it is.
int zv_uri_normalize(zv_uri_t *uri, zv_uri_mask_t mask) {
    if (uri == nullptr)
        return ERANGE;
    unsigned int m = 0;
    if (mask & ZV_URI_MASK_SCHEME)
        m |= URI_NORMALIZE_SCHEME;
    if (mask & ZV_URI_MASK_USERINFO)
        m |= URI_NORMALIZE_USER_INFO;
    if (mask & ZV_URI_MASK_HOST)
        m |= URI_NORMALIZE_HOST;
    if (mask & ZV_URI_MASK_PATH)
        m |= URI_NORMALIZE_PATH;
    if (mask & ZV_URI_MASK_QUERY)
        m |= URI_NORMALIZE_QUERY;
    if (mask & ZV_URI_MASK_FRAGMENT)
        m |= URI_NORMALIZE_FRAGMENT;
    if (m == 0)
        return 0;
    return map_rc(uriNormalizeSyntaxExA(uri, m));
}

/* ---- Components ----------------------------------------------------------- */

#define ZV_URI_COMPONENT_DEFS(comp, idx, member, sethook)                                          \
    const char *zv_uri_##comp(const zv_uri_t *uri) {                                               \
        return uri == nullptr ? nullptr : uri->member.first;                                       \
    }                                                                                              \
    const char *zv_uri_##comp##_begin(const zv_uri_t *uri) {                                       \
        return zv_uri_##comp(uri);                                                                 \
    }                                                                                              \
    const char *zv_uri_##comp##_end(const zv_uri_t *uri) {                                         \
        return uri == nullptr ? nullptr : uri->member.afterLast;                                   \
    }                                                                                              \
    size_t zv_uri_##comp##_len(const zv_uri_t *uri) {                                              \
        return uri == nullptr ? 0 : range_len(*comp_range(uri, idx));                              \
    }                                                                                              \
    int zv_uri_has_##comp(const zv_uri_t *uri) {                                                   \
        return uri != nullptr && uri->member.first != nullptr;                                     \
    }                                                                                              \
    char *zv_uri_##comp##_dup(const zv_uri_t *uri) {                                               \
        return uri == nullptr ? nullptr : range_dup(uri->member);                                  \
    }                                                                                              \
    int zv_uri_##comp##_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos) {             \
        int rc = check_bounded(buf, size, pos);                                                    \
        if (rc != 0)                                                                               \
            return rc;                                                                             \
        if (uri == nullptr)                                                                        \
            return EINVAL;                                                                         \
        return range_to(buf, uri->member, size, pos);                                              \
    }                                                                                              \
    int zv_uri_##comp##_ncpy(char *buf, const zv_uri_t *uri, size_t size) {                        \
        if (size == 0 || buf == nullptr)                                                           \
            return EINVAL;                                                                         \
        buf[0] = 0;                                                                                \
        if (uri == nullptr)                                                                        \
            return EINVAL;                                                                         \
        return range_ncpy(buf, uri->member, size);                                                 \
    }                                                                                              \
    int zv_uri_##comp##_nset(zv_uri_t *uri, const char *text, ssize_t len) {                       \
        if (uri == nullptr || (text != nullptr && len < 0))                                        \
            return EINVAL;                                                                         \
        sethook;                                                                                   \
        return range_set(uri, &uri->member, text, len);                                            \
    }                                                                                              \
    int zv_uri_##comp##_set(zv_uri_t *uri, const char *text) {                                     \
        return zv_uri_##comp##_nset(uri, text, text == nullptr ? 0 : (ssize_t)strlen(text));       \
    }

ZV_URI_COMPONENT_DEFS(scheme, 0, scheme, (void)0)
ZV_URI_COMPONENT_DEFS(userinfo, 1, userInfo, (void)0)
ZV_URI_COMPONENT_DEFS(host, 2, hostText, clear_host_data(uri))
ZV_URI_COMPONENT_DEFS(portstr, 3, portText, (void)0)
ZV_URI_COMPONENT_DEFS(query, 4, query, (void)0)
ZV_URI_COMPONENT_DEFS(fragment, 5, fragment, (void)0)

/* ---- Path ------------------------------------------------------------------ */

int zv_uri_has_path(const zv_uri_t *uri) {
    return uri != nullptr && uri->pathHead != nullptr;
}

// Counts the segments and the slashes between them, but no leading slash. "a/b/" is held as "a",
// "b" and "", so it gives 1 + 1 + 0 characters plus 2 slashes, 4 in all.
size_t zv_uri_path_len(const zv_uri_t *uri) {
    if (uri == nullptr || uri->pathHead == nullptr)
        return 0;
    size_t len = 0;
    for (const UriPathSegmentA *seg = uri->pathHead; seg != nullptr; seg = seg->next) {
        len += range_len(seg->text);
        if (seg->next != nullptr)
            len++;
    }
    return len;
}

char *zv_uri_path_dup(const zv_uri_t *uri) {
    if (!zv_uri_has_path(uri))
        return nullptr;
    size_t len = zv_uri_path_len(uri);
    char *text = (char *)malloc(len + 1);
    if (text == nullptr)
        return nullptr;
    // len + 1 fits exactly, because zv_uri_path_to() writes the same segments and separators that
    // zv_uri_path_len() counted.
    if (zv_uri_path_ncpy(text, uri, len + 1) != 0) {
        free(text);
        return nullptr;
    }
    return text;
}

int zv_uri_path_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos) {
    int rc = check_bounded(buf, size, pos);
    if (rc != 0)
        return rc;
    // The loop needs a running position even when the caller passes none, so a local one starting
    // at 0 takes its place.
    size_t local = 0;
    size_t *at = pos != nullptr ? pos : &local;
    // Terminating up front means a null uri or an empty path leaves a proper string at the
    // position.
    buf[*at] = 0;
    if (uri == nullptr)
        return EINVAL;
    for (const UriPathSegmentA *seg = uri->pathHead; seg != nullptr; seg = seg->next) {
        rc = range_to(buf, seg->text, size, at);
        if (rc != 0)
            return rc;
        if (seg->next != nullptr) {
            // A separator needs room for itself and the terminator. Writing "a/" takes 3 bytes:
            // with size 3 there are 2 left after "a" and it fits, with size 2 just 1 is left and
            // the call stops with "a" in the buffer.
            if (size - *at < 2)
                return EBUFFER;
            buf[(*at)++] = '/';
            buf[*at] = 0;
        }
    }
    return 0;
}

int zv_uri_path_ncpy(char *buf, const zv_uri_t *uri, size_t size) {
    if (size == 0)
        return EINVAL;
    size_t pos = 0;
    return zv_uri_path_to(buf, uri, size, &pos);
}

// Starts a walk continued with zv_uri_path_seg_next(), null ending it. The segments belong to the
// record and go away with it.
const zv_uri_path_seg_t *zv_uri_path_seg_first(const zv_uri_t *uri) {
    return uri == nullptr ? nullptr : uri->pathHead;
}

const zv_uri_path_seg_t *zv_uri_path_seg_next(const zv_uri_path_seg_t *seg) {
    return seg == nullptr ? nullptr : seg->next;
}

size_t zv_uri_path_seg_len(const zv_uri_path_seg_t *seg) {
    return seg == nullptr ? 0 : range_len(seg->text);
}

int zv_uri_path_seg_to(char *buf, const zv_uri_path_seg_t *seg, size_t size, size_t *pos) {
    int rc = check_bounded(buf, size, pos);
    if (rc != 0)
        return rc;
    if (seg == nullptr)
        return EINVAL;
    return range_to(buf, seg->text, size, pos);
}

// Splits path at slashes and adds the pieces as segments, so runs of slashes collapse: "//a///b"
// adds "a" and "b". A null or empty path changes nothing. On ENOMEM part-way, segments added so
// far stay in the record.
int zv_uri_path_append(zv_uri_t *uri, const char *path, int flags) {
    if (uri == nullptr)
        return ERANGE;
    if (path == nullptr || path[0] == 0)
        return 0;
    // The new segments hold heap copies, and a single owner flag covers the whole record, so the
    // existing parts must be owned too before any are linked.
    int rc = zv_uri_take_ownership(uri);
    if (rc != 0)
        return rc;

    const char *p = path;
    while (*p == '/')
        p++;
    std::string seg;
    while (*p != 0) {
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
        // Escaping works on one segment at a time, which keeps the separators intact. A percent
        // sign is escaped as well, so text that is already escaped gets escaped twice: "a%20b"
        // becomes "a%2520b".
        if (flags & ZV_URI_PATH_ESCAPE) {
            if (!escape_into(seg, p, len))
                return ENOMEM;
        } else {
            try {
                seg.assign(p, len);
            } catch (...) {
                return ENOMEM;
            }
        }
        UriPathSegmentA *last = (UriPathSegmentA *)last_segment(uri);
        // An empty last segment is the trailing slash of a directory and gets filled in. Adding
        // "x" to "dir/" gives "dir/x"; linking a further segment would give "dir//x".
        if (last != nullptr && range_len(last->text) == 0 && !seg.empty()) {
            UriPathSegmentA *fresh = new_segment(seg.data(), seg.size(), true);
            if (fresh == nullptr)
                return ENOMEM;
            /* Take over the text only; the segment stays in place. */
            last->text = fresh->text;
            // Frees the bare struct; its text now belongs to last. The replaced range was empty,
            // so there was no block of it to free.
            free(fresh);
        } else {
            UriPathSegmentA *fresh = new_segment(seg.data(), seg.size(), true);
            if (fresh == nullptr)
                return ENOMEM;
            link_segment(uri, fresh);
        }
        p += len;
        while (*p == '/')
            p++;
    }
    // A trailing slash was swallowed by the loop above and is put back here as an empty segment.
    // Reading the last byte is valid since an empty path returned early. For "/" alone this is the
    // whole effect.
    if (path[strlen(path) - 1] == '/') {
        rc = ensure_dir(uri);
        if (rc != 0)
            return rc;
    }
    // Normalising covers the whole path, so dot segments may reach into what was there before:
    // "../c" added to "a/b" gives "a/c".
    if (flags & ZV_URI_PATH_NORMALIZE)
        return map_rc(uriNormalizeSyntaxExA(uri, URI_NORMALIZE_PATH));
    return 0;
}

int zv_uri_disambiguate_dir(zv_uri_t *uri) {
    if (uri == nullptr)
        return ERANGE;
    // Tested first so that a record which already ends in a slash keeps borrowing its text instead
    // of being copied.
    if (zv_uri_is_unambiguous_dir(uri))
        return 0;
    int rc = zv_uri_take_ownership(uri);
    if (rc != 0)
        return rc;
    return ensure_dir(uri);
}

// True when the last segment is empty, as in "a/b/". A record with no path at all gives 0.
int zv_uri_is_unambiguous_dir(const zv_uri_t *uri) {
    if (uri == nullptr)
        return 0;
    const UriPathSegmentA *last = last_segment(uri);
    return last != nullptr && range_len(last->text) == 0;
}

/* ---- Userinfo --------------------------------------------------------------- */

int zv_uri_userinfo_create(char **out, const char *user, const char *password) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (user == nullptr && password == nullptr)
        return 0;
    size_t ulen = user != nullptr ? strlen(user) : 0;
    size_t plen = password != nullptr ? strlen(password) : 0;
    // Three bytes per input byte, plus the colon and the terminator. User "a@" with password "p"
    // reserves 3 * 3 + 2 = 11 and uses 7 for "a%40:p". A colon inside the user turns into %3A, so
    // the first plain colon is the separator.
    char *text = (char *)malloc(3 * (ulen + plen) + 2);
    if (text == nullptr)
        return ENOMEM;
    char *end = text;
    *end = 0;
    if (user != nullptr)
        end = uriEscapeExA(user, user + ulen, end, URI_FALSE, URI_FALSE);
    if (password != nullptr) {
        *end++ = ':';
        end = uriEscapeExA(password, password + plen, end, URI_FALSE, URI_FALSE);
    }
    *end = 0;
    *out = text;
    return 0;
}

// Splits at the first colon, so further colons belong to the password. Either output may be null
// if not wanted. Without a colon the password stays null, which differs from the "" that "user:"
// gives.
int zv_uri_userinfo_parse_dup(char **user, char **password, const char *userinfo) {
    if (user != nullptr)
        *user = nullptr;
    if (password != nullptr)
        *password = nullptr;
    if (userinfo == nullptr || (user == nullptr && password == nullptr))
        return 0;
    const char *colon = strchr(userinfo, ':');
    size_t ulen = colon != nullptr ? (size_t)(colon - userinfo) : strlen(userinfo);
    if (user != nullptr) {
        *user = strndup(userinfo, ulen);
        if (*user == nullptr)
            return ENOMEM;
        // Unescaping comes after the split; the other way round, an escaped colon would be taken
        // for the separator. "a%3Ab:c" gives user "a:b" and password "c".
        uriUnescapeInPlaceExA(*user, URI_FALSE, URI_BR_DONT_TOUCH);
    }
    if (password != nullptr && colon != nullptr) {
        *password = strdup(colon + 1);
        if (*password == nullptr) {
            // Undoes the first output, so an error leaves the caller nothing to free.
            if (user != nullptr) {
                free(*user);
                *user = nullptr;
            }
            return ENOMEM;
        }
        uriUnescapeInPlaceExA(*password, URI_FALSE, URI_BR_DONT_TOUCH);
    }
    return 0;
}

// Returns the password as it stands in the URI, still escaped, unlike zv_uri_userinfo_parse_dup().
// Null covers no userinfo, no colon and a failed allocation; "u:" gives "".
char *zv_uri_passwd_dup(const zv_uri_t *uri) {
    if (uri == nullptr || uri->userInfo.first == nullptr)
        return nullptr;
    size_t len = range_len(uri->userInfo);
    if (len == 0)
        return nullptr;
    // The range is not terminated, so the search is bounded by its length; strchr could run on
    // into the host and find the port's colon.
    const char *colon = (const char *)memchr(uri->userInfo.first, ':', len);
    if (colon == nullptr)
        return nullptr;
    return strndup(colon + 1, (size_t)(uri->userInfo.afterLast - colon - 1));
}

/* ---- Whole URI ------------------------------------------------------------- */

int zv_uri_len(size_t *len, const zv_uri_t *uri) {
    if (len == nullptr || uri == nullptr)
        return ERANGE;
    return print_len(uri, len);
}

int zv_uri_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos) {
    return print_to(buf, uri, size, pos);
}

int zv_uri_ncpy(char *buf, const zv_uri_t *uri, size_t size) {
    return print_ncpy(buf, uri, size);
}

int zv_uri_dup(char **out, const zv_uri_t *uri) {
    if (out == nullptr)
        return ERANGE;
    *out = nullptr;
    if (uri == nullptr)
        return ERANGE;
    return print_dup(uri, out);
}

// The masked record shares its parts with uri, so it is dropped without zv_uri_fini(). The other
// mask functions rely on the same rule.
int zv_uri_mask_len(size_t *len, const zv_uri_t *uri, zv_uri_mask_t mask) {
    if (len == nullptr || uri == nullptr)
        return ERANGE;
    zv_uri_t tmp = masked_copy(uri, mask);
    return print_len(&tmp, len);
}

int zv_uri_mask_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos, zv_uri_mask_t mask) {
    int rc = check_bounded(buf, size, pos);
    if (rc != 0)
        return rc;
    if (uri == nullptr)
        return ERANGE;
    zv_uri_t tmp = masked_copy(uri, mask);
    return print_to(buf, &tmp, size, pos);
}

int zv_uri_mask_ncpy(char *buf, const zv_uri_t *uri, size_t size, zv_uri_mask_t mask) {
    if (size == 0)
        return EINVAL;
    size_t pos = 0;
    return zv_uri_mask_to(buf, uri, size, &pos, mask);
}

int zv_uri_mask_dup(char **out, const zv_uri_t *uri, zv_uri_mask_t mask) {
    if (out == nullptr)
        return ERANGE;
    *out = nullptr;
    if (uri == nullptr)
        return ERANGE;
    zv_uri_t tmp = masked_copy(uri, mask);
    return print_dup(&tmp, out);
}

// The temporary record borrows text just for this call. Finalising it is fine after a failed parse
// too, since zv_uri_parse() leaves it zeroed. On such a failure *len isn't written.
int zv_uristr_mask_len(size_t *len, const char *text, zv_uri_mask_t mask) {
    zv_uri_t uri;
    int rc = zv_uri_strinit(&uri, text);
    if (rc == 0)
        rc = zv_uri_mask_len(len, &uri, mask);
    zv_uri_fini(&uri);
    return rc;
}

int zv_uristr_mask_to(char *buf, const char *text, size_t size, size_t *pos, zv_uri_mask_t mask) {
    // A buffer that can't take text is rejected here, before the cost of parsing.
    int rc = check_bounded(buf, size, pos);
    if (rc != 0)
        return rc;
    zv_uri_t uri;
    rc = zv_uri_strinit(&uri, text);
    if (rc == 0)
        rc = zv_uri_mask_to(buf, &uri, size, pos, mask);
    zv_uri_fini(&uri);
    return rc;
}

int zv_uristr_mask_ncpy(char *buf, const char *text, size_t size, zv_uri_mask_t mask) {
    if (size == 0)
        return EINVAL;
    size_t pos = 0;
    return zv_uristr_mask_to(buf, text, size, &pos, mask);
}

int zv_uristr_mask_dup(char **out, const char *text, zv_uri_mask_t mask) {
    if (out == nullptr)
        return ERANGE;
    *out = nullptr;
    zv_uri_t uri;
    int rc = zv_uri_strinit(&uri, text);
    if (rc == 0)
        rc = zv_uri_mask_dup(out, &uri, mask);
    zv_uri_fini(&uri);
    return rc;
}

// Puts back from saved the components whose mask bit is clear, the same ones masked_copy() blanks.
// Fields of uri are overwritten without being freed, so they must hold nothing that still needs
// releasing.
void zv_uri_detail::_zv_uri_restore(zv_uri_t *uri, zv_uri_t *saved, zv_uri_mask_t mask) {
    if (uri == nullptr || saved == nullptr)
        return;
    if (!(mask & ZV_URI_MASK_SCHEME))
        uri->scheme = saved->scheme;
    if (!(mask & ZV_URI_MASK_USERINFO))
        uri->userInfo = saved->userInfo;
    if (!(mask & ZV_URI_MASK_HOST)) {
        uri->hostText = saved->hostText;
        uri->hostData = saved->hostData;
    }
    if (!(mask & ZV_URI_MASK_PORT))
        uri->portText = saved->portText;
    if (!(mask & ZV_URI_MASK_PATH)) {
        uri->pathHead = saved->pathHead;
        uri->pathTail = saved->pathTail;
        uri->absolutePath = saved->absolutePath;
        // The segment list moves over instead of being shared, as finalising both records would
        // otherwise free it twice.
        saved->pathHead = nullptr;
        saved->pathTail = nullptr;
    }
    if (!(mask & ZV_URI_MASK_QUERY))
        uri->query = saved->query;
    if (!(mask & ZV_URI_MASK_FRAGMENT))
        uri->fragment = saved->fragment;
}

/* ---- Queries ---------------------------------------------------------------- */

namespace {

// Splits a query range into a heap list of key and value copies, with escapes decoded and plus
// signs turned into spaces: "b=x+y" gives key "b" and value "x y".
int dissect(zv_uri_query_t **list, const char *first, const char *last) {
    int count = 0;
    return map_rc(uriDissectQueryMallocExA(list, &count, first, last, URI_TRUE, URI_BR_DONT_TOUCH));
}

} // namespace

int zv_uri_query_create(zv_uri_query_t **list, const zv_uri_t *uri) {
    if (list == nullptr)
        return ERANGE;
    *list = nullptr;
    if (uri == nullptr)
        return ERANGE;
    // A URI without a query is a success with a null list, which the lookup functions below accept
    // as empty.
    if (uri->query.first == nullptr)
        return 0;
    return dissect(list, uri->query.first, uri->query.afterLast);
}

int zv_uristr_query_create(zv_uri_query_t **list, const char *text) {
    if (list == nullptr)
        return ERANGE;
    *list = nullptr;
    if (text == nullptr)
        return ERANGE;
    if (!zv_uri_valid_uri(text))
        return dissect(list, text, text + strlen(text));
    zv_uri_t uri;
    int rc = zv_uri_strinit(&uri, text);
    if (rc == 0)
        rc = zv_uri_query_create(list, &uri);
    // The list holds its own copies, so it outlives the record it was read from.
    zv_uri_fini(&uri);
    return rc;
}

// Clearing the caller's pointer makes a second call do nothing. Entries found through the list die
// with it.
void zv_uri_query_dispose(zv_uri_query_t **list) {
    if (list == nullptr || *list == nullptr)
        return;
    uriFreeQueryListA(*list);
    *list = nullptr;
}

int zv_uri_query_count(const zv_uri_query_t *list) {
    int n = 0;
    for (; list != nullptr; list = list->next)
        n++;
    return n;
}

// Returns the first match by exact, case-sensitive comparison; zv_uri_query_find_last() returns
// the last one when a name is repeated.
const zv_uri_query_t *zv_uri_query_find(const zv_uri_query_t *list, const char *name) {
    if (name == nullptr)
        return nullptr;
    for (; list != nullptr; list = list->next)
        if (list->key != nullptr && strcmp(list->key, name) == 0)
            return list;
    return nullptr;
}

const zv_uri_query_t *zv_uri_query_find_last(const zv_uri_query_t *list, const char *name) {
    const zv_uri_query_t *found = nullptr;
    if (name == nullptr)
        return nullptr;
    for (; list != nullptr; list = list->next)
        if (list->key != nullptr && strcmp(list->key, name) == 0)
            found = list;
    return found;
}

// The last duplicate wins: "a=1&a=2" gives "2". def is returned just when the name is missing; a
// name without "=" is found and its null value comes back.
const char *zv_uri_query_value(const zv_uri_query_t *list, const char *name, const char *def) {
    const zv_uri_query_t *item = zv_uri_query_find_last(list, name);
    return item != nullptr ? item->value : def;
}

/* ---- Escaping and files ------------------------------------------------------- */

char *zv_uri_strescape(char *out, const char *text) {
    if (out == nullptr || text == nullptr)
        return nullptr;
    return uriEscapeA(text, out, URI_FALSE, URI_FALSE);
}

char *zv_uri_strnescape(char *out, const char *text, size_t len) {
    if (out == nullptr || text == nullptr)
        return nullptr;
    return uriEscapeExA(text, text + len, out, URI_FALSE, URI_FALSE);
}

// Decodes in place, which works because the result can't be longer than the input. Plus signs stay
// as they are, unlike in query values.
char *zv_uri_strunescape(char *text) {
    if (text != nullptr)
        uriUnescapeInPlaceExA(text, URI_FALSE, URI_BR_DONT_TOUCH);
    return text;
}

int zv_uristr_from_path(char *out, const char *path) {
    if (out == nullptr || path == nullptr)
        return EINVAL;
    // A letter followed by a colon selects the Windows rules. The cast matters because isalpha()
    // is undefined for negative char values, and an empty path stops at the first test before
    // path[1] is read.
    if (isalpha((unsigned char)path[0]) && path[1] == ':')
        return map_rc(uriWindowsFilenameToUriStringA(path, out));
    return map_rc(uriUnixFilenameToUriStringA(path, out));
}

// Takes no size, so the caller has to provide an out buffer large enough for the decoded path.
int zv_uristr_to_path(char *out, const char *uri) {
    if (out == nullptr || uri == nullptr)
        return EINVAL;
    return map_rc(uriUriStringToUnixFilenameA(uri, out));
}

int zv_uristr_path_append(const char *base, const char *path, char *out, size_t size) {
    if (out == nullptr || size == 0)
        return EINVAL;
    // Done before any work, so that an early failure leaves an empty string in out.
    out[0] = 0;
    zv_uri_t uri;
    int rc = zv_uri_strinit(&uri, base);
    if (rc != 0)
        return rc;
    rc = zv_uri_disambiguate_dir(&uri);

    /* The appended path is taken below the base: its dot segments are resolved
     * on their own, so a leading ".." can never climb into the base's path,
     * and a drive letter or a scheme-like first segment is escaped instead of
     * replacing the base. */
    std::vector<std::string> segs;
    bool dir = false;
    if (rc == 0 && path != nullptr) {
        try {
            std::string p(path);
            // Backslashes count as separators just after a drive letter; elsewhere they are
            // ordinary characters. "C:\x" becomes the segments "C:" and "x", and escaping later
            // turns the first into "C%3A".
            if (isalpha((unsigned char)p[0]) && p.size() > 1 && p[1] == ':')
                for (char &c : p)
                    if (c == '\\')
                        c = '/';
            size_t i = 0;
            while (i < p.size()) {
                while (i < p.size() && p[i] == '/')
                    i++;
                size_t end = p.find('/', i);
                if (end == std::string::npos)
                    end = p.size();
                std::string comp = p.substr(i, end - i);
                i = end;
                if (comp.empty())
                    continue;
                // dir records whether the path so far ends as a directory. A normal segment clears
                // it, while "." and ".." set it, so "a/b/.." comes out as "a/" and "a/./b" as
                // "a/b".
                dir = false;
                if (comp == ".") {
                    dir = true;
                } else if (comp == "..") {
                    // With nothing left to remove, ".." is dropped: "../../x" leaves just "x".
                    if (!segs.empty())
                        segs.pop_back();
                    dir = true;
                } else {
                    segs.push_back(comp);
                }
            }
            if (!p.empty() && p.back() == '/')
                dir = true;
        } catch (...) {
            rc = ENOMEM;
        }
    }
    if (rc == 0 && !segs.empty()) {
        std::string joined;
        try {
            for (size_t i = 0; i < segs.size(); i++) {
                if (i > 0)
                    joined += '/';
                joined += segs[i];
            }
            if (dir)
                joined += '/';
        } catch (...) {
            rc = ENOMEM;
        }
        // Escaping covers percent signs, so "%2e%2e" in path becomes "%252e%252e" and isn't read
        // as ".." by the normalisation that follows.
        if (rc == 0)
            rc = zv_uri_path_append(&uri, joined.c_str(), ZV_URI_PATH_ESCAPE);
    }
    // Dot segments of the appended path are gone by this point, so those resolved here come from
    // the base itself.
    if (rc == 0)
        rc = map_rc(uriNormalizeSyntaxExA(&uri, URI_NORMALIZE_PATH));
    if (rc == 0)
        rc = zv_uri_ncpy(out, &uri, size);
    zv_uri_fini(&uri);
    return rc;
}

/* ---- Validity ----------------------------------------------------------------- */

int zv_uri_valid_scheme(const char *text, size_t n) {
    if (text == nullptr || n == 0)
        return 0;
    // isalpha() depends on the locale and may accept bytes from 0x80 up, so those are ruled out
    // separately.
    if (!isalpha((unsigned char)text[0]) || (unsigned char)text[0] >= 0x80)
        return 0;
    for (size_t i = 1; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x80 || !(isalnum(c) || c == '+' || c == '-' || c == '.'))
            return 0;
    }
    return 1;
}

int zv_uri_valid_scheme_term(const char *text) {
    return text != nullptr && zv_uri_valid_scheme(text, strlen(text));
}

int zv_uri_valid_uri(const char *text) {
    if (text == nullptr)
        return 0;
    const char *colon = strchr(text, ':');
    const char *slash = strchr(text, '/');
    if (colon == nullptr || slash == nullptr || slash != colon + 1)
        return 0;
    if (slash[1] != '/' || slash[2] == 0)
        return 0;
    size_t n = (size_t)(colon - text);
    return n >= 2 && zv_uri_valid_scheme(text, n);
}
