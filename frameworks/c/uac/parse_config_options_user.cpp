/*
 * Builds and checks one user's transfer policy on top of the generic option-set template. The
 * template reads the 159 options; the custom constructor slot then fills the variable tree and
 * attaches trunks, docroots and the logging set, and the custom destructor slot releases those
 * attached sets. Order matters inside the constructor: variables come first because docroots and
 * logging are built with them, and warnings from trunks and docroots are copied up into the user's
 * own list. Finalizing a set again reuses the same release and attach functions. Cross-validation
 * is a separate pass that compares options already read and reports through the shared assert
 * helper.
 */
#include "parse_config_options_user.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "parse_config_options_inc.h"
#include "uac_resolve.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

#define ZV_UAC_RECORD_ zv_uac_user_option_set_t
ZV_UAC_OPTION_SET_TABLES(user, ZV_UAC_USER_OPTIONS, object_zv_uac_user_option_set_vftbl, 0, 0)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_user_option_set_t, user_traits>;

// Meta indexes follow table position, so a new option goes at the end of the table and this count
// rises with it. The assertion catches an added or dropped entry, but not two entries that changed
// places.
static_assert(user_traits::count == 159, "the user record has 159 options");

constexpr zv_uac::query_path kVariablePath = zv_uac::make_path("variable");

/* Copies every warning of |from| into |to|, oldest first, with |prefix| ("(In Trunk) %s" style,
 * with a number when |number| >= 0). */
void copy_warnings(zv_uac_warning_t **to, const zv_uac_warning_t *from, const char *label,
                   int number) {
    // The list links from the newest warning to the oldest, so its pointers are collected first
    // and then walked backwards.
    std::vector<const zv_uac_warning_t *> items;
    for (const zv_uac_warning_t *w = from; w; w = w->next)
        items.push_back(w);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        // A negative number leaves the number out: label "In Trunk" with -1 gives "(In Trunk)
        // text", while "Docroot" with 2 gives "(Docroot 2) text".
        if (number >= 0)
            zv_uac_insert_warning_ex(to, (*it)->code, (*it)->severity, "(%s %d) %s", label, number,
                                     (*it)->text);
        else
            zv_uac_insert_warning_ex(to, (*it)->code, (*it)->severity, "(%s) %s", label,
                                     (*it)->text);
    }
}

// Gets the trunk for one direction. Id 0 or an id that no trunk has still yields a record, filled
// with defaults.
zv_uac_trunk_option_set_t *build_trunk(zv_uac_user_option_set_t *u, zv_uac_conf_file_set_t *set,
                                       uint32_t id, const char *label) {
    zv_uac_trunk_option_set_t *t =
        create_object_zv_uac_trunk_option_set_by_id(nullptr, set, (int32_t)id);
    if (t) {
        // The user's list takes copies, so the trunk's findings show up beside the user's own
        // under a label that tells the two directions apart.
        copy_warnings(&u->base.warnings, t->base.warnings, label, -1);
        return t;
    }
    // Reached only when no record could be allocated. The class default stands in, because readers
    // of in_trunk and out_trunk use the fields directly.
    return static_cast<zv_uac_trunk_option_set_t *>(
        object_zv_uac_trunk_option_set_vftbl.get_global_default(nullptr));
}

// Adds the "NAME=value" text of each variable element to the tree. It must run after the built-in
// variables are set, since a name already present keeps its value.
void read_variable_elements(zv_uac_user_option_set_t *u, xmlNodePtr *nodes) {
    parse_xml_search_handle_t *handle = nullptr;
    xmlNodePtr v = parse_xml_get_first_matching_node_array(nodes, &handle, kVariablePath.data(),
                                                           nullptr, nullptr, nullptr);
    for (; v; v = handle ? parse_xml_get_next_matching_node(handle, nullptr) : nullptr) {
        const char *text = parse_xml_get_node_string(v);
        // The limit also protects the copy below: 1022 characters and the terminator take 1023 of
        // the buffer's 1024 bytes.
        if (!text || strlen(text) > ZV_UAC_USER_VARIABLE_MAX)
            continue;
        char buf[ZV_UAC_USER_VARIABLE_MAX + 2];
        memcpy(buf, text, strlen(text) + 1);
        // The split is at the first equals sign, so "a=b=c" defines a as "b=c". Text without one
        // is skipped.
        char *eq = strchr(buf, '=');
        if (!eq)
            continue;
        *eq = '\0';
        /* Built-in variables and earlier elements win. */
        zv_binary_tree_set_node_string_once(u->base.variables, buf, eq + 1);
    }
    if (handle)
        parse_xml_free_node_search_handle(handle);
}

