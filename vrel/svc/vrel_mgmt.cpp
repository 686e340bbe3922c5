/*
 * vrel_mgmt.cpp - the engine's management writer and parser, the commands
 * a session acts on, the authorization query and the error mappings.
 */
#include "vrel_mgmt.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <memory>
#include <vector>

#include "vrel.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_svc_hooks.h"
#include "vrel_vlink.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

// The management lock: every use of mgmt_context from this layer. A leaf:
// nothing else is locked and no hook runs while it is held.
zv_mutex_t g_mgmt_lock = ZV_MUTEX_INITIALIZER;

// Atomic because the setter and the parser may run on different threads. While it is set,
// mgmt_parse_msg_from hands each parsed message to the hook instead of process_read_msg_from.
std::atomic<mgmt_read_msg_hook_t> g_prm_hook{nullptr};

// ---- Error mapping ---------------------------------------------------------

struct MgmtRow {
    // The ranges do not overlap, so the order of the rows has no effect on a lookup. Codes 39 to
    // 42, 80 and 94 lie in no row and map to ERR_UNDEFINED.
    int mgmt;
    int first; // engine codes first .. last
    int last;
};

// Management code of each range of engine codes. A checksum refusal (38) is no disk fault and
// has no code of its own: it goes as an engine error (1), whose text says what it is
// (mgmt_vrelerr2mgmtstr); so do the other codes an end reports that have no management code
// (85, 91, 92, 96, 105, 113, 115, 116, 126 to 128), which were "Undefined" there.
const MgmtRow k_vrel_rows[] = {
    {0, 0, 0},     {4, 50, 50},    {5, 51, 51},    {6, 53, 53},    {6, 64, 65},    {7, 54, 54},
    {8, 62, 62},   {8, 97, 104},   {8, 106, 106},  {8, 114, 114},  {8, 118, 125},  {11, 1, 2},
    {11, 5, 6},    {11, 20, 23},   {11, 25, 25},   {11, 29, 29},   {11, 49, 49},   {11, 61, 61},
    {11, 67, 67},  {11, 95, 95},   {12, 27, 28},   {14, 8, 10},    {14, 112, 112}, {15, 11, 12},
    {15, 30, 30},  {16, 18, 18},   {16, 33, 33},   {16, 74, 74},   {16, 111, 111}, {17, 31, 32},
    {19, 89, 89},  {21, 79, 79},   {22, 55, 55},   {23, 56, 56},   {24, 57, 57},   {25, 52, 52},
    {26, 58, 58},  {27, 76, 76},   {28, 7, 7},     {28, 68, 68},   {28, 90, 90},   {31, 15, 15},
    {31, 43, 48},  {32, 26, 26},   {33, 24, 24},   {34, 69, 70},   {34, 72, 73},   {34, 75, 75},
    {35, 59, 59},  {36, 60, 60},   {39, 19, 19},   {39, 34, 34},   {39, 37, 37},   {40, 35, 36},
    {41, 3, 4},    {41, 66, 66},   {41, 77, 77},   {41, 84, 84},   {41, 88, 88},   {42, 71, 71},
    {43, 63, 63},  {44, 13, 14},   {45, 16, 17},   {46, 81, 82},   {46, 93, 93},   {48, 83, 83},
    {49, 87, 87},  {50, 86, 86},   {51, 107, 107}, {52, 108, 108}, {53, 109, 109}, {54, 110, 110},
    {55, 78, 78},  {56, 117, 117}, {1, 38, 38},    {1, 85, 85},    {1, 91, 92},    {1, 96, 96},
    {1, 105, 105}, {1, 113, 113},  {1, 115, 116},  {1, 126, 128},
};

// ---- Per-thread state (the session's event thread) -------------------------

struct FreeDeleter {
    // The record comes from calloc, so it has to be released with free and not with delete.
    void operator()(void *p) const { free(p); }
};

// The record incoming messages are parsed into.
thread_local std::unique_ptr<zv_mgmt_msg_t, FreeDeleter> t_parse;

// The authorization query waiting for its answer.
struct AuthQuery {
    // Compared by address only, never dereferenced through this struct.
    const vrel_session_t *session = nullptr;
    int channel = -1;
    // Socket and port are kept beside the index because a channel slot can hold another connection
    // later; same_channel compares all three.
    int socket = -1;
    uint16_t port = 0;
};
// Per thread, so the query must be sent and its answer parsed on the same thread. Another thread
// sees an empty query here.
thread_local AuthQuery t_auth;

// Allocated on the thread's first message and reused for later ones, so the caller must clear it
// before filling it. Returns NULL when calloc fails; the next message then tries again.
zv_mgmt_msg_t *parse_record() {
    if (!t_parse)
        t_parse.reset(static_cast<zv_mgmt_msg_t *>(calloc(1, sizeof(zv_mgmt_msg_t))));
    return t_parse.get();
}

// ---- Small parsers -----------------------------------------------------------

