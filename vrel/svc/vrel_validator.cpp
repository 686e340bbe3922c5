/*
 * vrel_validator.cpp - the file validator.
 */
#include "vrel_validator.h"

#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <yajl/yajl_tree.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parse_config_options_user.h"
#include "vrel_conf.h"
#include "vrel_ds_session.h"
#include "vrel_error.h"
#include "vrel_event_handler.h"
#include "vrel_rateparams.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrel_svc_curl.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_json.h"
#include "zv_log.h"
#include "zv_sockaddr.h"
#include "zv_str.h"
#include "zv_thread.h"
#include "zv_thread_pool.h"
#include "zv_time.h"
#include "zv_uri.h"

namespace {

constexpr int kKinds = 5;
constexpr long kDefaultTimeoutSec = 60;
constexpr size_t kBufferStart = 2048;

const char *const k_kind_names[kKinds] = {
    "SESSION_START_VALIDATOR", "SESSION_STOP_VALIDATOR", "FILE_START_VALIDATOR",
    "FILE_STOP_VALIDATOR",     "THRESHOLD_VALIDATOR",
};

// The validator's process-wide state. g_lock guards everything below it
// and is a leaf: nothing is called with it held but list and copy work.
zv_mutex_t g_lock = ZV_MUTEX_INITIALIZER;
struct Validators {
    vrel_validator_t entries[kKinds] = {}; // by kind; uri NULL while not registered
    long timeout_sec = kDefaultTimeoutSec;
};
Validators *g_validators = nullptr;
zv_thread_pool_t *g_validator_threads = nullptr;
vrel_validator_ops_t g_ops = {};

// Verdicts are announced on g_verdict_cond so that a file's finishing can
// wait for those still out (vrel_validator_wait). g_verdict_lock is a leaf:
// taken only to announce or to wait, after an item's state was stored.
zv_mutex_t g_verdict_lock = ZV_MUTEX_INITIALIZER;
zv_cond_t g_verdict_cond;
std::once_flag g_verdict_once;

zv_cond_t *verdict_cond() {
    std::call_once(g_verdict_once, [] { zv_cond_init(&g_verdict_cond, &g_verdict_lock); });
    return &g_verdict_cond;
}

void announce_verdict() {
    zv_cond_t *c = verdict_cond();
    zv::mutex_guard g(&g_verdict_lock);
    zv_cond_signal_all(c);
}

struct Request {
    datasess_t *item = nullptr;
    const vrel_session_t *session = nullptr; // the item's, for its end (vrel_validator_session_end)
    std::atomic<bool> abandoned{false};      // its session ends: no answer is awaited any more
    // Under g_lock. |touching|: in a stretch that reads or writes the item or its session.
    // |orphaned|: the session's end gave up waiting for it, so the item may be gone: it never
    // touches them again and its verdict is dropped.
    bool touching = false;
    bool orphaned = false;
    uint32_t ds_id = 0;
    int kind = 0;
    bool now = false; // asked by the one who finishes the file, on its thread
    std::string url;
    long timeout_sec = kDefaultTimeoutSec;
    std::string body;
    std::string reply;
    long http_code = 0;
    long err_code = 0;
    std::string err_message;
    struct timeval sent = {}, answered = {};
};

// The requests asked and not yet over, each until its verdict was delivered, so that a
// session's end can wait for its own. Guarded by g_lock; g_requests_cond (on g_lock) tells
// that one ended.
std::vector<Request *> g_requests;
zv_cond_t g_requests_cond;
std::once_flag g_requests_once;

zv_cond_t *requests_cond() {
    std::call_once(g_requests_once, [] { zv_cond_init(&g_requests_cond, &g_lock); });
    return &g_requests_cond;
}

// With g_lock held.
void track(Request *r) {
    g_requests.push_back(r);
}

// With g_lock held.
void untrack_locked(Request *r) {
    auto at = std::find(g_requests.begin(), g_requests.end(), r);
    if (at != g_requests.end()) {
        g_requests.erase(at);
        zv_cond_signal_all(requests_cond());
    }
}

void untrack(Request *r) {
    zv::mutex_guard g(&g_lock);
    untrack_locked(r);
}

// The pool's free function; a request it drops unrun leaves the list too.
void free_request(void *arg) {
    auto *r = static_cast<Request *>(arg);
    untrack(r);
    delete r;
}

// With g_lock held: requests of |session| still out (those its end gave up on are no longer
// its: a later session may have the same address).
int outstanding_locked(const vrel_session_t *session) {
    int n = 0;
    for (const Request *r : g_requests)
        n += r->session == session && !r->orphaned;
    return n;
}

// With g_lock held: requests of |session|, given up on, that are still touching its items.
int touching_locked(const vrel_session_t *session) {
    int n = 0;
    for (const Request *r : g_requests)
        n += r->session == session && r->orphaned && r->touching;
    return n;
}

/*
 * A request's hold on its item and session for a stretch that reads or writes them. Taken only
 * while the session's end has not given up on the request; the end, once it has, waits for a
 * hold under way to be let go (a stretch never waits for the service) and no new one is taken,
 * so nothing of the request reaches the item after the end returned.
 */
class ItemHold {
public:
    explicit ItemHold(Request *r) : r_(r) {
        zv::mutex_guard g(&g_lock);
        held_ = !r->orphaned;
        r->touching = held_;
    }
    ~ItemHold() { release(); }
    ItemHold(const ItemHold &) = delete;
    ItemHold &operator=(const ItemHold &) = delete;
    void release() {
        if (!held_)
            return;
        zv::mutex_guard g(&g_lock);
        r_->touching = false;
        held_ = false;
        zv_cond_signal_all(requests_cond());
    }
    explicit operator bool() const { return held_; }

private:
    Request *r_;
    bool held_ = false;
};

// A request whose session's end gave up on it: its verdict goes nowhere.
int dropped(const Request *r) {
    zv_log("validation of ds_id:%u dropped: its session ended without waiting for it", r->ds_id);
    return VREL_VAL_E_SEND;
}

/*
 * With g_lock held: how long to wait for requests to end. Each ends within its own time-out;
 * the margin covers a queue of them behind busy workers.
 */
int64_t wait_limit_ms_locked() {
    const long timeout_sec =
        g_validators != nullptr ? g_validators->timeout_sec : kDefaultTimeoutSec;
    return (int64_t)(2 * timeout_sec + 10) * 1000;
}

/* Milliseconds since |start_us| on the monotonic clock (zv_time_clock_usec). */
int64_t ms_since(uint64_t start_us) {
    return (int64_t)((zv_time_clock_usec(CLOCK_MONOTONIC) - start_us) / 1000);
}

vrel_validator_ops_t ops_copy() {
    zv::mutex_guard g(&g_lock);
    return g_ops;
}

vrel_session_t *session_of(const datasess_t *ds) {
    if (ds->session != nullptr)
        return &ds->session->sess;
    return ds->xfer != nullptr ? ds->xfer->session : nullptr;
}

// The file a request is about: a receiver's target (the name it is written
// under, already checked and made canonical), else the item's working path.
const char *file_path(const datasess_t *ds) {
    if (ds->role == DATASESS_ROLE_RECEIVER && ds->arg.dst != nullptr && ds->arg.dst[0] != '\0')
        return ds->arg.dst;
    if (ds->arg.path[0] != '\0')
        return ds->arg.path;
    return ds->xfer != nullptr && ds->xfer->name != nullptr ? ds->xfer->name : "";
}

uint32_t asked_bit(int kind) {
    return kind == VREL_VALIDATOR_FILE_START  ? VREL_VAL_START_ASKED
           : kind == VREL_VALIDATOR_FILE_STOP ? VREL_VAL_STOP_ASKED
                                              : VREL_VAL_THRESHOLD_ASKED;
}

uint32_t failed_bit(int kind) {
    return kind == VREL_VALIDATOR_FILE_START  ? VREL_VAL_START_FAILED
           : kind == VREL_VALIDATOR_FILE_STOP ? VREL_VAL_STOP_FAILED
                                              : VREL_VAL_THRESHOLD_FAILED;
}

uint32_t passed_bit(int kind) {
    return kind == VREL_VALIDATOR_FILE_START  ? VREL_VAL_START_PASSED
           : kind == VREL_VALIDATOR_FILE_STOP ? VREL_VAL_STOP_PASSED
                                              : VREL_VAL_THRESHOLD_PASSED;
}

int failure_errcode(int kind) {
    return kind == VREL_VALIDATOR_FILE_START  ? VREL_E_VALIDATION_START
           : kind == VREL_VALIDATOR_FILE_STOP ? VREL_E_VALIDATION_STOP
                                              : VREL_E_VALIDATION_THRESHOLD;
}

bool is_file_kind(int kind) {
    return kind >= VREL_VALIDATOR_FILE_START && kind <= VREL_VALIDATOR_THRESHOLD;
}

// The state word is changed under rcv_mutex and peeked at without it.
uint32_t peek_state(const datasess_t *ds) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(ds->val_state)).load();
}

