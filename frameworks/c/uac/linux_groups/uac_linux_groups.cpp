/*
 * uac_linux_groups.cpp - configured-group membership from the system's
 * user and group databases.
 */
#include "linux_groups/uac_linux_groups.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <vector>

#include "zv_log.h"
#include "zv_str.h"
#include "zv_uac_memory_heap.h"

namespace {

// Group records of directory services can be large; past this the record is
// given up rather than growing without bound.
constexpr size_t kRecordBufferLimit = 16u * 1024u * 1024u;
// A user in more groups than this is asked no further.
constexpr int kGroupListLimit = 65536;

uac_linux_groups_enumerator_t *self_of(zv_uac_group_enumerator_t *self) {
    return reinterpret_cast<uac_linux_groups_enumerator_t *>(self);
}

void drop_known(uac_linux_groups_enumerator_t *e) {
    free(e->known);
    e->known = nullptr;
    e->known_count = 0;
}

/*
 * Reads the group record |name| into |gr| with |buf| grown as needed.
 * Returns 0, ENOENT when the system has no such group, ENOMEM when the
 * buffer cannot be made large enough, or the look-up's error.
 */
int read_group(const char *name, struct group *gr, std::vector<char> &buf) {
    if (buf.size() < UAC_LINUX_GROUPS_RECORD_BUFFER)
        buf.resize(UAC_LINUX_GROUPS_RECORD_BUFFER);
    while (true) {
        struct group *found = nullptr;
        int rc = getgrnam_r(name, gr, buf.data(), buf.size(), &found);
        if (rc == 0)
            return found ? 0 : ENOENT;
        if (rc == EINTR)
            continue;
        if (rc != ERANGE)
            return rc;
        size_t next = buf.size() * 2;
        if (next > kRecordBufferLimit) {
            zv_err("Failure allocating large enough buffer for getgrent_r()");
            return ENOMEM;
        }
        try {
            buf.resize(next);
        } catch (...) {
            zv_err("Failure allocating large enough buffer for getgrent_r()");
            return ENOMEM;
        }
    }
}

/*
 * The primary group of |user| into |*gid|. Returns 0; ENOENT for a user the
 * system does not know; another error of the look-up.
 */
int primary_group(const char *user, gid_t *gid) {
    std::vector<char> buf(UAC_LINUX_GROUPS_RECORD_BUFFER);
    while (true) {
        struct passwd pw;
        struct passwd *found = nullptr;
        int rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &found);
        if (rc == 0) {
            if (!found)
                return ENOENT;
            *gid = pw.pw_gid;
            return 0;
        }
        if (rc == EINTR)
            continue;
        if (rc != ERANGE || buf.size() * 2 > kRecordBufferLimit)
            return rc;
        buf.resize(buf.size() * 2);
    }
}

/*
 * The system's group list of |user|. The list is asked with the user's own
 * primary group as the extra id: any other id (0 in particular) would be
 * reported as a membership the user does not have. A user the system does
 * not know has no list.
 */
bool group_list(const char *user, std::vector<gid_t> &ids) {
    gid_t primary = 0;
    int rc = primary_group(user, &primary);
    if (rc != 0) {
        if (rc != ENOENT)
            zv_err("Unable to look up user %s: %s", user, strerror(rc));
        return false;
    }
    int n = UAC_LINUX_GROUPS_LIST_MAX;
    ids.assign(static_cast<size_t>(n), 0);
    while (true) {
        int got = n;
        if (getgrouplist(user, primary, ids.data(), &got) >= 0) {
            ids.resize(static_cast<size_t>(got));
            return got > 0;
        }
        // The list was longer than the room given; |got| now holds its length.
        if (got <= n || got > kGroupListLimit) {
            zv_err("Group list of %s could not be read (%d groups)", user, got);
            return false;
        }
        n = got;
        ids.assign(static_cast<size_t>(n), 0);
    }
}

bool is_marked(const uint32_t *bitmap, int32_t i) {
    return (bitmap[i / 32] >> (i % 32)) & 1u;
}
void mark(uint32_t *bitmap, int32_t i) {
    bitmap[i / 32] |= 1u << (i % 32);
}

} // namespace

int zv_uac_detail::_uwg_groupcmp(const void *a, const void *b) {
    return strcmp(static_cast<const uac_linux_known_group_t *>(a)->name,
                  static_cast<const uac_linux_known_group_t *>(b)->name);
}