// A complete decimal number of |len| characters (digits only) that fits |max|.
bool parse_decimal(const char *text, size_t len, uint64_t max, uint64_t *out) {
    // Empty text is not a number. |out| is written only on success, so a caller's default survives
    // a refusal.
    if (len == 0)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        unsigned d = (unsigned)(text[i] - '0');
        // Tests before multiplying, so v * 10 + d can neither wrap nor pass |max|. With max 65535
        // and v 6553, the digit 5 passes (65530 / 10 = 6553) and the digit 6 is refused (65529 /
        // 10 = 6552). |max| must be at least 9, since max - d is unsigned.
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// For text that ends in NUL; the other overload also reads a number that is followed by more text,
// as parse_range needs.
bool parse_decimal(const char *text, uint64_t max, uint64_t *out) {
    return parse_decimal(text, strlen(text), max, out);
}

// FileBytes "first[:last]". False when it is not in that form.
bool parse_range(const char *text, uint64_t *first, uint64_t *last) {
    // "100:200" gives 100 and 200; "100" and "100:" give 100 and UINT64_MAX, an open end. ":200"
    // is refused because the part before the colon is empty. |first| may already be written when a
    // bad second number makes the call fail.
    const char *colon = strchr(text, ':');
    size_t head = colon != nullptr ? (size_t)(colon - text) : strlen(text);
    if (!parse_decimal(text, head, UINT64_MAX, first))
        return false;
    *last = UINT64_MAX;
    if (colon != nullptr && colon[1] != '\0')
        return parse_decimal(colon + 1, UINT64_MAX, last);
    return true;
}

// ---- Session facts -------------------------------------------------------------

int direction_of(const vrel_session_t *s) {
    // A session without a definition has no direction, so commands that need a sender or a
    // receiver refuse it.
    return s->def != nullptr ? s->def->direction : VREL_DIR_NONE;
}

// The docroot that START's local paths are placed under, or NULL: a plain
// docroot of the engine while the session has no storage instance (which
// keeps its own root).
const char *start_docroot(vrel_session_t *s) {
    const vrel_ds_session_t *ds = vrel_ds_session_of(s);
    if (ds != nullptr && ds->storage_pvcl != nullptr)
        return nullptr;
    return vrel_local_docroot();
}

// START, STOP and DONE act on persistent sessions of the client side only.
bool persistent_client(const vrel_session_t *s, const char *type) {
    // Also establishes that s->def is not NULL, which cmd_start and start_source rely on without
    // testing again.
    if (s->def == nullptr || !s->def->keepalive) {
        zv_err("Mgmt request %s for non-persistent session", type);
        return false;
    }
    if (s->server) {
        zv_err("Mgmt request %s not supported in server", type);
        return false;
    }
    return true;
}

// Unlike the other refusals of START, which are only logged, a URI is recorded as an error on the
// session.
void uri_refused(vrel_session_t *s) {
    vrel_error(&s->error, VREL_E_MGMT_URI, nullptr);
}

// ---- Commands ---------------------------------------------------------------------

// The source of START under the docroot and prefix, canonical, into |out|
// (ZV_PATH_MAX bytes). False when refused (logged).
bool start_source(vrel_session_t *s, const char *type, const char *in, char *out) {
    // The prefix is joined first and the docroot applied to the result, so a prefix cannot lead
    // out of the docroot either. |out| is meaningful only when the call returns true.
    const char *prefix = s->def->source_prefix;
    const char *docroot = start_docroot(s);
    char joined[ZV_PATH_MAX];
    const char *name = in;
    if (prefix != nullptr && prefix[0] != '\0') {
        int rc = zv_path_append(prefix, in, joined, sizeof(joined));
        if (rc != 0) {
            zv_err("error prepending docroot/src-prefix, error %d", rc);
            return false;
        }
        name = joined;
    }
    // With a docroot, the name is resolved beneath it and refused if it would end up outside.
    // Without one, the name is only made canonical.
    if (docroot != nullptr) {
        if (zv_canonicalized_path(docroot, name, out, ZV_PATH_MAX) != 0) {
            zv_err("Mgmt request %s source %s lies outside the docroot %s, refused", type, in,
                   docroot);
            return false;
        }
        return true;
    }
    if (zv_path_canonical_path(name, out, ZV_PATH_MAX) != 0) {
        zv_err("Mgmt request %s source %s cannot be made canonical", type, in);
        return false;
    }
    return true;
}

// A bare prefix match is not enough: it has to end at a path component. Base "/data" accepts
// "/data" and "/data/x" but refuses "/database", where the next character is 'b'. |src| must
// already be canonical, and |base| must not be empty because its last character is read.
bool within_srcbase(const char *src, const char *base) {
    size_t len = strlen(base);
    if (strncmp(src, base, len) != 0)
        return false;
    return base[len - 1] == '/' || src[len] == '\0' || src[len] == '/';
}

// Every check runs before the path record is created, so an early return has nothing to release.
// The path that is checked against the source base and the token is the same canonical |src| that
// is queued.
void cmd_start(vrel_session_t *s, const zv_mgmt_msg_t *msg, const vrel_svc_hooks_t &h) {
    const char *type = msg->values[ZV_MGMT_ARG_Type];
    if (!persistent_client(s, type))
        return;
    const vrel_session_def_t *def = s->def;

    uint64_t first = 0, last = UINT64_MAX;
    const char *bytes = msg->values[ZV_MGMT_ARG_FileBytes];
    const bool range = bytes[0] != '\0';
    if (range) {
        if (!parse_range(bytes, &first, &last)) {
            zv_err("Mgmt request %s byte range must be in #:# format", type);
            return;
        }
        // The range must span something: "5:5" and "9:5" are refused, while "5" passes because its
        // end is UINT64_MAX.
        if (first >= last) {
            zv_err("Mgmt request %s with incorrect byte range %llu:%llu", type,
                   (unsigned long long)first, (unsigned long long)last);
            return;
        }
    }

    const char *src_in = msg->values[ZV_MGMT_ARG_Source];
    // Tested on the text as received, before start_source rewrites it.
    if (strstr(src_in, "://") != nullptr) {
        uri_refused(s);
        return;
    }
    char src[ZV_PATH_MAX];
    if (!start_source(s, type, src_in, src))
        return;
    // Tested again on the final path, since the prefix or docroot joined to it could bring in a
    // "://" of its own.
    if (strstr(src, "://") != nullptr) {
        uri_refused(s);
        return;
    }
    if (def->srcbase != nullptr && def->srcbase[0] != '\0' && !within_srcbase(src, def->srcbase)) {
        zv_err("Source %s outside of src-base %s ignored", src, def->srcbase);
        return;
    }
    // A session with a token validator fails closed: if the service table has no path check, the
    // result is EUNIMPL and the source is refused.
    if (s->token_validator != nullptr) {
        int rc = h.token_validate_path != nullptr ? h.token_validate_path(s->token_validator, src)
                                                  : EUNIMPL;
        if (rc != 0) {
            zv_err("Source %s rejected by token (%d)", src, rc);
            return;
        }
    }

    const char *dst_in = msg->values[ZV_MGMT_ARG_Destination];
    if (strstr(dst_in, "://") != nullptr) {
        uri_refused(s);
        return;
    }
    char dst[ZV_PATH_MAX];
    if (zv_path_canonical_path(dst_in, dst, sizeof(dst)) != 0) {
        zv_err("Mgmt request %s destination %s cannot be made canonical", type, dst_in);
        return;
    }
    const vrel_ds_session_t *ds = vrel_ds_session_of(s);
    // With stdio as the destination only a plain name is accepted, and the docroot step below is
    // not applied to it.
    if (ds != nullptr && ds->stdio_mode) {
        if (strchr(dst, '/') != nullptr) {
            zv_err("Mgmt request %s requires destination be file when using stdio as destination",
                   type);
            return;
        }
    } else if (direction_of(s) == VREL_DIR_RECV && dst[0] != '\0') {
        // A receiving session writes the destination here: it stays below the docroot.
        if (const char *docroot = start_docroot(s)) {
            // Resolved into a second buffer because |dst| is the input. Both are ZV_PATH_MAX
            // bytes, so the whole-array copy back fits.
            char under[ZV_PATH_MAX];
            if (zv_canonicalized_path(docroot, dst, under, sizeof(under)) != 0) {
                zv_err("Mgmt request %s destination %s lies outside the docroot %s, refused", type,
                       dst_in, docroot);
                return;
            }
            memcpy(dst, under, sizeof(dst));
        }
    }

    // From here on this function owns |arg| and must free it on each return that comes before the
    // add call.
    vrel_ds_arg_t *arg = vrel_ds_arg_create(src, dst, 0);
    if (arg == nullptr) {
        vrel_error(&s->error, VREL_E_SESSION_INTERNAL, "Internal error: out of memory");
        return;
    }
    // Without FileBytes the range fields stay as vrel_ds_arg_create left them, so the 0 and
    // UINT64_MAX defaults above are not passed on.
    if (range) {
        arg->range = 1;
        arg->range_first = first;
        arg->range_last = last;
    }
    // The direction picks the work loop that takes the path: the sink's for a receiver, the
    // source's for a sender. Any other direction is refused.
    int (*add)(vrel_session_t *, vrel_ds_arg_t *) = nullptr;
    if (direction_of(s) == VREL_DIR_RECV)
        add = h.sink_add_arg;
    else if (direction_of(s) == VREL_DIR_SEND)
        add = h.source_add_arg;
    else {
        zv_err("Mgmt request %s not supported in mode %d", type, direction_of(s));
        free(arg);
        return;
    }
    if (add == nullptr) {
        zv_err("Mgmt request %s: no work loop takes the path %s", type, src);
        free(arg);
        return;
    }
    // Once handed over, |arg| is neither touched nor freed here, even when the call fails. Adding
    // a free on the error path would need a matching change in the hooks' ownership.
    int rc = add(s, arg);
    if (rc != 0)
        zv_err("Mgmt request %s: adding %s failed (%d)", type, src, rc);
}

void cmd_stop(vrel_session_t *s, const zv_mgmt_msg_t *msg, const vrel_svc_hooks_t &h) {
    const char *type = msg->values[ZV_MGMT_ARG_Type];
    if (!persistent_client(s, type))
        return;
    const char *src_in = msg->values[ZV_MGMT_ARG_Source];
    // Refused before the path is made canonical, so that a missing Source is never turned into
    // some path to stop.
    if (src_in[0] == '\0') {
        zv_err("Mgmt request %s without a path", type);
        return;
    }
    char src[ZV_PATH_MAX];
    if (zv_path_canonical_path(src_in, src, sizeof(src)) != 0) {
        zv_err("Mgmt request %s source %s cannot be made canonical", type, src_in);
        return;
    }
    // Same choice by direction as in cmd_start, but the hook gets a plain path string and there is
    // no record to release.
    int (*stop)(vrel_session_t *, const char *) = nullptr;
    if (direction_of(s) == VREL_DIR_RECV)
        stop = h.sink_stop_arg;
    else if (direction_of(s) == VREL_DIR_SEND)
        stop = h.source_stop_arg;
    else {
        zv_err("Mgmt request %s not supported in mode %d", type, direction_of(s));
        return;
    }
    if (stop == nullptr)
        zv_err("Mgmt request %s: no work loop stops the path %s", type, src);
    else if (int rc = stop(s, src))
        zv_err("Mgmt request %s: stopping %s failed (%d)", type, src, rc);
}

// Shutdown, also the meaning of an empty Operation, closes the session normally at once. Linger
// only tells the work loop that no more paths will come. Another value is ignored without a log
// line.
void cmd_done(vrel_session_t *s, const zv_mgmt_msg_t *msg, const vrel_svc_hooks_t &h) {
    const char *type = msg->values[ZV_MGMT_ARG_Type];
    if (!persistent_client(s, type))
        return;
    const char *op = msg->values[ZV_MGMT_ARG_Operation];
    if (op[0] == '\0' || strcmp(op, "Shutdown") == 0) {
        vrel_session_shutdown(s, VREL_CLOSE_NORMAL, "management interface DONE command");
    } else if (strcmp(op, "Linger") == 0) {
        // Everything that is not a sender takes the sink's hook, including a session without a
        // direction.
        int (*end)(vrel_session_t *) =
            direction_of(s) == VREL_DIR_SEND ? h.source_end_arg : h.sink_end_arg;
        if (end == nullptr)
            zv_err("Mgmt request %s: no work loop ends its paths", type);
        else if (int rc = end(s))
            zv_err("Mgmt request %s: ending the paths failed (%d)", type, rc);
    }
}

// The largest rate a RATE command may give (Kbps): the session keeps rates in bits per second.
constexpr uint64_t k_rate_max_kbps = UINT64_MAX / 1000;

void cmd_rate(vrel_session_t *s, const zv_mgmt_msg_t *msg, const vrel_svc_hooks_t &h) {
    // -1 stands for "not given", which keeps an absent field apart from an explicit rate of 0.
    int64_t rate = -1, min = -1;
    uint64_t v = 0;
    const char *rate_text = msg->values[ZV_MGMT_ARG_Rate];
    const char *min_text = msg->values[ZV_MGMT_ARG_MinRate];
    if (rate_text[0] != '\0') {
        if (!parse_decimal(rate_text, k_rate_max_kbps, &v)) {
            zv_err("Bad management RATE Rate: field '%s'", rate_text);
            return;
        }
        // The cast cannot turn negative: the limit UINT64_MAX / 1000 is about 1.8e16, far below
        // INT64_MAX.
        rate = (int64_t)v;
    }
    // Both fields are parsed before the hook is called, so a bad MinRate also drops a valid Rate
    // and the session keeps its rates.
    if (min_text[0] != '\0') {
        if (!parse_decimal(min_text, k_rate_max_kbps, &v)) {
            zv_err("Bad management RATE MinRate: field %s", min_text);
            return;
        }
        min = (int64_t)v;
    }
    const char *prio_text = msg->values[ZV_MGMT_ARG_Priority];
    int priority = prio_text[0] != '\0' ? zv_str_atoi(prio_text) : -1;
    const char *policy = msg->values[ZV_MGMT_ARG_Adaptive];
    if (h.process_rates == nullptr) {
        zv_err("Mgmt request RATE: rate changes are not available");
        return;
    }
    // An empty Adaptive field goes on as NULL, so the hook can tell "no policy given" from a
    // policy name.
    int rc = h.process_rates(s, rate, min, policy[0] != '\0' ? policy : nullptr, priority);
    if (rc != 0)
        zv_err("Mgmt request RATE refused (%d)", rc);
}

void cmd_vlink(vrel_session_t *s, const zv_mgmt_msg_t *msg) {
    uint64_t id = 0;
    // Link ids are 16 bits wide. The limit makes the later narrowing casts exact; without it 65537
    // would be cut to link 1.
    bool valid = parse_decimal(msg->values[ZV_MGMT_ARG_VlinkID], UINT16_MAX, &id);
    vrel_vlink_t *local = s->vl_local;
    vrel_vlink_t *remote = s->vl_remote;
    if (valid && local != nullptr && id == local->link_id) {
        // Read atomically because the flag is shared with other threads.
        uint8_t current = std::atomic_ref<uint8_t>(s->vl_local_on).load();
        uint16_t on = current;
        // "yes" and "no" count in either case. Other text, or an empty field, keeps the current
        // state.
        const char *on_text = msg->values[ZV_MGMT_ARG_VlinkOn];
        if (strcasecmp(on_text, "yes") == 0)
            on = 1;
        else if (strcasecmp(on_text, "no") == 0)
            on = 0;
        vrel_vlink_change_t change = {};
        change.pending = 1;
        change.link_id = (uint16_t)id;
        change.on = on;
        // |what| tells the receiver of the change which parts to apply. Asking for the state the
        // link already has leaves the on/off bit clear.
        if (on != current)
            change.what |= VREL_VLINK_CHANGE_ONOFF;
        // The capacity that matters is that of the session's own data flow: inbound for a
        // receiver, outbound otherwise.
        const char *cap_text = direction_of(s) == VREL_DIR_RECV
                                   ? msg->values[ZV_MGMT_ARG_VlinkCapIn]
                                   : msg->values[ZV_MGMT_ARG_VlinkCapOut];
        uint64_t capacity = 0;
        // An empty, malformed or zero capacity leaves the capacity as it is; the rest of the
        // request still goes through.
        if (parse_decimal(cap_text, UINT64_MAX, &capacity) && capacity != 0) {
            change.what |= VREL_VLINK_CHANGE_CAPACITY;
            change.capacity = capacity;
        }
        // The data thread applies the change; this thread only hands it over.
        vlink_submit_change(local, &change);
        // Updated at once, so the next VLINK command on this session compares against the state
        // just requested.
        std::atomic_ref<uint8_t>(s->vl_local_on).store((uint8_t)on);
    } else if (valid && remote != nullptr && id == remote->link_id) {
        // The peer's link is recognised only to log a fitting message; nothing is changed.
        if (zv_dbg_level() >= 1)
            zv_dbg("Warning: cannot re-configure remote virtual link");
    } else if (zv_dbg_level() >= 1) {
        zv_dbg("Warning: received invalid vlink re-configuration request, id %d",
               valid ? (int)id : -1);
    }
}

// The channel |channel| still is the one the query went to.
bool same_channel(int channel) {
    // A slot index alone does not identify a connection. If the query went to channel 2 on socket
    // 9 and slot 2 now has socket 11, the answer does not count as coming from the query's
    // channel. Channel -1, used when the origin is unknown, never matches.
    zv::mutex_guard g(&g_mgmt_lock);
    if (channel < 0 || channel != t_auth.channel || mgmt_context.channels == nullptr ||
        channel >= mgmt_context.channel_count)
        return false;
    const zv_mgmt_channel_t *ch = &mgmt_context.channels[channel];
    return ch->socket == t_auth.socket && ch->port == t_auth.port;
}

// An answer counts as from the query only if this session sent the one that is waiting and it
// arrived on the same connection. same_channel releases the management lock on return, so the call
// below runs without it.
void cmd_queryrsp(vrel_session_t *s, const zv_mgmt_msg_t *msg, int channel) {
    const bool mine = t_auth.session == s;
    const int from_query = mine && same_channel(channel) ? 1 : 0;
    // Only a return of 0 clears the waiting query; after any other value a later answer can still
    // be matched to it.
    if (vrel_event_authorization_msg(s, msg, from_query, channel, mine ? t_auth.channel : -1) == 0)
        t_auth = AuthQuery{};
}

// Copies the error text of the context (under the management lock).
void context_error(char *text, size_t size) {
    // The text has to be copied while the lock is held, since another thread's management call may
    // overwrite it afterwards.
    zv_str_ncpy(text, mgmt_context.error_text, size);
}

// Called after the management lock is released, because that lock is a leaf and vrel_error may do
// more than store a code. The text is passed through "%s" so that a '%' in it is not read as a
// format.
void record_lost(vrel_session_t *s, const char *text) {
    if (s != nullptr)
        vrel_error(&s->error, VREL_E_MGMT_CONNECTION_LOST, "%s", text);
}

// An open channel for the authorization query: the first required one, else
// the first open one; -1 when none is open.
int query_channel() {
    // The caller holds the management lock. With channel 0 open but optional, channel 1 closed and
    // channel 2 open and required, the result is 2; without channel 2 it is 0.
    int any = -1;
    for (int i = 0; mgmt_context.channels != nullptr && i < mgmt_context.channel_count; ++i) {
        const zv_mgmt_channel_t *ch = &mgmt_context.channels[i];
        if (ch->socket < 0 || ch->closed)
            continue;
        if (!ch->optional)
            return i;
        if (any < 0)
            any = i;
    }
    return any;
}

} // namespace

