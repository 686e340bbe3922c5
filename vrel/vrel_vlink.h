/*
 * vrel_vlink.h - virtual links: sessions sharing a trunk's capacity.
 *
 * A trunk is a shared stretch of network with a known capacity that many
 * sessions cross in the same direction. Every session on the trunk joins
 * one multicast group (239.255.0.(link id mod 256), or ff05::0 for IPv6;
 * port 55001; TTL 1 unless configured), announces in 12-byte statistics
 * datagrams (vrel_vlink_msg.h) how many bytes it has moved, and adds up
 * everybody's announcements into a model of the trunk's common queue: a
 * bucket that fills with the announced bytes and drains at the capacity.
 * The VLINK rate module (vrel_rate_vlink.h) reads the model through the
 * link's rate-control view and slows its session as the queue fills.
 *
 * Each session has two links: the local link (type 1) for the trunk of
 * this end's direction, which owns the multicast socket, broadcasts and
 * models the queue; and the remote link (type 2) for the peer's trunk,
 * without a socket, fed from the peer's reports.
 *
 * Statistics datagrams are not authenticated (the wire format has no room
 * for it): anything on the group can fill the model. Datagrams for another
 * link id or direction, with a zero byte count or with impossible values
 * (a non-zero first byte, a direction other than 0, 1 or 2) are dropped and
 * counted in the link's counters and never reach the model.
 *
 * Threads and locks: a link belongs to its session's data thread, but the
 * management channel reconfigures it and the bandwidth schedule's callback
 * posts changes from whichever thread evaluates the schedule. Every
 * function here takes the link's lock around the record, so no thread ever
 * sees a half-written link. The lock is a leaf: while holding it a
 * function only logs (lock order: link lock, then the logger's locks) and
 * makes socket calls; the control-datagram notification is called after
 * the lock is released. Opening and closing the socket (start, shutdown,
 * on/off changes) must happen on the thread that waits on the socket
 * (the data thread): other threads hand their changes over with
 * vlink_submit_change, and the data thread applies them with
 * vlink_apply_pending.
 */
#ifndef VREL_VLINK_H
#define VREL_VLINK_H

#include <stdint.h>
#include <sys/time.h>

#include "vrel_rate.h"
#include "zv_defs.h"
#include "zv_sockaddr.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

typedef struct zv_uac_trunk_option_set zv_uac_trunk_option_set_t;

/* Link types. */
#define VREL_VLINK_TYPE_LOCAL 1
#define VREL_VLINK_TYPE_REMOTE 2

/* Directions (the session's). */
#define VREL_VLINK_DIR_SEND 1
#define VREL_VLINK_DIR_RECV 2

/* Defaults taken for unset (0) settings. */
#define VREL_VLINK_DEFAULT_CAPACITY 50000000ULL /* bits per second */
#define VREL_VLINK_DEFAULT_PORT 55001
#define VREL_VLINK_DEFAULT_TARGET_QUEUE 100 /* ms */
#define VREL_VLINK_DEFAULT_QB_FACTOR 1.2

/* Entries of the swarm table: one per possible session hash. */
#define VREL_VLINK_SWARM_TABLE_SIZE 65536

/* Bits of vrel_vlink_change_t.what. */
#define VREL_VLINK_CHANGE_ONOFF 0x1    /* turn the link on or off */
#define VREL_VLINK_CHANGE_CAPACITY 0x2 /* take a new capacity */

typedef struct vrel_vlink vrel_vlink_t;

/* A change of the local link, pending until applied. */
typedef struct vrel_vlink_change {
    uint16_t pending;  /* 1 while the change waits */
    uint16_t index;    /* schedule entry that asked for it (the lower index wins) */
    uint16_t link_id;  /* the link the change is for */
    uint16_t on;       /* the on state to take (with VREL_VLINK_CHANGE_ONOFF) */
    uint32_t what;     /* VREL_VLINK_CHANGE_* bits */
    uint64_t capacity; /* bits per second (with VREL_VLINK_CHANGE_CAPACITY) */
} vrel_vlink_change_t;

