/*
 * vrelapi_result_internal.h - the engine codes an application may be handed.
 * Internal: not installed, nothing here is exported.
 *
 * The engine reports a few values outside its table of codes: a system or
 * program error value it has no code for, wrapped in code 67 with the value
 * in the high 16 bits, and now and then a raw value. Such a number means
 * nothing to an application, whose headers promise the table's codes
 * (vrelapi_vrel_errno2str gives each one's message). Every code the flat API
 * hands out (results of kind 3, the session and file codes of the state
 * record) goes through here first. No state.
 */
#ifndef VRELAPI_RESULT_INTERNAL_H
#define VRELAPI_RESULT_INTERNAL_H

#include <stddef.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * The documented code for the engine value |code|: |code| itself when it is
 * 0 or a code of the table with a message (1 .. 128 but the gaps), else 67
 * ("Untranslated system errno"). For such a value |text| (|size| bytes, may
 * be NULL) receives what it stood for: "Untranslated system errno <n>
 * (<name>)" for a wrapped value n (its symbolic name, or the system's
 * description), "Untranslated engine code <code>" for any other; for a
 * documented code |text| is left alone. Returns the code.
 */
int vrelapi_documented_code(int code, char *text, size_t size);

/*
 * The code and text an application is handed for a session's error record (|code|, |message|,
 * may be NULL): the documented code, and in |out| (|size| bytes) the record's text, which names
 * the cause (the code's own message when the record has none). For a value outside the table,
 * 67 and the text that names the value, followed by ": " and |message| when that says more.
 * The stop event, the results of kind 3 and the classes' errors all say the same this way.
 */
int vrelapi_engine_text(int code, const char *message, char *out, size_t size);

ZV_END_DECLS

#endif /* VRELAPI_RESULT_INTERNAL_H */
