/*
 * uac_linux_groups.h - the built-in group enumerator: membership of
 * configured groups from the system's user and group databases.
 *
 * A user belongs to a configured group when the system's group list of the
 * user (asked with the user's own primary group) holds the group's id, or
 * when the system's record of the group names the user among its members.
 * Nothing else grants membership: a group that merely shares the user's
 * name, or that the system does not know, has no members.
 *
 * Look-ups use the re-entrant database calls, so resolutions may run on
 * several threads; declaring a new table must not overlap them (see
 * uac_groups.h).
 */
#ifndef UAC_LINUX_GROUPS_H
#define UAC_LINUX_GROUPS_H

#include <stdint.h>

#include "uac_groups.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most ids asked of the system's group list of one user at first; a longer list is asked again in
 * full. */
#define UAC_LINUX_GROUPS_LIST_MAX 2048

/* First size of the buffer for a group record (bytes); doubled while too small, up to 16 MiB. */
#define UAC_LINUX_GROUPS_RECORD_BUFFER 4096

/* One configured group as the system knows it. */
typedef struct uac_linux_known_group {
    int32_t index; /* the entry's index in the declared table */
    int64_t gid;   /* the system's group id, -1 when the system has no such group */
    char name[ZV_UAC_GROUP_NAME_SIZE]; /* the group's name */
} uac_linux_known_group_t;

/* The built-in enumerator. */
typedef struct uac_linux_groups_enumerator {
    zv_uac_group_enumerator_t base;         /* chain record; its functions are the three below */
    const zv_uac_master_group_set_t *table; /* the table last declared, or NULL */
    uac_linux_known_group_t *known; /* one per table entry, sorted by name; NULL when none */
    int32_t known_count;            /* entries in |known| */
} uac_linux_groups_enumerator_t;

/*
 * Appends a new built-in enumerator at |tail| and returns the new tail (its
 * next pointer). When it cannot be allocated ("Group enumerator allocation.
 *  Users will not be associated with their posix groups.") the chain is
 * left as it was and |tail| is returned. NULL |tail| gives NULL.
 */
ZV_EXPORT zv_uac_group_enumerator_t **
zv_uac_get_external_group_objects(zv_uac_group_enumerator_t **tail);

/*
 * Remembers |table| and looks each entry's name up in the group database.
 * A name the system does not know is logged ("Group %s is listed in
 * zevora.conf, but doesn't appear to exist on the machine") and gets id -1.
 * Returns 0; EINVAL for a NULL |self|; ENOMEM when the known-groups array
 * cannot be allocated ("Known groups allocation.  Users will not be cross
 * referenced to groups."; no user is then marked).
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
int _uac_linux_groups_declare_known_groups(const zv_uac_master_group_set_t *table,
                                           zv_uac_group_enumerator_t *self);

/*
 * Marks in |bitmap| the declared entries that |user| belongs to (|realm| is
 * not used): first by the ids of the system's group list of the user, then,
 * for entries not yet marked, by the member list of the group's record.
 * Returns 1 when a bit was set, else 0; 0 for NULL arguments.
 */
int32_t _uac_linux_groups_find_user_groups(const char *realm, const char *user, uint32_t *bitmap,
                                           zv_uac_group_enumerator_t *self);

/* Frees |self| and its known-groups array. NULL is ignored. */
void _uac_linux_groups_release_group_object(zv_uac_group_enumerator_t *self);

/* qsort comparator of uac_linux_known_group_t by name (strcmp). */
int _uwg_groupcmp(const void *a, const void *b);
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* UAC_LINUX_GROUPS_H */