/* What the VLINK rate module reads. */
typedef struct vrel_vlink_rc_view {
    uint16_t swarm_size;      /* sessions heard on the link in the last tick period (>= 1) */
    const uint64_t *capacity; /* the link's capacity (bits per second) */
    float ql_cur;             /* current queue delay (ms) */
    float ql;                 /* smoothed queue delay (ms) */
    float x;                  /* where the smoothed queue lies between Qmin and Qmax (0..1) */
    float k_inner;            /* tightness exponents */
    float k_outer;            /*   ... */
    vrel_vlink_t *link;       /* the link itself (its lock guards the view) */
} vrel_vlink_rc_view_t;

/* Creation parameters of a link. */
typedef struct vrel_vlink_conf {
    uint16_t link_id;         /* trunk id; 0 becomes 1 */
    uint16_t session_hash;    /* this session's tag on the trunk */
    uint16_t type;            /* VREL_VLINK_TYPE_* */
    uint16_t direction;       /* VREL_VLINK_DIR_* */
    uint8_t enabled;          /* the link is on */
    uint32_t max_sock_buf;    /* bytes, for the multicast socket's buffers */
    uint64_t capacity;        /* bits per second; 0 becomes 50,000,000 */
    uint32_t update_policy;   /* 1 or 2 (the queue model runs for 1) */
    float tightness_in;       /* 1000 x factor; 0 = unset (k_inner 0.5) */
    float tightness_out;      /* 1000 x factor; 0 = unset (k_outer 1.0) */
    uint32_t target_queue;    /* ms; 0 becomes 100 */
    uint32_t min_queue;       /* ms */
    float qb_factor;          /* QB / Qmax; 0 = unset (1.2) */
    uint16_t ttl;             /* multicast TTL; 0 becomes 1, at most 255 */
    uint16_t port;            /* multicast port; 0 becomes 55001 */
    zv_sock_addr_t group;     /* multicast group; family 0 = unset */
    zv_sock_addr_t iface;     /* local interface address; family 0 = unset */
    uint32_t ipv6;            /* 1 for an IPv6 link */
    uint8_t ignore_direction; /* statistics of either direction count */
} vrel_vlink_conf_t;

/*
 * How a link asks for an immediate virtual-link update component in the
 * session's control datagrams (so that the peer's remote link learns a new
 * swarm size or capacity). |vlink_update_immed| may be NULL.
 */
typedef struct vrel_vlink_notify {
    void (*vlink_update_immed)(void *ctx, int count); /* schedule |count| immediate components */
    void *ctx;
} vrel_vlink_notify_t;

/* What happened to the statistics datagrams a link received. */
typedef struct vrel_vlink_counters {
    uint64_t taken;        /* fed into the queue model */
    uint64_t bad_size;     /* not exactly 12 bytes */
    uint64_t bad_type;     /* not type 20 */
    uint64_t impossible;   /* non-zero first byte or a direction above 2 */
    uint64_t foreign_link; /* another link id */
    uint64_t foreign_dir;  /* another direction (without ignore direction) */
    uint64_t zero_bytes;   /* a byte count of 0 */
    uint64_t recv_errors;  /* recoverable receive errors */
    uint64_t send_errors;  /* failed broadcasts */
} vrel_vlink_counters_t;