int mgmt_vrelerr2mgmterr(int engine_code) {
    // For example, errno 2 in the high bits gives 2 * 65536 + 67 = 131139, whose low 16 bits are
    // 67, so it maps to management code 11. Zero and negative codes are not masked.
    int code = engine_code;
    // 67 may carry a system errno in its high bits; it maps as 67 does.
    if (code > 0 && (code & 0xFFFF) == VREL_E_SYS_ERRNO)
        code = VREL_E_SYS_ERRNO;
    for (const MgmtRow &r : k_vrel_rows)
        if (code >= r.first && code <= r.last)
            return r.mgmt;
    zv_err("Unrecognized vrel error %d - generate management ERR_UNDEFINED", engine_code);
    return ERR_UNDEFINED;
}

const char *mgmt_vrelerr2mgmtstr(int engine_code) {
    // The generic engine code says little by itself, so its text is taken from the engine's own
    // table, using the unmasked code. The other management codes have a text of their own.
    const int code = mgmt_vrelerr2mgmterr(engine_code);
    if (code == ZV_MGMT_ERR_VREL)
        return vrel_errno2str(engine_code);
    return zv_mgmt_err2str(code);
}

int mgmt_errno2mgmterr(int errno_value) {
    // EPERM and EACCES share one management code. An errno outside this list is logged and becomes
    // ERR_UNDEFINED.
    switch (errno_value) {
    case EPERM:
    case EACCES:
        return ZV_MGMT_ERR_PERMISSION;
    case ENOENT:
        return ZV_MGMT_ERR_NOENT;
    case ENOTDIR:
        return ZV_MGMT_ERR_TARGET_NOT_DIR;
    case EISDIR:
        return ZV_MGMT_ERR_EXPECTED_FILE;
    case ENFILE:
        return ZV_MGMT_ERR_NFILE;
    case EMFILE:
        return ZV_MGMT_ERR_MFILE;
    case EFBIG:
        return ZV_MGMT_ERR_FBIG;
    case ENOSPC:
        return ZV_MGMT_ERR_NOSPC;
    case EROFS:
        return ZV_MGMT_ERR_ROFS;
    default:
        zv_err("Unrecognized errno %d - generate management ERR_UNDEFINED", errno_value);
        return ERR_UNDEFINED;
    }
}

