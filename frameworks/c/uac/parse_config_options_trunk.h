/*
 * parse_config_options_trunk.h - the trunk option set: one named pool of
 * bandwidth with a numeric id, read from the trunk elements of the top-level
 * trunks elements of a configuration file set.
 *
 * Every session whose user names the trunk shares its capacity through a
 * virtual link of the datagram transport, which reads the fields of the
 * user's in or out trunk directly. The class is generated from the
 * option-set template (parse_config_options.h); it has no class fields, no
 * cross-option rules and no finalize work, and never keeps alternates.
 * Every description text is "0".
 */
#ifndef PARSE_CONFIG_OPTIONS_TRUNK_H
#define PARSE_CONFIG_OPTIONS_TRUNK_H

#include "parse_config_options.h"

/* Size of the text an id is formatted into for the trunk query (bytes). */
#define ZV_UAC_TRUNK_ID_TEXT_SIZE 32

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_TRUNK_OPTIONS(OPT)                                                                  \
    OPT(trunk_name, trimmed_char_ptr, "name", NULL, NULL, "0")                                     \
    OPT(trunk_id_string_INTERNAL, trimmed_char_ptr, "id", NULL, NULL, "0")                         \
    OPT(trunk_id, u_int32_t, "id", "0", NULL, "0")                                                 \
    OPT(trunk_on, boolean, "on", "0", NULL, "0")                                                   \
    OPT(trunk_ignore_direction, boolean, "ignore_direction", "0", NULL, "0")                       \
    OPT(trunk_capacity, cron, "capacity", "50000", NULL, "0")                                      \
    OPT(trunk_mcast_iface_address, trimmed_char_ptr, "mcast_iface_address", NULL, NULL, "0")       \
    OPT(trunk_mcast_group_address, trimmed_char_ptr, "mcast_group_address", NULL, NULL, "0")       \
    OPT(trunk_mcast_port, u_int32_t, "mcast_port", "0", NULL, "0")                                 \
    OPT(trunk_mcast_ttl, u_int32_t, "mcast_ttl", "0", NULL, "0")                                   \
    OPT(trunk_target_queue, u_int32_t, "target_queue", "0", NULL, "0")                             \
    OPT(trunk_min_queue, u_int32_t, "min_queue", "0", NULL, "0")                                   \
    OPT(trunk_tightness_in, double, "tightness_in", "0", NULL, "0")                                \
    OPT(trunk_tightness_out, double, "tightness_out", "0", NULL, "0")                              \
    OPT(trunk_qb_over_qmax, double, "qb_over_qmax", "0", NULL, "0")

ZV_BEGIN_DECLS

/*
 * The trunk option set (class "trunk", mask 0x80). Fields:
 * trunk_name: the trunk's name (NULL when absent);
 * trunk_id_string_INTERNAL: the id text as written, trimmed (never
 *   serialised; verification uses it to find missing or malformed ids);
 * trunk_id: the number users select the trunk by (0);
 * trunk_on: the virtual link runs only when 1 (0);
 * trunk_ignore_direction: handed to the virtual link (0);
 * trunk_capacity: capacity schedule in kbit/s (constant 50000 by default;
 *   NULL when a capacity element holds neither value nor schedule);
 * trunk_mcast_iface_address, trunk_mcast_group_address: IPv4/IPv6 literals
 *   of the multicast interface and group (NULL when absent);
 * trunk_mcast_port, trunk_mcast_ttl: multicast port and time to live (0:
 *   the transport's own defaults);
 * trunk_target_queue, trunk_min_queue: queues in ms of traffic at capacity;
 * trunk_tightness_in, trunk_tightness_out, trunk_qb_over_qmax: tuning
 *   factors (0: the transport's own defaults).
 */
typedef struct zv_uac_trunk_option_set {
    zv_uac_base_option_set_t base;
    ZV_UAC_TRUNK_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_TRUNK_OPTIONS)
} zv_uac_trunk_option_set_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_trunk_option_set_vftbl;

/*
 * Reads the trunk whose id element reads as an integer equal to |id| from
 * the trunks/trunk elements of |set| (at most 100 matches, in document
 * order; each option from the best-fitting match that holds it, the first
 * on a tie) into |object|, or into a new zeroed record when |object| is
 * NULL. An id of 0 means "no trunk" (the user options' "Disabled") and
 * selects no element, as does an id no trunk has or a NULL |set|: every
 * option then keeps its default. Values that do not convert keep their
 * defaults and add warnings (EUACPARSE) to the set's list.
 * Returns the set (object_destroy it, or its destructor slot with free
 * flag 0 for caller storage), or NULL when the record cannot be allocated.
 */
zv_uac_trunk_option_set_t *
create_object_zv_uac_trunk_option_set_by_id(zv_uac_trunk_option_set_t *object,
                                            zv_uac_conf_file_set_t *set, int32_t id);

/*
 * Reads the set from the caller's NULL-terminated trunk elements |nodes|
 * (kept by the caller; NULL: all defaults), with no file set. Returns the
 * set, or NULL when the record cannot be allocated.
 */
zv_uac_trunk_option_set_t *
create_object_zv_uac_trunk_option_set_from_node(zv_uac_trunk_option_set_t *object,
                                                xmlNodePtr *nodes);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_TRUNK_H */
