/*
 * zvmeta.cpp - meta collections, their TLV form, side files, and capture and
 * restore through extended attributes and POSIX ACLs.
 */
#include "zvmeta.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "zv_endian.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

// Debug lines of this module carry a verbosity of their own.
#define META_DBG(level, ...)                                                                       \
    do {                                                                                           \
        if (zv_dbg_level() >= (level))                                                             \
            zv_dbg(__VA_ARGS__);                                                                   \
    } while (0)

constexpr uint32_t kLenField = 4; // the be32 length in front of value bytes
// Length of the prefix without its terminator, so that strncmp in is_user_key compares the prefix
// alone and key[kNamespaceLen] is the first character after it.
constexpr size_t kNamespaceLen = sizeof(ZVMETA_XATTR_NAMESPACE) - 1;
// Bounds the ask-for-size-then-read loops of read_xattr and list_xattrs. A file whose attributes
// keep growing ends them with ERANGE instead of holding the caller for good.
constexpr int kListRetries = 8; // attribute list or value changing under us

// Keys and paths come from peers and side files: a log line shows them with
// control characters replaced and cut to a readable length.
class Shown {
public:
    // Copies at most 256 characters, which leaves 4 bytes of the 260 for "..." and the terminator.
    // A text of exactly 256 characters is shown whole; one of 257 shows its first 256 and the
    // dots. A null text gives an empty string. Bytes from 0x80 up pass unchanged, so UTF-8 names
    // stay readable unless the cut falls inside a character.
    explicit Shown(const char *text) {
        size_t i = 0;
        if (text != nullptr) {
            for (; text[i] != '\0' && i < sizeof(buf_) - 4; ++i) {
                unsigned char c = static_cast<unsigned char>(text[i]);
                buf_[i] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
            }
            if (text[i] != '\0') {
                memcpy(buf_ + i, "...", 3);
                i += 3;
            }
        }
        buf_[i] = '\0';
    }
    // The pointer leads into the object itself. With a temporary, as in Shown(key).c_str(), it is
    // valid until the end of the full expression, which covers the log call it is an argument of,
    // but it must not be kept.
    const char *c_str() const { return buf_; }

private:
    char buf_[260];
};

// Handed to the hash table by zvmeta_coll_alloc together with value_free_cb. Stored values are
// deep copies, which is why callers clear or free their own value right after an insert.
void *value_dup_cb(const void *item) {
    return zvmeta_value_dup(static_cast<const zvmeta_value_t *>(item));
}

void value_free_cb(void *item) {
    zvmeta_value_free(static_cast<zvmeta_value_t *>(item));
}

// Releases with free() the key copies that zv_str_dup makes for the table.
void key_free_cb(void *item) {
    free(item);
}

zvmeta_coll_t *table(const zvmeta_coll_t *coll) {
    // The iterators take a non-const table but never change it.
    return const_cast<zvmeta_coll_t *>(coll);
}

bool is_user_key(const char *key) {
    // The second test refuses a key that is the bare namespace prefix with no attribute name
    // behind it. The read stays in bounds because a matching prefix proves that the key has at
    // least kNamespaceLen characters before its terminator.
    return strncmp(key, ZVMETA_XATTR_NAMESPACE, kNamespaceLen) == 0 && key[kNamespaceLen] != '\0';
}