// The function-level try covers the two vectors below: a failed allocation becomes -1 and no
// exception leaves the function. On success the result is the text length without the NUL; on -1
// |buf| may hold a partial message that must not be sent.
int mgmt_format_msg(const zv_mgmt_msg_t *msg, char *buf, int size) try {
    if (msg == nullptr || buf == nullptr || size <= 0)
        return -1;
    buf[0] = '\0';
    if (msg->command < 0 || msg->command >= ZV_MGMT_NUM_CMDS) {
        zv_err("Invalid command %d", msg->command);
        return -1;
    }
    // Each append helper writes at |pos| and moves it on; a non-zero return ends the formatting,
    // so a message that does not fit is never returned as complete.
    size_t pos = 0;
    if (zv_str_printf_to(buf, (size_t)size, &pos, "VRELMGR 2\nType: %s\n",
                         zv_mgmt_cmd2str(msg->command)) != 0)
        return -1;
    // A repaired value can grow: each ill-formed byte may become a 3-byte U+FFFD.
    std::vector<char> value(ZV_MGMT_VALUE_SIZE);
    std::vector<char> repaired(3 * ZV_MGMT_VALUE_SIZE + 1);
    // Fields go out in index order and empty ones are left out, so a reader cannot tell an empty
    // value from an absent one.
    for (int i = 0; i < ZV_MGMT_NUM_ARGS; ++i) {
        const char *slot = msg->values[i];
        if (slot[0] == '\0')
            continue;
        // The length is capped at one less than the slot, so a value that fills its slot without a
        // NUL is still copied within bounds and terminated.
        size_t len = zv_str_nlen(slot, ZV_MGMT_VALUE_SIZE - 1);
        memcpy(value.data(), slot, len);
        value[len] = '\0';
        // Set afresh for each field, because the call takes the buffer size through |out| and may
        // change it.
        size_t out = repaired.size();
        int rc = zv_utf8_replace_invalid_sequence(repaired.data(), value.data(), &out, nullptr, 0);
        // EILLUTFSTR only reports that ill-formed bytes were replaced; the repaired text is
        // usable, so it does not count as a failure.
        if (rc != 0 && rc != EILLUTFSTR)
            return -1;
        if (zv_mgmt_field_to(buf, (size_t)size, &pos, zv_mgmt_field2str(i), repaired.data()) != 0)
            return -1;
    }
    // The blank line ends the message; mgmt_parse_msg_from stops reading fields at it.
    if (zv_str_to(buf, "\n", (size_t)size, &pos) != 0)
        return -1;
    return (int)pos;
} catch (...) {
    zv::exception_code(__func__);
    return -1;
}

