/*
 * uac_warning.h - configuration warnings.
 *
 * While a configuration is read into option sets, every problem (a value
 * that does not convert, a failed cross-validation rule, an unreadable file)
 * is recorded as a warning in a list owned by the object being built, and is
 * logged at the same moment as "zevora.conf parsing error: <text>" (ERR).
 * Reading goes on with defaults; the caller decides what the warnings mean.
 *
 * A list is a pointer to its newest element (NULL when empty), newest first.
 * Whoever holds the head owns the list and ends it with
 * zv_uac_release_warning. No locking: a list belongs to one object.
 */
#ifndef UAC_WARNING_H
#define UAC_WARNING_H

#include <stdarg.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Longest warning text (bytes, without the terminator). */
#define ZV_UAC_WARNING_TEXT_MAX 1023

/* One warning, allocated as one block. */
typedef struct zv_uac_warning {
    int32_t code;                /* errno value or program code (EUACPARSE for conversions) */
    int32_t severity;            /* 1 for the framework's own warnings; copies keep theirs */
    struct zv_uac_warning *next; /* next (older) warning, or NULL */
    char text[ZV_UAC_WARNING_TEXT_MAX + 1]; /* message, terminated */
} zv_uac_warning_t;

/*
 * Adds a warning of severity 1 with |code| at the head of |*list|. The text
 * is |fmt| formatted with the arguments, or the error text of |code| when
 * |fmt| is NULL, cut to 1023 bytes. The text is logged at ERR in every case
 * (also when the element cannot be allocated; the allocation failure is then
 * logged with the note "Warning list element.  Warning list truncated" and
 * the warning is not stored). A NULL |list| does nothing at all.
 */
ZV_EXPORT void zv_uac_insert_warning(zv_uac_warning_t **list, int code, const char *fmt, ...)
    ZV_PRINTF(3, 4);

/* As zv_uac_insert_warning with an explicit |severity|. */
ZV_EXPORT void zv_uac_insert_warning_ex(zv_uac_warning_t **list, int code, int severity,
                                        const char *fmt, ...) ZV_PRINTF(4, 5);

/* As zv_uac_insert_warning_ex with a va_list. */
ZV_EXPORT void zv_uac_vinsert_warning_ex(zv_uac_warning_t **list, int code, int severity,
                                         const char *fmt, va_list ap) ZV_PRINTF(4, 0);

/* The highest severity in |list|; -1 for an empty list. */
ZV_EXPORT int zv_uac_max_warning_severity(const zv_uac_warning_t *list);

/* Frees every element of |*list| and sets |*list| to NULL. A NULL |list| is ignored. */
ZV_EXPORT void zv_uac_release_warning(zv_uac_warning_t **list);

ZV_END_DECLS

#endif /* UAC_WARNING_H */