// The TLV cursor works on 32-bit sizes; a larger buffer is used up to that.
uint32_t cursor_size(size_t size) {
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Turns the 1 or 0 of zvmeta_kvpair_serialize into an error code. A failure recorded in the cursor
// is returned as it is, so that zvmeta_coll_to_file can recognise EBUFFER and retry with more
// room. EINVAL remains for a pair refused before the cursor was touched, such as one with an
// overlong key.
int write_pair(zv_tlv_t *tlv, const char *key, const zvmeta_value_t *value) {
    if (value == nullptr) {
        META_DBG(1, "Nil xattr['%s']", Shown(key).c_str());
        return ENOENT;
    }
    zvmeta_kvpair_t pair = {key, value};
    if (zvmeta_kvpair_serialize(&pair, tlv))
        return 0;
    if (tlv->state != 0) {
        META_DBG(1, "Error writing meta data to TLV seqs: %s", tlv->msg);
        return tlv->state;
    }
    return EINVAL;
}

// Appends the VCHUNK or VALUE entry at the cursor to |value|, whose buffer
// holds |*cap| bytes; the buffer grows by doubling (up to the value limit),
// so that a value read chunk by chunk is not copied over and over.
int append_entry(zvmeta_value_t *value, uint64_t *cap, zv_tlv_t *tlv) {
    uint16_t type = 0;
    uint16_t len = 0;
    const uint8_t *bytes = nullptr;
    int rc = zv_tlv_peek(tlv, &type, &len);
    // Callers come here because they need an entry, so the end of the data is an error at this
    // point, while read_form takes the same EEND as its normal finish.
    if (rc != 0)
        return rc == EEND ? EINVAL : rc;
    if (type != ZV_META_VCHUNK && type != ZV_META_VALUE) {
        zv_err("TLV type=%hu is not a meta value", type);
        return EINVAL;
    }
    rc = zv_tlv_readp(tlv, nullptr, &len, &bytes);
    if (rc != 0) {
        META_DBG(1, "Error reading meta data from TLV seqs: %s", tlv->msg);
        return rc;
    }
    if (len < kLenField) {
        zv_err("In TLV, meta value struct %u bytes long, but at least %u expected",
               static_cast<unsigned>(len), kLenField);
        return 0;
    }
    // The length field is the peer's word: it must lie within its own entry
    // before a byte is copied or allocated.
    uint32_t n = zv_get_be32(bytes);
    // The subtraction cannot wrap because len is at least kLenField here. An entry of 10 bytes
    // holds 4 length bytes and 6 value bytes, so a claimed length of 7 is refused. A claim of 5 is
    // accepted and the sixth byte is ignored.
    if (n > static_cast<uint32_t>(len) - kLenField) {
        zv_err("In TLV, meta value of %u bytes in an entry holding %u - possible malicious attack",
               n, static_cast<unsigned>(len) - kLenField);
        return EINVAL;
    }
    if (n == 0)
        return 0;
    // The limit applies to the sum over all chunks, not to one entry, since a value may arrive in
    // any number of VCHUNK entries that are each small.
    if (value->size + n > ZVMETA_VALUE_MAX) {
        zv_err("Meta value growing beyond %u bytes refused - possible malicious attack",
               ZVMETA_VALUE_MAX);
        return EFBIG;
    }
    uint64_t need = value->size + n;
    if (need > *cap) {
        // Takes the larger of double the capacity and the exact need. With 100 bytes full, 20 more
        // need 120 and the buffer grows to 200; 150 more need 250 and it grows to 250. The cap
        // below cannot fall under the need, which was checked against the same limit above.
        uint64_t want = *cap * 2 > need ? *cap * 2 : need;
        if (want > ZVMETA_VALUE_MAX)
            want = ZVMETA_VALUE_MAX;
        // The result goes into a separate variable because a failed realloc leaves the old block
        // allocated. value->data still points at it then, and the caller's zvmeta_value_clear
        // releases it.
        void *grown = realloc(value->data, static_cast<size_t>(want));
        if (grown == nullptr)
            return ENOMEM;
        value->data = grown;
        *cap = want;
    }
    memcpy(static_cast<uint8_t *>(value->data) + value->size, bytes + kLenField, n);
    // The size moves only after the bytes are in place, so the early error returns leave the value
    // as it was before the entry.
    value->size = need;
    return 0;
}

// Reads a whole TLV form into the empty collection |out|. On failure |out|
// may hold some pairs; callers discard it.
int read_form(zvmeta_coll_t *out, const void *buf, size_t size) {
    if (size > UINT32_MAX) {
        zv_err("Meta data of %zu bytes too large to read", size);
        return EFBIG;
    }
    zv_tlv_t tlv;
    // The cursor never writes through its buffer when it only reads.
    zv_tlv_init(&tlv, const_cast<void *>(buf), static_cast<uint32_t>(size));

    char key[ZVMETA_KEY_MAX + 1] = "";
    zvmeta_value_t value;
    zvmeta_value_init(&value);
    uint64_t cap = 0; // bytes allocated for |value|
    // Starting as if a VALUE had just been read makes a KEY the only entry accepted first.
    uint16_t last = ZV_META_VALUE;
    int rc = 0;
    for (;;) {
        uint16_t type = 0;
        uint16_t len = 0;
        rc = zv_tlv_peek(&tlv, &type, &len);
        if (rc == EEND) {
            rc = 0; // a pair without its VALUE is dropped
            break;
        }
        if (rc != 0) {
            META_DBG(1, "Error reading meta data from TLV seqs: %s", tlv.msg);
            break;
        }
        // After KEY, VCHUNK, VCHUNK a further VCHUNK or the closing VALUE is accepted, while a KEY
        // gives EINVAL. After the VALUE only a KEY is accepted. Entry types unknown to this code
        // therefore fail the whole form and are not skipped.
        bool expected = last == ZV_META_VALUE ? type == ZV_META_KEY
                                              : (type == ZV_META_VCHUNK || type == ZV_META_VALUE);
        if (!expected) {
            zv_err("TLV type=%hu unexpected, last=%d", type, last);
            rc = EINVAL;
            break;
        }
        if (type == ZV_META_KEY) {
            const uint8_t *bytes = nullptr;
            rc = zv_tlv_readp(&tlv, nullptr, &len, &bytes);
            if (rc != 0) {
                META_DBG(1, "Error reading meta data from TLV seqs: %s", tlv.msg);
                break;
            }
            // Written keys carry their terminator, so a key of ZVMETA_KEY_MAX characters arrives
            // with one byte more and loses just that byte here. Anything longer is cut to
            // ZVMETA_KEY_MAX. The buffer has one byte beyond the limit for the terminator set
            // below, which also ends a key that came without one.
            size_t n = len < ZVMETA_KEY_MAX ? len : ZVMETA_KEY_MAX;
            memcpy(key, bytes, n);
            key[n] = '\0';
        } else {
            rc = append_entry(&value, &cap, &tlv);
            if (rc != 0)
                break;
            if (type == ZV_META_VALUE) {
                // The table takes its own copy of key and value, so both locals can be reused for
                // the next pair.
                rc = zvmeta_coll_insert(out, key, &value);
                zvmeta_value_clear(&value);
                // Must be reset together with the cleared buffer. With a stale capacity
                // append_entry would skip the realloc and copy to a null pointer.
                cap = 0;
                if (rc != 0)
                    break;
            }
        }
        last = type;
    }
    // Releases the chunks of a pair that was cut short by an error or by the end of the data.
    // After a completed pair the value is already empty and this does nothing.
    zvmeta_value_clear(&value);
    zv_tlv_fini(&tlv);
    return rc;
}

// Writes all |len| bytes of |data| to |file|.
int write_all(zv_file_t *file, const uint8_t *data, size_t len) {
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // interrupted call is repeated with the same arguments.
    while (len > 0) {
        size_t n = 0;
        int rc = zv_file_write(file, data, len, &n);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return rc;
        // A write that reports success but takes nothing would repeat forever; it becomes an I/O
        // error instead.
        if (n == 0)
            return EIO;
        data += n;
        len -= n;
    }
    return 0;
}

// The side file's name: |metafile|, else |path| with the suffix.
int metafile_name(const char *path, const char *metafile, char *buf, size_t size) {
    if (metafile != nullptr)
        return zv_str_ncpy(buf, metafile, size);
    // sizeof counts the suffix's terminator, so the sum is the full size of the finished name. It
    // may equal ZVMETA_PATH_MAX but not exceed it. Callers pass a buffer of that size, so both
    // appends below fit.
    if (strlen(path) + sizeof(ZVMETA_METAFILE_SUFFIX) > ZVMETA_PATH_MAX) {
        META_DBG(1, "Failed[%d] to make meta file path from '%s'", EBUFFER, Shown(path).c_str());
        return EBUFFER;
    }
    size_t pos = 0;
    // |pos| carries the write position from the first append to the second, which puts the suffix
    // directly behind the path.
    zv_str_to(buf, path, size, &pos);
    return zv_str_to(buf, ZVMETA_METAFILE_SUFFIX, size, &pos);
}

// ---- Capture -------------------------------------------------------------

// Reads the value of attribute |name| into a new heap buffer. 0 with the
// bytes in |*out| (an empty value for size 0), or an errno.
int read_xattr(const char *path, const char *name, zvmeta_value_t *out) {
    for (int attempt = 0; attempt < kListRetries; ++attempt) {
        ssize_t size = getxattr(path, name, nullptr, 0);
        if (size < 0)
            return errno;
        if (size == 0)
            return 0;
        void *data = malloc(static_cast<size_t>(size));
        if (data == nullptr) {
            zv_err("Failed to allocate buffer for xattr['%s']", Shown(name).c_str());
            return ENOMEM;
        }
        ssize_t got = getxattr(path, name, data, static_cast<size_t>(size));
        if (got >= 0) {
            out->data = data;
            // The count of the second call is the one that holds. The value may have shrunk since
            // its size was asked, say from 20 bytes to 12, and then only 12 bytes of the buffer
            // are filled.
            out->size = static_cast<uint64_t>(got);
            return 0;
        }
        // errno is saved before free(), which may change it.
        int rc = errno;
        free(data);
        if (rc != ERANGE) // ERANGE: the value grew since its size was asked
            return rc;
    }
    return ERANGE;
}

// Lists the attribute names of |path| into a new heap buffer (|*len| bytes
// of NUL-terminated names). 0, with |*names| NULL when there are none or the
// file system keeps no attributes; or an errno.
int list_xattrs(const char *path, char **names, size_t *len) {
    *names = nullptr;
    *len = 0;
    for (int attempt = 0; attempt < kListRetries; ++attempt) {
        ssize_t size = listxattr(path, nullptr, 0);
        if (size < 0) {
            int rc = errno;
            if (rc == ENOTSUP) {
                META_DBG(1,
                         "Extended attributes not supported on the file system where file '%s' "
                         "resides",
                         Shown(path).c_str());
                // A file system without attributes counts as a file without attributes, so a
                // capture there goes on to the ACLs and does not fail.
                return 0;
            }
            META_DBG(1, "Failed[%d] to list xattr names", rc);
            return rc;
        }
        if (size == 0)
            return 0;
        char *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
        if (buf == nullptr) {
            zv_err("Failed to allocate memory for xattr names buffer");
            return ENOMEM;
        }
        ssize_t got = listxattr(path, buf, static_cast<size_t>(size));
        if (got >= 0) {
            *names = buf;
            *len = static_cast<size_t>(got);
            return 0;
        }
        int rc = errno;
        free(buf);
        // ERANGE means that names were added between the two calls, so the size is asked again.
        // Other errors would not go away by repeating.
        if (rc != ERANGE) {
            META_DBG(1, "Failed[%d] to list xattr names", rc);
            return rc;
        }
    }
    META_DBG(1, "Failed[%d] to list xattr names", ERANGE);
    return ERANGE;
}

int capture_xattrs(const char *path, zvmeta_coll_t *coll) {
    char *names = nullptr;
    size_t len = 0;
    int rc = list_xattrs(path, &names, &len);
    if (rc != 0 || names == nullptr)
        return rc;
    // Running out of memory ends the walk at once. Other codes let it go on to the next name,
    // whose own result then replaces rc.
    for (size_t off = 0; off < len && rc != ENOMEM;) {
        const char *name = names + off;
        size_t n = strnlen(name, len - off);
        // The step over the terminator also reveals a missing one. If no NUL is found, strnlen
        // returns len - off, so |off| becomes len + 1 and the test below drops the name before it
        // is used as a string.
        off += n + 1;
        if (n == 0 || off > len) // empty, or not terminated inside the list
            continue;
        if (!is_user_key(name)) {
            // Security labels, capabilities and trusted attributes describe
            // this host, and the ACL attributes travel as ACL texts.
            META_DBG(2, "xattr['%s'] of '%s' left out: not in the user namespace",
                     Shown(name).c_str(), Shown(path).c_str());
            continue;
        }
        zvmeta_value_t value;
        zvmeta_value_init(&value);
        // As each name is read the result is that name's: a failure on the
        // last name listed fails the capture, earlier ones only drop a name.
        rc = read_xattr(path, name, &value);
        if (rc == ENODATA) {
            META_DBG(1, "xattr['%s'] removed while reading", Shown(name).c_str());
            // An attribute deleted between listing and reading is no error. Without the reset a
            // vanished last name would fail the capture.
            rc = 0;
            continue;
        }
        if (rc != 0) {
            if (rc != ENOMEM)
                META_DBG(1, "Failed[%d] to get xattr['%s']", rc, Shown(name).c_str());
            continue;
        }
        rc = zvmeta_coll_insert(coll, name, &value);
        zvmeta_value_clear(&value);
    }
    free(names);
    return rc;
}

// Adds the ACL of |type| as text under |key|. An ACL that says no more than
// the permission bits, or an empty default ACL, is left out.
int capture_acl(const char *path, acl_type_t type, const char *key, zvmeta_coll_t *coll) {
    acl_t acl = acl_get_file(path, type);
    if (acl == nullptr) {
        int rc = errno;
        // A null result with errno 0 is taken as "no ACL", the same outcome as ENOENT and ENOTSUP
        // below: nothing is added and the capture goes on.
        if (rc == 0)
            return 0;
        if (rc == ENOENT) {
            META_DBG(2, "No ACL attached to file '%s'", Shown(path).c_str());
            return 0;
        }
        if (rc == ENOTSUP) {
            META_DBG(1, "ACL retrieval not supported on the file system where file '%s' resides",
                     Shown(path).c_str());
            return 0;
        }
        return rc;
    }
    // acl_equiv_mode returns 0 when the permission bits express the whole ACL, so such an access
    // ACL adds nothing. Its error result is not 0 either and counts as carried. A directory
    // without a default ACL yields one with no entries, hence the count for that type.
    bool carried =
        type == ACL_TYPE_ACCESS ? acl_equiv_mode(acl, nullptr) != 0 : acl_entries(acl) > 0;
    if (!carried) {
        META_DBG(2, "No ACL attached to file '%s'", Shown(path).c_str());
        acl_free(acl);
        return 0;
    }
    ssize_t len = 0;
    char *text = acl_to_text(acl, &len);
    int rc = 0;
    if (text == nullptr) {
        rc = errno != 0 ? errno : ENOMEM;
    } else {
        // Borrows libacl's text for the insert, which copies it before acl_free releases it. The
        // reported length leaves out the terminator, so a text of 30 characters is stored as 31
        // bytes.
        zvmeta_value_t value = {text, static_cast<uint64_t>(len) + 1};
        rc = zvmeta_coll_insert(coll, key, &value);
        acl_free(text);
    }
    acl_free(acl);
    return rc;
}

// ---- Restore -------------------------------------------------------------

// |path| is what the calls act on (a path, or the /proc entry of a descriptor); |shown| names
// the file in the log lines.
int restore_acl(const char *path, const char *shown, acl_type_t type, const zvmeta_value_t *value) {
    // The text travels with its NUL; a peer's may lack it.
    size_t n =
        value->data != nullptr ? strnlen(static_cast<const char *>(value->data), value->size) : 0;
    // An empty or missing text means there is nothing to apply; the ACL the file has now stays.
    if (n == 0)
        return 0;
    // acl_from_text needs a terminated string, and the stored bytes may end without one. The copy
    // of the first n bytes supplies the terminator.
    char *text = zv_str_ndup(static_cast<const char *>(value->data), n);
    if (text == nullptr)
        return ENOMEM;
    acl_t acl = acl_from_text(text);
    free(text);
    if (acl == nullptr)
        return EINVAL;
    int rc = 0;
    if (acl_set_file(path, type, acl) != 0) {
        rc = errno;
        if (rc == ENOTSUP) {
            META_DBG(1, "ACL saving not supported on the file system where file '%s' resides",
                     Shown(shown).c_str());
            // A file system without ACLs does not fail the restore, so the remaining attributes in
            // write_coll are still applied.
            rc = 0;
        }
    }
    acl_free(acl);
    return rc;
}

// Sorts one entry by its key: the two ACL keys go to restore_acl and the rest is set as an
// extended attribute under its own name. write_coll must have checked the key first, since this
// function applies whatever name it is given.
int restore_one(const char *path, const char *shown, const char *key, const zvmeta_value_t *value) {
    if (strcmp(key, ZVMETA_ACL_ACCESS_KEY) == 0)
        return restore_acl(path, shown, ACL_TYPE_ACCESS, value);
    if (strcmp(key, ZVMETA_ACL_DEFAULT_KEY) == 0) {
        struct stat st;
        if (stat(path, &st) != 0)
            return errno;
        // Only directories have a default ACL. An entry captured from a directory but restored
        // onto a file is skipped with success, so the other entries still reach the file.
        if (!S_ISDIR(st.st_mode)) {
            META_DBG(1, "Default ACL left out for '%s': not a directory", Shown(shown).c_str());
            return 0;
        }
        return restore_acl(path, shown, ACL_TYPE_DEFAULT, value);
    }
    // Flag 0 creates the attribute or replaces an existing one, so a restore can be repeated on
    // the same file.
    if (setxattr(path, key, value->data, static_cast<size_t>(value->size), 0) != 0)
        return errno;
    return 0;
}

// Applies |coll| to what |path| names (see zvmeta_write); |shown| names it in the log lines.
int write_coll(const char *path, const char *shown, const zvmeta_coll_t *coll) {
    for (auto it = zv_hash_table_begin(table(coll)); it.node != nullptr;
         it = zv_hash_table_iterator_next(it)) {
        const char *key = static_cast<const char *>(zv_hash_table_iterator_key(it));
        const auto *value = static_cast<const zvmeta_value_t *>(zv_hash_table_iterator_val(it));
        if (value == nullptr) {
            META_DBG(1, "Nil meta['%s']", Shown(key).c_str());
            continue;
        }
        // Collections may come from a peer or a side file, so the key decides what may be set
        // here. Without this test a collection could set attributes outside the user namespace. A
        // refused entry is logged and skipped, and does not change the result.
        bool ours = strcmp(key, ZVMETA_ACL_ACCESS_KEY) == 0 ||
                    strcmp(key, ZVMETA_ACL_DEFAULT_KEY) == 0 || is_user_key(key);
        if (!ours) {
            zv_log("Refused meta['%s'] for '%s': only \"%s\" attributes and ACLs are restored",
                   Shown(key).c_str(), Shown(shown).c_str(), ZVMETA_XATTR_NAMESPACE);
            continue;
        }
        int rc = restore_one(path, shown, key, value);
        if (rc != 0) {
            META_DBG(1, "Failed[%d] to set meta['%s']", rc, Shown(key).c_str());
            return rc;
        }
    }
    return 0;
}

// Writes the TLV form of |coll| to |name| in the folder |dir| (AT_FDCWD: a path).
int write_side_file(int dir, const char *name, const zvmeta_coll_t *coll) {
    zv_file_t file;
    zv_file_init(&file);
    // A link planted at the side file's name must not redirect the write to
    // a file of someone else's choosing.
    file.fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     ZVMETA_METAFILE_MODE);
    int rc = file.fd < 0 ? errno : 0;
    if (rc != 0) {
        META_DBG(1, "Failed[%d] to open file '%s' for write", rc, Shown(name).c_str());
        return rc;
    }
    rc = zvmeta_coll_to_file(coll, &file, nullptr);
    // The file is closed whether or not the write worked. A close error is reported only after a
    // good write, since the earlier error says more about the cause.
    int crc = zv_file_close(&file);
    return rc != 0 ? rc : crc;
}

} // namespace

