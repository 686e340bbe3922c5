/*
 * Instantiates the option-set template for the client record and holds the two TLS cipher lists
 * its rule chooses between. The work specific to this class sits in finalize, which derives
 * ssl_ciphers from ssl_protocol and expands the SSH key path. Because finalize runs after every
 * override and itself overrides ssl_ciphers, it re-enters itself and relies on a check that the
 * wanted list is already in place to stop.
 */
#include "parse_config_options_client.h"

#include <string.h>

#include "parse_config_options_inc.h"
#include "zv_log.h"

const char zv_uac_detail::_uac_default_ssl_ciphers[] =
    "kEECDH+AESGCM+AES128:kEECDH+AES128:kRSA+AESGCM+AES128:"
    "kRSA+AES128:kEECDH+AESGCM+AES256:kEECDH+AES256:"
    "kRSA+AESGCM+AES256:kRSA+AES256:kRSA+3DES:!RC4:!aNULL:!"
    "eNULL:!MD5:!EXPORT:!LOW:!SEED:!CAMELLIA:!IDEA:!PSK:"
    "!SRP:!SSLv2";

const char zv_uac_detail::_uac_loose_ssl_ciphers[] =
    "DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:AES256-SHA:EDH-RSA-"
    "DES-CBC3-SHA:EDH-DSS-DES-CBC3-SHA:DES-CBC3-SHA:"
    "DES-CBC3-MD5:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:AES128-"
    "SHA:IDEA-CBC-SHA:IDEA-CBC-MD5:RC2-CBC-MD5:RC4-SHA:"
    "RC4-MD5:RC4-MD5:EDH-RSA-DES-CBC-SHA:EDH-DSS-DES-CBC-SHA:DES-"
    "CBC-SHA:DES-CBC-MD5:EXP-EDH-RSA-DES-CBC-SHA:"
    "EXP-EDH-DSS-DES-CBC-SHA:EXP-DES-CBC-SHA:EXP-RC2-CBC-MD5:EXP-"
    "RC2-CBC-MD5:EXP-RC4-MD5:EXP-RC4-MD5";

namespace {

#define ZV_UAC_RECORD_ zv_uac_client_option_set_t
ZV_UAC_OPTION_SET_TABLES(client, ZV_UAC_CLIENT_OPTIONS, object_zv_uac_client_option_set_vftbl,
                         PHCN_TAG_client, 18000)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<zv_uac_client_option_set_t, client_traits>;

int cross_validate_ex(void *, zv_uac_warning_t **, int) {
    return 0;
}

/* Whether |value| is one the cipher rule itself puts there (or none at all). */
bool automatic_ciphers(const char *value) {
    // Compares text rather than addresses, so a copy of either list held by the record is still
    // recognised.
    return !value || strcmp(value, zv_uac_detail::_uac_default_ssl_ciphers) == 0 ||
           strcmp(value, zv_uac_detail::_uac_loose_ssl_ciphers) == 0;
}

int finalize(void *self) {
    auto *s = static_cast<zv_uac_client_option_set_t *>(self);
    /*
     * Only a list that no element configured and no override chose is
     * derived from the protocol: replacing an explicit override would
     * silently undo the caller's setting.
     */
    zv_uac_generic_member_t *entry = nullptr;
    zv_uac_get_member_by_name(s, "ssl_ciphers", &entry);
    // This choice must agree with the branches below: if they set a different list, in_place would
    // stay false and each override would start another finalize without end.
    const char *want = s->ssl_protocol == 2 ? zv_uac_detail::_uac_loose_ssl_ciphers
                                            : zv_uac_detail::_uac_default_ssl_ciphers;
    /* Once the rule's list is in place and marked, overriding it again would only rerun finalize.
     */
    bool in_place = entry && entry->set && s->ssl_ciphers && strcmp(s->ssl_ciphers, want) == 0;
    // A list left from an earlier protocol still counts as automatic. If ssl_protocol goes from 2
    // to 3, the loose list no longer equals want, so the default list replaces it.
    if (!s->source[IDX_ssl_ciphers] && automatic_ciphers(s->ssl_ciphers) && !in_place) {
        if (s->ssl_protocol == 2) {
            zv_uac_base_override_member(s, "ssl_ciphers", zv_uac_detail::_uac_loose_ssl_ciphers,
                                        nullptr);
            if (zv_dbg_level() >= 2)
                zv_dbg("Automatically setting ssl_ciphers to _uac_loose_ssl_ciphers since "
                       "FIELD(ssl_protocol)==2");
        } else {
            // The null text makes the member fall back to its declared default,
            // _uac_default_ssl_ciphers, and marks it set, which the nested finalize then sees as
            // in place.
            zv_uac_base_override_member(s, "ssl_ciphers", ZV_UAC_NULL_TEXT, nullptr);
        }
    }
    // Expansion goes to a local buffer first, so a failure leaves the stored path intact. The copy
    // takes the full array, so both buffers must keep the same size.
    char work[ZV_UAC_PATH_SIZE];
    // Clears the path when the key is gone, or an earlier key's expansion would remain.
    if (!s->ssh_key)
        s->ssh_key_path_expanded[0] = '\0';
    else if (zv_uac_finalize_path(work, s->ssh_key, s) == 0)
        memcpy(s->ssh_key_path_expanded, work, sizeof(work));
    return 0;
}

} // namespace

extern "C" {

constinit zv_uac_option_set_vftbl_t object_zv_uac_client_option_set_vftbl =
    tmpl::class_table(OBJECT_CLASS_CLIENT, "client", cross_validate_ex, finalize);

zv_uac_client_option_set_t *
create_object_zv_uac_client_option_set(zv_uac_client_option_set_t *object,
                                       zv_uac_conf_file_set_t *set) {
    return tmpl::create(object, set, nullptr, nullptr);
}

zv_uac_client_option_set_t *
create_object_zv_uac_client_option_set_param(zv_uac_client_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars) {
    // Passing the tree as the third argument adds it to the set's variables, where finalize needs
    // it to expand ssh_key.
    return tmpl::create(object, set, vars, vars);
}

} // extern "C"
