/*
 * zv_platform.cpp - platform information, aligned memory and autostack.
 */
#include "zv_platform.h"

#include <endian.h>
#include <errno.h>
#include <grp.h>
#include <locale.h>
#include <mntent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "zv_log.h"
#include "zv_str.h"

namespace {

// Init count of zv_platform_init/fini; set at start-up, so unguarded.
int g_init_count = 0;
// User-name normalisation level (0..3).
int g_normalize_level = 3;
// Autostack buffers allocated and not yet released.
std::atomic<int64_t> g_autostack_live{0};

// Scratch for the user and group records: the system's hint, grown on ERANGE.
size_t initial_scratch(int which) {
    // sysconf gives -1 when the system states no limit; that, and hints of 65536 or more, fall
    // back to 4096 bytes.
    long hint = sysconf(which);
    return hint > 0 && hint < 65536 ? (size_t)hint : 4096;
}

// Runs one reentrant user or group look-up |call|(buffer, size, &found)
// with texts in |scratch|, which starts at the system's hint for |which| and
// doubles on ERANGE up to 1 MiB. 0, ENOENT, ENOMEM or the look-up's error.
template <class Record, class Call>
int lookup_with_scratch(int which, std::vector<char> &scratch, Call call) {
    size_t size = initial_scratch(which);
    for (;;) {
        try {
            scratch.resize(size);
        } catch (const std::bad_alloc &) {
            return ENOMEM;
        }
        // The record's strings point into |scratch|, so the caller must keep the vector alive and
        // unresized while it reads the record. A retry may move the storage, but the call then
        // fills the record again.
        Record *found = nullptr;
        int rc = call(scratch.data(), scratch.size(), &found);
        // Starting at 4096, eight doublings reach 1 MiB; ERANGE at that size is returned to the
        // caller.
        if (rc == ERANGE && scratch.size() < (1u << 20)) {
            size = scratch.size() * 2;
            continue;
        }
        if (rc != 0)
            return rc;
        // The reentrant look-ups return 0 with a null result when there is no such entry, so that
        // case needs its own error.
        return found ? 0 : ENOENT;
    }
}

// Looks up the user |uid| into |pw|, with texts in |scratch|. 0, ENOENT or the look-up's error.
int lookup_uid(uid_t uid, struct passwd *pw, std::vector<char> &scratch) {
    return lookup_with_scratch<struct passwd>(_SC_GETPW_R_SIZE_MAX, scratch,
                                              [&](char *buf, size_t size, struct passwd **found) {
                                                  return getpwuid_r(uid, pw, buf, size, found);
                                              });
}

// Group counterpart of lookup_uid, with the group size hint. The member list of |gr| also lives in
// |scratch|.
int lookup_gid(gid_t gid, struct group *gr, std::vector<char> &scratch) {
    return lookup_with_scratch<struct group>(_SC_GETGR_R_SIZE_MAX, scratch,
                                             [&](char *buf, size_t size, struct group **found) {
                                                 return getgrgid_r(gid, gr, buf, size, found);
                                             });
}

// Takes a name instead of an id, for turning group member names into user ids.
int lookup_name(const char *name, struct passwd *pw, std::vector<char> &scratch) {
    return lookup_with_scratch<struct passwd>(_SC_GETPW_R_SIZE_MAX, scratch,
                                              [&](char *buf, size_t size, struct passwd **found) {
                                                  return getpwnam_r(name, pw, buf, size, found);
                                              });
}

// Copies the environment variable |name| into |buf|: 0, EBUFFER when cut,
// EINVAL when it is not set. (zv_process_getenv sits above this module.)
int env_copy(const char *name, char *buf, size_t size) {
    const char *value = getenv(name);
    // A variable that is set but empty counts as set and copies as an empty string; callers that
    // care must test for it.
    return value ? zv_str_ncpy(buf, value, size) : EINVAL;
}

// Writes |id| in decimal into |buf|.
int write_decimal(unsigned int id, char *buf, size_t size) {
    size_t pos = 0;
    return zv_str_printf_to(buf, size, &pos, "%u", id);
}

// Compares the name from the environment with the process owner and logs a mismatch.
void check_owner(const char *envname) {
    struct passwd pw;
    std::vector<char> scratch;
    // A failed look-up is just logged: this check never changes the name that zv_platform_usr
    // returns.
    if (lookup_uid(getuid(), &pw, scratch) != 0) {
        zv_log("%s(): Failed to getpwuid()", "zv_platform_usr");
        return;
    }
    if (strcmp(pw.pw_name, envname) != 0)
        zv_log("%s(): Process owner '%s' and env $USER name '%s' mismatch, using latter",
               "zv_platform_usr", pw.pw_name, envname);
}

// Hands |rc| back unchanged, so that zv_platform_usr can log and return in one statement.
int usr_failed(int rc) {
    char msg[256];
    zv_err("Failed to resolve user name, errno:%d, err desc:%s", rc,
           zv_platform_errstr_inline(rc, msg, sizeof(msg)));
    return rc;
}

void free_mnt_list(zv_platform_mnt_t *m) {
    while (m) {
        // The link is read before its node is freed.
        zv_platform_mnt_t *next = m->next;
        free(m);
        m = next;
    }
}

} // namespace