// Each pointer is cleared after its release, so a second call finds nothing left to destroy. The
// variable tree is not touched here.
void release_docroots_trunks_and_vars(void *self) {
    auto *u = static_cast<zv_uac_user_option_set_t *>(self);
    if (u->logging) {
        object_destroy(u->logging);
        u->logging = nullptr;
    }
    if (u->docroots) {
        object_destroy(u->docroots);
        u->docroots = nullptr;
    }
    if (u->in_trunk) {
        object_destroy(u->in_trunk);
        u->in_trunk = nullptr;
    }
    if (u->out_trunk) {
        object_destroy(u->out_trunk);
        u->out_trunk = nullptr;
    }
}

// Custom constructor, also called directly when a set is finalized again. It destroys what an
// earlier run attached before replacing it, and it returns 0 even after a failure, which shows
// only in the log or the warnings.
int get_docroots_trunks_and_vars(void *self, zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
                                 void *arg) {
    auto *u = static_cast<zv_uac_user_option_set_t *>(self);
    auto *ctx = static_cast<const zv_uac_user_context_t *>(arg);
    // An existing tree is kept with its entries. If none can be created, the steps that fill it
    // are skipped and the rest still runs with a NULL tree.
    if (!u->base.variables) {
        int rc = zv_binary_tree_create_string_key_char_ptr_payload(&u->base.variables);
        if (rc) {
            zv_err("User settings: Unable to allocate var tree");
            zv_uac_insert_warning(&u->base.warnings, rc, "Unable to allocate var tree");
        }
    }
    // The context's name wins over the name option, and "Unknown" is the last resort.
    const char *user = (ctx && ctx->user_name) ? ctx->user_name : (u->name ? u->name : "Unknown");
    // The accepted values are the codes the option table gives aes-128, aes-192 and aes-256. A
    // mismatch is only logged; building goes on and the option keeps its value.
    if (u->token_encryption_key && u->token_encryption_type != -1 &&
        u->token_encryption_type != 16 && u->token_encryption_type != 24 &&
        u->token_encryption_type != 32)
        zv_err("User settings: Invalid token encryption type for user %s!", user);
    zv_str_ncpy(u->user_name, user, sizeof(u->user_name));
    if (u->base.variables) {
        zv_uac_populate_zv_uac_user_option_set_variables(u->base.variables, user, "",
                                                         u->realm ? u->realm : "Unknown");
        if (nodes)
            read_variable_elements(u, nodes);
    }

    if (u->in_trunk) {
        object_destroy(u->in_trunk);
        u->in_trunk = nullptr;
    }
    if (u->out_trunk) {
        object_destroy(u->out_trunk);
        u->out_trunk = nullptr;
    }
    u->in_trunk = build_trunk(u, set, u->transfer_in_bandwidth_aggregate_trunk_id, "In Trunk");
    u->out_trunk = build_trunk(u, set, u->transfer_out_bandwidth_aggregate_trunk_id, "Out Trunk");

    // Without nodes no docroot list is built, and a list already attached stays as it is.
    if (nodes) {
        if (u->docroots) {
            object_destroy(u->docroots);
            u->docroots = nullptr;
        }
        u->docroots = create_object_zv_uac_docroot_option_set_list_from_user_node(
            nullptr, nodes, u->base.variables, ctx ? ctx->extra_vars : nullptr);
        bool has_root = false;
        // Docroots are numbered from 1 in list order, which is the number their copied warnings
        // carry.
        int number = 1;
        for (auto *d = u->docroots; d; d = d->next, number++) {
            copy_warnings(&u->base.warnings, d->base.warnings, "Docroot", number);
            if (strcmp(d->show_as_path, "/") == 0)
                has_root = true;
        }
        // An empty list gives no warning; only a user with docroots, none of them shown as "/",
        // gets one.
        if (u->docroots && !has_root)
            zv_uac_insert_warning(&u->base.warnings, EDOCROOT,
                                  "Docroot for %s has no root (\"/\") show_as member",
                                  u->name ? u->name : "nameless");
    }

    if (u->logging) {
        object_destroy(u->logging);
        u->logging = nullptr;
    }
    // Built last, because it needs both the logging_class option and the filled variable tree.
    u->logging = create_object_zv_uac_logging_option_set_param(nullptr, set, u->logging_class,
                                                               u->base.variables, nodes);
    return 0;
}

