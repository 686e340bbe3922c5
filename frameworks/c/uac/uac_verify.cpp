/*
 * Checks a loaded configuration by building each kind of option set from it and collecting their
 * complaints in one warning list. Users and groups come first, then default elements, trunks, the
 * node-wide sets and the reverse-proxy rules. Each set passes through _validate_uac_object, which
 * copies its warnings behind a prefix naming the object and then destroys it. A shared status
 * starts at 0 and is only ever moved to EINVAL, so one bad object does not stop the checks after
 * it. The public functions load or accept the file set, clear the warning list and keep exceptions
 * from reaching C callers.
 */
#include "uac_verify.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "parse_config_options_central.h"
#include "parse_config_options_client.h"
#include "parse_config_options_database.h"
#include "parse_config_options_http_server.h"
#include "parse_config_options_server.h"
#include "parse_config_options_trunk.h"
#include "type_handlers/impl/zv_uac_type_impl_numeric.h"
#include "uac_user_lookup.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_platform.h"
#include "zv_str.h"

namespace {

constexpr size_t kNameSize = 1024;

/* Copies |from| (newest first) into |to| in their original order, each text behind |prefix|. */
void copy_warnings(const zv_uac_warning_t *from, zv_uac_warning_t **to, const char *prefix) {
    // Inserting puts each warning at the head, so the source is walked from oldest to newest. A
    // source list C, B, A is inserted as A, B, C and reads C, B, A again in the target. The old
    // text is passed as an argument, so a percent sign in it is not taken as a format.
    std::vector<const zv_uac_warning_t *> items;
    for (const zv_uac_warning_t *w = from; w; w = w->next)
        items.push_back(w);
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        zv_uac_insert_warning_ex(to, (*it)->code, (*it)->severity, "%s%s", prefix, (*it)->text);
}

/* The trimmed text of |element|'s child |tag|, or "" when there is none. */
std::string child_text(xmlNodePtr element, int tag) {
    // The parser takes a NULL-terminated element array, so the single element is wrapped in one.
    xmlNodePtr one[2] = {element, nullptr};
    const char *text = parse_xml_get_string_value(one, tag, PHCN_PATH_END);
    if (!text)
        return "";
    std::string s = text;
    size_t b = s.find_first_not_of(" \t\r\n");
    // Text of blanks only counts as missing, which makes such a name or id fall under the nameless
    // and no-ID warnings.
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Gathers the matches first and frees the search handle before returning, so callers can build
// option sets without a search still open. The node pointers belong to the file set and last no
// longer than it does.
std::vector<xmlNodePtr> find_all(zv_uac_conf_file_set_t *set, const int32_t *path) {
    std::vector<xmlNodePtr> out;
    xmlNodePtr *roots = zv_uac_conf_file_set_get_root_set(set);
    if (!roots || !roots[0])
        return out;
    parse_xml_search_handle_t *handle = nullptr;
    for (xmlNodePtr n = parse_xml_get_first_matching_node_array(roots, &handle, path, nullptr,
                                                                nullptr, nullptr);
         n; n = parse_xml_get_next_matching_node(handle, nullptr))
        out.push_back(n);
    // The handle is filled in by the first search call and may still be NULL here.
    if (handle)
        parse_xml_free_node_search_handle(handle);
    return out;
}

// What differs between checking users and checking groups, so that verify_members can serve both.
// The duplicate and prefix texts are used as formats and must each hold exactly one %s, which
// receives the name; nameless is printed as plain text.
struct member_kind {
    const int32_t *path;
    const char *nameless;
    const char *duplicate;
    const char *prefix;
};

// Tag paths run from the outermost tag to the wanted element and must end with PHCN_PATH_END.
const int32_t kUserPath[] = {PHCN_TAG_aaa,   PHCN_TAG_realms, PHCN_TAG_realm,
                             PHCN_TAG_users, PHCN_TAG_user,   PHCN_PATH_END};
const int32_t kGroupPath[] = {PHCN_TAG_aaa,    PHCN_TAG_realms, PHCN_TAG_realm,
                              PHCN_TAG_groups, PHCN_TAG_group,  PHCN_PATH_END};
const int32_t kTrunkPath[] = {PHCN_TAG_trunks, PHCN_TAG_trunk, PHCN_PATH_END};

const member_kind kUsers = {kUserPath,
                            "Nameless user found in configuration file!  Can not ever be used!",
                            "Duplicate user %s found in configuration file!", "(User %s) "};
const member_kind kGroups = {
    kGroupPath, "Nameless group found in configuration file!  Can not possibly have any members!",
    "Duplicate group %s found in configuration file!", "(Group %s) "};

// Builds a heap set from one element alone; the caller has to destroy it, which
// _validate_uac_object does. The explicit name lets an element without a name be built as well.
zv_uac_user_option_set_t *user_set_of(zv_uac_conf_file_set_t *set, xmlNodePtr element) {
    xmlNodePtr one[2] = {element, nullptr};
    return create_object_zv_uac_user_option_set_by_node(nullptr, set, one, "<N/A>");
}

void verify_members(zv_uac_conf_file_set_t *set, const member_kind &kind, int *status,
                    zv_uac_warning_t **warnings) {
    // One set of names spans the matches of all realms, so the same user in two realms is a
    // duplicate. Users and groups are checked in separate calls, so a user and a group may share a
    // name.
    std::set<std::string> seen;
    for (xmlNodePtr element : find_all(set, kind.path)) {
        std::string name = child_text(element, PHCN_TAG_name);
        if (name.empty()) {
            zv_uac_insert_warning(warnings, EUNAME, "%s", kind.nameless);
            *status = EINVAL;
        } else {
            char key[kNameSize];
            if (zv_str_ncpy(key, name.c_str(), sizeof key) == 0)
                zv_platform_normalize_user_name(key, sizeof key);
            // Names are compared in normalised form, while the warning shows the name as it was
            // written. The first holder of a name is accepted and each later one is reported.
            if (!seen.insert(key).second) {
                zv_uac_insert_warning(warnings, EUNAME, kind.duplicate, name.c_str());
                *status = EINVAL;
            }
        }
        // Nameless and duplicate elements are validated too, so their other problems appear in the
        // same run.
        zv_uac_detail::_validate_uac_object(user_set_of(set, element), status, warnings,
                                            kind.prefix,
                                            name.empty() ? "<Nameless>" : name.c_str());
    }
}

// Unlike nameless users, trunks without a usable id are skipped after their warning: no set is
// built, and no further problems of theirs are listed.
void verify_trunks(zv_uac_conf_file_set_t *set, int *status, zv_uac_warning_t **warnings) {
    for (xmlNodePtr element : find_all(set, kTrunkPath)) {
        std::string id = child_text(element, PHCN_TAG_id);
        if (id.empty()) {
            zv_uac_insert_warning(
                warnings, EUNAME,
                "Trunk with no ID found in configuration file.  Can not possibly be used.");
            *status = EINVAL;
            continue;
        }
        const char *message = nullptr;
        // Only the result matters here; the converted number is not asked for.
        if (zv_uac_xml_check_u_int32_t(id.c_str(), nullptr, &message) != 0) {
            zv_uac_insert_warning(warnings, EUNAME,
                                  "Trunk with invalid ID \"%s\" found in configuration file.",
                                  id.c_str());
            *status = EINVAL;
            continue;
        }
        xmlNodePtr one[2] = {element, nullptr};
        zv_uac_detail::_validate_uac_object(
            create_object_zv_uac_trunk_option_set_from_node(nullptr, one), status, warnings,
            "(Trunk %s) ", id.c_str());
    }
}

int verify(zv_uac_conf_file_set_t *set, zv_uac_warning_t **warnings) {
    int status = 0;
    // Running out of memory in the user and group checks marks the result EINVAL but lets the
    // later stages run. The trunk stage has its own handler for the same reason.
    try {
        verify_members(set, kUsers, &status, warnings);
        verify_members(set, kGroups, &status, warnings);
    } catch (const std::bad_alloc &) {
        zv_uac_insert_warning(
            warnings, EUNAME,
            "Internal error allocating workspace.  Configuration file validity unknown.");
        status = EINVAL;
    }

    zv_uac_node_array_t defaults = zv_uac_get_root_node(set, PHCN_TAG_default, PHCN_PATH_END);
    // The array may be NULL when there is no default element. It is released only after the loop,
    // since the sets are built from its elements.
    for (size_t i = 0; defaults && defaults[i]; i++)
        zv_uac_detail::_validate_uac_object(user_set_of(set, defaults[i]), &status, warnings,
                                            "(Node) ");
    zv_uac_release_conf_node(defaults);

    try {
        verify_trunks(set, &status, warnings);
    } catch (const std::bad_alloc &) {
        zv_uac_insert_warning(
            warnings, EUNAME,
            "Internal error allocating workspace.  Configuration file validity unknown.");
        status = EINVAL;
    }

    zv_uac_detail::_validate_uac_object(create_object_zv_uac_database_option_set(nullptr, set),
                                        &status, warnings, "(Database) ");
    zv_uac_detail::_validate_uac_object(create_object_zv_uac_server_option_set(nullptr, set),
                                        &status, warnings, "(Server) ");
    zv_uac_detail::_validate_uac_object(create_object_zv_uac_client_option_set(nullptr, set),
                                        &status, warnings, "(Client) ");
    zv_uac_detail::_validate_uac_object(
        create_object_zv_uac_central_server_option_set(nullptr, set), &status, warnings,
        "(Central Server) ");
    zv_uac_detail::_validate_uac_object(create_object_zv_uac_http_server_option_set(nullptr, set),
                                        &status, warnings, "(HTTP Server) ");
    // This call returns a chain of rules. An empty chain is valid and leaves the status alone,
    // whereas a NULL set from the calls above counts as EINVAL.
    zv_uac_rproxy_option_set_t *rule = create_object_zv_uac_rproxy_option_set(nullptr, set);
    while (rule) {
        /* Each rule is validated and ended on its own; ending one must not end the rest. */
        zv_uac_rproxy_option_set_t *next = rule->next;
        rule->next = nullptr;
        zv_uac_detail::_validate_uac_object(rule, &status, warnings, "(Reverse Proxy) ");
        rule = next;
    }
    return status;
}

} // namespace

// Takes over the set and destroys it, so the caller must not use it afterwards. That is why the
// creating calls can be passed directly as the argument, with NULL standing for a failed creation.
void zv_uac_detail::_validate_uac_object(void *set, int *status, zv_uac_warning_t **warnings,
                                         const char *fmt, ...) {
    if (!set) {
        if (status)
            *status = EINVAL;
        return;
    }
    char prefix[ZV_UAC_VERIFY_PREFIX_SIZE];
    size_t pos = 0;
    prefix[0] = '\0';
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        zv_str_vprintf_to(prefix, sizeof prefix, &pos, fmt, ap);
        va_end(ap);
    }