void mgmt_set_read_msg_hook(mgmt_read_msg_hook_t hook) {
    g_prm_hook.store(hook);
}

// Channel -1 means the origin is unknown, so a QUERYRSP parsed this way is never taken as coming
// from the query's channel.
int mgmt_parse_msg(vrel_session_t *session, const char *start, const char *end) {
    return mgmt_parse_msg_from(session, start, end, -1);
}

int mgmt_parse_msg_from(vrel_session_t *session, const char *start, const char *end, int channel) {
    // |end| points at the last byte of the message, not past it; hence the "p <= end" tests and
    // the + 1 in each length. Returns 0 for a handled message or mere white space, 2 for a
    // malformed line and 1 for the other refusals, unless a hook is set, whose result is then
    // returned.
    if (start == nullptr || end == nullptr || end < start)
        return 0;
    const char *p = start;
    while (p <= end && isspace((unsigned char)*p))
        ++p;
    if (p > end)
        return 0;
    size_t left = (size_t)(end - p) + 1;
    // The length is tested before each memcmp, so a short message is never read past |end|. Both
    // LF and CRLF endings are accepted.
    bool lf = left >= 10 && memcmp(p, "VRELMGR 2\n", 10) == 0;
    bool crlf = left >= 11 && memcmp(p, "VRELMGR 2\r\n", 11) == 0;
    if (left < 14 || (!lf && !crlf)) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', left));
        int shown = (int)(eol != nullptr ? eol - p : (ptrdiff_t)left);
        zv_err("management command error, unknown protocol %.*s", shown, p);
        return 1;
    }
    zv_mgmt_msg_t *msg = parse_record();
    if (msg == nullptr) {
        zv_err("management message dropped: no memory for its record");
        return 1;
    }
    // The record still holds the previous message. Without this, a field missing from the new
    // message would keep its old value.
    zv_mgmt_init_args(msg);
    p += lf ? 10 : 11;
    // A blank line ends the fields, and so does the end of the buffer; bytes after the blank line
    // are not looked at.
    while (p <= end && *p != '\n' && *p != '\r') {
        size_t rest = (size_t)(end - p) + 1;
        // The searches run to the end of the message, not of the line, so their results are
        // compared with |eol| below: a colon beyond it belongs to a later line.
        const char *eol = static_cast<const char *>(memchr(p, '\n', rest));
        const char *colon = static_cast<const char *>(memchr(p, ':', rest));
        const char *nul = static_cast<const char *>(memchr(p, '\0', rest));
        size_t shown = rest < 40 ? rest : 40;
        if (eol != nullptr && (size_t)(eol - p) < shown)
            shown = (size_t)(eol - p);
        // A line must read "Name: value" and end in a newline. In "Type: STOP" the colon is at 4,
        // the newline at 10 and the value starts at 6, 4 bytes long. A NUL within the line is
        // refused because values are later used as C strings. An empty value, "Name: ", passes.
        if (eol == nullptr || colon == nullptr || colon > eol || colon + 1 >= eol ||
            colon[1] != ' ' || (nul != nullptr && nul < eol)) {
            zv_err("management argument error, bad argument spec %.*s", (int)shown, p);
            return 2;
        }
        const char *value = colon + 2;
        size_t vlen = (size_t)(eol - value);
        // Each line drops its own CR, so endings may be mixed within one message.
        if (vlen > 0 && value[vlen - 1] == '\r')
            --vlen;
        // The length must stay below the slot size to leave room for the NUL written after the
        // copy.
        if (vlen >= ZV_MGMT_VALUE_SIZE) {
            zv_err("management argument error, bad argument spec %.*s", (int)shown, p);
            return 2;
        }
        size_t nlen = (size_t)(colon - p);
        int field = -1;
        for (int i = 0; i < ZV_MGMT_NUM_ARGS; ++i) {
            const char *name = zv_mgmt_field2str(i);
            // Names match exactly, in case and in length; comparing the length first keeps memcmp
            // within both strings.
            if (strlen(name) == nlen && memcmp(name, p, nlen) == 0) {
                field = i;
                break;
            }
        }
        if (field < 0) {
            zv_err("management command error, unknown argument name %.*s", (int)nlen, p);
            return 1;
        }
        // When a field is repeated, the last one wins. Nothing is acted on until all lines have
        // parsed, so a bad line further down drops the whole message without side effects.
        memcpy(msg->values[field], value, vlen);
        msg->values[field][vlen] = '\0';
        p = eol + 1;
    }
    const char *type = msg->values[ZV_MGMT_ARG_Type];
    if (type[0] == '\0') {
        zv_err("management command error, no \"Type:\" line");
        return 1;
    }
    int cmd = zv_mgmt_str2cmd(type);
    if (cmd < 0) {
        zv_err("management command error, unknown command %s", type);
        return 1;
    }
    // The command number is derived from the Type text here; the dispatcher switches on the
    // number, while the command functions use the text only in log messages.
    msg->command = cmd;
    msg->version = ZV_MGMT_VERSION;
    // Loaded once, so a concurrent change of the hook cannot turn it NULL between the test and the
    // call.
    if (mgmt_read_msg_hook_t hook = g_prm_hook.load())
        return hook(session, msg);
    process_read_msg_from(session, msg, channel);
    return 0;
}