// Lets pvcl_chunk_size follow the protocol chunk size unless it was given explicitly. With a
// protocol chunk size of 65536 and no pvcl value, both end up 65536.
int finalize(void *self) {
    auto *u = static_cast<zv_uac_user_option_set_t *>(self);
    // Whether the option was given is judged by its source element or its generic form entry, not
    // by its value, since 0 is also the default.
    bool set = u->source[IDX_pvcl_chunk_size] != nullptr ||
               (u->base.generic_form && u->base.generic_form[IDX_pvcl_chunk_size].set);
    if (!set)
        u->pvcl_chunk_size = u->transfer_protocol_options_chunk_size;
    return 0;
}

// Runs the checks that involve more than one option or a retired one. They don't stop at the first
// failure, so one call can report several problems, and the status gathers in one variable.
int cross_validate_ex(void *self, zv_uac_warning_t **warnings, int s) {
    auto *u = static_cast<zv_uac_user_option_set_t *>(self);
    int status = 0;
    if (!u)
        return 0;
    // Negative values of s skip the general checks: -1 tests only the content protection
    // requirement, and lower values test nothing.
    if (s < 0) {
        if (s == -1 && u->transfer_encryption_content_protection_required)
            internal_zv_uac_handle_assert(0, &status, warnings,
                                          "Content protection can not be required");
        return status;
    }
    // The level handed to the assert helper falls as s rises: s of 0 gives 3, s of 1 gives 2.
    const int lv = 3 - s;
    auto check = [&](bool failed, int level, const char *text) {
        if (failed)
            internal_zv_uac_handle_assert(level, &status, warnings, "%s", text);
    };
    check(u->token_encryption_keyfile != nullptr || u->token_encryption_type == -1, lv,
          "Private key token encryption is currently disabled");
    check(u->token_filename_hash == 2, lv,
          "md5 token filename hash is no longer supported.  Please switch to sha1");
    // Both sides are already in bit/s, so a default written as 10000 against a cap of 5000
    // compares 10000000 with 5000000 and fails. Equal values pass.
    check(u->transfer_out_bandwidth_flow_target_rate_default >
              u->transfer_out_bandwidth_flow_target_rate_cap,
          lv, "Output bandwidth cap is less than the default");
    check(u->transfer_in_bandwidth_flow_target_rate_default >
              u->transfer_in_bandwidth_flow_target_rate_cap,
          lv, "Input bandwidth cap is less than the default");
    check(u->transfer_out_bandwidth_flow_min_rate_default >
              u->transfer_out_bandwidth_flow_min_rate_cap,
          lv, "Output minimum rate cap is less than the default");
    check(u->transfer_in_bandwidth_flow_min_rate_default >
              u->transfer_in_bandwidth_flow_min_rate_cap,
          lv, "Input minimum rate cap is less than the default");
    // The codes come from the option table: 0 is "fixed" as a default, and 5 is "low" or "trickle"
    // as the allowed policy.
    check(u->transfer_in_bandwidth_flow_policy_default == 0 &&
              u->transfer_in_bandwidth_flow_policy_allowed == 5,
          lv, "Input bandwidth policy default is more permissive than allowed");
    check(u->compression_method == 0, lv, "Input compression algorithm is not allowed");
    check(u->transfer_out_bandwidth_flow_policy_default == 0 &&
              u->transfer_out_bandwidth_flow_policy_allowed == 5,
          lv, "Output bandwidth policy default is more permissive than allowed");
    // The negated comparison also fails when either value is not a number, which a plain less-than
    // would let through.
    check(!(u->transfer_in_bandwidth_flow_aggressiveness_cap >=
            u->transfer_in_bandwidth_flow_aggressiveness_default),
          lv, "Aggressiveness cap is less than the default");
    // A maximum of 0, the default, counts as not set, so any minimum passes against it.
    check(u->transfer_protocol_options_max_sock_buffer != 0 &&
              u->transfer_protocol_options_min_sock_buffer >
                  u->transfer_protocol_options_max_sock_buffer,
          lv, "Minimum socket buffer is greater than the maximum");
    // This check passes -s instead of the level the others share.
    check(u->max_file_cache_buffer != 0 && !u->use_file_cache, -s,
          "Max file cache buffer is set even though the file cache is off");
    // "Unlimited" is the default here and must be exempt, or lowering just the target rate cap
    // would trip the check. It is stored as 0xFFFFFFFFFFFFF times 1000, the value of the constant.
    check(u->transfer_out_bandwidth_flow_min_rate_cap != ZV_UAC_USER_RATE_UNLIMITED &&
              u->transfer_out_bandwidth_flow_min_rate_cap >
                  u->transfer_out_bandwidth_flow_target_rate_cap,
          lv, "Output bandwidth cap is less than the minimum");
    check(u->transfer_in_bandwidth_flow_min_rate_cap != ZV_UAC_USER_RATE_UNLIMITED &&
              u->transfer_in_bandwidth_flow_min_rate_cap >
                  u->transfer_in_bandwidth_flow_target_rate_cap,
          lv, "Input bandwidth cap is less than the minimum");
    check(u->partial_file_suffix && u->resume_suffix &&
              strcmp(u->partial_file_suffix, u->resume_suffix) == 0,
          lv, "Partial file suffix can not be the same as the resume suffix");
    // This option and the next default to NULL, so any non-NULL value means the configuration
    // still names them.
    check(u->old_preserve_mac_xattr_storage != nullptr, lv,
          "preserve_mac_xattr_storage is no longer supported and can not be specified.");
    check(u->old_preserve_mac_xattr != nullptr, lv,
          "preserve_mac_xattr is no longer supported and can not be specified.");
    return status;
}

