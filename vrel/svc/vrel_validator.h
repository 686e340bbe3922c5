/*
 * vrel_validator.h - the file validator: a receiving node asks an outside
 * validation service whether a file may be received, when the file starts,
 * once a threshold of its bytes has arrived, and when it stops.
 *
 * Each question is one HTTP(S) POST of a one-line JSON object describing
 * the session and the file to the configured validation URL with the path
 * "validation/files" appended. A reply with HTTP code 200 lets the file go
 * on; anything else, including a service that cannot be reached, fails it:
 * the file gets engine error 108 (start), 109 (stop) or 110 (threshold)
 * with the service's message as its error text (start and stop; for a
 * service that could not be reached or did not answer in time, a text
 * that says so: "Validation service could not be reached: <reason>",
 * "Validation service did not answer within N s"), and the
 * file is cancelled: a refused start is answered without data, a refused
 * threshold cancels the running file, a file refused at its stop is
 * discarded by whoever finishes it (vrel_event_handler.h). A refusal fails
 * that one file, never the session: the session's error record is left
 * alone (the data receiver ends a session whose record is set) and the
 * refusal reaches the session's result through its failed files when the
 * session closes. TLS peers and host names are always verified; only the
 * http and https schemes are followed and redirects are not.
 *
 * The embedding program switches validation on with vrel_validator_init
 * (nothing inside the library calls it; the server program zvcp does, with
 * transfer_validation_threads workers) and off with vrel_validator_fini;
 * until then every request returns 16 (EBUSY) at once and nothing is sent.
 * A file of a session that validates is never let through unasked: a
 * server refuses such a session at its open while validation is off
 * (vrel_validator_ready, through the data sessions' hook), and the
 * receiver asks through vrel_validator_ask_required, which fails a start or
 * stop validation that cannot be asked as a refusal would. A service that
 * does not answer within the request time-out fails the file likewise
 * ("Validation service did not answer within N s"). Requests run on the
 * "Validator Thread Pool" so that the receiver's work loop never waits;
 * with a pool size of 0 they run on the caller's thread.
 *
 * Every request is tracked from its asking to its verdict's delivery, so
 * that a session's end (vrel_validator_session_end) can abandon and wait
 * for those of its files.
 *
 * The receiver learns of outcomes only through the operations it installs
 * (vrel_validator_ops_t) and the item's state: a passed start hands the
 * item back to it, a failed one cancels the new item, a failed threshold
 * validation cancels the running file. An item given to vrel_validator_do_validate
 * must stay alive until its outcome was delivered through one of those
 * operations or recorded in its state.
 *
 * Validation state of an item (datasess_t.val_state, changed only under the
 * item's rcv_mutex; read without it for the quick checks for an earlier
 * failure): VREL_VAL_* below.
 *
 * Threads and locks. The validator's own lock guards the list of
 * validators, the pool pointer, the operations table and the list of
 * requests out (a session's end waits on it for them); it is a leaf lock
 * and is never held while a request runs or an operation is called. An
 * item's rcv_mutex is taken only for short state changes and never held
 * while the HTTP request runs or a receiver operation is called: the
 * caller of vrel_validator_do_validate and set_ds_validation_state must
 * not hold it (with a pool size of 0 the request runs inline and takes it
 * again to record its outcome). With a pool size of 0 the receiver's
 * operations also run inside vrel_validator_do_validate, on the caller's
 * thread: the caller must not hold a lock that those operations take.
 * A second leaf lock, the verdict lock, is taken after an item's state was
 * stored to announce the verdict on its condition, and by
 * vrel_validator_wait while it waits; nothing else is taken under it.
 */
#ifndef VREL_VALIDATOR_H
#define VREL_VALIDATOR_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_ds_item.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Validator kinds; only the file kinds 2, 3 and 4 are registered and asked. */
typedef enum vrel_validator_kind {
    VREL_VALIDATOR_SESSION_START = 0, /* "SESSION_START_VALIDATOR" */
    VREL_VALIDATOR_SESSION_STOP = 1,  /* "SESSION_STOP_VALIDATOR" */
    VREL_VALIDATOR_FILE_START = 2,    /* "FILE_START_VALIDATOR" */
    VREL_VALIDATOR_FILE_STOP = 3,     /* "FILE_STOP_VALIDATOR" */
    VREL_VALIDATOR_THRESHOLD = 4      /* "THRESHOLD_VALIDATOR" */
} vrel_validator_kind_t;

/* Bits of an item's validation state (datasess_t.val_state). */
#define VREL_VAL_NONE 0x1u /* no threshold configured, or an outcome of another kind */
#define VREL_VAL_START_ASKED 0x2u
#define VREL_VAL_STOP_ASKED 0x4u
#define VREL_VAL_THRESHOLD_ASKED 0x8u
#define VREL_VAL_START_FAILED 0x10u
#define VREL_VAL_STOP_FAILED 0x20u
#define VREL_VAL_THRESHOLD_FAILED 0x40u
#define VREL_VAL_START_PASSED 0x80u
#define VREL_VAL_STOP_PASSED 0x100u
#define VREL_VAL_THRESHOLD_PASSED 0x200u
#define VREL_VAL_ANY_FAILED                                                                        \
    (VREL_VAL_START_FAILED | VREL_VAL_STOP_FAILED | VREL_VAL_THRESHOLD_FAILED)

