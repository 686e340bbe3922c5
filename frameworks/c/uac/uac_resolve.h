/*
 * uac_resolve.h - user resolution, the table of configured groups and the
 * group enumerators that decide membership.
 *
 * A user's policy is assembled from every configuration element that
 * applies to the user, in precedence order; the first element that holds
 * an option supplies it. Resolution of a user collects, in this order:
 *   1. every user entry (aaa/realms/realm/users/user) whose name equals the
 *      user name, realms and entries in document order;
 *   2. only when there is none, the first user entry whose name, taken as a
 *      wildcard pattern, matches the user name;
 *   3. the configured groups the operating system says the user belongs to,
 *      in ascending precedence (asked of the group enumerators);
 *   4. every group whose name equals the name of an element collected so
 *      far (names are compared literally, so an entry "*" pulls in no
 *      group), and in turn the groups named after those;
 *   5. every default element directly under a root element of the set.
 * Group mode (resolving a group by name) runs steps 1, 2 and 5 over
 * aaa/realms/realm/groups/group. Names are compared trimmed and normalised
 * as user names. A realm argument other than NULL or "*" is a wildcard
 * pattern over realm names and restricts steps 1 to 4 to those realms.
 *
 * Resolution rebuilds the group table of uac_groups.h from the master
 * configuration and asks its chain of enumerators; see there for the rules
 * of the table.
 */
#ifndef UAC_RESOLVE_H
#define UAC_RESOLVE_H

#include <stdint.h>

#include <libxml/tree.h>

#include "uac.h"
#include "uac_document.h"
#include "uac_groups.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most elements of a resolution result (without the terminator). */
#define ZV_UAC_NODE_ARRAY_MAX 63

/* Modes of zv_uac_get_user_or_group. */
#define ZV_UAC_RESOLVE_USER 0
#define ZV_UAC_RESOLVE_GROUP 1

/*
 * Source of the default group precedence: the user option set installs its
 * own getter here; while none is installed (NULL, the initial value)
 * ZV_UAC_DEFAULT_GROUP_PRECEDENCE applies.
 */
typedef double (*zv_uac_default_precedence_fn_t)(void);
extern zv_uac_default_precedence_fn_t g_zv_uac_default_precedence_source;

/* The default group precedence now in force (see above). */
ZV_EXPORT double zv_uac_default_group_precedence(void);

/*
 * The elements that apply to the user |name| in |set| (steps 1 to 5 above);
 * |realm| NULL or "*" searches every realm. The caller releases the array
 * with zv_uac_release_conf_node. NULL when nothing applies, for a NULL set,
 * or when memory runs out ("User config XML node table.  User information
 * not loaded"). A NULL |name| gives the defaults only. Elements beyond
 * ZV_UAC_NODE_ARRAY_MAX are left out (logged once per call).
 */
ZV_EXPORT zv_uac_node_array_t zv_uac_get_user(zv_uac_conf_file_set_t *set, const char *name,
                                              const char *realm);

/* As zv_uac_get_user for the group |name| (group mode). */
ZV_EXPORT zv_uac_node_array_t zv_uac_get_group(zv_uac_conf_file_set_t *set, const char *name,
                                               const char *realm);

/* Either of the above; |mode| is ZV_UAC_RESOLVE_USER or ZV_UAC_RESOLVE_GROUP (any other value:
 * user). */
ZV_EXPORT zv_uac_node_array_t zv_uac_get_user_or_group(zv_uac_conf_file_set_t *set,
                                                       const char *name, const char *realm,
                                                       int mode);

/* 1 when some realm of |set| has a user whose trimmed name equals |name|, else 0 (also for NULL).
 */
ZV_EXPORT int zv_uac_is_user_in_conf(zv_uac_conf_file_set_t *set, const char *name);

/* 1 when some realm of |set| has a group whose trimmed name equals |name|, else 0 (also for NULL).
 */
ZV_EXPORT int zv_uac_is_group_in_conf(zv_uac_conf_file_set_t *set, const char *name);

/*
 * Rebuilds the group table from the named groups of |set| (NULL only
 * clears it), sorted by ascending precedence, and tells every enumerator.
 * A group without name is logged ("Nameless group found in conf file.  Can
 * not possibly have any members!") and left out. Returns 0; ENOMEM when the
 * table cannot be allocated ("Unable to allocate master group set.  Bytes
 * needed = %zu.  Group cross referencing will fail."; the table is then
 * empty and the enumerators are told so).
 */
ZV_EXPORT int zv_uac_select_master_conf_file_set(zv_uac_conf_file_set_t *set);

/* Sort order of the group table (qsort comparator over zv_uac_master_group_t): ascending
 * precedence. */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
int _group_precedence_cmp(const void *a, const void *b);
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* UAC_RESOLVE_H */
