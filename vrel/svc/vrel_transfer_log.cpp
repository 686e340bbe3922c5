/*
 * Builds heap records of a session's state and writes them to the node database from a queue
 * thread, so that callers don't wait for the database. The builders copy texts and counters into a
 * record; an item carrying it goes through vrel_ds_kv_log_enqueue to the thread, which draws any
 * id still needed, writes the record and frees the item. The start spec of kind 1 comes first,
 * because it draws the ids that later records read from the cache in vrel_ds_db_t. At the end the
 * queue is stopped before the handles are detached, since the thread writes through them.
 */
#include "vrel_transfer_log.h"

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "mgmtmess.h"
#include "ovra_db_auth.h"
#include "ovra_db_events.h"
#include "parse_config_options_server.h"
#include "uac_cache.h"
#include "vrel.h"
#include "vrel_ds_session.h"
#include "vrel_ds_stats.h"
#include "vrel_error.h"
#include "vrel_rateparams.h"
#include "vrel_session_def.h"
#include "zv_db_script.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_queue.h"
#include "zv_sockaddr.h"
#include "zv_str.h"
#include "zv_time.h"

// The row is the event kind minus one, so the started pair must stay first and the ended pair
// second. Events keep a pointer to a row and vrel_ds_free_event leaves it alone, so the table
// needs static storage.
const char *const xfer_event_types[2][2] = {{"download.started", "transfer.started"},
                                            {"download.ended", "transfer.ended"}};

namespace {

// Atomic because the map can be replaced while another thread translates a code. Null selects the
// built-in fallback in vrel_ds_log_mgmt_errcode.
std::atomic<int (*)(int)> g_errmap{nullptr};

// The transfer-log queue hung at the session's kv_log_q: the blocking queue
// and the count of items not yet written. Lock order: |lock| is a leaf.
struct kv_log_queue {
    // Enqueued to and dequeued from without |lock| held: a dequeue blocks while the queue is
    // empty, and holding the lock there would stop the producers.
    zv_concurrent_queue_t *q = nullptr;
    zv_mutex_t lock;          // guards the fields below
    zv_cond_t idle;           // on |lock|: signalled when |pending| falls to 0
    uint64_t pending = 0;     // queued or being written
    bool full_logged = false; // the queue's being full was logged since it last took an item
    bool abandon = false;     // the close's drain gave up: items taken now are dropped
    uint64_t abandoned = 0;   // items dropped so
};

// Null before vrel_ds_kv_log_init and after vrel_ds_kv_log_queue_fini; the queue functions use
// this to recognise a session without a log.
kv_log_queue *queue_of(vrel_session_t *session) {
    return session != nullptr ? static_cast<kv_log_queue *>(session->kv_log_q) : nullptr;
}

// The result is borrowed from the session and is null until vrel_ds_db_attach has allocated the
// handles. Several builders test just this pointer before they read the session.
vrel_ds_db_t *db_of(vrel_session_t *session) {
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    return ds != nullptr ? ds->ds_db : nullptr;
}

// Wall-clock microseconds since 1970. The seconds are widened before the multiplication, so the
// product is computed in 64 bits: 5 s and 250000 us give 5250000.
uint64_t now_usec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// The log's start time, taken once: the session's start time, else now.
uint64_t start_usec(vrel_session_t *session, vrel_ds_db_t *db) {
    // Zero means not taken yet. End times, counter samples and the transfer id draw are all
    // computed from this one value, so it must not move during a session; a session start time set
    // after the first call is not picked up.
    if (db->start_usec == 0) {
        if (session->start_time.tv_sec != 0)
            db->start_usec = static_cast<uint64_t>(session->start_time.tv_sec) * 1000000u +
                             static_cast<uint64_t>(session->start_time.tv_usec);
        else
            db->start_usec = now_usec();
    }
    return db->start_usec;
}

// Keeps null as null, so a record can tell a missing text from an empty one. Running out of memory
// throws, which lets a builder fill many fields without a test after each; its catch block turns
// the exception into a code.
char *dup_or_null(const char *text) {
    if (text == nullptr)
        return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr)
        throw std::bad_alloc();
    return copy;
}

// For fields that must hold a text: null becomes a heap copy of the empty string, which the
// record's free function releases like any other.
char *dup_text(const char *text) {
    return dup_or_null(text != nullptr ? text : "");
}

// Integer division drops the remainder, so 1999 bps gives 1 and 10000000 bps gives 10000. An unset
// rate is reported as 0 instead of its marker value.
uint64_t kbps(uint64_t bps) {
    return bps == VREL_RATE_UNSET ? 0 : bps / 1000u;
}

// The definition's id wins when it is not empty, then the session's uuid, then the empty string.
// The pointer is borrowed and must not be freed.
const char *transfer_id(vrel_session_t *session) {
    const char *id = session->def != nullptr ? session->def->ax_id : nullptr;
    if (id != nullptr && id[0] != '\0')
        return id;
    return session->head.uuid != nullptr ? session->head.uuid : "";
}

int endpoint_of(const vrel_session_t *session) {
    return session->server ? OVRA_DB_TRANSFERS_ENDPOINT_SERVER : OVRA_DB_TRANSFERS_ENDPOINT_CLIENT;
}

// Numeric text of an address; "" for an unset family.
void addr_text(const zv_sock_addr_t *addr, char *buf, size_t size) {
    // Terminated first, because the formatter runs for IPv4 and IPv6 alone and other families must
    // leave an empty string.
    buf[0] = '\0';
    if (addr->ss_family == AF_INET || addr->ss_family == AF_INET6)
        zv_sock_get_ipaddrstr(addr, buf, size);
}

// This end's address: the bound one, or the one the peer saw when bound to a wildcard.
void local_addr_text(const vrel_session_t *session, char *buf, size_t size) {
    addr_text(&session->local_addr, buf, size);
    if (buf[0] == '\0' || strcmp(buf, "0.0.0.0") == 0 || strcmp(buf, "::") == 0) {
        char seen[ZV_SOCK_IPADDRSTR_LEN];
        addr_text(&session->seen_addr, seen, sizeof(seen));
        if (seen[0] != '\0')
            zv_str_ncpy(buf, seen, size);
    }
}

// The session's source list: its own working list, else the definition's current chunk.
void source_list(const vrel_session_t *session, char *const **paths, uint32_t *count) {
    *paths = nullptr;
    *count = 0;
    // Both results are borrowed from the session, so the builder copies them with copy_list before
    // it hands the record out.
    if (session->src_paths != nullptr) {
        *paths = session->src_paths;
        *count = session->src_count;
    } else if (session->def != nullptr) {
        // The chunk index may count past the number of slots and wraps by the remainder: with n
        // slots, index n names slot 0 again.
        const vrel_pathchunk_t *c =
            &session->def->chunks[session->def->chunk_index % VREL_PATHCHUNK_SLOTS];
        // A slot without paths leaves the null list and the zero count set above.
        if (c->paths != nullptr) {
            *paths = c->paths;
            *count = c->count;
        }
    }
}

// A missing or empty list gives null, so callers set their count from the result and not from the
// input. Null entries become empty strings, which keeps positions and count unchanged.
char **copy_list(char *const *list, size_t count) {
    if (list == nullptr || count == 0)
        return nullptr;
    char **out = static_cast<char **>(calloc(count, sizeof(char *)));
    if (out == nullptr)
        throw std::bad_alloc();
    for (size_t i = 0; i < count; i++) {
        out[i] = strdup(list[i] != nullptr ? list[i] : "");
        if (out[i] == nullptr) {
            // Exactly the i copies made so far are freed before the throw, because the list is not
            // yet owned by any record.
            for (size_t j = 0; j < i; j++)
                free(out[j]);
            free(out);
            throw std::bad_alloc();
        }
    }
    return out;
}

// A heap copy of a cached id text, read under the id lock.
char *cached_id(vrel_ds_db_t *db, char *vrel_ds_db_t::*field) {
    // Before vrel_ds_db_open has set up the mutex there is none to take, so the guard gets a null
    // pointer. The copy is made under the lock because set_cached_id may free the text at any
    // moment afterwards.
    zv::mutex_guard g(db->lock_ready ? &db->ids_lock : nullptr);
    return dup_or_null(db->*field);
}