void store_state(datasess_t *ds, uint32_t bits) {
    std::atomic_ref<uint32_t>(ds->val_state).fetch_or(bits);
}

// ---- The request body -------------------------------------------------------------

// |text| as the inside of a JSON string.
void json_escape(std::string &out, const char *text) {
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (*p < 0x20 || *p == 0x7f) {
                out += "\\u00";
                out += hex[*p >> 4];
                out += hex[*p & 0xf];
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
}

void add_field(std::string &out, const char *key, const char *value) {
    if (out.size() > 2)
        out += ' ';
    out += '"';
    out += key;
    out += "\" : \"";
    json_escape(out, value);
    out += "\",";
}

void add_u64(std::string &out, const char *key, uint64_t value) {
    add_field(out, key, std::to_string(value).c_str());
}

// The client's tags: a text that is one JSON value goes in as that value
// (written out again, so comments or odd spacing never reach the service);
// anything else goes in as a JSON string.
void add_tags(std::string &out, const char *tags) {
    char err[128];
    yajl_val node = zv_json_parse(tags, err, sizeof(err));
    std::string json;
    if (node != nullptr) {
        yajl_gen gen = zv_json_gen_alloc();
        const unsigned char *buf = nullptr;
        size_t len = 0;
        if (gen != nullptr && zv_json_val_gen(gen, node) == 0 &&
            zv_json_gen_get_buf(gen, &buf, &len) == 0)
            json.assign(reinterpret_cast<const char *>(buf), len);
        if (gen != nullptr)
            zv_json_gen_free(gen);
        zv_json_free(node);
    }
    if (out.size() > 2)
        out += ' ';
    out += "\"tags\" : ";
    if (!json.empty()) {
        out += json;
    } else {
        out += '"';
        json_escape(out, tags);
        out += '"';
    }
    out += ',';
}

const char *cipher_name(uint8_t cipher) {
    switch (cipher) {
    case 0:
        return "none";
    case 1:
        return "aes-128";
    case 2:
        return "aes-192";
    case 3:
        return "aes-256";
    default:
        return "unknown";
    }
}

uint64_t kbps(uint64_t bps) {
    return bps == VREL_RATE_UNSET ? 0 : bps / 1000;
}

std::string addr_text(const zv_sock_addr_t *addr) {
    char buf[ZV_SOCK_IPADDRSTR_LEN];
    if (zv_sock_get_ipaddrstr(addr, buf, sizeof(buf)) != 0)
        return std::string();
    return buf;
}

std::string csum_hex(const vrel_xfer_t *x) {
    uint8_t type = x->csum.value[0];
    size_t len = type == VREL_CSUM_MD5 ? 16 : type == VREL_CSUM_SHA1 ? 20 : 0;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += hex[x->csum.value[1 + i] >> 4];
        out += hex[x->csum.value[1 + i] & 0xf];
    }
    return out;
}

