/*
 * ovra_db_events.h - the events database (table 4, "evnt") of the node
 * database: a node's activity events, each with a per-tenant id, a
 * creation time, the user it concerns, one or more dotted type names
 * ("transfer.started") and a tree of typed data items. Events are listed
 * by type and by any leading part of a type, by id and by time, deleted
 * one by one or purged by age, and checked for whether a user may see
 * them.
 *
 * Keys (t the tenant, e the event id, both decimal texts; registered in
 * "tbl:evnt:{set}"):
 *   "evnt:ver:str"            schema version, "2"
 *   "evnt:enid:incr:<t>"      counter of event ids
 *   "evnt:enid:{zset}:<t>"    every event, score = its id
 *   "evnt:time:{zset}:<t>"    every event, score = its creation time (seconds)
 *   "ei:<t>:<e>"              hash: "id", "time", "user_id" ("(NULL)" when none)
 *   "evnt:type:{set}:<t>"     every type name used in the tenant
 *   "et:<t>:<e>"              list of the event's type names, in order
 *   "evnt:<t>:0:<type>:{zset}"  the events of a full type name
 *   "evnt:<t>:<d>:<part>:{zset}"  the events whose type has <part> at depth d (from 1)
 *   "evnt:<t>:<n+1>::{zset}"  the events with a type of n parts
 *   "ed:<t>:<e>"              hash of the top-level data: "<c>:<name>" to the value text
 *   "ed:<t>:<e>:<k>"          nested object (hash) or list number k, depth first
 * All scores of the type keys are the event id. Keys longer than
 * OVRA_DB_EVENTS_KEY_MAX characters are refused, never cut.
 *
 * Every function returns 0 or an error: EINVAL for NULL required
 * arguments, ENAMETOOLONG for a key over the limit, or the key-value
 * client's code, unless it says otherwise. Writers stop at the first
 * failing command and keep what was written. Calls run their commands one
 * after another on the caller's context; nothing locks across commands.
 */
#ifndef OVRA_DB_EVENTS_H
#define OVRA_DB_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db.h"
#include "ovra_db_fp_perm.h"

ZV_BEGIN_DECLS

/* Current schema version of the events database. */
#define OVRA_DB_EVENTS_VERSION "2"
/* Longest key (characters). */
#define OVRA_DB_EVENTS_KEY_MAX 63
/* Longest type name the part keys are made from (characters). */
#define OVRA_DB_EVENTS_TYPE_MAX 127
/* Size of a data item's name (70 characters and a terminator). */
#define OVRA_DB_EVENTS_NAME_SIZE 71
/* Deepest nesting of a data tree. */
#define OVRA_DB_EVENTS_DEPTH_MAX 32

/* Types of data items. */
#define OVRA_DB_EVENTS_BOOL 'b'   /* value.b, "%d" */
#define OVRA_DB_EVENTS_DOUBLE 'd' /* value.d, "%f" */
#define OVRA_DB_EVENTS_INT 'i'    /* value.i, "%lld" */
#define OVRA_DB_EVENTS_TIME 't'   /* value.t, "%lld" */
#define OVRA_DB_EVENTS_UINT 'u'   /* value.u, "%llu" */
#define OVRA_DB_EVENTS_STRING 's' /* value.s, the text or "(NULL)" */
#define OVRA_DB_EVENTS_JSON 'j'   /* value.s, a JSON text or "(NULL)" */
#define OVRA_DB_EVENTS_LIST 'l'   /* value.items, |count| children stored as a list */
#define OVRA_DB_EVENTS_OBJECT 'o' /* value.items, |count| children stored as a hash */

/* One item of an event's data tree. */
typedef struct ovra_db_events_data {
    char type;                           /* OVRA_DB_EVENTS_*; others are stored as "(NULL)" */
    char name[OVRA_DB_EVENTS_NAME_SIZE]; /* the item's name (ignored inside lists) */
    union {
        int b;
        double d;
        int64_t i;
        int64_t t;
        uint64_t u;
        const char *s;                           /* "s" and "j" */
        const struct ovra_db_events_data *items; /* "l" and "o": the children */
    } value;
    size_t count; /* children of a list or object */
} ovra_db_events_data_t;

/*
 * ovra_db_open_with_check with the name "ovra_db_events", table 4, flags
 * 0, no local server start, ovra_db_events_check_schema_version and
 * OVRA_DB_EVENTS_VERSION. Results as there.
 */
ZV_EXPORT int ovra_db_events_open(zv_db_ctx_t **db);

