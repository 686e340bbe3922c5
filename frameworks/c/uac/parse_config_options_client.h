/*
 * parse_config_options_client.h - the client option set: client-side TLS,
 * SSH and transfer-protocol cipher settings and the companion tool's
 * activity logging, read from the top-level client elements of a
 * configuration file set.
 *
 * The class is generated from the option-set template
 * (parse_config_options.h); every description text is "0". Its finalize
 * picks the TLS cipher list when the configuration leaves it out and
 * expands the SSH key path.
 */
#ifndef PARSE_CONFIG_OPTIONS_CLIENT_H
#define PARSE_CONFIG_OPTIONS_CLIENT_H

#include "parse_config_options.h"

#ifdef __cplusplus
namespace zv_uac_detail {

/* The default TLS cipher list of the client and server sets (the crypto library's notation). */
extern const char _uac_default_ssl_ciphers[];
/* The cipher list used with ssl_protocol 2 when no cipher list is configured. */
extern const char _uac_loose_ssl_ciphers[];

} // namespace zv_uac_detail
#endif

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_CLIENT_OPTIONS(OPT)                                                                 \
    OPT(kerno_management_activity_logging, boolean, "kerno_management_activity_logging", "0",      \
        NULL, "0")                                                                                 \
    OPT(kerno_kvstore_activity_logging, boolean, "kerno_kvstore_activity_logging", "0", NULL, "0") \
    OPT(ssl_ciphers, trimmed_char_ptr, "ssl_ciphers", zv_uac_detail::_uac_default_ssl_ciphers,     \
        NULL, "0")                                                                                 \
    OPT(ssh_ciphers, trimmed_char_ptr, "ssh_ciphers", NULL, NULL, "0")                             \
    OPT(ssh_macs, trimmed_char_ptr, "ssh_macs", NULL, NULL, "0")                                   \
    OPT(vrel_ciphers, trimmed_char_ptr, "vrel_ciphers", NULL, NULL, "0")                           \
    OPT(vrel_macs, trimmed_char_ptr, "vrel_macs", NULL, NULL, "0")                                 \
    OPT(ssh_key, trimmed_char_ptr, "default_ssh_key", NULL, NULL, "0")                             \
    OPT(transport_cipher, lookup, "encryption_cipher", "aes-128",                                  \
        "none:0;aes-128:1;aes-192:2;aes-256:3;aes128:1;aes192:2;aes256:3", "0")                    \
    OPT(ssl_protocol, lookup, "ssl_protocol", "tlsv1", "tlsv1:3;tlsv1.1:4;tlsv1.2:5;", "0")

ZV_BEGIN_DECLS

/*
 * The client option set (class "client", mask 0x40000). Class field:
 * ssh_key_path_expanded: ssh_key with a leading "~/" taken as $(home)/ and
 * its variables substituted (empty when ssh_key is NULL). Options:
 * kerno_management_activity_logging, kerno_kvstore_activity_logging (0/1,
 * 0); ssl_ciphers: TLS cipher list (_uac_default_ssl_ciphers); ssh_ciphers,
 * ssh_macs, vrel_ciphers, vrel_macs: cipher and MAC lists (NULL when
 * absent); ssh_key: default SSH private key path (element default_ssh_key);
 * transport_cipher (element encryption_cipher; none 0, aes-128 1, aes-192
 * 2, aes-256 3); ssl_protocol (tlsv1 3, tlsv1.1 4, tlsv1.2 5; 2 selects the
 * loose cipher list).
 */
typedef struct zv_uac_client_option_set {
    zv_uac_base_option_set_t base;
    char ssh_key_path_expanded[ZV_UAC_PATH_SIZE];
    ZV_UAC_CLIENT_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_CLIENT_OPTIONS)
} zv_uac_client_option_set_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_client_option_set_vftbl;

/*
 * Reads the set from the top-level client elements of |set| (at most 100;
 * NULL |set|: all defaults) into |object|, or a new zeroed record when
 * |object| is NULL, then runs finalize: while no client element sets
 * ssl_ciphers and the value is one the rule chose (or none), ssl_ciphers
 * becomes _uac_loose_ssl_ciphers with ssl_protocol 2, else the default list
 * (marked set either way); a value given by an override is kept. The key
 * path is expanded (warning "Unable to parse path string" when it cannot
 * be; the field then keeps its content). Finalize runs again after every
 * override. Values that do not convert keep their defaults and add warnings
 * (EUACPARSE). Returns the set (object_destroy), or NULL when the record
 * cannot be allocated.
 */
zv_uac_client_option_set_t *
create_object_zv_uac_client_option_set(zv_uac_client_option_set_t *object,
                                       zv_uac_conf_file_set_t *set);

/* As above, with the caller's |vars| (kept by the caller) added to the set's variables (used for
 * ssh_key). */
zv_uac_client_option_set_t *
create_object_zv_uac_client_option_set_param(zv_uac_client_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_CLIENT_H */