    // Holds only for option sets that begin with the common base record; the function table and
    // recorded warnings are reached through it.
    auto *base = static_cast<zv_uac_base_option_set_t *>(set);
    zv_uac_warning_t *checks = nullptr;
    // Warnings from the cross-check are copied only when it returns non-zero. The temporary list
    // is released below in either case.
    if (base->vftbl && base->vftbl->cross_validate &&
        base->vftbl->cross_validate(set, &checks) != 0) {
        copy_warnings(checks, warnings, prefix);
        if (status)
            *status = EINVAL;
    }
    zv_uac_release_warning(&checks);
    // These were recorded while the set was being read. They belong to the set and must be copied
    // before it is destroyed.
    if (base->warnings) {
        copy_warnings(base->warnings, warnings, prefix);
        if (status)
            *status = EINVAL;
    }
    object_destroy(set);
}

extern "C" {

// The function-level try turns whatever escapes verify into an error code, so no C++ exception
// crosses the C interface.
int zv_uac_verify_conf_file_kw(zv_uac_conf_file_set_t *set, zv_uac_warning_t **warnings) try {
    if (!warnings)
        return EINVAL;
    *warnings = nullptr;
    return verify(set, warnings);
} catch (...) {
    return zv::exception_code(__func__);
}

// Discards the list but not the log output, because each warning is logged when it is inserted.
int zv_uac_verify_conf_file(zv_uac_conf_file_set_t *set) {
    zv_uac_warning_t *warnings = nullptr;
    int rc = zv_uac_verify_conf_file_kw(set, &warnings);
    zv_uac_release_warning(&warnings);
    return rc;
}

int zv_uac_verify_conf_file_by_name(const char *path, zv_uac_warning_t **warnings) try {
    if (!warnings)
        return EINVAL;
    *warnings = nullptr;
    if (!path)
        return EINVAL;
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(path, 0);
    if (!set) {
        // The loader reports failure only as NULL, so the path is examined afterwards to tell a
        // file that cannot be reached from one that cannot be read as XML.
        struct stat st;
        if (stat(path, &st) != 0) {
            // Saved at once, because logging the warning may change errno.
            int rc = errno;
            zv_uac_insert_warning(warnings, rc, "File %s not found", path);
            return rc;
        }
        zv_uac_insert_warning(warnings, EINVAL, "File %s does not contain valid XML", path);
        return EINVAL;
    }
    int rc = verify(set, warnings);
    // The warnings hold their own copies of the texts, so they outlive the file set.
    zv_uac_release_conf_file_set(set);
    return rc;
} catch (...) {
    return zv::exception_code(__func__);
}

} // extern "C"
