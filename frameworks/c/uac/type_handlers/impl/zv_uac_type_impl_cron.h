/*
 * zv_uac_type_impl_cron.h - the value type cron: capacity schedules.
 *
 * A schedule is a list of change points, each a five-field cron line (as
 * read by zv_cron.h, which also needs a blank and an argument text after
 * the fields) and the capacity that applies from the times the line
 * matches. The configuration writes a schedule either as a ranges text or
 * in cron form:
 *
 *   <capacity><schedule format="ranges">start=8 end=17 days=mon-fri
 *       capacity=1000000;50000</schedule></capacity>
 *   <capacity><schedule format="cron"><change_points><change_point>
 *       <epoch>* 8-16 * * 1-5</epoch><value>1000000</value>
 *       </change_point></change_points></schedule></capacity>
 *   <capacity><value>50000</value></capacity>
 *
 * A ranges text is pieces separated by ';': a bare capacity ("50000"), or
 * blank-separated key=value fields with "capacity=" and, all or none of,
 * "start=" (hour 0-24), "end=" (hour 0-24, exclusive; 24 is midnight) and
 * "days=" (weekday names sun..sat or digits 0-7 joined by ',' and '-'). A
 * range whose start hour lies after its end hour runs overnight: it starts
 * on the given days and ends the next morning, so it compiles into two
 * change points: the evening hours on the given days and the morning hours
 * on the following days ('start=22 end=6 days=sat,sun capacity=500' gives
 * '* 22-23 * * 6,0' and '* 0-5 * * 0,1').
 *
 * Operations and conventions as in zv_uac_type_impl_support.h (warnings
 * with EUACPARSE, severity 1). No locks; the default cron line is
 * process-wide and set before schedules are read.
 */
#ifndef ZV_UAC_TYPE_IMPL_CRON_H
#define ZV_UAC_TYPE_IMPL_CRON_H

#include "zv_uac_type_impl_support.h"

/* Bytes of a change point's cron line and of its value (longer texts are cut). */
#define ZV_UAC_CRON_LINE_SIZE 128
#define ZV_UAC_CRON_VALUE_SIZE 64
/* Most change points of one schedule. */
#define ZV_UAC_CRON_MAX_POINTS 256

ZV_BEGIN_DECLS

/* One change point. */
typedef struct zv_uac_change_point {
    char cron[ZV_UAC_CRON_LINE_SIZE];   /* five cron fields, or empty */
    char value[ZV_UAC_CRON_VALUE_SIZE]; /* capacity applying from the matching times (bits per
                                           second text) */
} zv_uac_change_point_t;

/* A schedule (the cron value), one heap record. */
typedef struct zv_uac_cron {
    int32_t owns_source; /* 1 when |source| is a heap copy freed with the record */
    char *source;        /* ranges text compiled, NULL when read in cron form */
    zv_uac_change_point_t points[ZV_UAC_CRON_MAX_POINTS]; /* the change points, in the order read */
    int32_t count;                                        /* change points in use */
} zv_uac_cron_t;

/* The cron line of change points made from a bare capacity (initially empty). */
extern char zv_uac_default_cron_string[ZV_UAC_CRON_LINE_SIZE];

/* Weekday names by cron digit: "sun" .. "sat", then "sun" again for 7. */
extern const char *const uac_cron_weekdays[8];

/* Copies |line| (bounded to 128 bytes; NULL empties it) into the default cron line. */
ZV_EXPORT void uac_set_default_cron_string(const char *line);

/*
 * Compiles the ranges |text| and appends its change points to |cron|. The
 * record's owned source is released first; with |copy| the source becomes
 * a heap copy of |text| (owned), otherwise |text| itself (the caller keeps
 * it alive as long as the record). At most 8192 bytes are compiled.
 * Pieces that cannot be compiled add a warning and no change point:
 * "Missing capacity.  Value provided is %s", "Either all of start, end and
 * days must be present or none", "Too many change points.  Ignoring %s".
 * Returns 0; EINVAL for a NULL |cron| or |text|; ENOMEM when the copy
 * cannot be made (nothing is compiled, the source is NULL).
 */