int process_read_msg(vrel_session_t *session, const zv_mgmt_msg_t *msg) {
    return process_read_msg_from(session, msg, -1);
}

int process_read_msg_from(vrel_session_t *session, const zv_mgmt_msg_t *msg, int channel) {
    if (session == nullptr || msg == nullptr)
        return 0;
    if (zv_dbg_level() >= 1)
        zv_dbg("VREL received command %d", msg->command);
    // The service table is fetched once per message, so a command tests and calls the same
    // pointers even if the table is changed meanwhile.
    vrel_svc_hooks_t h;
    vrel_svc_get_hooks(&h);
    switch (msg->command) {
    case ZV_MGMT_CMD_START:
        cmd_start(session, msg, h);
        break;
    case ZV_MGMT_CMD_QUERYRSP:
        cmd_queryrsp(session, msg, channel);
        break;
    case ZV_MGMT_CMD_STOP:
        cmd_stop(session, msg, h);
        break;
    // CANCEL is not limited to persistent client sessions, unlike START, STOP and DONE; the same
    // goes for RATE, VLINK and QUERYRSP.
    case ZV_MGMT_CMD_CANCEL:
        vrel_session_shutdown(session, VREL_ABORT_APP, "management interface CANCEL command");
        break;
    case ZV_MGMT_CMD_DONE:
        cmd_done(session, msg, h);
        break;
    case ZV_MGMT_CMD_RATE:
        cmd_rate(session, msg, h);
        break;
    case ZV_MGMT_CMD_VLINK:
        cmd_vlink(session, msg);
        break;
    default:
        zv_err("VREL management: Unknown command");
        break;
    }
    return 0;
}

