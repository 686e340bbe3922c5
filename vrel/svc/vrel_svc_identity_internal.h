/*
 * vrel_svc_identity_internal.h - small helpers that identity retrieval
 * shares with session authorisation (vrel_svc_authz). Not exported.
 */
#ifndef VREL_SVC_IDENTITY_INTERNAL_H
#define VREL_SVC_IDENTITY_INTERNAL_H

#include <stddef.h>

#include "zv_defs.h"

namespace vrel_svc_detail {

/* Formats a reason into |reason| (VREL_SVC_REASON_SIZE bytes); NULL is ignored. */
void _vrel_svc_reason(char *reason, const char *fmt, ...) ZV_PRINTF(2, 3);

/*
 * The string at the key |path| (NULL-terminated) of the JSON text |tags| as
 * a heap copy in |*out| (may be NULL). Returns 0; ENOENT for NULL or empty
 * tags; EINVAL for tags that do not parse; ENODATA when no string is there.
 */
int _vrel_svc_tag_str(const char *tags, const char *const *path, char **out);

/* |uri| without the password of its user information, for log lines; returns |buf|. */
const char *_vrel_svc_for_log(const char *uri, char *buf, size_t size);

/* Replaces |*slot| with a copy of |text| (NULL clears). 0 or ENOMEM (the slot then unchanged). */
int _vrel_svc_set_text(char **slot, const char *text);

} // namespace vrel_svc_detail

#endif /* VREL_SVC_IDENTITY_INTERNAL_H */