/* Failure codes of a validation request. */
#define VREL_VAL_E_INVALID_JSON                                                                    \
    0x8000                          /* a reply that is not JSON, or JSON without error fields      \
                                     */
#define VREL_VAL_E_EMPTY 32769      /* a refusal with an empty body */
#define VREL_VAL_E_SEND 32770       /* the request could not be made or sent */
#define VREL_VAL_E_REFUSED 32771    /* a refusal with an error code or message */
#define VREL_VALIDATOR_URI_MAX 2048 /* longest validation URL (characters) */
#define VREL_VALIDATOR_PATH "validation/files"

/* One registered validator. */
typedef struct vrel_validator {
    int kind;              /* vrel_validator_kind_t */
    char *uri;             /* the URL requests go to (owned) */
    unsigned threshold_kb; /* threshold kind: KiB after which it is asked */
} vrel_validator_t;

/*
 * The receiver's side of the outcomes. Each slot may be NULL (the outcome
 * is then only recorded in the item's state). They are called from a pool
 * worker, or from the caller of vrel_validator_do_validate with a pool size
 * of 0, never with the item's rcv_mutex or a validator lock held.
 */
typedef struct vrel_validator_ops {
    /* A passed start validation: the item's file goes on. */
    void (*sink_moveto_attrprep)(datasess_t *item);
    /* A failed start validation: cancel the new item with the system error
       |sys_errno| (EFILENOTVALID) and the open-error kind |err_kind| (2). */
    void (*sink_cancel_new_ds)(datasess_t *item, int sys_errno, int err_kind);
    /* A failed threshold validation: cancel the running file with the engine
       code |errcode| (110). */
    void (*sink_cancel_running_ds)(datasess_t *item, int errcode);
} vrel_validator_ops_t;

/* Installs a copy of |ops| (NULL: none). Process-wide; the receiver does it at start-up. */
ZV_EXPORT void vrel_validator_set_ops(const vrel_validator_ops_t *ops);

/*
 * The name of |kind| for log lines ("FILE_START_VALIDATOR", ...;
 * "NO_VALIDATOR" for any other value). Never NULL.
 */
ZV_EXPORT const char *vrel_validator_kind_name(int kind);

/*
 * Switches validation on when the engine's configuration has a
 * transfer_validation_uri: creates the list of validators, a pool of
 * |threads| workers named "Validator Thread Pool" when |threads| is not 0,
 * and registers the file start, file stop and threshold validators (the
 * threshold from transfer_validation_threshold_kb; the request time-out is
 * session_timeout_sec, 60 s when no configuration is loaded). Returns 0
 * (also when no URL is configured: nothing is created); 16 (EBUSY) when
 * validation is on already or no validator could be registered
 * ("Couldn't initialize any validator!"); 22 for a URL that does not parse;
 * 12 when memory runs out; the pool's error (positive). On failure nothing
 * stays created.
 */
ZV_EXPORT int vrel_validator_init(int threads);

/*
 * Whether files can be asked about: 0 while validation is on
 * (vrel_validator_init succeeded and vrel_validator_fini was not called
 * since), else 16 (EBUSY). A server refuses a session that validates its
 * files at the open while this is not 0.
 */
int vrel_validator_ready(void);

/*
 * Registers a validator of |kind| for |url| (copied) with |threshold_kb|.
 * Returns 0; 16 (EBUSY) without a list ("Validators list is NULL, failed
 * to register a validator!"); 22 (EINVAL) for a NULL or empty URL or one
 * longer than 2,048 characters; 17 (EEXIST) when |kind| is registered
 * already; 12 (ENOMEM).
 */
ZV_EXPORT int vrel_validator_register(int kind, const char *url, unsigned threshold_kb);

/*
 * Switches validation off: the pool finishes the requests it holds, is
 * shut down and destroyed, and the list is destroyed. Safe when validation
 * is off. Must not be called from a pool worker or a receiver operation.
 */
ZV_EXPORT void vrel_validator_fini(void);

/*
 * The end of |session|'s receiver (its sink loop's validator_fini hook,
 * vrel_ds_sink.h): every validation of its files still out is abandoned -
 * one not yet sent is not sent, one waiting for the service stops waiting
 * within about a second - and ends with its failure verdict delivered like
 * any other (a start's item handed back through sink_cancel_new_ds), so
 * that nothing of the session is touched after this returns. Waits for
 * them, at most twice the request time-out and ten seconds (logged when
 * passed: "Session ends with %d validation(s) still out after %lld ms; their
 * verdicts are dropped"); the requests still out then never touch the
 * session's items (one still queued behind other sessions' requests runs no
 * exchange and delivers nothing), and only one in the middle of recording
 * its verdict is let finish. A validation asked for the session afterwards is refused with
 * 16 (EBUSY), as when validation is off. Must not be called from a pool
 * worker or a receiver operation;
 * the caller must not hold a lock those operations take. NULL is ignored.
 */
