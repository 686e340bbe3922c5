/*
 * uac_user_lookup.h - building a user's option set by user name or from an
 * element array already resolved.
 *
 * Each function takes caller storage to build in (NULL: a new heap record,
 * released with object_destroy) and returns the set, or NULL only when no
 * record could be had. Resolution (uac_resolve.h) gives the elements that
 * apply to the user; the set then carries the variables "realm", "name",
 * "user", "NAME", "USER", "domain", "DOMAIN" and those of the user's
 * "variable" elements, its trunks, docroots and logging set (see
 * parse_config_options_user.h). The user name is treated as outside input:
 * a name holding "/", "..", "$(" or a control character is never expanded
 * into a docroot path, and the docroots naming it map nothing.
 */
#ifndef UAC_USER_LOOKUP_H
#define UAC_USER_LOOKUP_H

#include "parse_config_options_user.h"

ZV_BEGIN_DECLS

/*
 * The set of |user| in |realm| (NULL or "*": every realm) of |set|: the
 * elements from zv_uac_get_user, no alternates, no extra variables.
 */
zv_uac_user_option_set_t *
create_object_zv_uac_user_option_set_by_name(zv_uac_user_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, const char *user,
                                             const char *realm);

/*
 * As create_object_zv_uac_user_option_set_by_name; |extra| (may be NULL,
 * kept by the caller) is merged into the set's variables (taking part in
 * the fitness rules, e.g. "pvcl_provider") and given to the docroots;
 * with |keep_alternates| non-zero every element holding an option is
 * recorded in its alternates, and the option takes its value from the
 * first of them (in precedence order) instead of the best-fitting one.
 */
zv_uac_user_option_set_t *create_object_zv_uac_user_option_set_by_name_ex(
    zv_uac_user_option_set_t *object, zv_uac_conf_file_set_t *set, const char *user,
    const char *realm, int keep_alternates, zv_binary_tree_t *extra);

/*
 * As create_object_zv_uac_user_option_set_by_name_ex with a temporary
 * variable tree of the tag/value text pairs given after |realm| and ended
 * by a NULL tag; a pair with a NULL value is skipped. Returns NULL (nothing
 * built) when the tree cannot be made or a tag cannot be set.
 */
zv_uac_user_option_set_t *
create_object_zv_uac_user_option_set_by_name_tagged(zv_uac_user_option_set_t *object,
                                                    zv_uac_conf_file_set_t *set, const char *user,
                                                    const char *realm, ...);

/*
 * The set built from the NULL-terminated |nodes| (kept by the caller;
 * NULL: no element) of |set| under the name |user| (NULL: the name option,
 * else "Unknown").
 */
zv_uac_user_option_set_t *
create_object_zv_uac_user_option_set_by_node(zv_uac_user_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
                                             const char *user);

/* As create_object_zv_uac_user_option_set_by_node with alternates and extra variables as in
 * _by_name_ex. */
zv_uac_user_option_set_t *create_object_zv_uac_user_option_set_by_node_ex(
    zv_uac_user_option_set_t *object, zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
    const char *user, int keep_alternates, zv_binary_tree_t *extra);

ZV_END_DECLS

#endif /* UAC_USER_LOOKUP_H */