void build_body(Request *r) {
    const datasess_t *ds = r->item;
    const vrel_session_t *s = session_of(ds);
    const vrel_session_def_t *def = s->def;
    const vrel_xfer_t *x = ds->xfer;
    std::string &b = r->body;
    b.reserve(kBufferStart);
    b = "{ ";
    add_field(b, "startstop",
              r->kind == VREL_VALIDATOR_FILE_START  ? "start"
              : r->kind == VREL_VALIDATOR_FILE_STOP ? "stop"
                                                    : "running");
    if (def->ax_id != nullptr && def->ax_id[0] != '\0')
        add_field(b, "xfer_id", def->ax_id);
    add_field(b, "session_id", s->head.uuid != nullptr ? s->head.uuid : "");
    add_field(b, "host", addr_text(&s->peer_addr).c_str());
    add_field(b, "client_ip", addr_text(&s->local_addr).c_str());
    if (def->remoteuser != nullptr && def->remoteuser[0] != '\0')
        add_field(b, "user", def->remoteuser);
    add_u64(b, "user_id", (uint64_t)s->user_uid);
    add_field(b, "direction", def->direction == VREL_DIR_SEND ? "send" : "recv");
    vrel_rate_params_t rates;
    vrel_session_rates_get(s, &rates);
    add_u64(b, "target_rate_kbps", kbps(rates.target_rate));
    add_u64(b, "min_rate_kbps", kbps(rates.min_rate));
    const char *policy = vrel_session_convert_policy_to_str(rates.policy, rates.priority);
    add_field(b, "rate_policy", policy != nullptr ? policy : "");
    add_field(b, "cipher", cipher_name(def->cipher));
    if (def->cookie != nullptr && def->cookie[0] != '\0')
        add_field(b, "cookie", def->cookie);
    if (s->manifest_buf != nullptr && s->manifest_buf[0] != '\0')
        add_field(b, "manifest_file", s->manifest_buf);
    add_field(b, "file", file_path(ds));
    const uint64_t size = x != nullptr ? x->fsize : ds->stat.size;
    add_u64(b, "size", size);
    // File blocks count from 1: a file sent from its start begins at byte 0.
    uint64_t first = x != nullptr && x->start_block > 1 ? x->start_block - 1 : 0;
    add_u64(b, "start_byte", first * s->block_size);
    add_u64(b, "end_byte", size);
    if (def->metatags != nullptr && def->metatags[0] != '\0')
        add_tags(b, def->metatags);
    add_field(b, "file_name_encoding",
              s->peer_os != nullptr && strstr(s->peer_os, "Windows") != nullptr ? "utf16" : "utf8");
    if (x != nullptr) {
        std::string csum = csum_hex(x);
        if (!csum.empty())
            add_field(b, "file_csum", csum.c_str());
    }
    add_field(b, "file_csum_type",
              s->csum_mode == VREL_CSUM_MD5    ? "md5"
              : s->csum_mode == VREL_CSUM_SHA1 ? "sha1"
                                               : "none");
    b.back() = ' '; // the last field's comma
    b += '}';
}

// ---- Sending ------------------------------------------------------------------------

size_t validator_reply_callback(char *data, size_t size, size_t nmemb, void *user) {
    auto *r = static_cast<Request *>(user);
    if (zv_dbg_level() >= 3)
        zv_dbg("validator_reply_callback() args->_resp_pos:%zu, args->_resp_len:%zu, size:%zu, "
               "nmemb:%zu",
               r->reply.size(), r->reply.capacity(), size, nmemb);
    try {
        r->reply.append(data, size * nmemb);
    } catch (...) {
        return 0; // the transfer fails; the request is judged as not sent
    }
    return size * nmemb;
}

// Ends the exchange of a request whose session ended (curl calls it at least once a second).
int validator_progress_callback(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Request *>(user)->abandoned.load() ? 1 : 0;
}