// Takes ownership of |value|, which the caller must not free or use afterwards. The old text is
// freed inside the lock, so no cached_id call can be copying it at that time.
void set_cached_id(vrel_ds_db_t *db, char *vrel_ds_db_t::*field, char *value) {
    zv::mutex_guard g(db->lock_ready ? &db->ids_lock : nullptr);
    free(db->*field);
    db->*field = value;
}

/*
 * The opening every record builder shares: 22 without a place for the
 * record (or for the node id, where the builder hands one out), the places
 * cleared first; 22 when the builder's inputs are missing (|inputs|); 0
 * and nothing built for a kind the builder does not answer
 * (|kind_applies|); nothing when the builder goes on.
 */
template <class Record>
std::optional<int> open_builder(Record **record, bool inputs, bool kind_applies) {
    if (record == nullptr)
        return EINVAL;
    *record = nullptr;
    // Inputs are tested before the kind, so a missing handle gives EINVAL even for a kind the
    // builder would have ignored.
    if (!inputs)
        return EINVAL;
    // Success with a null record: callers have to look at the record, not just at the code, before
    // they queue anything.
    if (!kind_applies)
        return 0;
    return std::nullopt;
}

template <class Record>
std::optional<int> open_builder(char **node_id, Record **record, bool inputs, bool kind_applies) {
    // Both places are tested before either is cleared, so a call refused here leaves the caller's
    // variables as they were.
    if (node_id == nullptr || record == nullptr)
        return EINVAL;
    *node_id = nullptr;
    return open_builder(record, inputs, kind_applies);
}

// The default for records that hold numbers only, such as precalc figures and counters.
template <class Record> void no_texts(Record *) {}

// Frees a record under construction: its texts (|FreeTexts|), then the record.
template <class Record, void (*FreeTexts)(Record *)> struct record_free {
    // FreeTexts releases what the record points to but not the record, hence the second free.
    // Records come from calloc, so free is the matching release.
    void operator()(Record *r) const {
        FreeTexts(r);
        free(r);
    }
};

template <class Record, void (*FreeTexts)(Record *) = no_texts<Record>>
using record_ptr = std::unique_ptr<Record, record_free<Record, FreeTexts>>;

// A zeroed heap record, freed with its texts unless the builder hands it out (release()).
template <class Record, void (*FreeTexts)(Record *) = no_texts<Record>>
record_ptr<Record, FreeTexts> new_record() {
    // Zeroed memory makes each text pointer null, which is what allows the free function to run on
    // a record that an exception left half filled. A failed allocation gives a null pointer, which
    // the builders turn into ENOMEM.
    return record_ptr<Record, FreeTexts>(static_cast<Record *>(calloc(1, sizeof(Record))));
}

} // namespace

/* ---- Error map ---------------------------------------------------------- */

void vrel_ds_log_set_errmap(int (*map)(int engine_code)) {
    g_errmap.store(map);
}

// The map is loaded once into a local. Reading the global for the test and again for the call
// could find it changed to null in between.
int vrel_ds_log_mgmt_errcode(int engine_code) {
    int (*map)(int) = g_errmap.load();
    if (map != nullptr)
        return map(engine_code);
    // Without a map, success stays 0 and any other engine code collapses into ERR_UNDEFINED.
    return engine_code == 0 ? 0 : ERR_UNDEFINED;
}

const char *vrel_ds_log_mgmt_errstr(int engine_code) {
    const int code = vrel_ds_log_mgmt_errcode(engine_code);
    // Code 1 stands for an engine error the management codes have no row for: its own text
    // says what happened ("VREL error" would not).
    const char *text = code == ZV_MGMT_ERR_VREL && engine_code != 0 ? vrel_errno2str(engine_code)
                                                                    : zv_mgmt_err2str(code);
    // Callers can copy or print the result without a null test.
    return text != nullptr ? text : "";
}

/* ---- Handles ------------------------------------------------------------ */