/* ---- Byte order and identity ----------------------------------------- */

uint64_t zv_htonll(uint64_t v) {
    // On a little-endian host the bytes are swapped, so 1 becomes 0x0100000000000000; on a
    // big-endian host the value stays as it is.
    return htobe64(v);
}

uint64_t zv_ntohll(uint64_t v) {
    return be64toh(v);
}

int zv_platform_init(void) {
    ++g_init_count;
    return 0;
}

int zv_platform_fini(void) {
    // A fini without a matching init is refused, which keeps the count from going below zero.
    if (g_init_count == 0)
        return EINVAL;
    --g_init_count;
    return 0;
}

void zv_platform_thread_init(void) {}

int zv_platform_root(char *buf, size_t size) {
    return zv_str_ncpy(buf, ZV_PLATFORM_ROOT, size);
}

void zv_platform_build_ver(char *out) {
    // Eight bytes are written, seven characters and the terminator. No size is passed, so the
    // caller must provide that room.
    if (out)
        memcpy(out, "x.x.x.x", 8);
}

void zv_platform_build_os(char *out) {
    // sizeof counts the terminator too, so |out| needs room for the whole name and its closing
    // NUL.
    if (out)
        memcpy(out, ZV_PLATFORM_OS_NAME, sizeof(ZV_PLATFORM_OS_NAME));
}

int zv_platform_useragent(char *buf, size_t size, const char *product, const char *version) {
    if (!buf || !product || !version)
        return EINVAL;
    struct utsname un;
    if (uname(&un) != 0)
        return errno;
    // The test counts the system name and release plus 18 bytes. With "Linux" and "5.4.0" any size
    // below 28 gives ERANGE. The lengths of |product| and |version| are not part of it; for them
    // the size passed to the formatter is the bound.
    if (size < strlen(un.sysname) + strlen(un.release) + 18)
        return ERANGE;
    size_t pos = 0;
    return zv_str_printf_to(buf, size, &pos, "%s/%s, (%s %s)", product, version, un.sysname,
                            un.release);
}

int zv_platform_os(char *buf, size_t size) {
    if (!buf || size == 0)
        return EINVAL;
    struct utsname un;
    if (uname(&un) != 0)
        return errno;
    size_t pos = 0;
    return zv_str_printf_to(buf, size, &pos, "%s %s %s", un.sysname, un.release, un.version);
}

// Failures are reported as -1, not as an errno value as in the neighbouring functions.
int zv_platform_hostname(char *buf, size_t size) {
    if (!buf || size == 0)
        return -1;
    if (gethostname(buf, size) != 0)
        return -1;
    // POSIX does not promise a terminator when the host name is cut, so the last byte is forced to
    // NUL.
    buf[size - 1] = '\0';
    return 0;
}

int zv_platform_uid(uid_t *uid) {
    if (!uid)
        return EINVAL;
    *uid = getuid();
    return 0;
}

int zv_platform_uname(uid_t uid, char *buf, size_t size) {
    if (!buf || size == 0)
        return EINVAL;
    struct passwd pw;
    std::vector<char> scratch;
    // Any failed look-up, not just an unknown user, leads to the decimal fallback: uid 1000
    // without a record gives "1000" and a successful return.
    int rc = lookup_uid(uid, &pw, scratch);
    if (rc == 0)
        return zv_str_ncpy(buf, pw.pw_name, size);
    if (zv_dbg_level() > 0)
        zv_dbg("uname not found for uid [%u] errno [%d]", (unsigned)uid, rc);
    return write_decimal((unsigned)uid, buf, size);
}

