/*
 * zv_errors.h - the program-wide result codes.
 *
 * A result is a signed 32-bit integer: 0 is success, a positive value below
 * 0x7000 is a system errno value, and 0x7000..0x7026 are the program's own
 * codes below. The blocking queue and thread pool return negated errno values;
 * those are outside this numbering.
 */
#ifndef ZV_ERRORS_H
#define ZV_ERRORS_H

#include <errno.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

typedef enum zv_err {
    EDOCROOT = 0x7000,
    ETOKENIZER = 0x7001,
    EBASENAME = 0x7002,
    EPATHMATCH = 0x7003,
    EILLUTFSTR = 0x7004,
    EBUFFER = 0x7005,
    EDIREND = 0x7006,
    ELIBERR = 0x7007,
    ELIBMODERR = 0x7008,
    EUUID = 0x7009,
    EXMLPARSER = 0x700A,
    ELOCALE = 0x700B,
    EMD5SUM = 0x700C,
    EHASHSUM = 0x700D,
    ELOG = 0x700E,
    EUNAME = 0x700F,
    EUACPARSE = 0x7010,
    ENOXFER = 0x7011,
    EUNIMPL = 0x7012,
    EINTERNAL1 = 0x7013,
    EEND = 0x7014,
    ESTORAGEINACCESSIBLE = 0x7015,
    EBADPATHNAME = 0x7016,
    ECONNINSECURE = 0x7019,
    EFILENOTVALID = 0x701A,
    ENOTENABLED = 0x701B,
    ENOTPRESENT = 0x701C,
    ELOCKED = 0x701D,
    ELOCKINVAL = 0x701E,
    ELOCKSKEW = 0x701F,
    EWRONGCHANNEL = 0x7020,
    EABORTSESSION = 0x7021,
    EBADTOKEN = 0x7022,
    EILLEGALCHAR = 0x7023,
    EDOCROOTMISSINGRESTR = 0x7024,
    EDOCROOTFAILEDRESTR = 0x7025,
    EEXPIRED = 0x7026,
    ERR_END = 0x7027
} zv_err_t;

/* The program's own names for two system codes. */
#define ENOTREADY EBUSY
#define EPATHMAX ENAMETOOLONG

/*
 * Returns the symbolic name of |code|: "OK" for 0, the name of a known system
 * code ("ENOTREADY" for EBUSY, "EPATHMAX" for ENAMETOOLONG, "EWOULDBLOCK" for
 * EAGAIN), the name of an own code 0x7000..0x7027, otherwise the platform's
 * strerror text ("ZV_UNKNOWN_ERRNO" when there is none). The text is constant
 * and must not be freed. Never fails; safe from any thread.
 */
ZV_EXPORT const char *zv_errno2str(int code);

/*
 * Writes the message of |code| into |buf| of |size| bytes (always terminated,
 * cut to fit). Returns 0; EINVAL for a NULL |buf| or a |size| of 0 (nothing
 * written); for a code outside the own table, the result of the XSI
 * strerror_r (EINVAL for an unknown number, ERANGE for a short buffer).
 */
ZV_EXPORT int zv_platform_errstr(int code, char *buf, size_t size);

/*
 * As zv_platform_errstr, but returns a text for direct use in a log call:
 * |buf| holding the message, or "Could not retrieve error message" when |buf|
 * is NULL, |size| is 0 or strerror_r fails.
 */
ZV_EXPORT const char *zv_platform_errstr_inline(int code, char *buf, size_t size);

/* Returns 1 when |code| is EINTR, else 0. */
ZV_EXPORT int zv_err_is_eintr(int code);

ZV_END_DECLS

#endif /* ZV_ERRORS_H */