/* ovra_db_close; |*db| becomes NULL. */
ZV_EXPORT int ovra_db_events_close(zv_db_ctx_t **db);

/*
 * The schema check (ovra_db_schema_check_fn): "evnt:ver:str", absent
 * counting as "2"; an equal version is written back. Otherwise EINVAL,
 * unless |migrate|: version 1 is brought to 2 (every "evnt:enid:{zset}:"
 * set re-scored by its members' numbers). EINVAL for a NULL |expected|, a
 * stored version above the expected one or one the table does not know;
 * the first failing command's code.
 */
ZV_EXPORT int ovra_db_events_check_schema_version(zv_db_ctx_t *db, const char *expected,
                                                  int migrate);

/*
 * The next event id of |tenant| in |*enid| (a heap text; free it), added
 * to the tenant's id set and, scored by the current time, to its time set.
 * On failure nothing is handed out.
 */
ZV_EXPORT int ovra_db_events_get_next_enid(zv_db_ctx_t *db, const char *tenant, char **enid);

/*
 * Writes "ei:<t>:<e>" with the event's creation time (its score in the
 * time set; EINVAL when the event has none) and |user_id| (NULL stored as
 * "(NULL)").
 */
ZV_EXPORT int ovra_db_events_set_info(zv_db_ctx_t *db, const char *tenant, const char *enid,
                                      const char *user_id);

/*
 * Records the |count| types of the event: the tenant's type set, the
 * event's type list, and the full-type and part keys of each type.
 * ENAMETOOLONG (before anything is written) for a type longer than
 * OVRA_DB_EVENTS_TYPE_MAX or whose keys would exceed the key limit;
 * EINVAL for a NULL or empty type.
 */
ZV_EXPORT int ovra_db_events_set_types(zv_db_ctx_t *db, const char *tenant, const char *enid,
                                       char **types, size_t count);

/*
 * Writes the data tree |items| (|count| items, the top level an object):
 * each object as one hash command, each list as one push, nested keys
 * numbered 1, 2, ... depth first in the order their items are met. Empty
 * objects and lists write nothing. EINVAL for a tree deeper than
 * OVRA_DB_EVENTS_DEPTH_MAX or a list or object with children but no
 * array.
 */
ZV_EXPORT int ovra_db_events_set_data(zv_db_ctx_t *db, const char *tenant, const char *enid,
                                      const ovra_db_events_data_t *items, size_t count);

/* Removes the event with all its keys and index entries. Always 0. */
ZV_EXPORT int ovra_db_events_delete_event(zv_db_ctx_t *db, const char *tenant, const char *enid);

/*
 * In tenant "0" and every tenant of "tnid:{zset}": deletes the events
 * created before |time| (seconds; the bound excluded), logging "Started
 * deleting events older than t=%llu for tnid='%s'" and "Finished deleting
 * events older than t=%llu for tnid='%s' in %0.4f seconds, errno=%d"
 * through ovra_db_log(|to_log|, ...). Returns the result of listing the
 * tenants.
 */
ZV_EXPORT int ovra_db_events_delete_events_older_than_timestamp(zv_db_ctx_t *db, uint64_t time,
                                                                int to_log);

/* |*allowed| 1 for an administrator, else 0. Returns 0; EINVAL for NULL. */
ZV_EXPORT int ovra_db_events_get_global_access(const ovra_db_fp_access_id_t *user, int *allowed);

/*
 * Whether |user| may see the event |enid|: an administrator may. Else the
 * first of the event's types that begins with "file.", "permission." or
 * "transfer." and whose data has a string item "file_id" decides: the user
 * needs access to that file or a folder above it in the file database
 * |fp_db| (with |cache|, which may be NULL). Without such a file id the
 * event is visible only to the user its "user_id" names. |enid| NULL
 * leaves the administrator answer. The result is the first command error,
 * else 0.
 */
ZV_EXPORT int ovra_db_events_get_access(zv_db_ctx_t *db, zv_db_ctx_t *fp_db, const char *tenant,
                                        const char *enid, const ovra_db_fp_access_id_t *user,
                                        int *allowed, char *cache);

/*
 * Writes "<first character>:<rest>" of |typed_name| into |buf| (|size|
 * bytes, cut to fit) and returns |buf|; NULL for NULL arguments, an empty
 * name or a |size| of 0.
 */
ZV_EXPORT char *ovra_db_events_get_typed_field(const char *typed_name, char *buf, size_t size);

ZV_END_DECLS

#endif /* OVRA_DB_EVENTS_H */