zv_uac_group_enumerator_t **zv_uac_get_external_group_objects(zv_uac_group_enumerator_t **tail) {
    if (!tail)
        return nullptr;
    auto *e = static_cast<uac_linux_groups_enumerator_t *>(ZV_UAC_CALLOC(
        sizeof(uac_linux_groups_enumerator_t),
        "Group enumerator allocation.  Users will not be associated with their posix groups."));
    if (!e)
        return tail;
    e->base.declare_known_groups = zv_uac_detail::_uac_linux_groups_declare_known_groups;
    e->base.find_user_groups = zv_uac_detail::_uac_linux_groups_find_user_groups;
    e->base.release = zv_uac_detail::_uac_linux_groups_release_group_object;
    e->base.next = *tail;
    *tail = &e->base;
    return &e->base.next;
}

int zv_uac_detail::_uac_linux_groups_declare_known_groups(const zv_uac_master_group_set_t *table,
                                                          zv_uac_group_enumerator_t *self) {
    if (!self)
        return EINVAL;
    uac_linux_groups_enumerator_t *e = self_of(self);
    drop_known(e);
    e->table = table;
    if (!table || table->count <= 0)
        return 0;
    e->known = static_cast<uac_linux_known_group_t *>(
        ZV_UAC_MALLOC(sizeof(uac_linux_known_group_t) * static_cast<size_t>(table->count),
                      "Known groups allocation.  Users will not be cross referenced to groups."));
    if (!e->known)
        return ENOMEM;
    std::vector<char> buf;
    for (int32_t i = 0; i < table->count; ++i) {
        uac_linux_known_group_t &k = e->known[i];
        k.index = i;
        k.gid = -1;
        zv_str_ncpy(k.name, table->groups[i].name, sizeof(k.name));
        struct group gr;
        int rc = read_group(k.name, &gr, buf);
        if (rc == 0)
            k.gid = gr.gr_gid;
        else if (rc == ENOENT)
            zv_log("Group %s is listed in zevora.conf, but doesn't appear to exist on the machine",
                   k.name);
        else
            zv_err("Unable to look up group %s: %s", k.name, strerror(rc));
    }
    e->known_count = table->count;
    qsort(e->known, static_cast<size_t>(e->known_count), sizeof(uac_linux_known_group_t),
          zv_uac_detail::_uwg_groupcmp);
    return 0;
}

int32_t zv_uac_detail::_uac_linux_groups_find_user_groups(const char *realm, const char *user,
                                                          uint32_t *bitmap,
                                                          zv_uac_group_enumerator_t *self) {
    (void)realm;
    if (!user || !bitmap || !self)
        return 0;
    uac_linux_groups_enumerator_t *e = self_of(self);
    if (!e->known || !e->table)
        return 0;
    bool any = false;

    std::vector<gid_t> ids;
    if (group_list(user, ids)) {
        for (int32_t k = 0; k < e->known_count; ++k) {
            const uac_linux_known_group_t &g = e->known[k];
            if (g.gid < 0)
                continue;
            for (gid_t id : ids) {
                if (static_cast<int64_t>(id) == g.gid) {
                    mark(bitmap, g.index);
                    any = true;
                    if (zv_dbg_level() > 1)
                        zv_dbg("(ggl) %s is a member of group %s", user, g.name);
                    break;
                }
            }
        }
    }

    // The member lists catch what the group list may miss (a list the system
    // could not give, or a group it only names the user in).
    std::vector<char> buf;
    for (int32_t k = 0; k < e->known_count; ++k) {
        const uac_linux_known_group_t &g = e->known[k];
        if (g.gid < 0 || is_marked(bitmap, g.index))
            continue;
        struct group gr;
        if (read_group(g.name, &gr, buf) != 0 || !gr.gr_mem)
            continue;
        for (char **m = gr.gr_mem; *m; ++m) {
            if (strcmp(*m, user) == 0) {
                mark(bitmap, g.index);
                any = true;
                if (zv_dbg_level() > 1)
                    zv_dbg("(legacy) %s is a member of group %s", user, g.name);
                break;
            }
        }
    }

    if (!any && zv_dbg_level() > 0)
        zv_dbg("%s does not appear to be a member of any groups", user);
    return any ? 1 : 0;
}

void zv_uac_detail::_uac_linux_groups_release_group_object(zv_uac_group_enumerator_t *self) {
    if (!self)
        return;
    uac_linux_groups_enumerator_t *e = self_of(self);
    drop_known(e);
    free(e);
}