int zv_platform_gname(gid_t gid, char *buf, size_t size) {
    if (!buf || size == 0)
        return EINVAL;
    struct group gr;
    std::vector<char> scratch;
    // Works as zv_platform_uname does: a group that cannot be resolved is written as its number.
    int rc = lookup_gid(gid, &gr, scratch);
    if (rc == 0)
        return zv_str_ncpy(buf, gr.gr_name, size);
    if (zv_dbg_level() > 0)
        zv_dbg("gname not found for uid [%u] errno [%d]", (unsigned)gid, rc);
    return write_decimal((unsigned)gid, buf, size);
}

int zv_platform_is_uid_member_of_group(uid_t uid, gid_t gid) {
    struct passwd pw;
    std::vector<char> pscratch;
    // The primary group is recorded in the user's own entry and is often missing from the group's
    // member list, so it is tested first. A failed user look-up still lets the member list decide.
    if (lookup_uid(uid, &pw, pscratch) == 0 && pw.pw_gid == gid)
        return 1;
    struct group gr;
    std::vector<char> gscratch;
    // Errors are not told apart here: 0 means that membership could not be shown.
    if (lookup_gid(gid, &gr, gscratch) != 0 || !gr.gr_mem)
        return 0;
    // Members are listed by name, so each is resolved and compared by uid. Two names that share
    // one uid therefore both match.
    for (char **member = gr.gr_mem; *member; ++member) {
        struct passwd mpw;
        std::vector<char> mscratch;
        // A member name without a user record is skipped.
        if (lookup_name(*member, &mpw, mscratch) == 0 && mpw.pw_uid == uid)
            return 1;
    }
    return 0;
}

int zv_platform_usr(char *buf, size_t size) {
    if (!buf || size == 0)
        return usr_failed(EINVAL);
    // Sources are tried in order: USER, LOGNAME, then the user record of the process owner. The
    // environment wins even when it disagrees with the owner; check_owner merely logs that.
    int rc = env_copy("USER", buf, size);
    if (rc == 0 && buf[0] != '\0') {
        check_owner(buf);
        return 0;
    }
    // A USER value that does not fit ends the search with EBUFFER instead of falling through to
    // another source. An unset or empty one moves on to LOGNAME.
    if (rc == EBUFFER)
        return usr_failed(EBUFFER);

    rc = env_copy("LOGNAME", buf, size);
    if (rc == 0) {
        check_owner(buf);
        return 0;
    }
    if (rc == EBUFFER)
        return usr_failed(EBUFFER);

    struct passwd pw;
    std::vector<char> scratch;
    // The look-up's own error is logged by neither message; callers see EINVAL whatever the cause.
    if (lookup_uid(getuid(), &pw, scratch) != 0) {
        zv_log("%s(): Failed to getpwuid()", "zv_platform_usr");
        return usr_failed(EINVAL);
    }
    if (zv_dbg_level() > 0)
        zv_dbg("%s(): Env $USER name unset, using process owner name '%s'", "zv_platform_usr",
               pw.pw_name);
    // The owner's name is cut to fit, as a last resort.
    (void)zv_str_ncpy(buf, pw.pw_name, size);
    return 0;
}

int zv_platform_getlocale(zv_platform_locale_t *loc) {
    if (!loc)
        return EINVAL;
    memset(loc, 0, sizeof(*loc));
    // A null second argument queries the locale without changing it. The returned string belongs
    // to the C library and a later setlocale call may overwrite it, so it is parsed at once.
    const char *name = setlocale(LC_ALL, nullptr);
    // Mixed categories read as "LC_CTYPE=...;LC_NUMERIC=...": take the
    // character classification's locale, which names the code set.
    if (name && strchr(name, '='))
        name = setlocale(LC_CTYPE, nullptr);
    if (!name || !*name)
        return ELOCALE;
    // The scan stops at the first missing separator. "en_US.UTF-8" fills three fields and "C"
    // fills one, and both are accepted; "en_US" fills two and is refused. A modifier such as
    // "@euro" after the code set is left out. Each field needs 129 bytes, for 128 characters and
    // the terminator.
    int n = sscanf(name, "%128[^_]_%128[^.].%128[^@]", loc->language, loc->territory, loc->codeset);
    if (n == 1 || n == 3)
        return 0;
    // Clears the partly filled fields, so a refused locale leaves no language or territory behind.
    memset(loc, 0, sizeof(*loc));
    return ELOCALE;
}