void vrel_validator_session_end(vrel_session_t *session);

/*
 * Asks validation |kind| (2 start, 3 stop, 4 threshold) for |item|'s file.
 * Returns 0 when the request was handed to the pool, or the request's own
 * result when it ran inline (pool size 0: 0 passed, else a VREL_VAL_E_*
 * code or 17); 16 (EBUSY) while validation is off or once the item's
 * session has ended (vrel_validator_session_end); 22 (EINVAL) for a NULL
 * item, an item without session, definition, validation flag or rcv_mutex,
 * a kind outside 2..4, or a threshold validation before the file's
 * contiguous bytes (vrel_xfer_contiguous_bytes; its size once its transfer
 * record is done) and its size both reach the threshold (it may be asked
 * again later); 17 (EEXIST) when this
 * validation was asked or decided already, or for a stop validation after
 * a failed start or threshold validation; 32771 when a validation of the
 * file failed already; 12 (ENOMEM); the errno of a failed hand-over to the
 * pool (the validation may then be asked again). The caller must not hold
 * the item's rcv_mutex.
 */
ZV_EXPORT int vrel_validator_do_validate(datasess_t *item, int kind);

/*
 * As vrel_validator_do_validate, but the request always runs on the
 * caller's thread, which waits for the service's answer; its outcome
 * (state bits, file and session error, the receiver's operations) is
 * recorded before it returns. The session event handler asks a received
 * file's stop and threshold validations this way before it finishes the
 * file, so that a refused file is never renamed into place or reported as
 * received. Same results and rules as vrel_validator_do_validate.
 */
ZV_EXPORT int vrel_validator_validate_now(datasess_t *item, int kind);

/*
 * As vrel_validator_do_validate (|now| 0) or vrel_validator_validate_now
 * (|now| non-zero), for a receiver that must not take a file unvalidated:
 * a start or stop validation of a file of a session that validates, which
 * could not be asked (validation off, the item's session ended, no memory,
 * the pool refused it, an item without its rcv_mutex: any result but 0
 * that leaves the kind neither asked nor decided and the file not failed),
 * fails the file as a refusal would: the kind's code (108, 109), the text
 * "Validation service not asked: <reason>" ("file validation is off on
 * this server", "the session has ended", the system error's text), logged,
 * and for a start the item handed back through sink_cancel_new_ds; 0 is
 * then returned. Every other result is vrel_validator_do_validate's (a
 * threshold validation is never failed here: the stop validation follows
 * it). Same rules for the caller.
 */
int vrel_validator_ask_required(datasess_t *item, int kind, int now);

/*
 * Records an outcome of |kind| for |item| under its rcv_mutex: |passed|
 * sets the kind's passed bit; a failure sets its failed bit and the file's
 * error (108 start, 109 stop, 110 threshold) in the item and its transfer
 * record; a kind outside 2..4 sets VREL_VAL_NONE. The caller must not hold
 * the rcv_mutex. NULL is ignored.
 */
void set_ds_validation_state(datasess_t *item, int kind, int passed);

/*
 * Reads a refusal from the validation service: the |len| bytes of |reply|
 * (need not be terminated; NULL with |len| 0 for an empty body). Sets
 * |*code| to the integer at "error"."code" and |*message| to a heap copy of
 * the string at "error"."message" (the caller frees it), or to the failure's
 * own code and text. Returns VREL_VAL_E_EMPTY for an empty body ("Empty
 * JSON response"), VREL_VAL_E_INVALID_JSON for a body that is not JSON or
 * has neither field ("Invalid JSON response"), VREL_VAL_E_REFUSED when a
 * field was found, 12 (ENOMEM) when memory runs out (|*message| NULL).
 */
ZV_EXPORT int vrel_validator_parse_response(const char *reply, size_t len, long *code,
                                            char **message);

/*
 * Waits until no validation of |item| that was asked is still without its
 * verdict, or one of them failed. A request ends within the request
 * time-out (session_timeout_sec); the wait gives up after twice that and
 * ten seconds. Returns 0; ETIMEDOUT (logged) when a verdict never came:
 * the first validation still without one (start, stop, threshold) is then
 * recorded failed, with the text "Validation service did not answer within
 * N s" (start and stop), whatever verdict comes later. The caller must not
 * hold the item's rcv_mutex; NULL returns 0.
 */
ZV_EXPORT int vrel_validator_wait(datasess_t *item);

/* 1 when a start, stop or threshold validation of |item| failed, else 0 (also NULL). */
ZV_EXPORT int vrel_ds_validation_failed(const datasess_t *item);

ZV_END_DECLS

#endif /* VREL_VALIDATOR_H */
