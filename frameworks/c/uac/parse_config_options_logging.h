/*
 * parse_config_options_logging.h - the logging option set: the logging
 * settings of one logging class (which classes an element is for, level,
 * directory and statistics interval).
 *
 * Logging elements sit in users', groups' and default elements
 * ("logging") and at the top level of the configuration
 * ("logging/log_setting"); each names in its classes option the logging
 * classes it applies to. The builder keeps every element whose class list
 * admits the requested class, the user's own, group and default elements
 * ahead of the global ones, and reads one set from them. The class is
 * generated from the option-set template (parse_config_options.h); every
 * description text is "0", and its meta indexes are 363 to 366.
 */
#ifndef PARSE_CONFIG_OPTIONS_LOGGING_H
#define PARSE_CONFIG_OPTIONS_LOGGING_H

#include "parse_config_options.h"

/* Most logging elements one set is read from. */
#define ZV_UAC_LOGGING_MAX_ELEMENTS 63

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_LOGGING_OPTIONS(OPT)                                                                \
    OPT(classes, trimmed_char_ptr, "classes", "*", NULL, "0")                                      \
    OPT(level, lookup, "level", "log", "disable:0;log:1;dbg1:2;dbg2:3", "0")                       \
    OPT(directory, trimmed_char_ptr, "directory", NULL, NULL, "0")                                 \
    OPT(stats_interval, time, "stats_interval", "02:00", NULL, "0")

ZV_BEGIN_DECLS

/*
 * The logging option set (class "logging", mask 0x80000). Fields:
 * classes: wildcard patterns separated by ";" naming the logging classes
 *   an element applies to ("*");
 * level: 0 disable, 1 log (default), 2 dbg1, 3 dbg2;
 * directory: the log directory (NULL when absent);
 * stats_interval: interval of statistics lines (120 s).
 */
typedef struct zv_uac_logging_option_set {
    zv_uac_base_option_set_t base;
    ZV_UAC_LOGGING_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_LOGGING_OPTIONS)
} zv_uac_logging_option_set_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_logging_option_set_vftbl;

/*
 * Builds the logging set of the logging class |class_name| into |object|,
 * or into a new zeroed record when |object| is NULL.
 * Without |class_name| the class is the value of "logging_class" in |vars|
 * when there is one, else the empty text.
 * The candidates are the "logging" children of the NULL-terminated
 * |nodes| (a user's resolved elements; NULL: none), then the
 * "logging/log_setting" elements of |set|'s roots (NULL |set|: none); with
 * |vars| the searches score elements by their fitness rules. A candidate is
 * kept when one ";"-separated piece of its classes option (untrimmed; "*"
 * when it has none) matches the class name as a wildcard pattern; at most
 * ZV_UAC_LOGGING_MAX_ELEMENTS are kept, further ones are ignored. The set
 * is read from the kept elements with |vars| (kept by the caller) added to
 * its variables: each option from the best-fitting kept element that holds
 * it, the earlier one on a tie. No kept element gives every default.
 * Returns the set (object_destroy it), or NULL when the record cannot be
 * allocated.
 */
zv_uac_logging_option_set_t *
create_object_zv_uac_logging_option_set_param(zv_uac_logging_option_set_t *object,
                                              zv_uac_conf_file_set_t *set, const char *class_name,
                                              zv_binary_tree_t *vars, xmlNodePtr *nodes);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_LOGGING_H */