int vrel_mgmt_active(void) {
    // The answer describes the moment of the call only. The context may change once the lock is
    // released, so a later write still has to check its own result.
    zv::mutex_guard g(&g_mgmt_lock);
    return zv_mgmt_is_active(&mgmt_context);
}

int vrel_mgmt_channel_count(void) {
    zv::mutex_guard g(&g_mgmt_lock);
    return mgmt_context.channel_count;
}

int vrel_mgmt_write(vrel_session_t *session, const char *text, int len, int filtered) {
    char err_text[sizeof(mgmt_context.error_text)] = "";
    bool failed;
    {
        zv::mutex_guard g(&g_mgmt_lock);
        int rc = zv_mgmt_write_filter(&mgmt_context, text, len, filtered);
        // An error already standing in the context fails the call too, even if this write itself
        // was accepted.
        failed = rc < 0 || mgmt_context.error != 0;
        if (failed)
            context_error(err_text, sizeof(err_text));
    }
    // Recorded after the block has released the lock, from the copy made under it.
    if (failed)
        record_lost(session, err_text);
    return failed ? -1 : 0;
}

int vrel_mgmt_flush(vrel_session_t *session) {
    char err_text[sizeof(mgmt_context.error_text)] = "";
    int rc;
    bool failed;
    {
        zv::mutex_guard g(&g_mgmt_lock);
        rc = zv_mgmt_flush_within(&mgmt_context, ZV_MGMT_STOP_FLUSH_MS);
        // The session can get an error here although |rc| is not the failure value, since an error
        // standing in the context counts as well. The caller gets |rc| unchanged.
        failed = rc == ZV_MGMT_FLUSH_FAILED || mgmt_context.error != 0;
        if (failed)
            context_error(err_text, sizeof(err_text));
    }
    // Running out of time is not a failure: the unsent text stays queued, and only a log line is
    // written.
    if (rc == ZV_MGMT_FLUSH_GAVE_UP)
        zv_log("management backlog still pending after %d ms, kept for later writes",
               ZV_MGMT_STOP_FLUSH_MS);
    if (failed)
        record_lost(session, err_text);
    return rc;
}