int vrel_ds_db_open(vrel_ds_db_t *handles, const char *access_key) try {
    // A result of 0 does not mean that reporting is on: when the transfer database cannot be
    // opened or no tenant is found, the function still returns 0 and clears |activity|. Error
    // codes come from unreadable server options, from logging being switched off, or from an
    // exception. Callers have to read the flags, as vrel_ds_db_attach does.
    if (handles == nullptr)
        return EINVAL;
    // Opening the same handles again must not initialise a mutex that may be in use, so the flag
    // remembers it until vrel_ds_db_close destroys it.
    if (!handles->lock_ready) {
        zv_mutex_init(&handles->ids_lock);
        handles->lock_ready = 1;
    }
    zv_uac_server_option_set_t *server = nullptr;
    int rc = zv_get_server_option_set(&server);
    if (rc != 0 || server == nullptr) {
        // A successful call that delivers no option set is treated as EINVAL, so this branch never
        // returns 0.
        if (rc == 0)
            rc = EINVAL;
        zv_err("Could not read uac server options, errno=%d", rc);
        zv_err("Disabled usage and activity reporting");
        return rc;
    }
    // A quiet engine overrides the server option: with activity_logging set and quiet set,
    // activity is 0.
    const int quiet = g_vrel != nullptr && g_vrel->quiet != 0;
    handles->activity = (!quiet && server->activity_logging) ? 1 : 0;
    if (!handles->activity) {
        if (zv_dbg_level() > 0) {
            zv_dbg("Neither usage nor activity reporting enabled");
            zv_dbg("Skipped db connection");
        }
        // Being switched off by configuration is told apart from a failed database connection,
        // which returns 0 below.
        return EINVAL;
    }
    rc = ovra_db_transfers_open(&handles->xfer);
    if (rc != 0) {
        zv_log("Disabled activity reporting, err=%d", rc);
        handles->activity = 0;
        handles->xfer = nullptr;
        return 0;
    }
    // Events are optional. Without them the transfer records are still written, and
    // vrel_ds_db_attach leaves event_logging off.
    if (ovra_db_events_open(&handles->events) != 0)
        handles->events = nullptr;
    char *tenant = nullptr;
    if (access_key != nullptr && access_key[0] != '\0') {
        rc = ovra_db_auth_get_tenant_id_from_access_key(handles->xfer, access_key, &tenant);
    } else {
        // Without an access key the records go under tenant "0", the same fallback write_item
        // uses. It is a heap copy so that it can be freed like a looked-up tenant.
        tenant = strdup("0");
        rc = tenant != nullptr ? 0 : ENOMEM;
    }
    // An empty tenant counts as a failure, since the records would otherwise be filed under no
    // tenant. Everything opened so far is closed again.
    if (rc != 0 || tenant == nullptr || tenant[0] == '\0') {
        zv_log("Disabled activity reporting, err=%d", rc != 0 ? rc : EINVAL);
        free(tenant);
        handles->activity = 0;
        ovra_db_transfers_close(&handles->xfer);
        if (handles->events != nullptr)
            ovra_db_events_close(&handles->events);
        return 0;
    }
    // Frees the tenant of an earlier open. A session's tenant_id borrows this text, which is why
    // vrel_ds_db_attach sets it again after each open.
    free(handles->tenant);
    handles->tenant = tenant;
    // Set last, once handle and tenant are both in place; draw_ids clears it when the ids of a
    // transfer cannot be drawn.
    handles->reporting = 1;
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

// The log thread must have ended before this call: it writes through these handles and takes the
// mutex that is destroyed below. The structure itself remains the caller's and can be opened
// again.
int vrel_ds_db_close(vrel_ds_db_t *handles) {
    if (handles == nullptr)
        return EINVAL;
    if (handles->xfer != nullptr)
        ovra_db_transfers_close(&handles->xfer);
    if (handles->events != nullptr)
        ovra_db_events_close(&handles->events);
    handles->activity = 0;
    handles->reporting = 0;
    handles->start_spec_built = 0;
    free(handles->tenant);
    handles->tenant = nullptr;
    {
        // The inner block releases the guard before the mutex is destroyed.
        zv::mutex_guard g(handles->lock_ready ? &handles->ids_lock : nullptr);
        // Each id text kept in the cache has to be listed here; a new one that is left out would
        // leak and would survive into the next open.
        for (char *vrel_ds_db_t::*f :
             {&vrel_ds_db_t::xnid, &vrel_ds_db_t::snid, &vrel_ds_db_t::ms_count,
              &vrel_ds_db_t::ms_part, &vrel_ds_db_t::retry, &vrel_ds_db_t::xfer_id}) {
            free(handles->*f);
            handles->*f = nullptr;
        }
    }
    if (handles->lock_ready) {
        zv_mutex_destroy(&handles->ids_lock);
        handles->lock_ready = 0;
    }
    return 0;
}

// Returns the code of the open, but the session's fields are set in either case and decide whether
// anything is logged.
int vrel_ds_db_attach(vrel_session_t *session, const char *access_key) {
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    if (ds == nullptr)
        return EINVAL;
    // A second attach reuses the structure, and it is kept after a failed open until
    // vrel_ds_db_detach frees it.
    if (ds->ds_db == nullptr) {
        ds->ds_db = static_cast<vrel_ds_db_t *>(calloc(1, sizeof(vrel_ds_db_t)));
        if (ds->ds_db == nullptr)
            return ENOMEM;
    }
    // A null key means the definition's local access key. An empty string is passed on as it is
    // and leads to tenant "0".
    if (access_key == nullptr && session->def != nullptr)
        access_key = session->def->local_access_key;
    int rc = vrel_ds_db_open(ds->ds_db, access_key);
    vrel_ds_db_t *db = ds->ds_db;
    // Both conditions are needed, because an open that failed halfway reports through |activity|
    // and not through its result.
    const int on = db->activity && db->xfer != nullptr;
    // The session borrows the handle and the tenant text; the structure in ds_db keeps owning
    // them.
    session->kv_db = on ? db->xfer : nullptr;
    session->tenant_id = on ? db->tenant : nullptr;
    session->activity_logging = on ? 1 : 0;
    session->event_logging = (on && db->events != nullptr) ? 1 : 0;
    // A fresh attach has written nothing yet, so the start spec counts as not logged.
    session->start_spec_logged = 0;
    return rc;
}

int vrel_ds_db_detach(vrel_session_t *session) {
    if (session == nullptr)
        return EINVAL;
    // The borrowed pointers and the flags are cleared before the handles are closed, so the
    // session does not keep pointers to freed memory. Calling it again finds ds_db null and
    // returns 0.
    session->kv_db = nullptr;
    session->tenant_id = nullptr;
    session->activity_logging = 0;
    session->event_logging = 0;
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    if (ds == nullptr || ds->ds_db == nullptr)
        return 0;
    vrel_ds_db_close(ds->ds_db);
    free(ds->ds_db);
    ds->ds_db = nullptr;
    return 0;
}

/* ---- Builders ----------------------------------------------------------- */

int vrel_ds_init_multi_session(vrel_ds_db_t *handles, uint64_t count, uint64_t part) {
    // Stores the number of parts and this part's number as decimal texts, the form in which the
    // retry count lookup takes the part.
    if (handles == nullptr)
        return EINVAL;
    char *c = static_cast<char *>(malloc(VREL_DS_MS_TEXT_SIZE));
    char *p = static_cast<char *>(malloc(VREL_DS_MS_TEXT_SIZE));
    // Both buffers are obtained before either is stored, so running out of memory leaves the
    // earlier pair in the cache.
    if (c == nullptr || p == nullptr) {
        free(c);
        free(p);
        return ENOMEM;
    }
    snprintf(c, VREL_DS_MS_TEXT_SIZE, "%" PRIu64, count);
    snprintf(p, VREL_DS_MS_TEXT_SIZE, "%" PRIu64, part);
    set_cached_id(handles, &vrel_ds_db_t::ms_count, c);
    set_cached_id(handles, &vrel_ds_db_t::ms_part, p);
    return 0;
}

namespace {

/*
 * The user a session's records speak for: the login user, this end's access key and this end's
 * token user id, the facts its start spec records, each with its length so that no text can
 * pose as two.
 */
std::string session_user(const vrel_session_t *session) {
    // The texts "ab" and "c" with no token user give "2:ab;1:c;0:;", while "a" and "bc" give
    // "1:a;2:bc;0:;". Joined without lengths, both would read "abc". A null part and an empty one
    // count as the same.
    const vrel_session_def_t *def = session->def;
    const bool server = session->server != 0;
    const char *parts[] = {def != nullptr ? def->remoteuser : nullptr,
                           server ? session->auth.access_key
                                  : (def != nullptr ? def->local_access_key : nullptr),
                           def != nullptr ? def->node_id_user : nullptr};
    std::string out;
    for (const char *p : parts) {
        const char *text = p != nullptr ? p : "";
        out += std::to_string(strlen(text)) + ":" + text + ";";
    }
    return out;
}

// The user of a transfer, set by the first session that asks, in one step on the server.
// KEYS: the user key, the table's registry set ("" for none). ARGV: the asking session's user.
constexpr const char *kTransferUserScript = "local v = redis.call('GET', KEYS[1])\n"
                                            "if not v then\n"
                                            "  v = ARGV[1]\n"
                                            "  redis.call('SET', KEYS[1], v)\n"
                                            "  if KEYS[2] ~= '' then\n"
                                            "    redis.call('SADD', KEYS[2], KEYS[1])\n"
                                            "  end\n"
                                            "end\n"
                                            "return v\n";

// 0 with |*same| true when |user| is the user of transfer |x| (becoming it when it has none).
int transfer_user_is(zv_db_ctx_t *ctx, const char *t, const char *x, const std::string &user,
                     bool *same) {
    *same = false;
    // One key per tenant and transfer node id. A change to its form, or to the text of
    // session_user, makes running transfers look as if they belonged to someone else.
    const std::string key = std::string("xfer:user:") + t + ":" + x;
    zv_db_reply_t *r = nullptr;
    // Two keys and one argument. For table 0 the second key is empty, which makes the script skip
    // the registration in the table's set.
    int rc = zv_db_eval(ctx, kTransferUserScript, &r, 2, 1, key.c_str(),
                        ctx->table > 0 ? ctx->table_set_key : "", user.c_str());
    // A reply that is no string cannot be compared, so it is an error and not a mismatch; a
    // mismatch would move the session to another transfer id.
    if (rc == 0 && (r == nullptr || r->type != ZV_DB_REPLY_STRING || r->data == nullptr))
        rc = EINVAL;
    // On the first call for a transfer the script stores and returns this session's own text, so
    // the comparison succeeds. Later sessions get the stored text back and match only if theirs is
    // identical.
    if (rc == 0)
        *same = user == std::string(static_cast<const char *>(r->data), r->value);
    zv_db_free_reply(&r);
    return rc;
}

// The transfer id a session that is not the user of its named transfer records instead: "u"
// and 36 hex digits of SHA-256 over its user and the named id, so that its own parts and retries
// still meet in one transfer and it fits the id field.
std::string own_transfer_id(const std::string &user, const char *xfer_id) {
    // The same user and id always give the same result, without anything being stored. The user
    // text closes its last part with ";" and states each length, so characters cannot shift
    // between it and the id.
    const std::string text = user + xfer_id;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An empty string reports failure; draw_transfer turns it into ENOMEM. The length test covers
    // the 18 digest bytes read below.
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 18)
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out = "u";
    // The high half of each byte comes first: 0x3f adds "3" and then "f".
    for (unsigned int i = 0; i < 18; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

/*
 * The transfer node id of |xfer_id| for this session into |*x|, and the transfer id its records
 * name into |*id|: the named transfer when this session's user is its user (or it has none
 * yet); otherwise a transfer of the session's own (own_transfer_id), never another user's.
 */
int draw_transfer(vrel_session_t *session, vrel_ds_db_t *db, const char *xfer_id, char **x,
                  std::string *id) {
    const std::string user = session_user(session);
    *id = xfer_id;
    // The first round tries the named transfer, the second the session's own id. There is no
    // third, so the loop cannot go on hunting for a free id.
    for (int attempt = 0; attempt < 2; attempt++) {
        int rc = ovra_db_transfers_get_xnid(db->xfer, db->tenant, id->c_str(), endpoint_of(session),
                                            start_usec(session, db), x);
        // A call that succeeds without delivering an id is turned into EINVAL.
        if (rc != 0 || *x == nullptr) {
            zv_err("Could not generate xnid for xfer_id='%s', rc=%d", id->c_str(), rc);
            return rc != 0 ? rc : EINVAL;
        }
        bool same = false;
        // On a failure here |*x| stays set and remains the caller's to free, which draw_ids does
        // at its fail label.
        if ((rc = transfer_user_is(db->xfer, db->tenant, *x, user, &same)) != 0) {
            zv_err("Could not read the user of xfer_id='%s', rc=%d", id->c_str(), rc);
            return rc;
        }
        if (same)
            return 0;
        // The id of the other user's transfer is released before the next round overwrites the
        // pointer.
        free(*x);
        *x = nullptr;
        if (attempt == 0) {
            *id = own_transfer_id(user, xfer_id);
            if (id->empty())
                return ENOMEM;
            zv_log("Transfer id '%s' belongs to another user: this session's records start "
                   "transfer '%s'",
                   xfer_id, id->c_str());
        }
    }
    // Reached when both ids have a different user. |*x| is null here, so no node id of that
    // transfer reaches the cache.
    zv_err("Transfer id '%s' belongs to another user, and so does '%s'", xfer_id, id->c_str());
    return EEXIST;
}

// Draws the ids of a start spec of kind 1, and the transfer id the records name into |*id|. 0,
// or the failure's code with reporting off.
int draw_ids(vrel_session_t *session, vrel_ds_db_t *db, const char *xfer_id, std::string *id) {
    // The three pointers start as null so that the fail label can free them from any point.
    const vrel_session_def_t *def = session->def;
    char *x = nullptr;
    char *s = nullptr;
    char *retry = nullptr;
    int rc = draw_transfer(session, db, xfer_id, &x, id);
    if (rc != 0)
        goto fail;
    // From here on the messages and the cached transfer id name the transfer really drawn, which
    // may differ from the one asked for.
    xfer_id = id->c_str();
    rc = ovra_db_transfers_get_snid(db->xfer, db->tenant, x,
                                    session->head.uuid != nullptr ? session->head.uuid : "", &s);
    if (rc != 0 || s == nullptr) {
        rc = rc != 0 ? rc : EINVAL;
        zv_err("Could not generate snid for xfer_id='%s', rc=%d", xfer_id, rc);
        goto fail;
    }
    // Node ids count from 0 and parts from 1: node 2 of a cluster of 4 is stored as part "3" of
    // "4". Without a definition the session is part 1 of 1.
    rc = vrel_ds_init_multi_session(db, def != nullptr ? def->cluster_num_nodes : 1,
                                    (def != nullptr ? def->cluster_node_id : 0) + 1ull);
    if (rc != 0) {
        zv_err("Could not initialize multi_session data for xfer_id='%s', rc=%d", xfer_id, rc);
        goto fail;
    }
    {
        // The part just stored is read back as text for the retry count. The block keeps |part| in
        // a scope of its own, because C++ does not allow a goto to jump over an initialised
        // variable in the same scope.
        char *part = cached_id(db, &vrel_ds_db_t::ms_part);
        rc = ovra_db_transfers_get_retry_count(db->xfer, db->tenant, x, part, &retry);
        free(part);
    }
    if (rc != 0 || retry == nullptr) {
        rc = rc != 0 ? rc : EINVAL;
        zv_err("Could not initialize retry data for xfer_id='%s', rc=%d", xfer_id, rc);
        goto fail;
    }
    // The cache takes over the three ids once all of them exist, so a failed draw doesn't leave a
    // new xnid beside an old snid. They are no longer freed here after that.
    set_cached_id(db, &vrel_ds_db_t::xnid, x);
    set_cached_id(db, &vrel_ds_db_t::snid, s);
    set_cached_id(db, &vrel_ds_db_t::retry, retry);
    set_cached_id(db, &vrel_ds_db_t::xfer_id, dup_or_null(xfer_id));
    return 0;
// Only failures arrive here, with the pointers still owned by this function. Reporting goes off
// while the handles stay open.
fail:
    free(x);
    free(s);
    free(retry);
    zv_log("Disabled transfer reporting.");
    db->reporting = 0;
    return rc;
}

} // namespace

int vrel_ds_init_start_spec(vrel_session_t *session, int kind, char **node_id,
                            ovra_db_transfers_start_spec_t **record) try {
    // Kind 1 opens the transfer and draws its ids; kind 2 describes the session again with the ids
    // already cached and leaves the id and the session count empty.
    vrel_ds_db_t *db = db_of(session);
    if (auto done = open_builder(node_id, record, db != nullptr && session->def != nullptr,
                                 kind == 1 || kind == 2))
        return *done;
    const vrel_session_def_t *def = session->def;
    std::string xfer_id = transfer_id(session);
    if (kind == 1) {
        // The ids are drawn before the record is allocated, since the record must name the
        // transfer that draw_transfer settled on. The session's own text is passed and not
        // |xfer_id|, because the call overwrites that string while it still needs the name asked
        // for.
        int rc = draw_ids(session, db, transfer_id(session), &xfer_id);
        if (rc != 0)
            return rc;
    }
    auto h = new_record<ovra_db_transfers_start_spec_t, ovra_db_transfers_free_start_spec>();
    if (h == nullptr)
        return ENOMEM;
    ovra_db_transfers_start_spec_t *r = h.get();
    const int server = session->server != 0;
    r->id = dup_text(kind == 1 ? xfer_id.c_str() : "");
    // Each end records its own token user and access key and leaves the other end's fields empty.
    // The cluster ids below are known for both ends and just change places with the role.
    r->client_token_user_id = dup_text(server ? "" : def->node_id_user);
    r->server_token_user_id = dup_text(server ? def->node_id_user : "");
    r->client_access_key = dup_text(server ? "" : def->local_access_key);
    r->server_access_key = dup_text(server ? session->auth.access_key : "");
    r->client_cluster_id = dup_text(server ? session->peer_cluster_id : session->cluster_id);
    r->server_cluster_id = dup_text(server ? session->cluster_id : session->peer_cluster_id);
    r->auth_type = static_cast<int>(session->auth.type);
    r->direction = ovra_db_transfers_get_direction_const(def->direction);
    r->endpoint = endpoint_of(session);
    char *const *paths = nullptr;
    uint32_t count = 0;
    source_list(session, &paths, &count);
    r->source_paths = copy_list(paths, count);
    // Taken from the copy, so the count is 0 whenever the list is null.
    r->num_source_paths = r->source_paths != nullptr ? count : 0;
    r->destination_path = dup_or_null(def->dest);
    r->tags = dup_or_null(def->metatags);
    r->cookie = dup_or_null(def->cookie);
    r->remote_host = dup_or_null(def->remotehost);
    r->remote_user = dup_or_null(def->remoteuser);
    r->vrel_port = def->udp_port;
    r->ssh_port = def->ssh_port;
    r->dgram_size = def->dgram_size;
    vrel_rate_params_t rates;
    vrel_session_rates_get(session, &rates);
    r->rate_policy = ovra_db_transfers_get_rate_policy_const(rates.policy);
    r->target_rate_kbps = kbps(rates.target_rate);
    r->min_rate_kbps = kbps(rates.min_rate);
    r->vlink_id = session->trunk_id;
    r->cipher = ovra_db_transfers_get_cipher_const(def->cipher);
    r->keepalive = def->keepalive ? 1 : 0;
    r->http_fallback = def->http_fallback ? 1 : 0;
    r->http_fallback_port = def->http_fallback_port;
    char proxy[ZV_SOCK_IPADDRSTR_LEN];
    // An address without an IPv4 or IPv6 family is recorded as an empty text.
    addr_text(&def->peer_addr, proxy, sizeof(proxy));
    r->proxy = dup_text(proxy);
    // Only bit 0x8 of the policy matters here: 0x9 gives 1 and 0x7 gives 0.
    r->create_dir = (def->create_policy & 0x8) ? 1 : 0;
    r->overwrite_policy = ovra_db_transfers_get_overwrite_policy_const(def->overwrite);
    r->resume_policy = ovra_db_transfers_get_resume_policy_const(def->resume);
    r->lock_target_rate = session->rates.target_rate_lock ? 1 : 0;
    r->lock_min_rate = session->rates.min_rate_lock ? 1 : 0;
    r->lock_rate_policy = session->rates.policy_lock ? 1 : 0;
    r->target_rate_percentage = session->rates.target_pct;
    r->cludes = copy_list(def->patterns, def->pattern_count);
    r->num_cludes = r->cludes != nullptr ? def->pattern_count : 0;
    r->precalc_enabled = def->precalc == VREL_PRECALC_YES ? 1 : 0;
    r->submission_time_usec = start_usec(session, db);
    // A node count of 0 means a single session and is recorded as 1. Kind 2 records 0.
    r->multi_session = kind == 1 ? (def->cluster_num_nodes != 0 ? def->cluster_num_nodes : 1) : 0;
    // The node file is the root of whichever side of the path this session works on: the source
    // when it sends, the destination when it receives.
    if (def->direction == VREL_DIR_SEND)
        r->source_root_id = dup_or_null(def->node_file_id);
    else
        r->destination_root_id = dup_or_null(def->node_file_id);
    r->job_id = dup_or_null(def->user_str);

    // The log thread reads this flag in write_item, possibly at the same moment, hence the atomic
    // access. The paths are final only for a definition that is neither chunked nor kept alive,
    // since both can bring further sources later.
    std::atomic_ref<uint8_t>(db->source_paths_final)
        .store((def->chunked == 0 && !def->keepalive) ? 1 : 0);
    if (kind == 1)
        db->start_spec_built = 1;
    *node_id = cached_id(db, &vrel_ds_db_t::snid);
    *record = h.release();
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int vrel_ds_init_precalc(vrel_session_t *session, int kind, char **node_id,
                         ovra_db_transfers_precalc_t **record) try {
    vrel_ds_db_t *db = db_of(session);
    if (auto done = open_builder(node_id, record, db != nullptr, kind >= 1 && kind <= 3))
        return *done;
    auto r = new_record<ovra_db_transfers_precalc_t>();
    if (r == nullptr)
        return ENOMEM;
    // Read once into a local, so that the state and the counts come from the same call.
    vrel_session_stats_t st;
    vrel_session_stats_read(session, &st);
    // The status depends on the byte count as well as the state, so both have to come from that
    // reading.
    r->status = ovra_db_transfers_get_precalc_status_const(
        static_cast<int>(st.pre_state), static_cast<unsigned long>(st.pre_bytes));
    r->bytes_expected = st.pre_bytes;
    r->directories_expected = st.pre_dirs;
    r->files_expected = st.pre_files;
    r->files_excluded = st.pre_excluded;
    r->files_special = st.pre_special;
    r->files_failed = st.pre_failed;
    *node_id = cached_id(db, &vrel_ds_db_t::snid);
    *record = r.release();
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int vrel_ds_init_session(vrel_session_t *session, int kind, char **node_id,
                         ovra_db_transfers_session_t **record) try {
    vrel_ds_db_t *db = db_of(session);
    if (auto done = open_builder(node_id, record, db != nullptr, kind >= 1 && kind <= 3))
        return *done;
    auto r = new_record<ovra_db_transfers_session_t, ovra_db_transfers_free_session>();
    if (r == nullptr)
        return ENOMEM;
    const uint64_t start = start_usec(session, db);
    vrel_session_stats_t st;
    vrel_session_stats_read(session, &st);
    // Kind 3 is a progress update: identity, addresses, start time and status stay zero or null,
    // and just the counters, rates and error below are filled.
    if (kind == 1 || kind == 2) {
        const int server = session->server != 0;
        r->id = dup_text(session->head.uuid);
        r->client_node_id = dup_text(server ? session->peer_node_id : session->node_id);
        r->server_node_id = dup_text(server ? session->node_id : session->peer_node_id);
        char local[ZV_SOCK_IPADDRSTR_LEN];
        char peer[ZV_SOCK_IPADDRSTR_LEN];
        // The local address is this end's, the peer's comes from the UDP peer; the two lines below
        // assign them to client and server by role.
        local_addr_text(session, local, sizeof(local));
        zv_sock_addr_t peer_addr;
        vrel_session_get_peer_udp(session, &peer_addr, nullptr);
        addr_text(&peer_addr, peer, sizeof(peer));
        r->client_ip_address = dup_text(server ? peer : local);
        r->server_ip_address = dup_text(server ? local : peer);
        if (session->def != nullptr) {
            // Parts count from 1, matching the text draw_ids stores.
            r->multi_session_part = session->def->cluster_node_id + 1ull;
            r->retry_timeout = session->def->retry_timeout;
        }
        char *retry = cached_id(db, &vrel_ds_db_t::retry);
        // The cached text is decimal. Before the ids are drawn there is none, and the count is 0.
        r->retry_count = retry != nullptr ? strtoull(retry, nullptr, 10) : 0;
        free(retry);
        r->start_time_usec = start;
        // Kind 1 is the start and is running by definition. Kind 2 is the end, where the session's
        // error code alone decides between failed and completed.
        if (kind == 1)
            r->status = OVRA_DB_TRANSFERS_STATUS_RUNNING;
        else
            r->status = session->error.code != 0 ? OVRA_DB_TRANSFERS_STATUS_FAILED
                                                 : OVRA_DB_TRANSFERS_STATUS_COMPLETED;
    }
    // Derived from the start and the measured duration and not from the clock: a start of 1000000
    // and 250000 elapsed give 1250000. The end therefore cannot lie before the start when the wall
    // clock is set back.
    r->end_time_usec = start + st.elapsed_usec;
    r->elapsed_usec = st.elapsed_usec;
    r->bytes_transferred = st.xfer_bytes;
    r->bytes_written = st.file_bytes;
    // Each lost block counts at full size: 3 blocks of 1400 bytes give 4200. The cast keeps the
    // product in 64 bits.
    r->bytes_lost = static_cast<uint64_t>(session->block_size) * st.blocks_lost;
    r->files_completed = db->file_num;
    r->directories_completed = db->src.counts[VREL_DS_SRC_DIR_CREATES];
    vrel_rate_params_t rates;
    vrel_session_rates_get(session, &rates);
    r->target_rate_kbps = kbps(rates.target_rate);
    r->min_rate_kbps = kbps(rates.min_rate);
    r->calc_rate_kbps = kbps(vrel_rate_calc_get(session));
    // The round-trip time is rounded to a whole number before it is scaled: 12.6 becomes 13 and
    // then 13000, and 0.4 becomes 0.
    r->network_delay_usec = static_cast<uint64_t>(lroundf(session->rtt.srtt)) * 1000u;
    r->error_code = session->error.code;
    r->error_desc = dup_text(session->error.message);
    *node_id = cached_id(db, &vrel_ds_db_t::snid);
    *record = r.release();
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int vrel_ds_init_file(vrel_session_t *session, const vrel_xfer_t *xfer, const char *file_id,
                      uint64_t elapsed_usec, int file_type, const char *csum, int kind,
                      ovra_db_transfers_file_t **record) try {
    // Kind 1 describes a file's start, kind 2 its end, and kind 3 fills just the fields common to
    // all at the bottom. No node id is handed out: the log thread draws it from the path.
    if (auto done =
            open_builder(record, session != nullptr && xfer != nullptr, kind >= 1 && kind <= 3))
        return *done;
    auto r = new_record<ovra_db_transfers_file_t, ovra_db_transfers_free_file>();
    if (r == nullptr)
        return ENOMEM;
    const uint64_t start = static_cast<uint64_t>(xfer->start_time.tv_sec) * 1000000u +
                           static_cast<uint64_t>(xfer->start_time.tv_usec);
    if (kind == 2) {
        r->end_time_usec = start + elapsed_usec;
        // Either sign of failure is enough, so a file in the failed state without an error code is
        // not recorded as completed.
        const int failed = xfer->errcode != 0 || xfer->state == VREL_XFER_FAILED;
        r->status =
            failed ? OVRA_DB_TRANSFERS_FILE_STATUS_FAILED : OVRA_DB_TRANSFERS_FILE_STATUS_COMPLETED;
        // At the end the type comes from the file's own checksum data. At the start the session's
        // mode is recorded instead, with an empty checksum text.
        r->checksum_type = ovra_db_transfers_get_file_checksum_type_const(xfer->csum.value[0]);
        r->checksum = dup_text(csum);
    } else if (kind == 1) {
        r->end_time_usec = 0;
        r->status = OVRA_DB_TRANSFERS_FILE_STATUS_TRANSFERRING;
        r->checksum_type = ovra_db_transfers_get_file_checksum_type_const(session->csum_mode);
        r->checksum = dup_text("");
    }
    if (kind == 1 || kind == 2) {
        r->id = dup_text(file_id);
        r->start_time_usec = start;
        r->size = xfer->fsize;
        r->type = file_type;
        r->start_byte = xfer->start_bytes;
    }
    // Set for all kinds, because write_item looks up the file's node id by this path.
    r->path = dup_text(xfer->name);
    r->elapsed_usec = elapsed_usec;
    r->error_code = xfer->errcode;
    r->error_desc = dup_text(vrel_ds_log_mgmt_errstr(xfer->errcode));
    r->bytes_written = xfer->progress_counter;
    *record = r.release();
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

// There is no catch block here as in the other builders, because the record holds numbers only and
// nothing called for its fields copies a text. Adding a text field with dup_text would need one.
int vrel_ds_init_counter(vrel_session_t *session, int kind, ovra_db_transfers_counter_t **record) {
    vrel_ds_db_t *db = db_of(session);
    if (auto done = open_builder(record, db != nullptr, kind == 3))
        return *done;
    const uint64_t sample = start_usec(session, db) + vrel_stat_get(&session->stats.elapsed_usec);
    // Callers may ask as often as they like: if the last sample was at 5000000, none is built
    // before 5000000 plus VREL_DS_SAMPLE_USEC. The result is then 0 with a null record. A last
    // sample of 0 means none was taken, so the first call passes.
    if (db->last_sample_usec != 0 && sample < db->last_sample_usec + VREL_DS_SAMPLE_USEC)
        return 0;
    auto r = new_record<ovra_db_transfers_counter_t>();
    if (r == nullptr)
        return ENOMEM;
    r->current_time = sample;
    r->transferred_bytes = vrel_stat_get(&session->stats.file_bytes);
    // Recorded after the allocation, so a failed attempt does not use up the interval.
    db->last_sample_usec = sample;
    *record = r.release();
    return 0;
}

// Frees the texts but not the event, as the record deleter and vrel_ds_kv_log_item_free expect;
// both free the structure themselves. The type names are static and are skipped. Clearing the
// structure makes a second call find nulls.
void vrel_ds_free_event(vrel_ds_event_t *event) {
    if (event == nullptr)
        return;
    for (char *vrel_ds_event_t::*f :
         {&vrel_ds_event_t::id, &vrel_ds_event_t::user_id, &vrel_ds_event_t::file_id,
          &vrel_ds_event_t::direction, &vrel_ds_event_t::tags, &vrel_ds_event_t::remote_host,
          &vrel_ds_event_t::transfer_id, &vrel_ds_event_t::session_id, &vrel_ds_event_t::status,
          &vrel_ds_event_t::error_desc})
        free(event->*f);
    memset(event, 0, sizeof(*event));
}

int vrel_ds_init_event(vrel_session_t *session, int kind, vrel_ds_event_t **event) try {
    vrel_ds_db_t *db = db_of(session);
    if (auto done = open_builder(event, db != nullptr && session->def != nullptr,
                                 kind == VREL_DS_EVENT_STARTED || kind == VREL_DS_EVENT_ENDED))
        return *done;
    auto e = new_record<vrel_ds_event_t, vrel_ds_free_event>();
    if (e == nullptr)
        return ENOMEM;
    const vrel_session_def_t *def = session->def;
    const uint64_t start = start_usec(session, db);
    // The kinds accepted above must be 1 and 2 for this index to stay within the table.
    e->types = xfer_event_types[kind - 1];
    e->type_count = 2;
    // The event carries the transfer's node id, or an empty text when no start spec has drawn one.
    e->id = cached_id(db, &vrel_ds_db_t::xnid);
    if (e->id == nullptr)
        e->id = dup_text("");
    e->user_id = dup_or_null(def->node_id_user);
    e->file_id = dup_or_null(def->node_file_id);
    e->direction = dup_text(
        ovra_db_transfers_get_direction_str(ovra_db_transfers_get_direction_const(def->direction)));
    e->tags = dup_or_null(def->metatags);
    e->remote_host = dup_or_null(def->remotehost);
    e->ssh_port = def->ssh_port;
    // The cached id is the one the records were written under, which can be the session's own id.
    // The named id serves only while nothing is cached.
    e->transfer_id = cached_id(db, &vrel_ds_db_t::xfer_id);
    if (e->transfer_id == nullptr)
        e->transfer_id = dup_text(transfer_id(session));
    e->session_id = dup_text(session->head.uuid);
    e->start_time_usec = start;
    // An end time of 0 marks a transfer still running.
    e->end_time_usec =
        kind == VREL_DS_EVENT_ENDED ? start + vrel_stat_get(&session->stats.elapsed_usec) : 0;
    int status = OVRA_DB_TRANSFERS_STATUS_RUNNING;
    if (kind == VREL_DS_EVENT_ENDED)
        status = session->error.code != 0 ? OVRA_DB_TRANSFERS_STATUS_FAILED
                                          : OVRA_DB_TRANSFERS_STATUS_COMPLETED;
    e->status = dup_text(ovra_db_transfers_get_status_str(status));
    e->error_code = session->error.code;
    e->error_desc = dup_text(session->error.message);
    e->files_completed = db->file_num;
    e->bytes_transferred = vrel_stat_get(&session->stats.xfer_bytes);
    e->target_rate_kbps = kbps(def->rates.target_rate);
    e->min_rate_kbps = kbps(vrel_rates_min_get(&session->rates));
    e->directories_completed = db->src.counts[VREL_DS_SRC_DIR_CREATES];
    *event = e.release();
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int vrel_ds_log_event(vrel_ds_db_t *handles, int kind, const char *enid,
                      const vrel_ds_event_t *event) {
    // An unknown kind is ignored with success before the pointers are looked at, so it gives 0
    // even with null arguments.
    if (kind != VREL_DS_EVENT_STARTED && kind != VREL_DS_EVENT_ENDED)
        return 0;
    if (handles == nullptr || event == nullptr || handles->events == nullptr || enid == nullptr)
        return EINVAL;
    // User, types and data are written in three calls, and the first failure ends the sequence. An
    // event may then be left with its first parts only.
    int rc = ovra_db_events_set_info(handles->events, handles->tenant, enid, event->user_id);
    if (rc != 0)
        return rc;
    char *types[2] = {const_cast<char *>(event->types[0]), const_cast<char *>(event->types[1])};
    // Capped at 2, the size of the local array.
    rc = ovra_db_events_set_types(handles->events, handles->tenant, enid, types,
                                  event->type_count < 2 ? event->type_count : 2);
    if (rc != 0)
        return rc;
    // The 22 entries added below are not checked against the array's size, so VREL_DS_EVENT_ITEMS
    // must be raised together with any new one.
    ovra_db_events_data_t items[VREL_DS_EVENT_ITEMS] = {};
    size_t n = 0;
    auto text = [&](char type, const char *name, const char *value) {
        ovra_db_events_data_t &d = items[n++];
        d.type = type;
        zv_str_ncpy(d.name, name, sizeof(d.name));
        // Borrowed from the event, which therefore has to live until ovra_db_events_set_data has
        // returned.
        d.value.s = value;
    };
    auto u64 = [&](const char *name, uint64_t value) {
        ovra_db_events_data_t &d = items[n++];
        d.type = OVRA_DB_EVENTS_UINT;
        zv_str_ncpy(d.name, name, sizeof(d.name));
        d.value.u = value;
    };
    text(OVRA_DB_EVENTS_STRING, "id", event->id);
    text(OVRA_DB_EVENTS_STRING, "user_id", event->user_id);
    text(OVRA_DB_EVENTS_STRING, "file_id", event->file_id);
    text(OVRA_DB_EVENTS_STRING, "direction", event->direction);
    // Marked as JSON and not as a string, because the tags are already JSON text.
    text(OVRA_DB_EVENTS_JSON, "tags", event->tags);
    text(OVRA_DB_EVENTS_STRING, "remote_host", event->remote_host);
    u64("ssh_port", event->ssh_port);
    text(OVRA_DB_EVENTS_STRING, "transfer_id", event->transfer_id);
    text(OVRA_DB_EVENTS_STRING, "session_id", event->session_id);
    u64("start_time_usec", event->start_time_usec);
    u64("end_time_usec", event->end_time_usec);
    text(OVRA_DB_EVENTS_STRING, "status", event->status);
    {
        // Filled by hand because an error code is signed, and the two helpers cover only texts and
        // unsigned numbers.
        ovra_db_events_data_t &d = items[n++];
        d.type = OVRA_DB_EVENTS_INT;
        zv_str_ncpy(d.name, "error_code", sizeof(d.name));
        d.value.i = event->error_code;
    }
    text(OVRA_DB_EVENTS_STRING, "error_desc", event->error_desc);
    u64("files_completed", event->files_completed);
    u64("bytes_transferred", event->bytes_transferred);
    u64("avg_rate_kbps", event->avg_rate_kbps);
    u64("target_rate_kbps", event->target_rate_kbps);
    u64("min_rate_kbps", event->min_rate_kbps);
    u64("max_rate_kbps", event->max_rate_kbps);
    u64("current_rate_kbps", event->current_rate_kbps);
    u64("directories_completed", event->directories_completed);
    return ovra_db_events_set_data(handles->events, handles->tenant, enid, items, n);
}

/* ---- Queue and thread --------------------------------------------------- */

void vrel_ds_kv_log_item_free(vrel_ds_kv_log_item_t *item) {
    if (item == nullptr)
        return;
    // Releases the texts inside the record by kind; the record itself is freed after the switch.
    // Precalc and counter records hold no texts and take the default. A new kind with texts needs
    // a case here or they leak.
    switch (item->kind) {
    case VREL_DS_KV_START_SPEC:
        ovra_db_transfers_free_start_spec(
            static_cast<ovra_db_transfers_start_spec_t *>(item->record));
        break;
    case VREL_DS_KV_SESSION:
        ovra_db_transfers_free_session(static_cast<ovra_db_transfers_session_t *>(item->record));
        break;
    case VREL_DS_KV_FILE:
        ovra_db_transfers_free_file(static_cast<ovra_db_transfers_file_t *>(item->record));
        break;
    case VREL_DS_KV_EVENT:
        vrel_ds_free_event(static_cast<vrel_ds_event_t *>(item->record));
        break;
    default:
        break;
    }
    free(item->record);
    free(item->node_id);
    free(item);
}

namespace {

void item_free_cb(void *item) {
    vrel_ds_kv_log_item_free(static_cast<vrel_ds_kv_log_item_t *>(item));
}

// One item: ids drawn and records written (failures logged, the item dropped).
void write_item(vrel_ds_db_t *db, vrel_ds_kv_log_item_t *item) {
    static const char fn[] = "vrel_ds_kv_log_thread";
    // Without an open database the item is dropped silently; the thread still frees it and lowers
    // the count.
    if (db == nullptr || db->xfer == nullptr)
        return;
    zv_db_ctx_t *ctx = db->xfer;
    const char *t = db->tenant != nullptr ? db->tenant : "0";
    // The ids are those cached at the time of writing. Copies are used so that no lock is held
    // during the database calls, and they are freed at the end of the function.
    char *x = cached_id(db, &vrel_ds_db_t::xnid);
    char *s = cached_id(db, &vrel_ds_db_t::snid);
    // For events the mapped value goes unused: there the item's action holds the event kind.
    const int action = ovra_db_transfers_get_action_const(item->action);
    const char *xs = x != nullptr ? x : "(NULL)";
    const char *ss = s != nullptr ? s : "(NULL)";
    int rc = 0;
    switch (item->kind) {
    case VREL_DS_KV_START_SPEC:
        rc = ovra_db_transfers_set_start_spec_info(
            ctx, t, x, item->node_id,
            static_cast<const ovra_db_transfers_start_spec_t *>(item->record), action,
            std::atomic_ref<uint8_t>(db->source_paths_final).load());
        if (rc != 0)
            zv_err("Internal error - %s: could not write start spec for  tnid='%s', xnid='%s', "
                   "snid='%s', rc=%d",
                   fn, t, xs, ss, rc);
        break;
    case VREL_DS_KV_PRECALC:
        rc = ovra_db_transfers_set_precalc_info(
            ctx, t, x, item->node_id,
            static_cast<const ovra_db_transfers_precalc_t *>(item->record), action);
        if (rc != 0)
            zv_err("Internal error - %s: could not write precalc for  tnid='%s', xnid='%s', "
                   "snid='%s', rc=%d",
                   fn, t, xs, ss, rc);
        break;
    case VREL_DS_KV_SESSION:
        rc = ovra_db_transfers_set_session_info(
            ctx, t, x, item->node_id,
            static_cast<const ovra_db_transfers_session_t *>(item->record), action);
        // The transfer's state changes only after the session record has been stored, and just for
        // start and stop; progress updates leave it alone.
        if (rc == 0 &&
            (action == OVRA_DB_TRANSFERS_ACTION_START || action == OVRA_DB_TRANSFERS_ACTION_STOP))
            rc = ovra_db_transfers_update_state_by_action(ctx, t, x, item->node_id, action);
        if (rc != 0)
            zv_err("Internal error - %s: could not write session for  tnid='%s', xnid='%s', "
                   "snid='%s', rc=%d",
                   fn, t, xs, ss, rc);
        break;
    case VREL_DS_KV_FILE: {
        auto *r = static_cast<ovra_db_transfers_file_t *>(item->record);
        // The id is stored in the item, so vrel_ds_kv_log_item_free releases it along with the
        // record.
        rc = ovra_db_transfers_get_fnid(ctx, t, x, r->path, &item->node_id);
        if (rc == 0 && item->node_id == nullptr)
            rc = EINVAL;
        // Start and stop change the file's state before its details are written, and a failed
        // change skips the details.
        if (rc == 0 &&
            (action == OVRA_DB_TRANSFERS_ACTION_START || action == OVRA_DB_TRANSFERS_ACTION_STOP))
            rc = ovra_db_transfers_change_file_state(ctx, t, x, s, item->node_id, action);
        if (rc == 0)
            rc = ovra_db_transfers_set_file_info(ctx, t, x, item->node_id, r, action);
        if (rc != 0)
            zv_err("Internal error - %s: could not initialize file information for  tnid='%s', "
                   "xnid='%s', snid='%s', path='%s'",
                   fn, t, xs, ss, r->path != nullptr ? r->path : "");
        break;
    }
    case VREL_DS_KV_COUNTER: {
        auto *r = static_cast<const ovra_db_transfers_counter_t *>(item->record);
        // The counter's id is drawn from its sample time, not from the time of writing, so a delay
        // in the queue does not shift it.
        rc = ovra_db_transfers_get_next_cnid(ctx, t, x, r->current_time, &item->node_id);
        if (rc == 0)
            rc = ovra_db_transfers_set_counter_info(ctx, t, x, item->node_id, r, action);
        if (rc != 0)
            zv_err("Internal error - %s: could not initialize bandwidth counters for  "
                   "tnid='%s', xnid='%s', snid='%s'",
                   fn, t, xs, ss);
        break;
    }
    case VREL_DS_KV_EVENT: {
        rc = db->events != nullptr ? ovra_db_events_get_next_enid(db->events, t, &item->node_id)
                                   : EINVAL;
        // The action is the event kind here, which vrel_ds_log_event checks against started and
        // ended.
        if (rc == 0)
            rc = vrel_ds_log_event(db, static_cast<int>(item->action), item->node_id,
                                   static_cast<const vrel_ds_event_t *>(item->record));
        if (rc != 0)
            zv_err("Internal error - %s: could not initialize event information for  "
                   "tnid='%s', xnid='%s', snid='%s'",
                   fn, t, xs, ss);
        break;
    }
    default:
        break;
    }
    free(x);
    free(s);
}

} // namespace

int vrel_ds_kv_log_init(vrel_session_t *session) try {
    if (session == nullptr)
        return EINVAL;
    // A second call keeps the existing queue, whose items and thread may be in use.
    if (session->kv_log_q != nullptr)
        return 0;
    auto *kq = new kv_log_queue();
    kq->q = zv_concurrent_queue_create(item_free_cb, 0);
    // Lock and condition are not yet initialised here, so deleting the structure is all the
    // clean-up needed.
    if (kq->q == nullptr) {
        delete kq;
        zv_err("Could not initialize kv log queue!");
        return ENOMEM;
    }
    zv_mutex_init(&kq->lock);
    zv_cond_init(&kq->idle, &kq->lock);
    // Published last, so queue_of does not hand out a queue whose lock is still missing.
    session->kv_log_q = kq;
    return 0;
} catch (...) {
    zv_err("Could not initialize kv log queue!");
    return zv::exception_code(__func__);
}

// Takes items one at a time until the queue is shut down or fails. Each item taken is freed here
// and counted off, whether it was written or dropped.
void *vrel_ds_kv_log_thread(void *arg) {
    auto *session = static_cast<vrel_session_t *>(arg);
    kv_log_queue *kq = queue_of(session);
    zv_thread_setname("zv-kvlog");
    if (zv_dbg_level() >= 2)
        zv_dbg("Starting kv log thread");
    if (kq == nullptr)
        return nullptr;
    for (;;) {
        void *taken = nullptr;
        int rc = zv_concurrent_dequeue(kq->q, &taken);
        // This code is the normal end, after vrel_ds_kv_log_queue_stop has shut the queue down.
        // Both branches end the thread; the debugging one passes through the closing message.
        if (rc == -EBUSY) {
            if (zv_dbg_level() >= 1)
                zv_dbg("kv_log_thread() kv log queue was shutdown, stopping the thread.");
            else
                return nullptr;
            break;
        }
        if (rc != 0) {
            zv_err("kv_log_thread() internal kv log queue err:%d, stopping the thread", rc);
            break;
        }
        auto *item = static_cast<vrel_ds_kv_log_item_t *>(taken);
        bool drop = false;
        {
            // The flag is read for each item, so giving up takes effect at the next one while a
            // write already begun runs to its end.
            zv::mutex_guard g(&kq->lock);
            drop = kq->abandon;
            if (drop)
                kq->abandoned++;
        }
        // The write happens without the lock, so a slow database does not hold up
        // vrel_ds_kv_log_enqueue.
        if (!drop)
            write_item(db_of(session), item);
        // Freed before the count falls, so a waiter that sees 0 knows the thread no longer holds
        // an item.
        vrel_ds_kv_log_item_free(item);
        zv::mutex_guard g(&kq->lock);
        // The test for more than 0 keeps the unsigned count from wrapping. Waiters are woken on
        // the step from 1 to 0 only.
        if (kq->pending > 0 && --kq->pending == 0)
            zv_cond_signal_all(&kq->idle);
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("Exiting kv log thread, kv log queue size:%zu",
               static_cast<size_t>(zv_concurrent_queue_size(kq->q)));
    return nullptr;
}

int vrel_ds_kv_log_thread_start(vrel_session_t *session) {
    // vrel_ds_kv_log_init has to run first; without a queue the result is -1.
    if (queue_of(session) == nullptr)
        return -1;
    int rc = zv_thread_spawn(&session->kv_log_thread, vrel_ds_kv_log_thread, session);
    if (rc != 0) {
        zv_err("Could not init kv log thread, errno %d", rc);
        // Zero stands for no thread. The wait, stop and fini functions test it before they wait or
        // join.
        session->kv_log_thread = 0;
        return -1;
    }
    return 0;
}

int vrel_ds_kv_log_enqueue(vrel_session_t *session, vrel_ds_kv_log_item_t *item) {
    kv_log_queue *kq = queue_of(session);
    // On this refusal, and on -EAGAIN below, the item has not been taken over or freed and is
    // still the caller's.
    if (kq == nullptr || item == nullptr)
        return EINVAL;
    {
        zv::mutex_guard g(&kq->lock);
        // A database that stopped taking records must not make the queue grow without end.
        if (kq->pending >= VREL_DS_KV_LOG_QUEUE_MAX) {
            // Reported once per full spell: the flag is cleared as soon as an item is accepted
            // again, so a long outage does not flood the log.
            if (!kq->full_logged)
                zv_err("Activity log queue full (%d records wait for the node database): "
                       "records are not written until it drains",
                       VREL_DS_KV_LOG_QUEUE_MAX);
            kq->full_logged = true;
            return -EAGAIN;
        }
        kq->full_logged = false;
        // Raised before the item is queued. Otherwise the thread could finish it first, find 0 and
        // skip its decrement, and the later increment would leave a count of 1 that nothing
        // lowers.
        kq->pending++;
    }
    int rc = zv_concurrent_enqueue(kq->q, item);
    // The item did not get in, so its count is taken back, and a waiter is woken if it was the
    // last one.
    if (rc != 0) {
        zv::mutex_guard g(&kq->lock);
        if (kq->pending > 0 && --kq->pending == 0)
            zv_cond_signal_all(&kq->idle);
    }
    return rc;
}

uint64_t vrel_ds_kv_log_pending(vrel_session_t *session) {
    kv_log_queue *kq = queue_of(session);
    if (kq == nullptr)
        return 0;
    // The number is a snapshot and may change as soon as the lock is released.
    zv::mutex_guard g(&kq->lock);
    return kq->pending;
}

int vrel_ds_kv_log_queue_wait(vrel_session_t *session) {
    kv_log_queue *kq = queue_of(session);
    if (kq == nullptr)
        return 0;
    // One deadline covers the whole wait, taken from the monotonic clock so that setting the wall
    // clock neither shortens nor extends it.
    const uint64_t deadline =
        zv_time_clock_usec(CLOCK_MONOTONIC) + uint64_t{VREL_DS_KV_LOG_DRAIN_MS} * 1000;
    zv::mutex_guard g(&kq->lock);
    // Tested again after each wake-up, because a wait can also end by its timeout or without a
    // signal.
    while (kq->pending > 0) {
        // Without a thread nothing would drain the queue: do not wait for ever.
        if (session->kv_log_thread == 0)
            break;
        const uint64_t now = zv_time_clock_usec(CLOCK_MONOTONIC);
        if (now >= deadline)
            return ETIMEDOUT;
        // Rounded up to whole milliseconds: 1 us left waits 1 ms and 1500 us wait 2 ms. Rounding
        // down would give 0 for the last fraction and spin until the deadline.
        zv_cond_timedwait_ms(&kq->idle, static_cast<int64_t>((deadline - now + 999) / 1000));
    }
    // Also returned when no thread runs, even with items still pending; ETIMEDOUT alone means the
    // time ran out.
    return 0;
}

int vrel_ds_kv_log_queue_stop(vrel_session_t *session) {
    kv_log_queue *kq = queue_of(session);
    // A queue already shut down is left alone, so the later call from vrel_ds_kv_log_queue_fini
    // does nothing twice.
    if (kq == nullptr || zv_concurrent_queue_is_shutdown(kq->q))
        return 0;
    // The drain comes before the shutdown, to give queued records their chance to be written. The
    // guard's block ends before the join, because the thread needs the same lock to finish its
    // item.
    if (vrel_ds_kv_log_queue_wait(session) == ETIMEDOUT) {
        // The item being written ends within the node database's command bound; the rest is
        // dropped as the thread takes it.
        zv::mutex_guard g(&kq->lock);
        kq->abandon = true;
    }
    // Makes the thread's dequeue return -EBUSY, without which the join below would wait on a
    // blocked thread.
    zv_concurrent_queue_shutdown(kq->q);
    if (session->kv_log_thread != 0) {
        zv_thread_join(&session->kv_log_thread);
        session->kv_log_thread = 0;
    }
    zv::mutex_guard g(&kq->lock);
    // Read after the join, when the thread can no longer add to the number, so the message gives
    // the final count.
    if (kq->abandoned > 0)
        zv_err("Activity log: %" PRIu64 " record(s) not written: the node database did not take "
               "them within %d ms",
               kq->abandoned, VREL_DS_KV_LOG_DRAIN_MS);
    return 0;
}

int vrel_ds_kv_log_queue_fini(vrel_session_t *session) {
    kv_log_queue *kq = queue_of(session);
    if (kq == nullptr)
        return 0;
    // The thread has to be gone before the queue, condition and lock it uses are destroyed.
    if (session->kv_log_thread != 0)
        vrel_ds_kv_log_queue_stop(session);
    // Items still queued are covered by the free callback given when the queue was created.
    zv_concurrent_queue_destroy(&kq->q);
    // The condition was set up on the lock, so it is destroyed first.
    zv_cond_destroy(&kq->idle);
    zv_mutex_destroy(&kq->lock);
    delete kq;
    // Later calls now find no queue, and vrel_ds_kv_log_init can create a new one.
    session->kv_log_q = nullptr;
    return 0;
}