int zv_platform_normalize_set_level(int level) {
    // A level outside 0 to 3 is refused and the stored one stays in force.
    if (level > 3 || level < 0)
        return EINVAL;
    g_normalize_level = level;
    return 0;
}

int zv_platform_normalize_user_name(char * /*name*/, size_t /*size*/) {
    return 0;
}

int zv_platform_normalize_user_name_ex(char * /*name*/, size_t /*size*/, int /*level*/) {
    return 0;
}

int zv_platform_drives(zv_platform_drive_t **list) {
    if (!list)
        return EINVAL;
    // The list has a single entry, the root directory. calloc zeroes the link, which ends the
    // list; the caller releases it with zv_platform_free_drives.
    auto *d = static_cast<zv_platform_drive_t *>(calloc(1, sizeof(zv_platform_drive_t)));
    if (!d)
        return ENOMEM;
    strcpy(d->path, "/");
    *list = d;
    return 0;
}

int zv_platform_free_drives(zv_platform_drive_t **list) {
    if (!list)
        return 0;
    zv_platform_drive_t *d = *list;
    // An empty list skips the loop. The caller's pointer is cleared afterwards, so a repeated call
    // finds nothing to free.
    while (d) {
        zv_platform_drive_t *next = d->next;
        free(d);
        d = next;
    }
    *list = nullptr;
    return 0;
}

int zv_platform_mnt(zv_platform_mnt_t **list) {
    if (!list)
        return EINVAL;
    *list = nullptr;
    constexpr int kTextSize = 16384;
    // getmntent_r puts the strings of |ent| into this buffer and overwrites them on the next call,
    // which is why each entry is copied into its own node. The nothrow form turns a failed
    // allocation into ENOMEM.
    std::unique_ptr<char[]> text(new (std::nothrow) char[kTextSize]);
    if (!text)
        return ENOMEM;
    // The "e" flag opens the file close-on-exec, so child programs do not inherit the descriptor.
    FILE *fp = setmntent("/proc/self/mounts", "re");
    if (!fp)
        return errno;
    zv_platform_mnt_t *head = nullptr;
    // |tail| points at the link to fill next, first |head| and then the last node's |next|. Nodes
    // are thus appended in the table's order without a special case for the first.
    zv_platform_mnt_t **tail = &head;
    struct mntent ent;
    while (getmntent_r(fp, &ent, text.get(), kTextSize)) {
        auto *m = static_cast<zv_platform_mnt_t *>(calloc(1, sizeof(zv_platform_mnt_t)));
        if (!m) {
            // The file and the nodes built so far are released here. |*list| is still null, so the
            // caller gets no partial list.
            endmntent(fp);
            free_mnt_list(head);
            return ENOMEM;
        }
        (void)zv_str_ncpy(m->device, ent.mnt_fsname, sizeof(m->device));
        (void)zv_str_ncpy(m->mount_point, ent.mnt_dir, sizeof(m->mount_point));
        (void)zv_str_ncpy(m->fs_type, ent.mnt_type, sizeof(m->fs_type));
        struct statvfs vs;
        // A mount that cannot be queried stays in the list, with the zero sizes left by calloc.
        if (statvfs(ent.mnt_dir, &vs) == 0) {
            // statvfs counts blocks in units of f_frsize; f_bsize steps in when that field is 0.
            uint64_t bs = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
            m->total_bytes = bs * (uint64_t)vs.f_blocks;
            // Used space is derived from all free blocks, while the available figure counts those
            // open to unprivileged users, so the two need not add up to the total. With 4096-byte
            // blocks, 1000 in all, 100 free and 50 available, used is 3686400 bytes and available
            // 204800.
            m->used_bytes = bs * (uint64_t)(vs.f_blocks - vs.f_bfree);
            m->avail_bytes = bs * (uint64_t)vs.f_bavail;
            m->file_nodes = (uint64_t)vs.f_files;
        }
        *tail = m;
        tail = &m->next;
    }
    // The list is handed over once the whole table has been read.
    endmntent(fp);
    *list = head;
    return 0;
}

int zv_platform_free_mnt(zv_platform_mnt_t **list) {
    if (!list)
        return 0;
    // Accepts an empty list as well; clearing the pointer afterwards keeps the caller from
    // reaching freed nodes.
    free_mnt_list(*list);
    *list = nullptr;
    return 0;
}