int vrel_mgmt_read(vrel_session_t *session, char *out, int capacity,
                   zv_mgmt_span_t spans[ZV_MGMT_MAX_CHANNELS], int *span_count) {
    char err_text[sizeof(mgmt_context.error_text)] = "";
    int n;
    {
        zv::mutex_guard g(&g_mgmt_lock);
        n = zv_mgmt_read_spans(&mgmt_context, out, capacity, spans, span_count);
        // Only a negative count is a failure; 0 bytes is a normal result and leaves the session's
        // error alone.
        if (n < 0)
            context_error(err_text, sizeof(err_text));
    }
    if (n < 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("closing management socket.");
        record_lost(session, err_text);
    }
    return n;
}

int vrel_mgmt_send_auth_query(vrel_session_t *session) {
    if (session == nullptr)
        return -1;
    char text[VREL_MGMT_BUFFER_SIZE];
    // Room for the 36 characters of a textual UUID and the NUL; longer text is cut.
    char sid[37];
    zv_str_ncpy(sid, session->head.uuid != nullptr ? session->head.uuid : "", sizeof(sid));
    const char *user_str = session->def != nullptr ? session->def->user_str : nullptr;
    // Each step runs only while |rc| is still 0, so the first failure skips the rest and is
    // reported once below.
    size_t pos = 0;
    int rc = zv_str_to(text, "VRELMGR 2\nType: QUERY\n", sizeof(text), &pos);
    if (rc == 0)
        rc = zv_mgmt_field_to(text, sizeof(text), &pos, "Query", "AUTHORIZATION");
    if (rc == 0)
        rc = zv_mgmt_field_to(text, sizeof(text), &pos, "SessionId", sid);
    if (rc == 0 && user_str != nullptr && user_str[0] != '\0')
        rc = zv_mgmt_field_to(text, sizeof(text), &pos, "UserStr", user_str);
    if (rc == 0)
        rc = zv_str_to(text, "\n", sizeof(text), &pos);
    if (rc != 0) {
        vrel_error(&session->error, VREL_E_MGMT_CONNECTION_LOST,
                   "Authorization query could not be built");
        return -1;
    }

    char err_text[sizeof(mgmt_context.error_text)] = "";
    int channel;
    int wrc = -1;
    {
        // Choosing the channel, writing to it and noting its socket and port happen under one
        // lock, so the slot cannot be changed by another management call in between.
        zv::mutex_guard g(&g_mgmt_lock);
        channel = query_channel();
        if (channel >= 0) {
            wrc = zv_mgmt_write_channel(&mgmt_context, channel, text, (int)pos);
            // The waiting query is noted only after the write succeeded, so an answer is never
            // matched to a query that did not go out.
            if (wrc >= 0 && mgmt_context.error == 0) {
                const zv_mgmt_channel_t *ch = &mgmt_context.channels[channel];
                t_auth.session = session;
                t_auth.channel = channel;
                t_auth.socket = ch->socket;
                t_auth.port = ch->port;
            } else {
                wrc = -1;
                // The write can fail without an error text in the context; a fixed text is then
                // used so that the session's error is not blank.
                zv_str_ncpy(err_text,
                            mgmt_context.error != 0 ? mgmt_context.error_text
                                                    : "Cannot write the authorization query",
                            sizeof(err_text));
            }
        } else {
            zv_str_ncpy(err_text, "No open management channel for the authorization query",
                        sizeof(err_text));
        }
    }
    if (wrc < 0) {
        record_lost(session, err_text);
        return -1;
    }
    // The state moves on only after the query was written, and outside the management lock.
    vrel_session_state_set(session, VREL_SESSION_AUTH_SENT);
    return 0;
}

int vrel_mgmt_auth_channel(const vrel_session_t *session) {
    // Reads the calling thread's own record, so a thread other than the one that sent the query
    // gets -1, as does a session with no query waiting.
    return session != nullptr && t_auth.session == session ? t_auth.channel : -1;
}