// 0, or VREL_VAL_E_SEND.
int send_request(Request *r) {
    CURL *curl = vrel_svc_curl_easy();
    if (curl == nullptr) {
        zv_err("vrel_validator_send_request() - failed to initialize CURL subsystem");
        return VREL_VAL_E_SEND;
    }
    struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (headers == nullptr) {
        zv_err("vrel_validator_send_request() - CURL failed to prepare HTTP header");
        curl_easy_cleanup(curl);
        return VREL_VAL_E_SEND;
    }
    curl_easy_setopt(curl, CURLOPT_URL, r->url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r->body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)r->body.size());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, validator_reply_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, r);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, r->timeout_sec);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, validator_progress_callback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, r);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // The verdict decides whether a file is received: the service must be
    // the one configured, so TLS peers and host names are always checked,
    // and only the configured URL's own scheme family is spoken.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (zv_dbg_level() >= 2)
        zv_dbg("JSON request validator sent to the server URI: %s, BODY: %s", r->url.c_str(),
               r->body.c_str());
    gettimeofday(&r->sent, nullptr);
    CURLcode rc = curl_easy_perform(curl);
    int result = 0;
    if (rc != CURLE_OK) {
        r->http_code = 503;
        r->err_code = 503;
        // The file's error text: what the sender and the receiver's reports say.
        r->err_message =
            rc == CURLE_OPERATION_TIMEDOUT
                ? "Validation service did not answer within " + std::to_string(r->timeout_sec) +
                      " s"
                : std::string("Validation service could not be reached: ") + curl_easy_strerror(rc);
        zv_err("Failed to send validation request, curl err:%d (%s)", (int)rc,
               curl_easy_strerror(rc));
        result = VREL_VAL_E_SEND;
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r->http_code);
    }
    gettimeofday(&r->answered, nullptr);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

// Judges a reply whose code is not 200. The failure code.
int judge_refusal(Request *r) {
    char *message = nullptr;
    int rc =
        vrel_validator_parse_response(r->reply.data(), r->reply.size(), &r->err_code, &message);
    if (message != nullptr) {
        r->err_message = message;
        free(message);
    }
    return rc;
}

// The reply's own failure: |code| and a copy of |text| in |*message|.
int reply_failure(int code, const char *text, long *out_code, char **message) {
    *out_code = code;
    *message = strdup(text);
    return *message != nullptr ? code : ENOMEM;
}

// |message|, the service's reason, becomes the file's error text (NULL: none)
// for the kinds whose item nobody else touches meanwhile: a start's item
// waits for its verdict, a stop's file has ended.
void record_failure(datasess_t *ds, int kind, const char *message = nullptr) {
    // An item without its mutex is never asked (vrel_validator_do_validate), so nobody else
    // records its outcome.
    zv::mutex_guard g(ds->rcv_mutex_ready ? &ds->rcv_mutex : nullptr);
    int code = failure_errcode(kind);
    ds->err = code;
    if (message != nullptr && message[0] != '\0' && kind != VREL_VALIDATOR_THRESHOLD) {
        zv_str_ncpy(ds->err_text, message, sizeof(ds->err_text));
        if (ds->xfer != nullptr)
            ds->xfer->errtext = ds->err_text;
    }
    // The data receiver reads the file's code while it takes the file's blocks.
    if (ds->xfer != nullptr)
        __atomic_store_n(&ds->xfer->errcode, code, __ATOMIC_RELEASE);
    // Last: a loop that sees the failed state finds the code and text already there.
    store_state(ds, failed_bit(kind));
}

void on_passed(Request *r) {
    datasess_t *ds = r->item;
    zv_log("Validation successful file:%s, type:%s, ds_id:%d, st:%u.%u, dt:%u.%u", file_path(ds),
           vrel_validator_kind_name(r->kind), (int)r->ds_id, (unsigned)r->sent.tv_sec,
           (unsigned)r->sent.tv_usec, (unsigned)r->answered.tv_sec, (unsigned)r->answered.tv_usec);
    set_ds_validation_state(ds, r->kind, 1);
    announce_verdict();
    vrel_validator_ops_t ops = ops_copy();
    if (r->kind == VREL_VALIDATOR_FILE_START && ops.sink_moveto_attrprep != nullptr)
        ops.sink_moveto_attrprep(ds);
}

// A refusal fails the one file, never the session: the data receiver ends a
// session whose error record is set, so the refusal is recorded on the file
// (and reaches the session's result through its failed files at close).
void on_failed(Request *r, int rc) {
    datasess_t *ds = r->item;
    const char *file = file_path(ds);
    const char *message = r->err_message.c_str();
    if (zv_dbg_level() >= 1)
        zv_dbg("_vrel_validator_do_validate() validation uri:%s, type: %s failed, rc:%d, ds_id:%u",
               r->url.c_str(), vrel_validator_kind_name(r->kind), rc, r->ds_id);
    vrel_validator_ops_t ops = ops_copy();
    const int code = failure_errcode(r->kind);
    switch (r->kind) {
    case VREL_VALIDATOR_FILE_START:
        record_failure(ds, r->kind, message);
        zv_err("Start validation %s error: %s", file, message);
        if (ops.sink_cancel_new_ds != nullptr)
            ops.sink_cancel_new_ds(ds, EFILENOTVALID, 2);
        break;
    case VREL_VALIDATOR_FILE_STOP:
        // The file has all its data by now: there is nothing left to cancel
        // on the data receiver. Whoever finishes the file reads the failed
        // bit and discards it (vrel_event_handler.h).
        zv_err("Stop validation %s error: %s", file, message);
        record_failure(ds, r->kind, message);
        break;
    default:
        zv_err("Threshold validation %s error: %s", file, message);
        // Recorded here too, not only by the receiver's cancel: a file whose
        // data all arrived before the verdict is no longer cancelled there,
        // and must still not be kept.
        record_failure(ds, r->kind);
        // Asked "now", the file has ended and its caller discards it: a
        // cancel posted to the data receiver could outlive the item.
        if (!r->now && ops.sink_cancel_running_ds != nullptr)
            ops.sink_cancel_running_ds(ds, code);
        break;
    }
    announce_verdict();
    zv_err("Validation failed type:%s, code:%ld, message:%s, ds_id:%d, st:%u.%u, ft:%u.%u",
           vrel_validator_kind_name(r->kind), r->err_code, message, (int)r->ds_id,
           (unsigned)r->sent.tv_sec, (unsigned)r->sent.tv_usec, (unsigned)r->answered.tv_sec,
           (unsigned)r->answered.tv_usec);
}

