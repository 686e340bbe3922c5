/*
 * zv_action.h - transfer actions: what a session does for the outside world
 * when it starts, progresses and stops, and when each file starts,
 * progresses and stops.
 *
 * The session event handler calls the two entry points on the session's
 * event thread (its service table's act_session and act_transfer slots
 * point at them):
 *  - zv_act_session for session start (1), stop (2) and progress (3: at the
 *    stop of each file that is not report-only and at each file statistics
 *    event);
 *  - zv_act_transfer for a file's start (1), stop (2) and progress (3: at
 *    each file statistics event).
 * They write the per-file log lines, append files to the transfer manifest,
 * hand the facts to the user's pre/post command and Lua script through the
 * action environment (zv_act_env.h), queue records for the transfer log
 * (vrel_transfer_log.h), and at a session's stop drop the node database's
 * listing caches of the transfer's root and queue its recursive counts.
 * No action failure stops the session: failures are logged and the action
 * goes on.
 *
 * The pre/post command ("zevora-prepost" in the engine's var directory,
 * found when the session is created) runs detached: posix_spawn starts
 * "/bin/sh -c '/bin/sh -c \"$0\" &' <path>" with the action environment,
 * standard input, output and error on /dev/null, every other descriptor
 * closed and the var directory as working directory; that intermediate
 * shell starts the command in the background and exits at once. Nothing
 * runs in the child between fork and exec but the spawn's own file actions,
 * so the child never logs, locks or allocates through this process's state.
 * The command path is passed as an argument, never spliced into shell text;
 * the facts travel only in the environment. Up to eight intermediates are
 * recorded and then reaped together; after the session's stop action every
 * start reaps at once, and the environment's disposal reaps the rest.
 *
 * The Lua script (the user option lua_script) runs in a fresh interpreter
 * with the standard libraries and sees the variables as the global table
 * env_table. The session action runs the script first and skips the
 * command when the script fails; the file action runs the command first.
 *
 * Services of other modules reach the actions through zv_act_set_hooks:
 * the management error map, the engine's session log and statistics lines
 * and the receiver's threshold validation.
 *
 * Threads: the entry points run on the session's event thread only; the
 * per-session state lives in the session's action environment.
 */
#ifndef ZV_ACTION_H
#define ZV_ACTION_H

#include <stdint.h>

#include "vrel_ds_item.h"
#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

struct lua_State;

/* Action types. */
#define ZV_ACT_START 1
#define ZV_ACT_STOP 2
#define ZV_ACT_PROGRESS 3

/* Action states of a session (zv_act_env_t.act_state). */
#define ZV_ACT_STATE_NONE 0
#define ZV_ACT_STATE_STARTED 1
#define ZV_ACT_STATE_STOPPED 2

/* Validation kind of the receiver's progress (the file validator's threshold kind). */
#define ZV_ACT_VALIDATE_THRESHOLD 4

/* Name of the global table that holds the variables in the Lua script. */
#define ZV_ACT_LUA_TABLE "env_table"

/*
 * Services of other modules. Every slot may be NULL: the step it serves is
 * then left out (an engine code then maps to management code 57, except 0).
 *  vrelerr2mgmterr  the management code (0..57) of an engine error code
 *                   (mgmt_vrelerr2mgmterr); also installed into the
 *                   transfer log (vrel_ds_log_set_errmap)
 *  session_log      the engine's session start or stop line with the label
 *                   "Start" or "Stop", the source field's text (each
 *                   path escaped: vrel_session_log_sources) and the
 *                   destination as shown (vrel_session_log)
 *  session_stat     the engine's end-of-session statistics line
 *                   (vrel_session_stat)
 *  validate         asks a validation of |kind| for the received item
 *                   (vrel_validator_do_validate); its result is ignored
 */
typedef struct zv_act_hooks {
    int (*vrelerr2mgmterr)(int engine_code);
    void (*session_log)(vrel_session_t *session, const char *label, const char *source,
                        const char *dest);
    void (*session_stat)(vrel_session_t *session);
    int (*validate)(datasess_t *item, int kind);
} zv_act_hooks_t;

/*
 * Installs |hooks| (copied; NULL removes every slot). Process-wide: called
 * once at start-up, before sessions run.
 */
ZV_EXPORT void zv_act_set_hooks(const zv_act_hooks_t *hooks);

/* Copies the installed hooks into |out| (NULL ignored). */
ZV_EXPORT void zv_act_get_hooks(zv_act_hooks_t *out);

/*
 * The session action of |session| for |type| (ZV_ACT_START, _STOP,
 * _PROGRESS); |item| is not read. Start resets the totals and path texts
 * and builds the source and destination texts; start and stop write the
 * session log line (stop also the statistics line), fill the environment
 * and run the Lua script, then the pre/post command unless the script
 * failed, when the session has a command, a storage instance or a script;
 * every type queues its transfer-log records when activity logging is on.
 * Returns 0 (also for a NULL |session|).
 */
ZV_EXPORT int zv_act_session(int type, datasess_t *item, vrel_session_t *session);

/*
 * The file action for |item|'s file |file| (its transfer record) of |type|,
 * with the byte range |range_first| .. |range_last| when |has_range|.
 * Progress runs the threshold validation on a receiver and queues the
 * file's record; start and stop keep the totals and path texts, append a
 * stopped file to the manifest, write the "VREL Transfer" log line when the
 * data session logs file activity, fill the environment and run the
 * command, then the script; every type queues the file's transfer-log
 * record when activity logging is on.
 * Returns 0 when the action ran (a step that failed is logged and the
 * others still run); EINVAL for a NULL |item| or |file| or an item without
 * session; when the action stopped half-way on an exception (a hook that
 * threw, memory exhausted): ENOMEM for exhausted memory, the errno of a
 * system error, else EINTERNAL1, logged once. Such a stop leaves the steps
 * already taken in place (totals, manifest line) and skips the rest.
 */
ZV_EXPORT int zv_act_transfer(int type, datasess_t *item, vrel_xfer_t *file, int has_range,
                              uint64_t range_first, uint64_t range_last);

/*
 * Starts the session's pre/post command with its action environment (see
 * the top). Returns 0 when started; -1 when it could not be: a command
 * that failed before (the session is marked for good), a path that does not
 * exist ("error %d executing pre-post file %s", then marked), or a failed
 * spawn ("Could not fork prepost script (%d)").
 */
ZV_EXPORT int zv_exec_script(vrel_session_t *session);

/*
 * Runs |script| as a chunk named "lua_script" in |lua| with no arguments.
 * Returns 0, or the Lua error code after "Lua execution error, err = %d
 * (%s)" (the stack is cleared). 22 for NULL arguments.
 */
int execute_lua_script(struct lua_State *lua, const char *script);

ZV_END_DECLS

#endif /* ZV_ACTION_H */