int zv_volume_info(const char *path, uint64_t *block_size, uint64_t *avail_blocks,
                   uint64_t *total_blocks) {
    if (!path || !*path || !block_size || !avail_blocks || !total_blocks)
        return EINVAL;
    struct statvfs vs;
    // Every statvfs failure becomes EIO; the precise cause remains in errno.
    if (statvfs(path, &vs) != 0)
        return EIO;
    *block_size = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    *avail_blocks = (uint64_t)vs.f_bavail;
    *total_blocks = (uint64_t)vs.f_blocks;
    return 0;
}

/* ---- Memory ------------------------------------------------------------- */

int zv_blocksize(const char * /*path*/, size_t *size) {
    // The path plays no part in the answer, which is the same constant that zv_memalign uses as
    // its default alignment.
    if (!size)
        return EINVAL;
    *size = ZV_PLATFORM_BLOCKSIZE;
    return 0;
}

int zv_memalign(void **buf, size_t alignment, size_t size) {
    if (!buf)
        return EINVAL;
    if (alignment == 0)
        alignment = ZV_PLATFORM_BLOCKSIZE;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 6 & 5 is 4. The
    // masks below rely on this.
    if ((alignment & (alignment - 1)) != 0) {
        zv_err("Block alignment must be to a power of 2");
        return EINVAL;
    }
    const size_t head = sizeof(void *);
    // The alignment is subtracted twice: once for rounding up the size and once for moving the
    // start forward. |head| is the room for the stored block address.
    if (size > SIZE_MAX - alignment - head - alignment) {
        zv_err("Error allocating aligned memory, err = %d", ENOMEM);
        return ENOMEM;
    }
    // With an alignment of 4096, a size of 5000 becomes 8192.
    size_t rounded = (size + alignment - 1) & ~(alignment - 1);
    // Cleared so that a value left by an earlier call is not reported as the cause of this
    // failure.
    errno = 0;
    char *block = static_cast<char *>(malloc(alignment + rounded + head));
    if (!block) {
        int rc = errno ? errno : ENOMEM;
        zv_err("Error allocating aligned memory, err = %d", rc);
        return rc;
    }
    // Skipping |head| bytes before aligning guarantees room for the block address in front of the
    // result. With 8-byte pointers, a block at 0x1010 and an alignment of 0x1000, the start is
    // 0x1018, the result 0x2000, and the address is stored at 0x1ff8.
    uintptr_t start = (uintptr_t)block + head;
    uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t)(alignment - 1);
    char *out = block + (aligned - (uintptr_t)block);
    // The stored address may sit unaligned for small alignments: copy bytes.
    memcpy(out - head, &block, head);
    // The whole rounded size is zeroed, so the padding behind the requested bytes is cleared too.
    memset(out, 0, rounded);
    *buf = out;
    return 0;
}

int zv_aligned_free(void *buf) {
    if (!buf)
        return EINVAL;
    void *block;
    // Reads back the address that zv_memalign stored just before the buffer. |buf| must therefore
    // be a pointer from that function, not one from malloc or one moved forward.
    memcpy(&block, static_cast<char *>(buf) - sizeof(void *), sizeof(void *));
    free(block);
    return 0;
}