int run_request(Request *r) {
    ItemHold hold(r);
    if (!hold)
        return dropped(r);
    if (vrel_ds_validation_failed(r->item))
        return EEXIST;
    bool on;
    {
        zv::mutex_guard g(&g_lock);
        on = g_validators != nullptr;
        if (on && g_validators->entries[r->kind].uri != nullptr) {
            r->url = g_validators->entries[r->kind].uri;
            r->timeout_sec = g_validators->timeout_sec;
        }
    }
    if (!on) {
        // Switched off meanwhile: no answer is no permission.
        r->err_code = 503;
        r->err_message = "validation switched off";
        on_failed(r, VREL_VAL_E_SEND);
        return VREL_VAL_E_SEND;
    }
    if (r->abandoned.load()) {
        r->err_code = 503;
        r->err_message = "validation abandoned: the session ended";
        on_failed(r, VREL_VAL_E_SEND);
        return VREL_VAL_E_SEND;
    }
    if (r->url.empty()) {
        on_passed(r);
        return 0;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("vrel_validator_prepare_request() uri:%s, args->ds_id:%d, ds_id:%d", r->url.c_str(),
               (int)r->ds_id, (int)r->item->ds_id);
    try {
        build_body(r);
    } catch (...) {
        zv_err("_vrel_validator_do_validate() failed to prepare validation request:%s, type: %s "
               "failed, rc:%d, ds_id:%u",
               r->url.c_str(), vrel_validator_kind_name(r->kind), ENOMEM, r->ds_id);
        r->err_message = "Out of memory";
        on_failed(r, ENOMEM);
        return ENOMEM;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("vrel_validator_prepare_request() JSON req: %s", r->body.c_str());
    // The exchange works on the request's own copies: the session may end meanwhile.
    hold.release();
    int rc = send_request(r);
    ItemHold verdict(r);
    if (!verdict)
        return dropped(r);
    if (rc == 0) {
        if (zv_dbg_level() >= 2)
            zv_dbg("JSON reply validator received from the server: http_code:%ld, %s", r->http_code,
                   r->reply.c_str());
        if (r->http_code == 200) {
            on_passed(r);
            return 0;
        }
        rc = judge_refusal(r);
    }
    on_failed(r, rc);
    return rc;
}

// Runs |r| to its verdict and lets its session's end know it is over.
int run_tracked(Request *r) {
    int rc;
    try {
        rc = run_request(r);
    } catch (...) {
        rc = zv::exception_code(__func__);
    }
    untrack(r);
    return rc;
}

// The pool's job: runs one request; the pool frees it afterwards.
int pool_job(void *arg) {
    return run_tracked(static_cast<Request *>(arg));
}

void destroy_validators(Validators *v) {
    if (v == nullptr)
        return;
    for (vrel_validator_t &e : v->entries)
        free(e.uri);
    delete v;
}

// The configured URL with the validation path appended. 0, EINVAL, ENOMEM.
int validation_url(const char *base, std::string &out) {
    zv_uri_t uri;
    zv_uri_init(&uri);
    int rc = zv_uri_parse(&uri, base);
    if (rc == 0)
        rc = zv_uri_path_append(&uri, VREL_VALIDATOR_PATH, 0);
    char *text = nullptr;
    if (rc == 0)
        rc = zv_uri_dup(&text, &uri);
    zv_uri_fini(&uri);
    if (rc != 0)
        return rc == ENOMEM ? ENOMEM : EINVAL;
    out = text;
    free(text);
    return 0;
}

} // namespace

void vrel_validator_set_ops(const vrel_validator_ops_t *ops) {
    zv::mutex_guard g(&g_lock);
    if (ops != nullptr)
        g_ops = *ops;
    else
        g_ops = vrel_validator_ops_t{};
}

const char *vrel_validator_kind_name(int kind) {
    return kind >= 0 && kind < kKinds ? k_kind_names[kind] : "NO_VALIDATOR";
}

int vrel_validator_init(int threads) {
    try {
        static std::once_flag curl_once;
        std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        std::string base;
        unsigned threshold_kb = 0;
        long timeout = kDefaultTimeoutSec;
        if (zv_uac_user_option_set_t *uos = conf_uos_acquire()) {
            if (uos->transfer_validation_uri != nullptr)
                base = uos->transfer_validation_uri;
            threshold_kb = uos->transfer_validation_threshold_kb;
            if (uos->session_timeout_sec != 0)
                timeout = (long)uos->session_timeout_sec;
            conf_uos_release(uos);
        }
        if (base.empty())
            return 0;
        std::string url;
        int rc = validation_url(base.c_str(), url);
        if (rc != 0) {
            zv_err("validation URL does not parse (%d)", rc);
            return rc;
        }
        zv_thread_pool_t *pool = nullptr;
        if (threads > 0) {
            rc = zv_thread_pool_create(&pool, "Validator Thread Pool", (uint32_t)threads, 0,
                                       free_request, nullptr);
            if (rc < 0)
                return -rc;
        }
        auto *list = new Validators();
        list->timeout_sec = timeout;
        {
            zv::mutex_guard g(&g_lock);
            if (g_validators != nullptr) {
                zv_err("validation is on already");
                rc = EBUSY;
            } else {
                g_validators = list;
                g_validator_threads = pool;
            }
        }
        if (rc != 0) {
            destroy_validators(list);
            if (pool != nullptr) {
                zv_thread_pool_shutdown(pool);
                zv_thread_pool_destroy(&pool);
            }
            return rc;
        }
        int registered = 0;
        for (int kind :
             {VREL_VALIDATOR_FILE_START, VREL_VALIDATOR_FILE_STOP, VREL_VALIDATOR_THRESHOLD}) {
            unsigned kb = kind == VREL_VALIDATOR_THRESHOLD ? threshold_kb : 0;
            if (vrel_validator_register(kind, url.c_str(), kb) == 0)
                ++registered;
        }
        if (registered == 0) {
            zv_err("Couldn't initialize any validator!");
            vrel_validator_fini();
            return EBUSY;
        }
        return 0;
    } catch (...) {
        return zv::exception_code(__func__);
    }
}

int vrel_validator_ready(void) {
    zv::mutex_guard g(&g_lock);
    return g_validators != nullptr ? 0 : EBUSY;
}

int vrel_validator_register(int kind, const char *url, unsigned threshold_kb) {
    size_t len = url != nullptr ? strlen(url) : 0;
    zv::mutex_guard g(&g_lock);
    if (g_validators == nullptr) {
        zv_err("Validators list is NULL, failed to register a validator!");
        return EBUSY;
    }
    if (len == 0 || len > VREL_VALIDATOR_URI_MAX || kind < 0 || kind >= kKinds)
        return EINVAL;
    vrel_validator_t &e = g_validators->entries[kind];
    if (e.uri != nullptr)
        return EEXIST;
    e.uri = strdup(url);
    if (e.uri == nullptr)
        return ENOMEM;
    e.kind = kind;
    e.threshold_kb = threshold_kb;
    // Only the start of the URL is logged; one with credentials not at all.
    const char *host = strstr(url, "://");
    const char *at = host != nullptr ? strchr(host + 3, '@') : nullptr;
    const char *slash = host != nullptr ? strchr(host + 3, '/') : nullptr;
    bool userinfo = at != nullptr && (slash == nullptr || at < slash);
    if (!userinfo && len > 15)
        zv_log("Registering validator type %s, uri:%.15s...", vrel_validator_kind_name(kind), url);
    else if (!userinfo)
        zv_log("Registering validator type %s, uri:%s", vrel_validator_kind_name(kind), url);
    else
        zv_log("Registering validator type %s", vrel_validator_kind_name(kind));
    return 0;
}

void vrel_validator_fini(void) {
    zv_thread_pool_t *pool;
    {
        zv::mutex_guard g(&g_lock);
        pool = g_validator_threads;
        g_validator_threads = nullptr;
    }
    // Requests still queued run to their end with the list in place.
    if (pool != nullptr) {
        zv_thread_pool_shutdown(pool);
        zv_thread_pool_destroy(&pool);
    }
    Validators *list;
    {
        zv::mutex_guard g(&g_lock);
        list = g_validators;
        g_validators = nullptr;
    }
    destroy_validators(list);
}

void vrel_validator_session_end(vrel_session_t *session) {
    if (session == nullptr)
        return;
    int64_t limit_ms;
    int left = 0;
    {
        zv::mutex_guard g(&g_lock);
        // Also a storage open that completes late asks no more: nobody would wait for it.
        session->validation_ended = 1;
        limit_ms = wait_limit_ms_locked();
        for (Request *r : g_requests)
            if (r->session == session) {
                r->abandoned.store(true);
                left++;
            }
    }
    if (left == 0)
        return;
    zv_log("Session ends with %d validation(s) of its files out: they end without an answer", left);
    // An abandoned request ends at its next progress call, or at the latest at its own time-out.
    const uint64_t start_us = zv_time_clock_usec(CLOCK_MONOTONIC);
    zv_cond_t *c = requests_cond();
    zv::mutex_guard g(&g_lock);
    while ((left = outstanding_locked(session)) > 0) {
        const int64_t spent_ms = ms_since(start_us);
        if (spent_ms >= limit_ms) {
            zv_err("Session ends with %d validation(s) still out after %lld ms; their verdicts "
                   "are dropped",
                   left, (long long)spent_ms);
            // The session frees its items once this returns: the requests still queued or
            // waiting for the service never touch them, and one in the middle of doing so (a
            // stretch that never waits for the service) is let finish first.
            for (Request *r : g_requests)
                if (r->session == session)
                    r->orphaned = true;
            while (touching_locked(session) > 0)
                (void)zv_cond_wait(c);
            return;
        }
        (void)zv_cond_timedwait_ms(c, limit_ms - spent_ms);
    }
}

namespace {

// Asks validation |kind| for |item|: on the pool unless |here|, or without a
// pool, in which case the request runs on the caller's thread.
int ask(datasess_t *item, int kind, bool here) {
    try {
        unsigned threshold_kb = 0;
        {
            zv::mutex_guard g(&g_lock);
            if (g_validators == nullptr)
                return EBUSY;
            if (kind == VREL_VALIDATOR_THRESHOLD)
                threshold_kb = g_validators->entries[kind].threshold_kb;
        }
        if (item == nullptr)
            return EINVAL;
        vrel_session_t *s = session_of(item);
        if (s == nullptr) {
            zv_err("Internal validator error session is NULL! ds_id:%d", (int)item->ds_id);
            return EINVAL;
        }
        if (s->def == nullptr) {
            zv_err("Internal validator error session def is NULL! ds_id:%d", (int)item->ds_id);
            return EINVAL;
        }
        if (!s->def->validation || !item->rcv_mutex_ready || !is_file_kind(kind))
            return EINVAL;
        if (kind == VREL_VALIDATOR_THRESHOLD) {
            const uint64_t need = (uint64_t)threshold_kb * 1024;
            const vrel_xfer_t *x = item->xfer;
            // A file whose data all arrived has all of it in place, also
            // the blocks of its last, partly used bitmap byte, which the
            // contiguous figure never counts.
            if (threshold_kb == 0 || x == nullptr || x->fsize < need ||
                (__atomic_load_n(&x->state, __ATOMIC_ACQUIRE) != VREL_XFER_DONE &&
                 vrel_xfer_contiguous_bytes(x, s->block_size) < need))
                return EINVAL;
        }
        if (vrel_ds_validation_failed(item)) {
            zv_err("vrel_validator_do_validate() errcode:%d", VREL_VAL_E_REFUSED);
            return VREL_VAL_E_REFUSED;
        }
        {
            zv::mutex_guard g(&item->rcv_mutex);
            const uint32_t st = item->val_state;
            const uint32_t done = asked_bit(kind) | passed_bit(kind) | failed_bit(kind);
            if ((st & done) != 0)
                return EEXIST;
            if (kind == VREL_VALIDATOR_FILE_STOP &&
                (st & (VREL_VAL_START_FAILED | VREL_VAL_THRESHOLD_FAILED)) != 0)
                return EEXIST;
            store_state(item, asked_bit(kind));
        }
        std::unique_ptr<Request> r(new (std::nothrow) Request());
        if (!r) {
            zv::mutex_guard g(&item->rcv_mutex);
            std::atomic_ref<uint32_t>(item->val_state).fetch_and(~asked_bit(kind));
            return ENOMEM;
        }
        r->item = item;
        r->session = s;
        r->ds_id = item->ds_id;
        r->kind = kind;
        r->now = here;
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_validator_do_validate() checking %s for validator %s, "
                   "validation_state:%x",
                   file_path(item), vrel_validator_kind_name(kind), peek_state(item));
        // The item's mutex is not held from here: the request takes it to
        // record its outcome, and the receiver's operations may take it too.
        // Tracked from before the pool may run it: the session's end waits for it.
        int rc = 0;
        bool ended;
        {
            zv::mutex_guard g(&g_lock);
            // Once the session's end passed, nobody would wait for the request: none is made.
            ended = s->validation_ended != 0;
            if (!ended) {
                track(r.get());
                rc = g_validator_threads != nullptr && !here
                         ? zv_thread_pool_submit(g_validator_threads, pool_job, r.get())
                         : 1;
                if (rc < 0)
                    untrack_locked(r.get());
            }
        }
        if (ended || rc < 0) {
            zv::mutex_guard g(&item->rcv_mutex);
            std::atomic_ref<uint32_t>(item->val_state).fetch_and(~asked_bit(kind));
        }
        if (ended) {
            zv_log("validation of ds_id:%u not asked: its session has ended", item->ds_id);
            return EBUSY;
        }
        if (rc == 0) {
            r.release(); // the pool frees it
            return 0;
        }
        if (rc < 0) {
            zv_err("validation of ds_id:%u not queued (%d)", item->ds_id, rc);
            return -rc;
        }
        return run_tracked(r.get());
    } catch (...) {
        return zv::exception_code(__func__);
    }
}

// Why a validation was not asked (|why|: what the asking returned), as the file's error text.
std::string unasked_text(int why) {
    std::string text = "Validation service not asked: ";
    if (why == EBUSY) {
        zv::mutex_guard g(&g_lock);
        return text + (g_validators == nullptr ? "file validation is off on this server"
                                               : "the session has ended");
    }
    char buf[128];
    return text + strerror_r(why, buf, sizeof(buf));
}

/*
 * A start or stop validation of |ds| that could not be asked fails the file as a refusal by
 * the service would, and is delivered the same way: a start's item goes back to the receiver
 * cancelled. Nothing of the validator holds the item: it is the caller's.
 */
void refuse_unasked(datasess_t *ds, int kind, int why) {
    const std::string text = unasked_text(why);
    zv_err("%s validation of %s (ds_id:%u) fails: %s",
           kind == VREL_VALIDATOR_FILE_START ? "Start" : "Stop", file_path(ds), ds->ds_id,
           text.c_str());
    record_failure(ds, kind, text.c_str());
    announce_verdict();
    vrel_validator_ops_t ops = ops_copy();
    if (kind == VREL_VALIDATOR_FILE_START && ops.sink_cancel_new_ds != nullptr)
        ops.sink_cancel_new_ds(ds, EFILENOTVALID, 2);
}

int ask_required(datasess_t *item, int kind, bool here) {
    const int rc = ask(item, kind, here);
    if (rc == 0 || item == nullptr ||
        (kind != VREL_VALIDATOR_FILE_START && kind != VREL_VALIDATOR_FILE_STOP))
        return rc;
    const vrel_session_t *s = session_of(item);
    if (s == nullptr || s->def == nullptr || !s->def->validation)
        return rc; // no file of a session that validates
    // Asked (its verdict is out or in), or the file failed already: nothing is missing.
    if ((peek_state(item) &
         (asked_bit(kind) | passed_bit(kind) | failed_bit(kind) | VREL_VAL_ANY_FAILED)) != 0)
        return rc;
    refuse_unasked(item, kind, rc);
    return 0;
}

} // namespace

