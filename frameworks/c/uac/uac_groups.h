/*
 * uac_groups.h - the process-wide table of configured groups and the chain of
 * group enumerators that decide membership.
 *
 * Three modules share them, and none should depend on another for it: the
 * framework start fills the chain and its last stop empties it (uac.h), user
 * resolution rebuilds the table and asks the chain (uac_resolve.h), and an
 * enumerator such as the operating-system one (linux_groups/) implements the
 * record below.
 *
 * The table is process-wide and unlocked: it is rebuilt when a set is
 * selected as the master configuration (under the configuration lock), and
 * resolution only reads it; a rebuild must not overlap a resolution. The
 * enumerator chain is filled at framework start and emptied at the last
 * stop.
 */
#ifndef UAC_GROUPS_H
#define UAC_GROUPS_H

#include <stdint.h>

#include <libxml/tree.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the name and realm texts of the group table (bytes, with the terminator). */
#define ZV_UAC_GROUP_NAME_SIZE 512

/* Precedence of a configured group without a precedence element. */
#define ZV_UAC_DEFAULT_GROUP_PRECEDENCE 1000.0

/* One configured group of the table. */
typedef struct zv_uac_master_group {
    char name[ZV_UAC_GROUP_NAME_SIZE];  /* group name, trimmed */
    char realm[ZV_UAC_GROUP_NAME_SIZE]; /* name of the group's realm, trimmed; empty when unnamed */
    double precedence;  /* lower comes first; ZV_UAC_DEFAULT_GROUP_PRECEDENCE when unset */
    xmlNodePtr element; /* the group element (owned by the master set's document) */
} zv_uac_master_group_t;

/* The process-wide table of configured groups (one allocation). */
typedef struct zv_uac_master_group_set {
    int32_t count;                  /* entries in |groups| */
    zv_uac_master_group_t groups[]; /* in ascending precedence; equal precedence in no set order */
} zv_uac_master_group_set_t;

typedef struct zv_uac_group_enumerator zv_uac_group_enumerator_t;

/*
 * Told about a new group table |table| (NULL when the table was cleared).
 * The table stays valid until the next call. Returns 0 or an error code
 * (logged by the enumerator; the rebuild goes on).
 */
typedef int (*zv_uac_declare_known_groups_t)(const zv_uac_master_group_set_t *table,
                                             zv_uac_group_enumerator_t *self);

/*
 * Sets bit i (word i / 32, bit i % 32) of |bitmap| for each entry i of the
 * last declared table that |user| belongs to. |realm| is the realm pattern
 * of the resolution (may be NULL). A non-zero result stops the chain.
 */
typedef int32_t (*zv_uac_find_user_groups_t)(const char *realm, const char *user, uint32_t *bitmap,
                                             zv_uac_group_enumerator_t *self);

/* Releases |self| and everything it holds (at the last framework stop). */
typedef void (*zv_uac_release_enumerator_t)(zv_uac_group_enumerator_t *self);

/* A membership provider; providers may embed it as their first member. */
struct zv_uac_group_enumerator {
    zv_uac_declare_known_groups_t declare_known_groups; /* called at each table rebuild */
    zv_uac_find_user_groups_t find_user_groups;         /* marks the user's groups */
    zv_uac_release_enumerator_t release;                /* frees the provider */
    zv_uac_group_enumerator_t *next;                    /* next provider of the chain, or NULL */
};

/*
 * Registration function given to zv_uac_initialize_ex: appends providers at
 * |tail| (the address of the chain's last next pointer, or of its head) and
 * returns the new tail (|tail| itself when it added nothing).
 */
typedef zv_uac_group_enumerator_t **(*zv_uac_enumerator_register_t)(
    zv_uac_group_enumerator_t **tail);

/* The enumerator chain (filled at framework start) and the group table. Read-only for others. */
extern zv_uac_group_enumerator_t *master_groups_object_list;
extern zv_uac_master_group_set_t *master_group_set;

/*
 * Calls the release function of every enumerator of the chain, empties the
 * chain and frees the group table. Run by the last framework stop.
 */
ZV_EXPORT void zv_uac_release_group_enumerators(void);

ZV_END_DECLS

#endif /* UAC_GROUPS_H */
