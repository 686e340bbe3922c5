/*
 * vrel_vlink_session.h - a session's side of the virtual links: reading
 * the trunk settings, the session hash, creating the two links, and the
 * trunk's bandwidth schedule.
 *
 * These functions take the pieces of the session they need instead of the
 * session record:
 *  - open and accept call vrel_session_read_local_vlink_conf (with the
 *    trunk of the session's direction, vrel_vlink_trunk_of) to fill this
 *    end's virtual-link settings in the definition, then
 *    vrel_session_vlink_init to create the local and the remote link;
 *  - negotiation calls vrel_bw_scheduler_init (vrel_bwsched.h) and
 *    vrel_session_schedule_bwevents;
 *  - close calls vrel_session_unschedule_bwevents, vrel_bw_scheduler_term
 *    and vrel_vlink_destroy for both links.
 *
 * The schedule's entries carry the session's local link as their context;
 * the link's enabled flag stands for the session's local-link flag.
 *
 * Threads: set-up and close on the caller's thread; the schedule callback
 * runs on whichever thread evaluates the schedule and writes the link's
 * pending change under the link's lock.
 */
#ifndef VREL_VLINK_SESSION_H
#define VREL_VLINK_SESSION_H

#include <stdint.h>
#include <sys/time.h>

#include "vrel_vlink.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

typedef struct zv_uac_user_option_set zv_uac_user_option_set_t;

/* The virtual-link settings of one end of a session (the definition keeps this end's and the
 * peer's). */
typedef struct vrel_vlink_endconf {
    uint8_t enable;         /* the end's virtual link is on */
    uint16_t trunk_id;      /* trunk id */
    uint64_t capacity;      /* bits per second */
    uint32_t target_queue;  /* ms */
    uint32_t min_queue;     /* ms */
    uint32_t tightness_in;  /* 1000 x factor; 0 = unset */
    uint32_t tightness_out; /* 1000 x factor; 0 = unset */
} vrel_vlink_endconf_t;

/* What vrel_session_vlink_init needs of the session. */
typedef struct vrel_vlink_session_conf {
    const zv_uac_trunk_option_set_t *trunk; /* the trunk of the session's direction, or NULL */
    const char *uuid;                       /* the session's 36-character UUID text */
    uint16_t direction;                     /* the definition's direction (1 send, 2 receive) */
    uint32_t ipv6;                          /* the session's IPv6 flag */
    uint32_t max_sock_buf;                  /* the definition's maximum socket buffer (bytes) */
    uint16_t session_trunk_id;              /* the session record's trunk id */
    vrel_vlink_endconf_t local;             /* the definition's settings of this end */
    vrel_vlink_endconf_t peer;              /* the definition's settings of the peer */
    const struct timeval *start;            /* the session's start time (NULL: now) */
    int quiet;                              /* the engine's quiet flag */
} vrel_vlink_session_conf_t;

/* What vrel_session_vlink_init makes. */
typedef struct vrel_vlink_pair {
    vrel_vlink_t *local;  /* owned by the session: vrel_vlink_destroy at close */
    vrel_vlink_t *remote; /*   ... */
    uint16_t hash;        /* the session hash (stored in the session) */
    uint8_t local_on;     /* the session's local-link flag */
    uint8_t remote_on;    /* the session's remote-link flag */
} vrel_vlink_pair_t;

/*
 * The trunk set of |user| for |direction|: the out trunk for 1 (sending),
 * the in trunk for 2 (receiving); NULL for other directions or a NULL user.
 */
ZV_EXPORT const zv_uac_trunk_option_set_t *vrel_vlink_trunk_of(const zv_uac_user_option_set_t *user,
                                                               uint16_t direction);

/*
 * The 16-bit tag of a session on a trunk, from its UUID text: low byte =
 * XOR of the characters at 0-7, 9-12 and 14-17, high byte = XOR of those
 * at 19-22 and 24-35 (the hyphens are skipped). A shorter text counts the
 * characters it has. 0 for NULL.
 */
ZV_EXPORT uint16_t vrel_vlink_session_hash(const char *uuid);

/*
 * Copies the settings of |trunk| into |out| for this end: enable = the
 * policy |policy| is not fixed (0) and the trunk is on; trunk id; target
 * and minimum queue; tightness in and out x 1000; capacity = 50,000,000
 * when the trunk's capacity is a schedule, else its first entry (kilobits
 * per second) x 1000 (50,000,000 when the trunk has no usable entry, with
 * a warning). Nothing changes for a NULL |trunk|. Returns 0; -1 when
 * nothing was read.
 */
ZV_EXPORT int vrel_session_read_local_vlink_conf(const zv_uac_trunk_option_set_t *trunk,
                                                 uint8_t policy, vrel_vlink_endconf_t *out);

/*
 * Creates the session's two links from |conf| into |out|: the session
 * hash; the flags (local = this end's enable, remote = the peer's); the
 * local link (type 1, with the trunk's group, interface, port, TTL, QB
 * factor and ignore-direction settings when a trunk is given) and the
 * remote link (type 2, the peer's settings, no multicast). When the trunk's
 * capacity is a fixed number and the definition's trunk id differs from
 * the session's, the local link gets a pending change of its own capacity
 * (the transmitter announces it at start).
 * Returns 0; -1 after "Error in creating local virtual link, exiting..."
 * or "Error in creating remote virtual link, exiting..." (also on standard
 * error unless |conf|->quiet); nothing is left allocated then. The caller
 * records engine error 81.
 */
ZV_EXPORT int vrel_session_vlink_init(const vrel_vlink_session_conf_t *conf,
                                      vrel_vlink_pair_t *out);

/*
 * Submits the schedule of |trunk| for the local link |local|: every entry i
 * as "<schedule> <i>-<capacity in kbps>" ("Warning: unable to submit change
 * event %s, rc=%d" stops at the first failure), then, when the link is on,
 * clears its pending change and evaluates the schedule once ("Failed to
 * eval scheduled vlink events!"). The scheduler must be started
 * (vrel_bw_scheduler_init). Nothing for a NULL trunk or link, or a
 * capacity that is not a schedule. Returns the number of entries submitted.
 */
ZV_EXPORT int vrel_session_schedule_bwevents(const zv_uac_trunk_option_set_t *trunk,
                                             vrel_vlink_t *local);

/*
 * The schedule's callback: |context| is the local link, |arg| the text
 * after the schedule ("<index>-<kbps>"). With the link on, a valid event
 * becomes the link's pending capacity change unless a change with an index
 * not above this one is already pending. Returns 0; -1 for a malformed
 * event ("Warning: received invalid vl change event %s", "Received invalid
 * vl prio %u", "Received invalid vl capacity%llubps").
 */
ZV_EXPORT int vrel_session_scheduler_issue_vlink(void *context, const char *arg);

/* Removes the schedule entries of the local link |local| (call before destroying it). */
ZV_EXPORT void vrel_session_unschedule_bwevents(vrel_vlink_t *local);

ZV_END_DECLS

#endif /* VREL_VLINK_SESSION_H */