int vrel_validator_do_validate(datasess_t *item, int kind) {
    return ask(item, kind, false);
}

int vrel_validator_validate_now(datasess_t *item, int kind) {
    return ask(item, kind, true);
}

int vrel_validator_ask_required(datasess_t *item, int kind, int now) {
    try {
        return ask_required(item, kind, now != 0);
    } catch (...) {
        return zv::exception_code(__func__);
    }
}

void set_ds_validation_state(datasess_t *item, int kind, int passed) {
    if (item == nullptr)
        return;
    // Logged before the state is stored: once the receiver's loop sees it, the item may go.
    if (zv_dbg_level() >= 1)
        zv_dbg("set_ds_validation_state() ds_id:%u file:%s kind:%d passed:%d", item->ds_id,
               file_path(item), kind, passed);
    if (!is_file_kind(kind)) {
        zv::mutex_guard g(&item->rcv_mutex);
        store_state(item, VREL_VAL_NONE);
    } else if (passed) {
        zv::mutex_guard g(&item->rcv_mutex);
        store_state(item, passed_bit(kind));
    } else {
        record_failure(item, kind);
    }
    announce_verdict();
}

int vrel_validator_wait(datasess_t *item) {
    if (item == nullptr)
        return 0;
    int64_t limit_ms;
    {
        zv::mutex_guard g(&g_lock);
        limit_ms = wait_limit_ms_locked();
    }
    const uint64_t start_us = zv_time_clock_usec(CLOCK_MONOTONIC);
    zv_cond_t *c = verdict_cond();
    uint32_t st;
    int64_t spent_ms;
    {
        zv::mutex_guard g(&g_verdict_lock);
        for (;;) {
            st = peek_state(item);
            if ((st & VREL_VAL_ANY_FAILED) != 0)
                return 0;
            bool out = false;
            for (int kind :
                 {VREL_VALIDATOR_FILE_START, VREL_VALIDATOR_FILE_STOP, VREL_VALIDATOR_THRESHOLD})
                if ((st & asked_bit(kind)) != 0 && (st & passed_bit(kind)) == 0)
                    out = true;
            if (!out)
                return 0;
            spent_ms = ms_since(start_us);
            if (spent_ms >= limit_ms)
                break;
            (void)zv_cond_timedwait_ms(c, limit_ms - spent_ms);
        }
    }
    zv_err("validation of ds_id:%u still unanswered, state:%x", item->ds_id, st);
    // No answer is no permission: the file fails now, whatever comes later (the verdict lock
    // is a leaf, so the item's state is recorded after it is let go).
    char text[96];
    snprintf(text, sizeof(text), "Validation service did not answer within %lld s",
             (long long)(spent_ms / 1000));
    for (int kind : {VREL_VALIDATOR_FILE_START, VREL_VALIDATOR_FILE_STOP, VREL_VALIDATOR_THRESHOLD})
        if ((st & asked_bit(kind)) != 0 && (st & passed_bit(kind)) == 0) {
            record_failure(item, kind, text);
            break;
        }
    announce_verdict();
    return ETIMEDOUT;
}