/* One virtual link; created by vrel_vlink_create, released by vrel_vlink_destroy. */
struct vrel_vlink {
    uint8_t enabled;          /* the link is on */
    uint8_t update_policy;    /* 1 or 2; the queue model runs for 1 */
    uint8_t queue_tick;       /* set when a datagram moved the queue of a send-direction link;
                                 the transmitter sends the smoothed delay and clears it */
    uint8_t ignore_direction; /* statistics of either direction count */
    uint16_t direction;       /* the session's direction */
    uint16_t link_id;         /* trunk id */
    uint16_t session_hash;    /* this session's tag on the trunk */
    uint16_t type;            /* VREL_VLINK_TYPE_* */
    uint32_t target_queue;    /* ms */
    uint32_t min_queue;       /* ms */
    uint64_t Qmax;            /* bytes: capacity x target queue / 8000 */
    uint64_t Qmin;            /* bytes: capacity x minimum queue / 8000 */
    uint64_t QB;              /* bytes: ceiling of the modelled queue */
    uint64_t capacity;        /* bits per second */
    uint16_t ttl;             /* multicast TTL */
    uint16_t port;            /* multicast port */
    uint32_t bytes_rcvd;      /* bytes announced since the last queue update */
    uint64_t Ql;              /* bytes: the modelled queue */
    uint64_t Ql_smooth;       /* bytes: the smoothed queue */
    struct timeval last_queue_update; /* time of day */
    int socket;                       /* multicast UDP socket; -1 when not started */
    zv_sock_addr_t group;             /* the multicast group, with the port */
    zv_sock_addr_t iface;             /* the local interface used for the group */
    uint32_t ipv6;                    /* 1 for an IPv6 link */
    uint16_t link_tick;         /* whole seconds from the tick origin to the last datagram taken */
    uint16_t swarm_counter;     /* distinct session hashes heard since the tick last moved */
    vrel_vlink_change_t change; /* the pending change */
    uint16_t *swarm_table;      /* local links: per session hash, the tick it was last heard in
                                   (0xFFFF at first); owned */
    uint32_t vl_tB;             /* bytes: broadcast when this many bytes are waiting */
    uint32_t vl_tT;             /* ms: broadcast waiting bytes after this long */
    uint32_t bytes_since_bcast; /* bytes of data datagrams since the last broadcast */
    uint32_t max_sock_buf;      /* bytes */
    struct timeval last_bcast;  /* time of day */
    struct timeval tick_origin; /* time of day, at creation */
    struct timeval last_senderr_log; /* time of day */
    vrel_rate_module_t *rate_module; /* this link's VLINK rate module (not owned), or NULL */
    vrel_vlink_rc_view_t rc;         /* the rate-control view; ends with the pointer to the link */
    uint16_t prev_swarm_size;        /* the swarm size last computed (0 at creation) */
    vrel_vlink_counters_t stat;      /* statistics datagrams received */
    zv_mutex_t lock;                 /* guards every field above (leaf lock) */
};

/*
 * Creates a link from |conf| at time |now| (NULL: the clock): defaults for
 * unset values, the queue bounds, for a local link the swarm table, the
 * group (the configured one, which must be a multicast address and then
 * also decides IPv4 or IPv6; else 239.255.0.(link id & 0xff) or ff05::0)
 * and the interface (the configured one, which must be an address of this
 * host of the group's family; else the unspecified address). The socket
 * stays closed. An enabled link logs "vlink init: ...".
 * Returns the link, or NULL after an error line: "Error creating vlink:
 * insufficient memory", "Error creating vlink: invalid type %d", "Error
 * creating vlink swarm_table: insufficient memory", "vrel_vlink_init
 * failed: invalid update policy (%d)", "vrel_vlink_init failed: invalid
 * multicast group address [%s]", "vrel_vlink_init failed: invalid local
 * interface address [%s]". The caller records engine error 81.
 */
ZV_EXPORT vrel_vlink_t *vrel_vlink_create(const vrel_vlink_conf_t *conf, const struct timeval *now);

/*
 * Leaves the group, closes the socket ("vlink failed to leave multicast
 * group %s on interface %s (%d)" does not stop the release) and frees the
 * swarm table and the record. NULL is ignored. No other thread may use the
 * link any more (remove its schedule entries first, vrel_vlink_session.h).
 */
ZV_EXPORT void vrel_vlink_destroy(vrel_vlink_t *link);

/*
 * Sets |link| back to the defaults: capacity 50,000,000, link id 1, update
 * policy 1, k_inner 0.5, k_outer 1.0, target queue 100, minimum queue 0,
 * Qmax 625,000, Qmin 0, QB 750,000, swarm size 1, every other value zero
 * (the swarm table refilled, the counters cleared). An open socket is
 * closed first; the socket is -1 afterwards. The lock and the swarm table
 * stay.
 */
