/*
 * Builds a user's option set from configuration elements, found by user name and realm or handed
 * in ready. The tagged variant turns its arguments into a variable tree and calls the by-name
 * function, which resolves the elements and calls the by-node function, where the set is created.
 * The shorter variants fill in no alternates and no extra variables. Element arrays and variable
 * trees made along the way are released here after the build, while the finished set goes to the
 * caller.
 */
#include "uac_user_lookup.h"

#include <stdarg.h>

#include "uac_resolve.h"
#include "zv_log.h"

extern "C" {

zv_uac_user_option_set_t *create_object_zv_uac_user_option_set_by_node_ex(
    zv_uac_user_option_set_t *object, zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
    const char *user, int keep_alternates, zv_binary_tree_t *extra) {
    // The extra variables travel twice, inside this context and as the last argument below. The
    // context lives on the stack, so it is valid only during the call.
    zv_uac_user_context_t ctx = {user, extra};
    return zv_uac_user_option_set_create_from_node(object, set, nodes, &ctx, keep_alternates,
                                                   extra);
}

zv_uac_user_option_set_t *
create_object_zv_uac_user_option_set_by_node(zv_uac_user_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
                                             const char *user) {
    return create_object_zv_uac_user_option_set_by_node_ex(object, set, nodes, user, 0, nullptr);
}

zv_uac_user_option_set_t *create_object_zv_uac_user_option_set_by_name_ex(
    zv_uac_user_option_set_t *object, zv_uac_conf_file_set_t *set, const char *user,
    const char *realm, int keep_alternates, zv_binary_tree_t *extra) {
    zv_uac_node_array_t nodes = zv_uac_get_user(set, user, realm);
    zv_uac_user_option_set_t *result = create_object_zv_uac_user_option_set_by_node_ex(
        object, set, nodes, user, keep_alternates, extra);
    // The array is released only after the build has read it; this function owns it, unlike the
    // array given to the by-node functions.
    zv_uac_release_conf_node(nodes);
    return result;
}

zv_uac_user_option_set_t *
create_object_zv_uac_user_option_set_by_name(zv_uac_user_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, const char *user,
                                             const char *realm) {
    return create_object_zv_uac_user_option_set_by_name_ex(object, set, user, realm, 0, nullptr);
}

zv_uac_user_option_set_t *
create_object_zv_uac_user_option_set_by_name_tagged(zv_uac_user_option_set_t *object,
                                                    zv_uac_conf_file_set_t *set, const char *user,
                                                    const char *realm, ...) {
    zv_binary_tree_t *tree = nullptr;
    if (zv_binary_tree_create_string_key_char_ptr_payload(&tree) != 0 || !tree)
        return nullptr;
    va_list ap;
    va_start(ap, realm);
    for (;;) {
        // The NULL tag ends the list before a value is fetched, so it needs no partner. It must be
        // passed as a pointer, since va_arg reads it as one.
        const char *tag = va_arg(ap, const char *);
        if (!tag)
            break;
        const char *value = va_arg(ap, const char *);
        if (!value) {
            if (zv_dbg_level() > 0)
                zv_dbg("Tag %s has no value.  Skipping.", tag);
            // Tag and value are both consumed by now, so the next round starts at a tag again:
            // "a", NULL, "b", "x", NULL sets only b.
            continue;
        }
        if (zv_binary_tree_set_node_string(tree, tag, value) != 0) {
            va_end(ap);
            zv_binary_tree_destroy(tree, nullptr);
            return nullptr;
        }
    }
    va_end(ap);
    zv_uac_user_option_set_t *result =
        create_object_zv_uac_user_option_set_by_name_ex(object, set, user, realm, 0, tree);
    zv_binary_tree_destroy(tree, nullptr);
    return result;
}

} // extern "C"
