/*
 * vrel_ident.h - the engine's identity texts: its version and the
 * operating-system name it announces to peers (open-session exchange,
 * manifests, the start-up line).
 */
#ifndef VREL_IDENT_H
#define VREL_IDENT_H

#include <stddef.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The engine version text. */
#define VREL_VERSION_TEXT "3.6.1.130479"
/* The operating-system text. */
#define VREL_OS_TEXT "Linux"

/*
 * Copies the version text into |buf| (|size| bytes) with zv_str_to and
 * returns that copy's result: 0, EBUFFER when it was cut (the buffer holds
 * what fits), EINVAL for a |size| of 0. A NULL |buf| copies nothing and
 * returns 0.
 */
ZV_EXPORT int vrel_getver(char *buf, size_t size);

/* The same with the operating-system text. */
ZV_EXPORT int vrel_getos(char *buf, size_t size);

ZV_END_DECLS

#endif /* VREL_IDENT_H */