ZV_EXPORT void vrel_vlink_reset(vrel_vlink_t *link);

/*
 * Takes the capacity |capacity| (bits per second): the QB/Qmax ratio (at
 * least 1) is kept and Qmax, Qmin and QB are recomputed ("Set vlink %hu to
 * %llubps Qmax=%llu Qmin=%llu QB=%llu" at debug level 1). A capacity of 0
 * is refused (nothing changes).
 */
ZV_EXPORT void vrel_vlink_set_speed(vrel_vlink_t *link, uint64_t capacity);

/* Recomputes the current and smoothed queue delays and the position from the queue. */
ZV_EXPORT void vrel_vlink_update_vlq_info(vrel_vlink_t *link);

/*
 * The remote link's queue as the peer reports it: stores |ql| and
 * |ql_smooth| (bytes, each at most QB) and recomputes the delays.
 */
ZV_EXPORT void vrel_vlink_set_queue(vrel_vlink_t *link, uint64_t ql, uint64_t ql_smooth);

/* The remote link's swarm size as the peer reports it (0 is taken as 1). */
ZV_EXPORT void vrel_vlink_set_swarm_size(vrel_vlink_t *link, uint16_t swarm_size);

/* Switches the link's enabled flag (the remote link follows the peer's state). */
ZV_EXPORT void vrel_vlink_set_enabled(vrel_vlink_t *link, int on);

/* A consistent copy of the link's rate-control figures. */
typedef struct vrel_vlink_rc_snap {
    uint8_t enabled;
    uint16_t swarm_size;
    uint64_t capacity; /* bits per second */
    float ql_cur, ql, x, k_inner, k_outer;
} vrel_vlink_rc_snap_t;

/*
 * Copies |view|'s figures (and its link's capacity and on state) into
 * |out| under the link's lock. A view without a link gives its own values
 * and capacity 0 when it has no capacity pointer. Returns 0; -1 for NULL
 * arguments.
 */
ZV_EXPORT int vrel_vlink_rc_snapshot(const vrel_vlink_rc_view_t *view, vrel_vlink_rc_snap_t *out);

/*
 * Takes one statistics datagram |data| of |len| bytes received at |now|
 * (NULL: the clock) into the link's model: the checks (size 12, type 20,
 * possible values, link id, direction, non-zero byte count; each refusal
 * counted in the link's counters, the size logged as "vlink_check_and_update,
 * invalid stat msg (size %d)"), the queue update (policy 1), the tick and
 * swarm count. When a send-direction link's swarm size changes, |notify|
 * is asked for one immediate update component. Returns 0 (also for every
 * dropped datagram); -1 for NULL arguments.
 */
int vlink_process_stat(vrel_vlink_t *link, const uint8_t *data, size_t len,
                       const struct timeval *now, const vrel_vlink_notify_t *notify);

/*
 * Reads one datagram (up to 2048 bytes) from the readable multicast socket
 * of an enabled link and takes it (vlink_process_stat). Returns 0; the
 * engine code of an unrecoverable receive error ("vlink error in receiving
 * msg, returned %d, errno=%d"). A disabled link, a closed socket and
 * recoverable errors (EINTR, EAGAIN, EMSGSIZE, ECONNRESET, ECONNREFUSED,
 * ENOBUFS, ENOTCONN) give 0.
 */
int vlink_check_and_update(vrel_vlink_t *link, const vrel_vlink_notify_t *notify);

/* Adds |bytes| (a data datagram's wire size) to the bytes since the last broadcast. */
void vlink_add_bytes(vrel_vlink_t *link, uint32_t bytes);

/*
 * Broadcasts the waiting bytes when the link is on and at least vl_tB
 * bytes wait. Returns 0, or -1 when the send failed (the bytes stay for the
 * next broadcast; "Error in sending vlink stat msg, errno=%d" at most once
 * a second).
 */
int vlink_check_bytes_and_broadcast(vrel_vlink_t *link);