void *zv_autostack_allocate(const char *file, const char *function, int line, uint64_t size,
                            zv_autostack_slot_t *slots, int count, int *state) {
    // A failed state is final until zv_autostack_release_all resets it: later requests return null
    // without looking at the slots.
    if (!slots || !state || *state == ZV_AUTOSTACK_FAILED)
        return nullptr;
    if (*state == ZV_AUTOSTACK_UNSET) {
        // The first use zeroes the slots, so the caller need not initialise the array, only
        // |state|. A negative count is treated as 0.
        memset(slots, 0, sizeof(*slots) * (size_t)(count > 0 ? count : 0));
        *state = ZV_AUTOSTACK_READY;
    }
    const char *fn = function ? function : "";
    const char *fl = file ? file : "";
    // Slots are keyed by source line. The whole array is searched for this line before a free slot
    // is claimed, so a repeated call finds its earlier buffer.
    for (int i = 0; i < count; ++i) {
        zv_autostack_slot_t &s = slots[i];
        if (s.line != line)
            continue;
        // The same buffer comes back with its old contents. A request of 64 after one of 128 on
        // the same line reuses the 128 bytes.
        if (s.size >= size)
            return s.buffer;
        // A larger request for the same line: the old buffer would overflow.
        void *grown = size <= SIZE_MAX ? realloc(s.buffer, (size_t)size) : nullptr;
        // A failed realloc leaves the old block valid and in its slot, so zv_autostack_release_all
        // can still free it.
        if (!grown) {
            zv_err("Out of stack memory at %s::%d (%s)", fn, line, fl);
            *state = ZV_AUTOSTACK_FAILED;
            return nullptr;
        }
        s.buffer = grown;
        s.size = size;
        return grown;
    }
    for (int i = 0; i < count; ++i) {
        zv_autostack_slot_t &s = slots[i];
        if (s.line != 0)
            continue;
        s.line = line;
        // A size of 0 asks for one byte, because malloc(0) may return null and would look like a
        // failure. A size beyond SIZE_MAX counts as a failed allocation instead of being cut by
        // the cast.
        void *mem = size <= SIZE_MAX ? malloc(size ? (size_t)size : 1) : nullptr;
        if (!mem) {
            zv_err("Out of stack memory at %s::%d (%s)", fn, line, fl);
            *state = ZV_AUTOSTACK_FAILED;
            return nullptr;
        }
        s.buffer = mem;
        s.size = size;
        ++g_autostack_live;
        return mem;
    }
    // Reached when every slot belongs to another line; |count| must cover the distinct lines that
    // allocate.
    zv_err("Out of stack slots at %s::%d (%s)", fn, line, fl);
    *state = ZV_AUTOSTACK_FAILED;
    return nullptr;
}

// Reserves a slot and records its size but allocates nothing; the slot's buffer is left for the
// caller to deal with.
zv_autostack_slot_t *zv_autostack_get_slot(const char *file, const char *function, int line,
                                           zv_autostack_slot_t *slots, int count, int enabled,
                                           int *state, uint64_t size) {
    if (!slots || !state)
        return nullptr;
    // Any state other than unset or ready is turned into the failed one, which
    // zv_autostack_allocate also refuses.
    if (*state != ZV_AUTOSTACK_UNSET && *state != ZV_AUTOSTACK_READY) {
        *state = ZV_AUTOSTACK_FAILED;
        return nullptr;
    }
    if (*state == ZV_AUTOSTACK_UNSET) {
        memset(slots, 0, sizeof(*slots) * (size_t)(count > 0 ? count : 0));
        *state = ZV_AUTOSTACK_READY;
    }
    const char *fn = function ? function : "";
    const char *fl = file ? file : "";
    // A zero |enabled| fails the request and the state with it, so later calls fail too.
    if (!enabled) {
        zv_err("Out of stack memory before %s::%d (%s)", fn, line, fl);
        *state = ZV_AUTOSTACK_FAILED;
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        zv_autostack_slot_t &s = slots[i];
        // A slot of the same line that is too small is passed over, not grown: 64 and then 128
        // bytes on one line occupy two slots.
        if (s.line == line && s.size >= size) {
            s.size = size;
            return &s;
        }
        // Slots are claimed from the front and released together, so the first free one ends the
        // used part and no match can follow it.
        if (s.line == 0) {
            s.line = line;
            s.size = size;
            return &s;
        }
    }
    zv_err("Out of stack slots at %s::%d (%s)", fn, line, fl);
    *state = ZV_AUTOSTACK_FAILED;
    return nullptr;
}

int zv_autostack_release_all(zv_autostack_slot_t *slots, int count, int *state) {
    // An unset state means that the slots may never have been zeroed, so their buffers must not be
    // read or freed.
    if (!slots || !state || *state == ZV_AUTOSTACK_UNSET)
        return 1;
    for (int i = 0; i < count; ++i) {
        // Slots without a buffer, such as one whose malloc failed, are reset but not counted.
        if (slots[i].buffer) {
            free(slots[i].buffer);
            --g_autostack_live;
        }
        slots[i].buffer = nullptr;
        slots[i].size = 0;
        slots[i].line = 0;
    }
    *state = ZV_AUTOSTACK_UNSET;
    return 1;
}

int64_t zv_autostack_live_count(void) {
    // The counter is shared by all slot arrays in the process; being atomic, it can be read while
    // other threads allocate or release.
    return g_autostack_live.load();
}
