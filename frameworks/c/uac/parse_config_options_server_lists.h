/*
 * parse_config_options_server_lists.h - the repeated records inside a
 * server element: authentication providers, managed processes, watched
 * paths and reverse-proxy rules.
 *
 * Each kind is a small option-set class generated from the option-set
 * template (parse_config_options.h). Every matching element becomes one set,
 * and the sets of one kind form a singly linked list (field |next|) in
 * search order. Each element owns the elements after it: ending the first
 * element (object_destroy, or its destructor slot with free flag 1) ends the
 * whole list.
 *
 * Paths of the options are relative to the element a set is read from:
 *   provider  server/authentication/provider
 *   process   server/initd/processes/process
 *   watch     server/watchd/watches/watch
 *   rproxy    server/rproxy/rules/rule
 * Every description text is "0". Values that do not convert keep their
 * defaults and add warnings (EUACPARSE) to the element's own list.
 *
 * No locking: a list belongs to its owner (normally the server option set).
 *
 * Process commands (start, stop, status, setup) are shell text taken from the
 * configuration as it stands; whoever runs them must not splice outside text
 * into them.
 */
#ifndef PARSE_CONFIG_OPTIONS_SERVER_LISTS_H
#define PARSE_CONFIG_OPTIONS_SERVER_LISTS_H

#include "parse_config_options.h"
#include "uac_tag_index.h"

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_PROVIDER_OPTIONS(OPT)                                                               \
    OPT(type, trimmed_char_ptr, "type", NULL, NULL, "0")                                           \
    OPT(spec, trimmed_char_ptr, "spec", NULL, NULL, "0")                                           \
    OPT(squash_user, trimmed_char_ptr, "squash_user", NULL, NULL, "0")

#define ZV_UAC_PROCESS_OPTIONS(OPT)                                                                \
    OPT(start, trimmed_char_ptr, "start", NULL, NULL, "0")                                         \
    OPT(stop, trimmed_char_ptr, "stop", NULL, NULL, "0")                                           \
    OPT(status, trimmed_char_ptr, "status", NULL, NULL, "0")                                       \
    OPT(setup, trimmed_char_ptr, "setup", NULL, NULL, "0")

#define ZV_UAC_WATCH_OPTIONS(OPT) OPT(path, trimmed_char_ptr, "path", NULL, NULL, "0")

#define ZV_UAC_RPROXY_OPTIONS(OPT)                                                                 \
    OPT(proxy_port, u_int32_t, "proxy_port", "33001", NULL, "0")                                   \
    OPT(host, trimmed_char_ptr, "host", NULL, NULL, "0")                                           \
    OPT(hosts, string_list, "hosts", NULL, ZV_UAC_RPROXY_HOSTS_FORMAT, "0")                        \
    OPT(squash_user, trimmed_char_ptr, "squash_user", NULL, NULL, "0")                             \
    OPT(keyfile, trimmed_char_ptr, "keyfile", NULL, NULL, "0")                                     \
    OPT(src_port_filtering, boolean, "src_port_filtering", "0", NULL, "0")                         \
    OPT(udp_port_reuse, boolean, "udp_port_reuse", "1", NULL, "0")                                 \
    OPT(balancing, trimmed_char_ptr, "balancing", NULL, NULL, "0")

/* Item tag of the hosts list: each item is a host child. */
#define ZV_UAC_RPROXY_HOSTS_FORMAT ZV_UAC_TAG_FORMAT(PHCN_TAG_host)

ZV_BEGIN_DECLS

/*
 * An authentication provider (class "provider", mask 0x4000): next: the
 * following provider or NULL; type: provider kind (matched by the type
 * filter of the _param builder); spec: the provider's settings text;
 * squash_user: local user every authenticated user maps to. Texts are NULL
 * when absent. Meta indexes 355-357.
 */
typedef struct zv_uac_provider_option_set {
    zv_uac_base_option_set_t base;
    struct zv_uac_provider_option_set *next;
    ZV_UAC_PROVIDER_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_PROVIDER_OPTIONS)
} zv_uac_provider_option_set_t;

/*
 * A managed process (class "process", mask 0x8000): next: the following
 * process or NULL; start, stop, status, setup: shell commands (NULL when
 * absent). Meta indexes 358-361.
 */