extern "C" {

// ---- Values ----------------------------------------------------------------

void zvmeta_value_init(zvmeta_value_t *value) {
    if (value == nullptr)
        return;
    value->data = nullptr;
    value->size = 0;
}

// Deep copy: the struct and its bytes are two separate heap blocks, released together by
// zvmeta_value_free. A value with size 0 or null data becomes an empty copy with both fields zero.
// Null means either a null argument or no memory.
zvmeta_value_t *zvmeta_value_dup(const zvmeta_value_t *value) {
    if (value == nullptr)
        return nullptr;
    auto *copy = static_cast<zvmeta_value_t *>(malloc(sizeof(zvmeta_value_t)));
    if (copy == nullptr)
        return nullptr;
    zvmeta_value_init(copy);
    if (value->size == 0 || value->data == nullptr)
        return copy;
    copy->data = malloc(static_cast<size_t>(value->size));
    if (copy->data == nullptr) {
        free(copy);
        return nullptr;
    }
    memcpy(copy->data, value->data, static_cast<size_t>(value->size));
    copy->size = value->size;
    return copy;
}

// For values whose struct is itself on the heap, as zvmeta_value_dup makes them. A value that
// lives on the stack takes zvmeta_value_clear, which frees the bytes only and leaves the struct
// empty and ready for reuse.
void zvmeta_value_free(zvmeta_value_t *value) {
    if (value == nullptr)
        return;
    free(value->data);
    free(value);
}

void zvmeta_value_clear(zvmeta_value_t *value) {
    if (value == nullptr)
        return;
    free(value->data);
    zvmeta_value_init(value);
}

// Returns 1 on success and 0 on failure, unlike the errno style of the functions around it. A
// failure may leave part of the value in the buffer, so the caller must discard the form.
int zvmeta_value_serialize(const zvmeta_value_t *value, zv_tlv_t *tlv) {
    ZV_ASSERT_ARG(value != nullptr && tlv != nullptr);
    if (value == nullptr || tlv == nullptr)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(value->data);
    // A null data pointer is written as an empty value, whatever size it claims.
    uint64_t left = p != nullptr ? value->size : 0;
    uint8_t field[kLenField];
    // Strictly greater, so a value of exactly ZVMETA_CHUNK_SIZE bytes goes out as one VALUE entry.
    // One of ZVMETA_CHUNK_SIZE + 10 bytes gives a full VCHUNK and a VALUE of 10. The closing VALUE
    // is written even for an empty value, because read_form completes a pair only on that type.
    while (left > ZVMETA_CHUNK_SIZE) {
        zv_put_be32(field, ZVMETA_CHUNK_SIZE);
        if (zv_tlv_write_hdr(tlv, ZV_META_VCHUNK, "ZV_META_VCHUNK",
                             kLenField + ZVMETA_CHUNK_SIZE) ||
            zv_tlv_append(tlv, field, kLenField) || zv_tlv_append(tlv, p, ZVMETA_CHUNK_SIZE) ||
            zv_tlv_write_end(tlv))
            return 0;
        p += ZVMETA_CHUNK_SIZE;
        left -= ZVMETA_CHUNK_SIZE;
    }
    // The narrowing loses nothing: at most ZVMETA_CHUNK_SIZE bytes are left after the loop.
    uint32_t rest = static_cast<uint32_t>(left);
    zv_put_be32(field, rest);
    if (zv_tlv_write_hdr(tlv, ZV_META_VALUE, "ZV_META_VALUE", kLenField + rest) ||
        zv_tlv_append(tlv, field, kLenField) || zv_tlv_append(tlv, p, rest) ||
        zv_tlv_write_end(tlv))
        return 0;
    return 1;
}

// Appends one entry to |value|, so a chunked value takes one call per entry until its VALUE entry
// is read. The return code does not tell the two types apart; a caller that needs to know peeks at
// the type first. |value| must be initialised, and its data must come from malloc because it may
// be reallocated.
int zvmeta_value_from_tlv(zvmeta_value_t *value, zv_tlv_t *tlv) {
    ZV_ASSERT_ARG(value != nullptr && tlv != nullptr);
    if (value == nullptr || tlv == nullptr)
        return EINVAL;
    // The real capacity is unknown here, so the size stands in as the amount surely allocated. A
    // value of 64 bytes that gains 10 is therefore reallocated to 128, and the next call again
    // starts from the size, 74.
    uint64_t cap = value->size;
    return append_entry(value, &cap, tlv);
}

int zvmeta_kvpair_serialize(const zvmeta_kvpair_t *pair, zv_tlv_t *tlv) {
    ZV_ASSERT_ARG(pair != nullptr && tlv != nullptr);
    if (pair == nullptr || tlv == nullptr || pair->key == nullptr || pair->value == nullptr)
        return 0;
    // Looking one character past the limit tells a key of the allowed length from a longer one
    // without reading the longer one to its end.
    size_t klen = strnlen(pair->key, ZVMETA_KEY_MAX + 1);
    if (klen > ZVMETA_KEY_MAX)
        return 0;
    // The terminator is part of the entry: a key of 6 characters is written as 7 bytes.
    if (zv_tlv_write(tlv, ZV_META_KEY, "ZV_META_KEY", static_cast<uint32_t>(klen + 1), pair->key))
        return 0;
    return zvmeta_value_serialize(pair->value, tlv);
}

// ---- Collections -----------------------------------------------------------

zvmeta_coll_t *zvmeta_coll_alloc(void) {
    // Copying callbacks for keys and values make the collection the owner of all it holds. Callers
    // keep what they pass in, and zvmeta_coll_free releases the copies.
    return zv_hash_table_alloc(10, zv_str_hash, zv_str_cmp, zv_str_dup, value_dup_cb, key_free_cb,
                               value_free_cb);
}

void zvmeta_coll_free(zvmeta_coll_t *coll) {
    zv_hash_table_free(coll);
}

int zvmeta_coll_find(const zvmeta_coll_t *coll, zvmeta_kvpair_t *pair) {
    ZV_ASSERT_ARG(coll != nullptr && pair != nullptr);
    if (coll == nullptr || pair == nullptr || pair->key == nullptr)
        return EINVAL;
    // The value handed out belongs to the collection: the caller must not free it or use it after
    // the collection is freed.
    pair->value = static_cast<const zvmeta_value_t *>(zv_hash_table_find(coll, pair->key));
    if (pair->value != nullptr)
        return 0;
    META_DBG(1, "Key[\"%s\"] not found in collection", Shown(pair->key).c_str());
    return ENOENT;
}

int zvmeta_coll_insert(zvmeta_coll_t *coll, const char *key, const zvmeta_value_t *value) {
    ZV_ASSERT_ARG(coll != nullptr && key != nullptr && value != nullptr);
    if (coll == nullptr || key == nullptr || value == nullptr)
        return EINVAL;
    // The same limit as in zvmeta_kvpair_serialize, so a key that gets into a collection can also
    // be written out.
    if (strnlen(key, ZVMETA_KEY_MAX + 1) > ZVMETA_KEY_MAX)
        return EINVAL;
    zv_hash_pair_t r = zv_hash_table_insert(coll, key, value);
    // The insert gives back no value when the table could not store the pair. A key that is
    // already present is not an error: it returns 0 as well, and only the log line differs.
    if (r.value == nullptr)
        return ENOMEM;
    META_DBG(1, "Key[\"%s\"]-val pair %s", Shown(key).c_str(),
             r.inserted ? "inserted" : "existent already");
    return 0;
}

// With |keys|, a list ended by a null pointer, the named pairs are written in that order, and a
// key the collection lacks fails the call with ENOENT. Without it the whole collection is written
// in table order. |*used| stays 0 unless everything was written, whatever the buffer holds by
// then.
int zvmeta_coll_serialize(const zvmeta_coll_t *coll, const char *const *keys, void *buf,
                          size_t size, size_t *used) {
    ZV_ASSERT_ARG(coll != nullptr && used != nullptr && (buf != nullptr || size == 0));
    if (used != nullptr)
        *used = 0;
    if (coll == nullptr || used == nullptr || (buf == nullptr && size != 0))
        return EINVAL;
    zv_tlv_t tlv;
    zv_tlv_init(&tlv, buf, cursor_size(size));
    int rc = 0;
    if (keys != nullptr) {
        for (const char *const *k = keys; *k != nullptr && rc == 0; ++k) {
            zvmeta_kvpair_t pair = {*k, nullptr};
            rc = zvmeta_coll_find(coll, &pair);
            if (rc == 0)
                rc = write_pair(&tlv, *k, pair.value);
        }
    } else {
        for (auto it = zv_hash_table_begin(table(coll)); it.node != nullptr && rc == 0;
             it = zv_hash_table_iterator_next(it))
            rc = write_pair(&tlv, static_cast<const char *>(zv_hash_table_iterator_key(it)),
                            static_cast<const zvmeta_value_t *>(zv_hash_table_iterator_val(it)));
    }
    if (rc == 0)
        *used = tlv.pos;
    zv_tlv_fini(&tlv);
    return rc;
}

int zvmeta_coll_deserialize(zvmeta_coll_t *coll, const void *buf, size_t size) {
    ZV_ASSERT_ARG(coll != nullptr && (buf != nullptr || size == 0));
    if (coll == nullptr || (buf == nullptr && size != 0))
        return EINVAL;
    // The form is read into a scratch collection first, so that malformed data leaves |coll|
    // unchanged. Only a failure while the finished pairs are inserted can leave some of them
    // behind.
    zvmeta_coll_t *scratch = zvmeta_coll_alloc();
    if (scratch == nullptr)
        return ENOMEM;
    int rc = read_form(scratch, buf, size);
    for (auto it = zv_hash_table_begin(scratch); rc == 0 && it.node != nullptr;
         it = zv_hash_table_iterator_next(it))
        rc =
            zvmeta_coll_insert(coll, static_cast<const char *>(zv_hash_table_iterator_key(it)),
                               static_cast<const zvmeta_value_t *>(zv_hash_table_iterator_val(it)));
    // The inserts above copied the pairs, so freeing the scratch table takes nothing away from
    // |coll|.
    zvmeta_coll_free(scratch);
    return rc;
}

int zvmeta_coll_from_file(zvmeta_coll_t **coll, zv_file_t *file, uint64_t size) {
    ZV_ASSERT_ARG(coll != nullptr && file != nullptr);
    if (coll != nullptr)
        *coll = nullptr;
    if (coll == nullptr || file == nullptr)
        return EINVAL;
    // Checked before the allocation, because |size| can be as large as a file claims to be.
    if (size > ZVMETA_SERIAL_MAX) {
        zv_err("Meta data of %llu bytes exceeds the limit of %u bytes",
               static_cast<unsigned long long>(size), ZVMETA_SERIAL_MAX);
        return EFBIG;
    }
    // One byte is asked for when |size| is 0, since malloc(0) may return null and would look like
    // a lack of memory.
    uint8_t *buf = static_cast<uint8_t *>(malloc(size != 0 ? static_cast<size_t>(size) : 1));
    if (buf == nullptr) {
        META_DBG(1, "Failed to allocate memory for loading from meta file");
        return ENOMEM;
    }
    size_t have = 0;
    int rc = 0;
    while (have < size) {
        size_t n = 0;
        rc = zv_file_read(file, buf + have, static_cast<size_t>(size) - have, &n);
        if (rc == EINTR) {
            rc = 0;
            continue;
        }
        if (rc != 0)
            break;
        // The file ended before the promised size, for example because it was shortened after its
        // size was read. The partial form is not parsed.
        if (n == 0) {
            zv_err("Meta file ended after %zu of %llu bytes", have,
                   static_cast<unsigned long long>(size));
            rc = EIO;
            break;
        }
        have += n;
    }
    if (rc == 0)
        rc = zvmeta_deserialize(buf, have, 0, coll);
    free(buf);
    return rc;
}

int zvmeta_coll_to_file(const zvmeta_coll_t *coll, zv_file_t *file,
                        zvmeta_serializer_t serializer) {
    ZV_ASSERT_ARG(coll != nullptr && file != nullptr);
    if (coll == nullptr || file == nullptr)
        return EINVAL;
    // A caller may supply its own form. Its serializer must return EBUFFER when the buffer is too
    // small, since that code alone makes the loop below try again.
    if (serializer == nullptr)
        serializer = zvmeta_serialize;
    uint8_t *buf = nullptr;
    size_t used = 0;
    int rc = EBUFFER;
    // Starts at ZVMETA_SERIAL_START and doubles while the form does not fit; each round serializes
    // anew from the first byte. The initial EBUFFER lets the first round run, and it is also what
    // the caller gets when even the largest size tried is too small.
    for (size_t size = ZVMETA_SERIAL_START; rc == EBUFFER && size <= ZVMETA_SERIAL_MAX; size *= 2) {
        void *grown = realloc(buf, size);
        if (grown == nullptr) {
            META_DBG(1, "Failed to (re)allocate memory for writing to meta file");
            free(buf);
            return ENOMEM;
        }
        buf = static_cast<uint8_t *>(grown);
        rc = serializer(buf, size, &used, 0, coll);
    }
    // Nothing is written to the file until the whole form is in memory, so a serializer failure
    // puts no partial form there.
    if (rc == 0)
        rc = write_all(file, buf, used);
    free(buf);
    return rc;
}

// ---- Whole collections -------------------------------------------------------

int zvmeta_serialize(void *buf, size_t size, size_t *used, int flags, const zvmeta_coll_t *coll) {
    (void)flags;
    return zvmeta_coll_serialize(coll, nullptr, buf, size, used);
}

int zvmeta_deserialize(const void *buf, size_t size, int flags, zvmeta_coll_t **coll) {
    (void)flags;
    ZV_ASSERT_ARG(coll != nullptr && (buf != nullptr || size == 0));
    if (coll != nullptr)
        *coll = nullptr;
    if (coll == nullptr || (buf == nullptr && size != 0))
        return EINVAL;
    zvmeta_coll_t *made = zvmeta_coll_alloc();
    if (made == nullptr)
        return ENOMEM;
    // read_form may leave some pairs behind when it fails, so the new collection is freed and the
    // caller keeps the null set above.
    int rc = read_form(made, buf, size);
    if (rc != 0) {
        zvmeta_coll_free(made);
        return rc;
    }
    *coll = made;
    return 0;
}

// ---- Files -------------------------------------------------------------------

int zvmeta_read(const char *path, int flags, zvmeta_coll_t **coll) {
    (void)flags;
    ZV_ASSERT_ARG(path != nullptr && coll != nullptr);
    if (coll != nullptr)
        *coll = nullptr;
    if (path == nullptr || coll == nullptr)
        return EINVAL;
    zvmeta_coll_t *made = zvmeta_coll_alloc();
    if (made == nullptr)
        return ENOMEM;
    const char *base = nullptr;
    int rc = zv_file_basename(path, &base);
    if (rc == 0 && strncmp(base, "._", 2) == 0) {
        // A "._" companion file carries another system's metadata for its
        // sibling as its data, and none of its own.
        *coll = made;
        return 0;
    }
    if (rc == 0)
        rc = capture_xattrs(path, made);
    if (rc == 0)
        rc = capture_acl(path, ACL_TYPE_ACCESS, ZVMETA_ACL_ACCESS_KEY, made);
    if (rc == 0) {
        struct stat st;
        // The default ACL is asked for only on directories, matching the test that restore_one
        // makes on the way back.
        if (stat(path, &st) != 0)
            rc = errno;
        else if (S_ISDIR(st.st_mode))
            rc = capture_acl(path, ACL_TYPE_DEFAULT, ZVMETA_ACL_DEFAULT_KEY, made);
    }
    if (rc != 0) {
        zvmeta_coll_free(made);
        return rc;
    }
    *coll = made;
    return 0;
}

int zvmeta_write(const char *path, int flags, const zvmeta_coll_t *coll) {
    (void)flags;
    ZV_ASSERT_ARG(path != nullptr && coll != nullptr);
    if (path == nullptr || coll == nullptr)
        return EINVAL;
    return write_coll(path, path, coll);
}

int zvmeta_write_fd(int fd, const char *shown, int flags, const zvmeta_coll_t *coll) {
    (void)flags;
    ZV_ASSERT_ARG(fd >= 0 && coll != nullptr);
    if (fd < 0 || coll == nullptr)
        return EINVAL;
    // The descriptor's /proc entry leads to the very object it was opened on (a path
    // descriptor too, which the attribute and ACL calls do not take themselves).
    char self[64];
    // Descriptor 7 gives "/proc/self/fd/7". The prefix has 14 characters and an int that is not
    // negative at most 10 digits, so 64 bytes are ample. This route needs /proc to be mounted.
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    // The log lines name the file as the caller knows it, or show the /proc entry when no name was
    // given.
    return write_coll(self, shown != nullptr ? shown : self, coll);
}

int zvmeta_read_metafile(const char *path, const char *metafile, int flags, zvmeta_coll_t **coll) {
    (void)flags;
    ZV_ASSERT_ARG(coll != nullptr && (path != nullptr || metafile != nullptr));
    if (coll != nullptr)
        *coll = nullptr;
    if (coll == nullptr || (path == nullptr && metafile == nullptr))
        return EINVAL;
    char name[ZVMETA_PATH_MAX];
    int rc = metafile_name(path, metafile, name, sizeof(name));
    if (rc != 0)
        return rc;
    zv_file_t file;
    zv_file_init(&file);
    rc = zv_file_openread(name, &file);
    if (rc != 0) {
        META_DBG(1, "Failed[%d] to open file '%s' for read", rc, Shown(name).c_str());
        return rc;
    }
    zv_stat_t st;
    // The size and type come from the open descriptor and not from the name, so they describe the
    // file that is then read even if the name is changed meanwhile.
    rc = zv_file_fstat(&file, &st);
    if (rc != 0) {
        META_DBG(1, "Failed[%d] to stat file '%s'", rc, Shown(name).c_str());
    } else if (st.type != ZV_FILE_TYPE_REG) {
        zv_err("Meta file '%s' is not a regular file", Shown(name).c_str());
        rc = EINVAL;
    } else {
        rc = zvmeta_coll_from_file(coll, &file, static_cast<uint64_t>(st.size));
    }
    zv_file_close(&file);
    return rc;
}

int zvmeta_write_metafile(const char *path, const char *metafile, int flags,
                          const zvmeta_coll_t *coll) {
    (void)flags;
    ZV_ASSERT_ARG(coll != nullptr && (path != nullptr || metafile != nullptr));
    if (coll == nullptr || (path == nullptr && metafile == nullptr))
        return EINVAL;
    char name[ZVMETA_PATH_MAX];
    int rc = metafile_name(path, metafile, name, sizeof(name));
    if (rc != 0)
        return rc;
    // AT_FDCWD makes openat treat a relative name as open() would, from the current directory.
    return write_side_file(AT_FDCWD, name, coll);
}

int zvmeta_write_metafile_at(int dir_fd, const char *name, int flags, const zvmeta_coll_t *coll) {
    (void)flags;
    ZV_ASSERT_ARG(dir_fd >= 0 && name != nullptr && coll != nullptr);
    if (dir_fd < 0 || name == nullptr || coll == nullptr)
        return EINVAL;
    char side[ZVMETA_PATH_MAX];
    // The null |metafile| selects the suffix rule, so the side file is |name| with the suffix.
    // write_side_file then resolves it against |dir_fd|; an absolute name would make openat ignore
    // that descriptor.
    int rc = metafile_name(name, nullptr, side, sizeof(side));
    if (rc != 0)
        return rc;
    return write_side_file(dir_fd, side, coll);
}

} // extern "C"