/* User resolution ranks groups that state no precedence by this class's default. */
struct precedence_hook {
    // Runs during static initialisation. It stores the function rather than its result, so the
    // class default object isn't built until a precedence is asked for.
    precedence_hook() { g_zv_uac_default_precedence_source = zv_uac_user_get_default_precedence; }
} g_precedence_hook;

} // namespace

extern "C" {

// The table is complete at compile time, so static initialisers elsewhere can use it whatever
// order they run in. It starts as the template's table, and only the two custom slots are
// replaced.
constinit zv_uac_option_set_vftbl_t object_zv_uac_user_option_set_vftbl = [] {
    zv_uac_option_set_vftbl_t t =
        tmpl::class_table(OBJECT_CLASS_USER, "user", cross_validate_ex, finalize);
    t.custom_constructor = get_docroots_trunks_and_vars;
    t.custom_destructor = release_docroots_trunks_and_vars;
    return t;
}();

zv_uac_user_option_set_t *zv_uac_user_option_set_create_from_node(
    zv_uac_user_option_set_t *object, zv_uac_conf_file_set_t *set, xmlNodePtr *nodes,
    const zv_uac_user_context_t *ctx, int keep_alternates, zv_binary_tree_t *extra) {
    // The constructor gets a pointer to this local copy, so a NULL context becomes one with both
    // fields NULL. The copy lasts only for this call.
    zv_uac_user_context_t local = {nullptr, nullptr};
    if (ctx)
        local = *ctx;
    return tmpl::create_from_node(object, set, nodes, &local, extra, keep_alternates != 0);
}

int zv_uac_populate_zv_uac_user_option_set_variables(zv_binary_tree_t *tree, const char *user,
                                                     const char *domain, const char *realm) {
    if (!tree || !user || !domain || !realm)
        return EINVAL;
    int rc = zv_binary_tree_set_node_string(tree, "realm", realm);
    static const char *const user_keys[] = {"name", "user", "NAME", "USER"};
    // The user name goes through the external setter, unlike realm and domain, because it comes
    // from outside the configuration.
    for (const char *key : user_keys)
        rc = zv_binary_tree_set_node_string_external(tree, key, user);
    rc = zv_binary_tree_set_node_string(tree, "domain", domain);
    rc = zv_binary_tree_set_node_string(tree, "DOMAIN", domain);
    return rc;
}

double zv_uac_user_get_default_precedence(void) {
    return tmpl::default_object()->precedence;
}

zv_uac_user_option_set_t *zv_uac_user_option_set_finalize(zv_uac_conf_file_set_t *set,
                                                          xmlNodePtr *nodes,
                                                          const zv_uac_user_context_t *ctx,
                                                          zv_uac_user_option_set_t *user) {
    if (!user)
        return nullptr;
    // The tree is set aside during the release and put back, so the rebuild finds it and allocates
    // no new one. Names already in it win over the variable elements read again.
    zv_binary_tree_t *vars = user->base.variables;
    user->base.variables = nullptr;
    release_docroots_trunks_and_vars(user);
    user->base.variables = vars;
    zv_uac_user_context_t local = {nullptr, nullptr};
    if (ctx)
        local = *ctx;
    get_docroots_trunks_and_vars(user, set, nodes, &local);
    return user;
}

} // extern "C"