int vrel_validator_parse_response(const char *reply, size_t len, long *code, char **message) {
    try {
        *message = nullptr;
        *code = 0;
        if (reply == nullptr || len == 0) {
            zv_err("Empty response body from validation server");
            return reply_failure(VREL_VAL_E_EMPTY, "Empty JSON response", code, message);
        }
        const std::string text(reply, len); // terminated for the parser and the log
        char err[256] = "";
        yajl_val root = memchr(reply, '\0', len) == nullptr
                            ? yajl_tree_parse(text.c_str(), err, sizeof(err))
                            : nullptr;
        if (root == nullptr) {
            zv_err("Error parsing response from validation-server, resp: %s, err:%s", text.c_str(),
                   err[0] != '\0' ? err : "embedded NUL");
            return reply_failure(VREL_VAL_E_INVALID_JSON, "Invalid JSON response", code, message);
        }
        if (zv_dbg_level() >= 2)
            zv_dbg("vrel_validator_parse_response() json_resp:%s", text.c_str());
        static const char *code_path[] = {"error", "code", nullptr};
        static const char *msg_path[] = {"error", "message", nullptr};
        yajl_val c = yajl_tree_get(root, code_path, yajl_t_number);
        yajl_val m = yajl_tree_get(root, msg_path, yajl_t_string);
        bool found = false;
        int rc = VREL_VAL_E_REFUSED;
        if (c != nullptr && YAJL_IS_INTEGER(c)) {
            *code = (long)YAJL_GET_INTEGER(c);
            found = true;
        }
        if (m != nullptr && YAJL_GET_STRING(m) != nullptr) {
            found = true;
            *message = strdup(YAJL_GET_STRING(m));
            if (*message == nullptr)
                rc = ENOMEM;
        }
        yajl_tree_free(root);
        if (!found) {
            zv_err("Failed to extract error code and error message from response: %s",
                   text.c_str());
            return reply_failure(VREL_VAL_E_INVALID_JSON, "Invalid JSON response", code, message);
        }
        return rc;
    } catch (...) {
        return zv::exception_code(__func__);
    }
}

int vrel_ds_validation_failed(const datasess_t *item) {
    return item != nullptr && (peek_state(item) & VREL_VAL_ANY_FAILED) != 0 ? 1 : 0;
}
