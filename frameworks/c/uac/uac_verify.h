/*
 * uac_verify.h - verification of a whole configuration.
 *
 * Verification reads a configuration into every kind of option set it can
 * hold, runs each set's cross-validation, and returns one warning list that
 * names every problem with the object it belongs to. Nothing is changed.
 * Each warning copied from an option set keeps its code and severity, its
 * text prefixed with its object:
 *   "(User %s) "     each aaa/realms/realm/users/user ("<Nameless>" without a name)
 *   "(Group %s) "    each aaa/realms/realm/groups/group (likewise)
 *   "(Node) "        each top-level default element
 *   "(Trunk %s) "    each trunks/trunk with a valid id (the id text)
 *   "(Database) ", "(Server) ", "(Client) ", "(Central Server) ",
 *   "(HTTP Server) " the node-wide sets
 *   "(Reverse Proxy) " each reverse-proxy rule
 * Users, groups and defaults are read as user sets built from the single
 * element under the name "<N/A>".
 *
 * Verification builds and ends its own option sets; it does not touch the
 * cached sets (uac_cache.h). A file set shared with other threads must not
 * be released while it is verified.
 */
#ifndef UAC_VERIFY_H
#define UAC_VERIFY_H

#include <stdarg.h>

#include "uac.h"
#include "uac_warning.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the formatted object prefix (bytes, with the terminator). */
#define ZV_UAC_VERIFY_PREFIX_SIZE 8192

/*
 * Loads the configuration at |path| (with its conf.d folder), verifies it
 * and releases it. |*warnings| is set to NULL first and then receives the
 * list (the caller releases it with zv_uac_release_warning).
 * Returns 0 when everything is valid; EINVAL after any warning; when
 * nothing loads: the error of examining |path| with the warning "File %s
 * not found", or EINVAL with "File %s does not contain valid XML". EINVAL
 * for a NULL argument.
 */
ZV_EXPORT int zv_uac_verify_conf_file_by_name(const char *path, zv_uac_warning_t **warnings);

/*
 * Verifies the loaded configuration |set| into |*warnings| (set to NULL
 * first). Beside each set's own warnings it reports, with code EUNAME:
 * users or groups without a name ("Nameless user found in configuration
 * file!  Can not ever be used!", "Nameless group found in configuration
 * file!  Can not possibly have any members!"), names seen twice across all
 * realms after user-name normalisation ("Duplicate user %s found in
 * configuration file!", "Duplicate group %s found in configuration
 * file!"), trunks without an id ("Trunk with no ID found in configuration
 * file.  Can not possibly be used.") or with an id that is not an unsigned
 * 32-bit number ("Trunk with invalid ID \"%s\" found in configuration
 * file."). A set that cannot be created makes the result EINVAL without a
 * warning of its own.
 * Returns 0 when everything is valid, else EINVAL.
 */
ZV_EXPORT int zv_uac_verify_conf_file_kw(zv_uac_conf_file_set_t *set, zv_uac_warning_t **warnings);

/* zv_uac_verify_conf_file_kw discarding the warnings. 0 or EINVAL. */
ZV_EXPORT int zv_uac_verify_conf_file(zv_uac_conf_file_set_t *set);

/*
 * Validates and ends the option set |set|: NULL sets |*status| to EINVAL;
 * otherwise the warnings of its cross-validation (slot 14) and those it
 * recorded while it was read are added to |warnings| with the prefix
 * formatted from |fmt| (cut to 8191 bytes) in front, keeping code and
 * severity; either kind sets |*status| to EINVAL. The set is then ended
 * (object_destroy).
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
void _validate_uac_object(void *set, int *status, zv_uac_warning_t **warnings, const char *fmt, ...)
    ZV_PRINTF(4, 5);
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* UAC_VERIFY_H */