ZV_EXPORT int zv_uac_compile_cron_from_range_string(zv_uac_cron_t *cron, const char *text, int copy,
                                                    zv_uac_warning_t **warnings);

/*
 * The schedule element: "<schedule format=\"ranges\">...</schedule>" for a
 * record with a source, the cron form for one with change points only,
 * "<undefined />" for NULL or no points. Texts are escaped for XML.
 * Returns |buffer|, or NULL when the element does not fit.
 */
ZV_EXPORT char *zv_uac_xml_stringize_cron(const zv_uac_cron_t *cron, char *buffer,
                                          const char *format_text);

/*
 * One CSV field: the ranges source, or the change points joined by ';'
 * (cron line, blank, value) with weekday digits written as names; "ZV_NULL"
 * for NULL or no points. NULL when quoting fails.
 */
ZV_EXPORT char *zv_uac_csv_stringize_cron(const zv_uac_cron_t *cron, char *buffer,
                                          const char *format_text);

/*
 * Checks a ranges text (optionally wrapped in the ranges schedule element).
 * Stricter than the compiler: weekday names only, in lower case.
 * Returns 0, or EINVAL with a reason such as "Empty field", "No capacity
 * field", "Must have all of start, end and days or none", "Invalid numeric
 * in start field (must from 0 to 24)", "Invalid weekday.  Must be sun, mon,
 * tue, wed, thu, fri or sat", "Two consecutive \"-\" separators",
 * "Unrecognized cron tag", "Field with no equal sign (whitespace before and
 * after equal signs is forbidden)".
 */
ZV_EXPORT int zv_uac_xml_check_cron(const char *text, const char *format_text,
                                    const char **message);

/* The ranges schedule element around the (XML-escaped) text; "ZV_NULL" copied; NULL when it does
 * not fit. */
ZV_EXPORT char *zv_uac_csv_to_xml_cron(const char **text, char *buffer, const char *format_text);

/*
 * Reads the schedule of |node| into a new record: every "schedule" child in
 * document order by its "format" attribute ("ranges": compiled with a copy;
 * "cron": the change_points/change_point elements with epoch and value
 * children, or, after a ranges schedule of the same option, its text
 * compiled as ranges); without any change point, the text of a "value"
 * child as one change point on the default cron line.
 * Stores the record in |*value| (the old value is not released: the
 * caller's reader starts from the class default). An element that yields
 * no change point keeps |*value| and adds the warning "No capacity schedule
 * or value in %s.  Using default instead". A NULL |node| does nothing.
 * Returns 0; ENOMEM when the record cannot be allocated ("CRON structure.
 * Cron data will not be available"; |*value| becomes NULL); EINVAL when
 * nothing was found.
 */
ZV_EXPORT int zv_uac_convert_xml_node_to_cron(xmlNodePtr node, const char *format_text,
                                              zv_uac_cron_t **value, zv_uac_warning_t **warnings,
                                              zv_binary_tree_t *vars);

/*
 * Not available: adds the warning "zv_uac_convert_string_value_to_cron()
 * not implemented.  Override not possible", leaves the value, returns
 * EUNIMPL.
 */
ZV_EXPORT int zv_uac_convert_string_value_to_cron(const char *text, const char *name,
                                                  const char *format_text, zv_uac_cron_t **value,
                                                  zv_uac_warning_t **warnings);

/*
 * Frees |*value| (and its owned source) and sets it to NULL, unless it is
 * NULL or |class_default|, which are left alone.
 */
ZV_EXPORT void zv_uac_free_cron(zv_uac_cron_t **value, const zv_uac_cron_t *class_default);

ZV_END_DECLS

#endif /* ZV_UAC_TYPE_IMPL_CRON_H */