typedef struct zv_uac_process_option_set {
    zv_uac_base_option_set_t base;
    struct zv_uac_process_option_set *next;
    ZV_UAC_PROCESS_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_PROCESS_OPTIONS)
} zv_uac_process_option_set_t;

/* A watched path (class "watch", mask 0x10000): next: the following watch or NULL; path (NULL when
 * absent). Meta index 362. */
typedef struct zv_uac_watch_option_set {
    zv_uac_base_option_set_t base;
    struct zv_uac_watch_option_set *next;
    ZV_UAC_WATCH_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_WATCH_OPTIONS)
} zv_uac_watch_option_set_t;

/*
 * A reverse-proxy rule (class "rproxy", mask 0x20000): next: the following
 * rule or NULL; proxy_port: port the rule forwards to (33001); host: target
 * host; hosts: target hosts for balancing (string list of host items);
 * squash_user: local user the proxied sessions map to; keyfile: key file
 * path; src_port_filtering (0/1, 0); udp_port_reuse (0/1, 1); balancing:
 * balancing mode. Texts and the list are NULL when absent. Meta indexes 225,
 * 227, ... 239.
 */
typedef struct zv_uac_rproxy_option_set {
    zv_uac_base_option_set_t base;
    struct zv_uac_rproxy_option_set *next;
    ZV_UAC_RPROXY_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_RPROXY_OPTIONS)
} zv_uac_rproxy_option_set_t;

/* The class tables. */
extern zv_uac_option_set_vftbl_t object_zv_uac_provider_option_set_vftbl;
extern zv_uac_option_set_vftbl_t object_zv_uac_process_option_set_vftbl;
extern zv_uac_option_set_vftbl_t object_zv_uac_watch_option_set_vftbl;
extern zv_uac_option_set_vftbl_t object_zv_uac_rproxy_option_set_vftbl;

/*
 * List builders. Each searches the document roots of |set| for its path
 * (see the top of this file) and builds one set per element found, in search
 * order, linked through |next|. |object|, when not NULL, receives the first
 * element (every later one is newly allocated); a failed allocation is
 * skipped. The _param forms merge the variables of |vars| (kept by the
 * caller; may be NULL) into every element's variables.
 * Each returns the first set of the list, or NULL when nothing matched,
 * |set| is NULL or memory ran out for every element. The caller ends the
 * list through its first element.
 */
zv_uac_provider_option_set_t *
create_object_zv_uac_provider_option_set(zv_uac_provider_option_set_t *object,
                                         zv_uac_conf_file_set_t *set);
/*
 * With |type| NULL: every provider. Otherwise only the providers whose type
 * element matches the wildcard pattern |type| ("*": every provider with a
 * type element); when none matches (or |set| is NULL), one provider with
 * every option at its default and its type set to |type| (left NULL when
 * |type| cannot be stored as XML content).
 */
zv_uac_provider_option_set_t *
create_object_zv_uac_provider_option_set_param(zv_uac_provider_option_set_t *object,
                                               zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars,
                                               const char *type);

zv_uac_process_option_set_t *
create_object_zv_uac_process_option_set(zv_uac_process_option_set_t *object,
                                        zv_uac_conf_file_set_t *set);
zv_uac_process_option_set_t *
create_object_zv_uac_process_option_set_param(zv_uac_process_option_set_t *object,
                                              zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars);

zv_uac_watch_option_set_t *create_object_zv_uac_watch_option_set(zv_uac_watch_option_set_t *object,
                                                                 zv_uac_conf_file_set_t *set);
zv_uac_watch_option_set_t *
create_object_zv_uac_watch_option_set_param(zv_uac_watch_option_set_t *object,
                                            zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars);

/* Every rule (no variables). */
zv_uac_rproxy_option_set_t *
create_object_zv_uac_rproxy_option_set(zv_uac_rproxy_option_set_t *object,
                                       zv_uac_conf_file_set_t *set);
/*
 * Without |vars| every rule; with |vars| only the best-fitting rule (scored
 * by the fitness rules with the global variables and |vars|; the first of
 * equal scores wins), as a list of one, or NULL when no rule scores.
 */
zv_uac_rproxy_option_set_t *
create_object_zv_uac_rproxy_option_set_param(zv_uac_rproxy_option_set_t *object,
                                             zv_uac_conf_file_set_t *set, zv_binary_tree_t *vars);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_SERVER_LISTS_H */
