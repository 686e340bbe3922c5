/*
 * vrelapi_params_internal.h - the conversion of the flat API's parameters
 * record (vrelapi_params.h) into the engine's session definition. Internal:
 * not installed, nothing here is exported.
 *
 * The conversion copies every text, so the definition never points into
 * the record: either may be freed first. Nothing here keeps state; a
 * record and a definition belong to one thread at a time.
 */
#ifndef VRELAPI_PARAMS_INTERNAL_H
#define VRELAPI_PARAMS_INTERNAL_H

#include "vrel_session_def.h"
#include "vrelapi_params.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * The definition a client session of this API starts from: the engine's
 * defaults (vrel_session_def_create) with the data-session layer's own on
 * top (vrelapi_params_apply_ds_defaults) and a multi-session count of 1.
 * NULL when memory is short. Free it with vrel_session_def_cleanup. The
 * session API's definition constructor wraps it.
 */
vrel_session_def_t *vrelapi_params_session_def_create(void);

/*
 * The defaults that the data-session layer adds to the engine's for a
 * client definition. Today the two agree and nothing changes; this is the
 * one place to call the data-session layer's definition constructor from
 * once it has settings of its own. NULL is ignored.
 */
void vrelapi_params_apply_ds_defaults(vrel_session_def_t *def);

/*
 * Converts |params| into a new definition (vrelapi_params_session_def_create
 * filled from the record); the caller owns it (free it with
 * vrel_session_def_cleanup). The record is only read.
 *
 * Narrowed numbers are checked against the field they go to (see the
 * record); user, host, password, destination (with its display form
 * without a URL password), cookie, token (when not empty), tags, key texts
 * and paths are copied. The login user also becomes the client user. Ports
 * of 0 keep the definition's defaults. Rates are copied whole (64 bits).
 *
 * Encryption at rest (either flag set) needs a non-empty pass phrase: the
 * option word then gets 0x40 (encrypt) or, for decryption alone, 0x80, and
 * the definition the pass phrase with its length and character-class
 * counts (vrel_sessdef_set_passphrase). Paired records set the
 * definition's pair mode to the direction. The paths become the current
 * source chunk, complete and NULL-terminated.
 *
 * Returns the definition, or NULL with |*code| (may be NULL) set to the
 * engine error code (0 on success), the reason logged at ERR level:
 *  - 114 (invalid argument): a NULL record; a direction other than 1 or 2;
 *    a path array missing for a non-zero count; an unfilled path slot; a
 *    paired record with an odd path count;
 *  - 113 (value out of range): a number that does not fit its field;
 *  - 61 (too many sources): more than 4,294,967,295 paths;
 *  - 83 (file encryption): encryption or decryption at rest without a
 *    pass phrase ("Error: session set to use encryption/decryption but
 *    ear_passphrase is not set");
 *  - 84 (destination path invalid): a destination URL that cannot be read;
 *  - 26 (memory): memory ran out.
 * Tags that are no JSON object are logged and left out; the session goes on.
 */
vrel_session_def_t *session_def_from_session_params(const vrelapi_session_params_t *params,
                                                    int *code);

/*
 * Reads the tags text |tags| into |def|: when it is a JSON object, the
 * definition's tags text becomes a copy of it, its transfer id the string
 * at "zevora" -> "xfer_id" (when that is a string) and its transfer retry
 * count the integer at "zevora" -> "xfer_retry" (when that is an integer
 * within 0..2,147,483,647). Earlier values of these fields are replaced
 * only when the new text supplies them.
 * Returns 0; EINVAL for a NULL |def|, or after logging "Error parsing
 * metatags, tags will not be set: bad argument(tags must be in json
 * format)" for a text that is not JSON, or "Error parsing metatags, tags
 * will not be set: bad argument(tags must be a json object, not a json
 * %s)" (string, number, array, boolean, null or unknown) for other JSON;
 * the definition is then unchanged. A NULL or empty |tags| sets nothing
 * and returns 0. ENOMEM when memory is short.
 */
int process_metatags_for_session_def(vrel_session_def_t *def, const char *tags);

ZV_END_DECLS

#endif /* VRELAPI_PARAMS_INTERNAL_H */