/*
 * Broadcasts the waiting bytes when there are any and more than vl_tT ms
 * have passed since the last broadcast at |now| (NULL: the clock); nothing
 * while the socket is closed. Returns 0 or -1 as above.
 */
int vlink_check_time_and_broadcast(vrel_vlink_t *link, const struct timeval *now);

/*
 * Opens the multicast socket of an enabled local link: broadcast triggers
 * from the capacity, a non-blocking UDP socket bound to the link's port
 * with address reuse (the sessions of one host share it; on this platform
 * the socket hears only its own group), the group joined on the interface,
 * the outgoing interface and TTL (hop limit for IPv6) set (failures there
 * only warn). Returns 0 (also when the socket is already open); 82 on any
 * failure (the line names it; what was opened stays in the record for
 * vlink_local_shutdown or destroy), also for a disabled or a remote link.
 */
int vlink_local_start(vrel_vlink_t *link);

/*
 * Leaves the group and closes the socket; the swarm counts start again.
 * Returns 0; 93 when the link is off or the group cannot be left or the
 * socket cannot be closed.
 */
int vlink_local_shutdown(vrel_vlink_t *link);

/* The socket to wait on (-1 when not started). */
int vlink_socket(vrel_vlink_t *link);

/*
 * For the transmitter: 1 when the queue-tick flag was set (it is cleared),
 * with the smoothed queue delay (ms) in |ql_ms| (may be NULL); else 0.
 */
int vlink_take_queue_tick(vrel_vlink_t *link, float *ql_ms);

/*
 * Applies |change| to the local link now (data thread): nothing, and the
 * change stays pending, unless it is pending and for this link id. A
 * capacity (bit 0x2, non-zero) is taken as vrel_vlink_set_speed does
 * ("Changing local virtual link %hu from %llubps to %llubps"), the
 * broadcast triggers are recomputed and a send-direction link asks
 * |notify| for one immediate update component. With bit 0x1 ("Turning
 * virtual link %s") the link is turned on (its rate module enabled and the
 * socket started, when |adaptive|; "Error: failed to turn on local virtual
 * link") or off ("Error: failed to shutdown local virtual link"); its
 * enabled flag then takes the change's on value. The change's pending flag
 * is cleared. |change| may be the link's own pending change.
 */
void vlink_reconf_local(vrel_vlink_t *link, vrel_vlink_change_t *change,
                        const vrel_vlink_notify_t *notify, int adaptive);

/*
 * Hands |change| from another thread (the management channel) to the data
 * thread: it becomes the link's pending change with index 0, so a schedule
 * entry does not replace it. Returns 0; -1 when it is not pending or is for
 * another link id (it is then only logged at debug level).
 */
int vlink_submit_change(vrel_vlink_t *link, const vrel_vlink_change_t *change);

/*
 * Data thread: applies the link's pending change when it turns the link on
 * or off or brings a capacity other than the link's (vlink_reconf_local);
 * a pending capacity equal to the link's is just cleared. Returns 1 when a
 * change was applied, else 0.
 */
int vlink_apply_pending(vrel_vlink_t *link, const vrel_vlink_notify_t *notify, int adaptive);

/* A copy of the link's counters (zeroed for NULL). */
void vlink_get_counters(vrel_vlink_t *link, vrel_vlink_counters_t *out);

/* 1 when |trunk|'s capacity is a bandwidth schedule (its first entry has a schedule), else 0. */
int vlink_trunk_capacity_is_schedule(const zv_uac_trunk_option_set_t *trunk);

/*
 * The queue-time bracket of a capacity: 40 ms below 5,000,000 bits per
 * second, 10 ms up to 200,000,000, 5 ms above; and the broadcast triggers
 * derived from it: |tB| (bytes the trunk carries in a tenth of it) and
 * |tT| (ms). Outputs may be NULL.
 */
uint32_t vlink_queue_bracket(uint64_t capacity, uint32_t *tB, uint32_t *tT);

ZV_END_DECLS

#endif /* VREL_VLINK_H */
