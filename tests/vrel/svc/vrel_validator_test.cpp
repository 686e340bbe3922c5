#include "vrel_validator.h"

#include <gtest/gtest.h>
#include <yajl/yajl_tree.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/background_call.h"
#include "support/svc_session_fixture.h"
#include "support/tls_fixture.h"
#include "support/validation_service.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_error.h"
#include "vrel_event_handler.h"
#include "zv_errors.h"

namespace {

using zvtest::SvcSession;

using Seen = zvtest::ValidationService::Seen;

// ---- What the receiver was told ----------------------------------------------------

struct Told {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> calls;
};
Told *g_told = nullptr;

void tell(const std::string &what) {
    std::lock_guard<std::mutex> g(g_told->lock);
    g_told->calls.push_back(what);
    g_told->cv.notify_all();
}

const vrel_validator_ops_t k_ops = {
    [](datasess_t *ds) { tell("attrprep " + std::to_string(ds->ds_id)); },
    [](datasess_t *ds, int sys_errno, int kind) {
        tell("cancel_new " + std::to_string(ds->ds_id) + " " + std::to_string(sys_errno) + " " +
             std::to_string(kind));
    },
    [](datasess_t *ds, int code) {
        // The receiver's handling of a cancelled running file records the
        // failure of a threshold validation.
        if (code == VREL_E_VALIDATION_THRESHOLD)
            set_ds_validation_state(ds, VREL_VALIDATOR_THRESHOLD, 0);
        tell("cancel_running " + std::to_string(ds->ds_id) + " " + std::to_string(code));
    },
};

class Validator : public ::testing::Test {
protected:
    void SetUp() override {
        g_told = &told;
        ASSERT_GE(zv_uac_initialize(), 0);
        vrel_validator_set_ops(&k_ops);
    }
    void TearDown() override {
        vrel_validator_fini();
        vrel_validator_set_ops(nullptr);
        conf_fini();
        zv_uac_deinitialize();
        g_told = nullptr;
    }
    // Loads a configuration whose validation URL is |url| (none when empty).
    void configure(const std::string &url, unsigned threshold_kb = 4, unsigned timeout_sec = 120) {
        std::string body = "<default><session_timeout_sec>" + std::to_string(timeout_sec) +
                           "</session_timeout_sec><transfer>";
        if (!url.empty())
            body += "<validation_uri>" + url + "</validation_uri>";
        body += "<validation_threshold_kb>" + std::to_string(threshold_kb) +
                "</validation_threshold_kb></transfer></default>";
        conf_text = "<CONF version=\"2\">" + body + "</CONF>";
        ASSERT_EQ(conf_init(conf_text.c_str(), nullptr), 0);
    }
    std::string service_url() const {
        return "http://127.0.0.1:" + std::to_string(service.port()) + "/svc";
    }
    // A received file of |ts| with its item mutex, validated by its session.
    datasess_t *file(SvcSession &ts, const char *path, uint64_t size = 100000) {
        ts.s->def->validation = 1;
        datasess_t *d = ts.item(path, DATASESS_ROLE_RECEIVER);
        zv_mutex_init(&d->rcv_mutex);
        d->rcv_mutex_ready = 1;
        d->xfer->fsize = size;
        return d;
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(told.lock);
        std::vector<std::string> c = told.calls;
        told.calls.clear();
        return c;
    }
    // Waits until the receiver was told |n| things (bounded).
    std::vector<std::string> wait_told(size_t n) {
        std::unique_lock<std::mutex> g(told.lock);
        told.cv.wait_for(g, std::chrono::seconds(60), [&] { return told.calls.size() >= n; });
        std::vector<std::string> c = told.calls;
        told.calls.clear();
        return c;
    }

    zvtest::LogCapture logs;
    Told told;
    zvtest::ValidationService service;
    std::string conf_text;
};

using V = std::vector<std::string>;

// ---- Switching on and registering --------------------------------------------------

TEST_F(Validator, OffUntilInitialised) {
    SvcSession ts(VREL_DIR_RECV);
    datasess_t *f = file(ts, "/in/a");
    EXPECT_EQ(vrel_validator_do_validate(f, VREL_VALIDATOR_FILE_START), EBUSY);
    EXPECT_EQ(vrel_validator_register(VREL_VALIDATOR_FILE_START, "http://x/", 0), EBUSY);
    EXPECT_TRUE(logs.contains("Validators list is NULL, failed to register a validator!"));

    // No URL configured: initialising creates nothing.
    configure("");
    EXPECT_EQ(vrel_validator_init(2), 0);
    EXPECT_EQ(vrel_validator_do_validate(f, VREL_VALIDATOR_FILE_START), EBUSY);
    EXPECT_EQ(service.accepted(), 0);
    EXPECT_EQ(f->val_state, 0u);
}

// A URL too long for every validator leaves validation off.
TEST_F(Validator, UrlTooLong) {
    configure("http://127.0.0.1/" + std::string(VREL_VALIDATOR_URI_MAX, 'p'));
    EXPECT_EQ(vrel_validator_init(2), EBUSY);
    EXPECT_TRUE(logs.contains("Couldn't initialize any validator!"));
    SvcSession ts(VREL_DIR_RECV);
    EXPECT_EQ(vrel_validator_do_validate(file(ts, "/in/a"), VREL_VALIDATOR_FILE_START), EBUSY);
}

TEST_F(Validator, Register) {
    configure(service_url());
    ASSERT_EQ(vrel_validator_init(0), 0);
    EXPECT_TRUE(
        logs.contains("Registering validator type FILE_START_VALIDATOR, uri:http://127.0.0."));
    EXPECT_EQ(vrel_validator_init(0), EBUSY);
    const std::string too_long = "http://h/" + std::string(VREL_VALIDATOR_URI_MAX, 'p');
    struct Case {
        int kind;
        const char *url;
        int want;
    };
    const Case cases[] = {
        {VREL_VALIDATOR_SESSION_START, "", EINVAL},
        {VREL_VALIDATOR_SESSION_START, nullptr, EINVAL},
        {VREL_VALIDATOR_SESSION_START, too_long.c_str(), EINVAL},
        {VREL_VALIDATOR_FILE_STOP, "http://h/", EEXIST},
        {VREL_VALIDATOR_SESSION_START, "http://user:secret@h/", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vrel_validator_register(c.kind, c.url, 0), c.want) << (c.url ? c.url : "NULL");
    EXPECT_FALSE(logs.contains("secret"));
    EXPECT_STREQ(vrel_validator_kind_name(VREL_VALIDATOR_THRESHOLD), "THRESHOLD_VALIDATOR");
    EXPECT_STREQ(vrel_validator_kind_name(9), "NO_VALIDATOR");
    EXPECT_STREQ(vrel_validator_kind_name(-1), "NO_VALIDATOR");
}

// ---- Replies ---------------------------------------------------------------------------

// Each reply of the service, asked inline (pool size 0: the request runs on
// the caller's thread and takes the item's mutex to record its outcome).
TEST_F(Validator, Replies) {
    configure(service_url());
    ASSERT_EQ(vrel_validator_init(0), 0);
    struct Case {
        int status;
        const char *body;
        int want;
        const char *log; // a line the failure logs
    };
    const Case cases[] = {
        {200, "", 0, nullptr},
        {200, "not json at all", 0, nullptr},
        {403, R"({"error":{"code":7,"message":"not for you"}})", VREL_VAL_E_REFUSED,
         "code:7, message:not for you"},
        {403, R"({"error":{"message":"only a message"}})", VREL_VAL_E_REFUSED, "only a message"},
        {500, "", VREL_VAL_E_EMPTY, "Empty response body from validation server"},
        {502, "<html>bad gateway</html>", VREL_VAL_E_INVALID_JSON,
         "Error parsing response from validation-server"},
        {403, R"({"status":"no"})", VREL_VAL_E_INVALID_JSON,
         "Failed to extract error code and error message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        SvcSession ts(VREL_DIR_RECV);
        datasess_t *f = file(ts, "/in/a");
        service.reply(c.status, c.body);
        EXPECT_EQ(vrel_validator_do_validate(f, VREL_VALIDATOR_FILE_START), c.want);
        if (c.want == 0) {
            EXPECT_EQ(f->val_state, VREL_VAL_START_ASKED | VREL_VAL_START_PASSED);
            EXPECT_EQ(take(), V{"attrprep 1"});
            EXPECT_EQ(ts.s->error.code, 0);
            EXPECT_EQ(f->xfer->errcode, 0);
            continue;
        }
        EXPECT_EQ(f->val_state, VREL_VAL_START_ASKED | VREL_VAL_START_FAILED);
        EXPECT_EQ(f->xfer->errcode, VREL_E_VALIDATION_START);
        EXPECT_EQ(f->err, VREL_E_VALIDATION_START);
        // One refused file never ends the session: its error record stays clear.
        EXPECT_EQ(ts.s->error.code, 0);
        EXPECT_EQ(take(), V{"cancel_new 1 " + std::to_string(EFILENOTVALID) + " 2"});
        EXPECT_TRUE(logs.contains(c.log));
        EXPECT_EQ(vrel_ds_validation_failed(f), 1);
    }
    EXPECT_TRUE(logs.contains("Start validation /in/a error: not for you"));
}

// The refusal reader on its own, with the bodies a service should not send.
TEST_F(Validator, ParseResponse) {
    struct Case {
        std::string body;
        int want;
        long code;
        const char *message;
    };
    const Case cases[] = {
        {"", VREL_VAL_E_EMPTY, VREL_VAL_E_EMPTY, "Empty JSON response"},
        {R"({"error":{"code":7,"message":"m"}})", VREL_VAL_E_REFUSED, 7, "m"},
        {R"({"error":{"code":-3}})", VREL_VAL_E_REFUSED, -3, nullptr},
        {R"({"error":{"code":"7","message":5}})", VREL_VAL_E_INVALID_JSON, VREL_VAL_E_INVALID_JSON,
         "Invalid JSON response"},
        {R"({"error":"flat"})", VREL_VAL_E_INVALID_JSON, VREL_VAL_E_INVALID_JSON,
         "Invalid JSON response"},
        {R"([1,2])", VREL_VAL_E_INVALID_JSON, VREL_VAL_E_INVALID_JSON, "Invalid JSON response"},
        {std::string("{\"error\":{\"code\":1}}\0tail", 23), VREL_VAL_E_INVALID_JSON,
         VREL_VAL_E_INVALID_JSON, "Invalid JSON response"},
        {R"({"error":{"code":1)", VREL_VAL_E_INVALID_JSON, VREL_VAL_E_INVALID_JSON,
         "Invalid JSON response"},
    };
    for (const Case &c : cases) {
        long code = 0;
        char *message = nullptr;
        EXPECT_EQ(vrel_validator_parse_response(c.body.data(), c.body.size(), &code, &message),
                  c.want)
            << c.body;
        EXPECT_EQ(code, c.code) << c.body;
        if (c.message == nullptr)
            EXPECT_EQ(message, nullptr) << c.body;
        else
            EXPECT_STREQ(message, c.message) << c.body;
        free(message);
    }
}

// The request: a POST of one valid JSON object with its keys in order, to
// the configured path with "validation/files" appended.
TEST_F(Validator, RequestBody) {
    configure(service_url());
    ASSERT_EQ(vrel_validator_init(0), 0);
    SvcSession ts(VREL_DIR_RECV);
    ts.s->def->ax_id = strdup("xfer-1");
    ts.s->def->remoteuser = strdup("ann\"e");
    ts.s->def->cookie = strdup("c\\1");
    char peer_os[] = "Windows 11"; // the fixture leaves this field alone
    ts.s->peer_os = peer_os;
    ts.s->csum_mode = VREL_CSUM_MD5;
    struct Case {
        const char *tags;
        const char *tags_json; // the tags as the service reads them back
    };
    const Case cases[] = {
        {R"({"client": {"k": [1, 2]}} /* note */)", R"({"client":{"k":[1,2]}})"},
        {R"(x", "injected": "1)", nullptr}, // not JSON: one string
    };
    int n = 0;
    for (const Case &c : cases) {
        free(ts.s->def->metatags);
        ts.s->def->metatags = strdup(c.tags);
        datasess_t *f = file(ts, "/in/we\"ird\nname\x01.txt", 9000);
        f->xfer->start_block = 3;
        f->xfer->csum.value[0] = VREL_CSUM_MD5;
        for (int i = 0; i < 16; ++i)
            f->xfer->csum.value[1 + i] = (uint8_t)(0xa0 + i);
        service.reply(200, "{}");
        ASSERT_EQ(vrel_validator_do_validate(f, VREL_VALIDATOR_FILE_START), 0);
        std::vector<Seen> seen = service.seen();
        ASSERT_EQ(seen.size(), (size_t)++n);
        const Seen &s = seen.back();
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.path, "/svc/validation/files");
        EXPECT_EQ(s.content_type, "application/json");
        EXPECT_EQ(s.body.find('\n'), std::string::npos) << s.body;
        EXPECT_EQ(s.body.rfind("{ \"startstop\" : \"start\", \"xfer_id\" : \"xfer-1\", ", 0), 0u)
            << s.body;
        const std::string tail = "\"file_csum_type\" : \"md5\" }";
        ASSERT_GT(s.body.size(), tail.size());
        EXPECT_EQ(s.body.substr(s.body.size() - tail.size()), tail) << s.body;

        char err[128] = "";
        yajl_val root = yajl_tree_parse(s.body.c_str(), err, sizeof(err));
        ASSERT_NE(root, nullptr) << err << "\n" << s.body;
        ASSERT_TRUE(YAJL_IS_OBJECT(root));
        const V want_keys = {"startstop",
                             "xfer_id",
                             "session_id",
                             "host",
                             "client_ip",
                             "user",
                             "user_id",
                             "direction",
                             "target_rate_kbps",
                             "min_rate_kbps",
                             "rate_policy",
                             "cipher",
                             "cookie",
                             "file",
                             "size",
                             "start_byte",
                             "end_byte",
                             "tags",
                             "file_name_encoding",
                             "file_csum",
                             "file_csum_type"};
        V keys(root->u.object.keys, root->u.object.keys + root->u.object.len);
        EXPECT_EQ(keys, want_keys);
        auto str = [&](const char *key) {
            const char *path[] = {key, nullptr};
            yajl_val v = yajl_tree_get(root, path, yajl_t_string);
            return std::string(v != nullptr ? YAJL_GET_STRING(v) : "<missing>");
        };
        EXPECT_EQ(str("file"), "/in/we\"ird\nname\x01.txt");
        EXPECT_EQ(str("user"), "ann\"e");
        EXPECT_EQ(str("cookie"), "c\\1");
        EXPECT_EQ(str("session_id"), zvtest::kSvcUuid);
        EXPECT_EQ(str("direction"), "recv");
        EXPECT_EQ(str("size"), "9000");
        EXPECT_EQ(str("start_byte"), "2048"); // two blocks of 1024 were in place
        EXPECT_EQ(str("end_byte"), "9000");
        EXPECT_EQ(str("file_name_encoding"), "utf16");
        EXPECT_EQ(str("file_csum"), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
        EXPECT_EQ(str("cipher"), "none");
        const char *tags_path[] = {"tags", nullptr};
        yajl_val tags = yajl_tree_get(root, tags_path, yajl_t_any);
        ASSERT_NE(tags, nullptr);
        if (c.tags_json != nullptr) {
            EXPECT_TRUE(YAJL_IS_OBJECT(tags));
            EXPECT_NE(s.body.find(std::string("\"tags\" : ") + c.tags_json + ","),
                      std::string::npos)
                << s.body;
        } else {
            ASSERT_TRUE(YAJL_IS_STRING(tags));
            EXPECT_STREQ(YAJL_GET_STRING(tags), c.tags);
            const char *injected[] = {"injected", nullptr};
            EXPECT_EQ(yajl_tree_get(root, injected, yajl_t_any), nullptr);
        }
        yajl_tree_free(root);
    }
}

// ---- States of one file ------------------------------------------------------------------

TEST_F(Validator, StartStopThresholdStates) {
    configure(service_url(), 4);
    ASSERT_EQ(vrel_validator_init(0), 0);
    SvcSession ts(VREL_DIR_RECV);
    service.reply(200, "");

    // Asked once each; the same question again is refused.
    datasess_t *a = file(ts, "/in/a");
    EXPECT_EQ(vrel_validator_do_validate(a, VREL_VALIDATOR_FILE_START), 0);
    EXPECT_EQ(vrel_validator_do_validate(a, VREL_VALIDATOR_FILE_START), EEXIST);
    // The threshold waits for 4 KiB in place from the start: bitmap byte 0
    // covers the non-existent block 0, so one whole byte is 7 blocks.
    EXPECT_EQ(vrel_validator_do_validate(a, VREL_VALIDATOR_THRESHOLD), EINVAL);
    a->xfer->cont8block = 1;
    EXPECT_GE(vrel_xfer_contiguous_bytes(a->xfer, ts.s->block_size), 4096u);
    EXPECT_EQ(vrel_validator_do_validate(a, VREL_VALIDATOR_THRESHOLD), 0);
    EXPECT_EQ(vrel_validator_do_validate(a, VREL_VALIDATOR_THRESHOLD), EEXIST);
    EXPECT_EQ(vrel_validator_do_validate(a, VREL_VALIDATOR_FILE_STOP), 0);
    EXPECT_EQ(vrel_validator_do_validate(a, VREL_VALIDATOR_FILE_STOP), EEXIST);
    EXPECT_EQ(a->val_state, 0x2u | 0x4u | 0x8u | 0x80u | 0x100u | 0x200u);
    EXPECT_EQ(take(), V{"attrprep 1"});

    // A file smaller than the threshold is never asked; one with too little
    // in place is asked once enough arrived.
    datasess_t *small = file(ts, "/in/small", 4095);
    small->xfer->cont8block = 100;
    EXPECT_EQ(vrel_validator_do_validate(small, VREL_VALIDATOR_THRESHOLD), EINVAL);
    EXPECT_EQ(small->val_state, 0u);

    // Kinds outside the file kinds, and items the validator cannot use.
    struct Bad {
        int kind;
        int want;
    };
    for (Bad b : {Bad{0, EINVAL}, Bad{1, EINVAL}, Bad{5, EINVAL}, Bad{-1, EINVAL}})
        EXPECT_EQ(vrel_validator_do_validate(small, b.kind), b.want) << b.kind;
    EXPECT_EQ(vrel_validator_do_validate(nullptr, VREL_VALIDATOR_FILE_START), EINVAL);
    ts.s->def->validation = 0;
    datasess_t *off = ts.item("/in/off", DATASESS_ROLE_RECEIVER);
    zv_mutex_init(&off->rcv_mutex);
    off->rcv_mutex_ready = 1;
    EXPECT_EQ(vrel_validator_do_validate(off, VREL_VALIDATOR_FILE_START), EINVAL);
    ts.s->def->validation = 1;

    // A failed start blocks every later validation of the file.
    service.reply(403, R"({"error":{"code":1,"message":"no"}})");
    datasess_t *b = file(ts, "/in/b");
    EXPECT_EQ(vrel_validator_do_validate(b, VREL_VALIDATOR_FILE_START), VREL_VAL_E_REFUSED);
    service.reply(200, "");
    EXPECT_EQ(vrel_validator_do_validate(b, VREL_VALIDATOR_FILE_STOP), VREL_VAL_E_REFUSED);
    b->xfer->cont8block = 1;
    EXPECT_EQ(vrel_validator_do_validate(b, VREL_VALIDATOR_THRESHOLD), VREL_VAL_E_REFUSED);
    EXPECT_TRUE(logs.contains("vrel_validator_do_validate() errcode:32771"));

    // A failed threshold cancels the running file, whose handling records
    // the failure; a stop validation is then refused too.
    service.reply(403, R"({"error":{"code":2,"message":"too big"}})");
    datasess_t *c = file(ts, "/in/c");
    c->xfer->cont8block = 1;
    take();
    EXPECT_EQ(vrel_validator_do_validate(c, VREL_VALIDATOR_THRESHOLD), VREL_VAL_E_REFUSED);
    EXPECT_EQ(take(), V{"cancel_running " + std::to_string(c->ds_id) + " 110"});
    EXPECT_EQ(c->val_state, VREL_VAL_THRESHOLD_ASKED | VREL_VAL_THRESHOLD_FAILED);
    EXPECT_EQ(c->xfer->errcode, VREL_E_VALIDATION_THRESHOLD);
    EXPECT_EQ(vrel_validator_do_validate(c, VREL_VALIDATOR_FILE_STOP), VREL_VAL_E_REFUSED);
    EXPECT_TRUE(logs.contains("Threshold validation /in/c error: too big"));

    // A failed stop validation fails the file, whose data all arrived: the
    // one who finishes it discards it; nothing runs to be cancelled, and
    // the session goes on.
    service.reply(403, R"({"error":{"code":3,"message":"bad content"}})");
    datasess_t *d = file(ts, "/in/d");
    EXPECT_EQ(vrel_validator_do_validate(d, VREL_VALIDATOR_FILE_STOP), VREL_VAL_E_REFUSED);
    EXPECT_EQ(take(), V{});
    EXPECT_EQ(d->val_state, VREL_VAL_STOP_ASKED | VREL_VAL_STOP_FAILED);
    EXPECT_EQ(d->xfer->errcode, VREL_E_VALIDATION_STOP);
    ASSERT_NE(d->xfer->errtext, nullptr);
    EXPECT_STREQ(d->xfer->errtext, "bad content");
    EXPECT_EQ(ts.s->error.code, 0);
}

// The request names the file as the receiver writes it: its target.
TEST_F(Validator, RequestNamesTheTarget) {
    configure(service_url());
    ASSERT_EQ(vrel_validator_init(0), 0);
    SvcSession ts(VREL_DIR_RECV);
    ts.s->def->validation = 1;
    datasess_t *d = ts.item("/peer/name", DATASESS_ROLE_RECEIVER, 0, "/in/target");
    zv_mutex_init(&d->rcv_mutex);
    d->rcv_mutex_ready = 1;
    d->arg.path[0] = '\0'; // a received item has no working path of its own
    service.reply(200, "");
    ASSERT_EQ(vrel_validator_do_validate(d, VREL_VALIDATOR_FILE_START), 0);
    ASSERT_EQ(service.seen().size(), 1u);
    EXPECT_EQ(service.seen()[0].file, "/in/target");
}

// Asked "now", a validation runs on the caller's thread even with a pool,
// and its verdict is in when the call returns; a verdict still out on the
// pool is waited for.
TEST_F(Validator, NowAndWait) {
    configure(service_url(), 4);
    ASSERT_EQ(vrel_validator_init(2), 0);
    SvcSession ts(VREL_DIR_RECV);
    service.refuse("stop", "/in/b", 403, R"({"error":{"code":5,"message":"no"}})");
    datasess_t *a = file(ts, "/in/a");
    EXPECT_EQ(vrel_validator_validate_now(a, VREL_VALIDATOR_FILE_STOP), 0);
    EXPECT_EQ(a->val_state, VREL_VAL_STOP_ASKED | VREL_VAL_STOP_PASSED);
    datasess_t *b = file(ts, "/in/b");
    EXPECT_EQ(vrel_validator_validate_now(b, VREL_VALIDATOR_FILE_STOP), VREL_VAL_E_REFUSED);
    EXPECT_EQ(vrel_ds_validation_failed(b), 1);

    datasess_t *c = file(ts, "/in/c");
    c->xfer->cont8block = 1;
    ASSERT_EQ(vrel_validator_do_validate(c, VREL_VALIDATOR_THRESHOLD), 0);
    EXPECT_EQ(vrel_validator_wait(c), 0);
    EXPECT_EQ(c->val_state & VREL_VAL_THRESHOLD_PASSED, VREL_VAL_THRESHOLD_PASSED);
    EXPECT_EQ(vrel_validator_wait(nullptr), 0);

    // A file whose data all arrived meets a threshold close to its size,
    // which the contiguous figure (whole bitmap bytes only) never reaches.
    datasess_t *d = file(ts, "/in/d", 4096 + 100);
    EXPECT_EQ(vrel_validator_validate_now(d, VREL_VALIDATOR_THRESHOLD), EINVAL);
    d->xfer->state = VREL_XFER_DONE;
    EXPECT_EQ(vrel_validator_validate_now(d, VREL_VALIDATOR_THRESHOLD), 0);
}

// A start or stop validation that cannot be asked is no pass for a receiver that must not take
// a file unvalidated: the file fails as a refusal would, with a text that says why, and a
// start's item goes back to the receiver cancelled. What has nothing missing is left as it is:
// a validation asked already, a file of a session that validates nothing, a threshold (its
// file's stop validation follows).
TEST_F(Validator, UnaskableValidationFailsTheFile) {
    struct Case {
        const char *name;
        bool on;         // validation switched on
        bool ended;      // the item's session has ended
        bool validating; // the session validates its files
        int kind;
        int want;         // vrel_validator_ask_required's result
        uint32_t state;   // the item's validation state after it
        int err;          // the file's error
        const char *text; // and its text
        bool cancelled;   // the receiver got the item back cancelled
    };
    const uint32_t start_failed = VREL_VAL_START_FAILED, stop_failed = VREL_VAL_STOP_FAILED;
    const char *off = "Validation service not asked: file validation is off on this server";
    const char *ended = "Validation service not asked: the session has ended";
    const Case cases[] = {
        {"StartWhileOff", false, false, true, VREL_VALIDATOR_FILE_START, 0, start_failed,
         VREL_E_VALIDATION_START, off, true},
        {"StopWhileOff", false, false, true, VREL_VALIDATOR_FILE_STOP, 0, stop_failed,
         VREL_E_VALIDATION_STOP, off, false},
        {"StartAfterTheSessionEnded", true, true, true, VREL_VALIDATOR_FILE_START, 0, start_failed,
         VREL_E_VALIDATION_START, ended, true},
        {"StopAfterTheSessionEnded", true, true, true, VREL_VALIDATOR_FILE_STOP, 0, stop_failed,
         VREL_E_VALIDATION_STOP, ended, false},
        {"ThresholdWhileOff", false, false, true, VREL_VALIDATOR_THRESHOLD, EBUSY, 0, 0, "", false},
        {"SessionValidatesNothing", false, false, false, VREL_VALIDATOR_FILE_START, EBUSY, 0, 0, "",
         false},
    };
    configure(service_url());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.on) {
            ASSERT_EQ(vrel_validator_init(0), 0);
        }
        EXPECT_EQ(vrel_validator_ready(), c.on ? 0 : EBUSY);
        SvcSession ts(VREL_DIR_RECV);
        datasess_t *f = file(ts, "/in/a");
        ts.s->def->validation = c.validating ? 1 : 0;
        if (c.ended)
            vrel_validator_session_end(ts.s);
        EXPECT_EQ(vrel_validator_ask_required(f, c.kind, 0), c.want);
        EXPECT_EQ(f->val_state, c.state);
        EXPECT_EQ(f->err, c.err);
        EXPECT_EQ(f->xfer->errcode, c.err);
        EXPECT_STREQ(f->err_text, c.text);
        EXPECT_EQ(take(),
                  c.cancelled ? V{"cancel_new 1 " + std::to_string(EFILENOTVALID) + " 2"} : V{});
        if (c.err != 0) {
            EXPECT_TRUE(logs.contains(c.text));
        }
        vrel_validator_fini();
    }
    EXPECT_EQ(service.accepted(), 0);
    // Asked already, its verdict out or in: nothing is missing, whatever the asking returns.
    ASSERT_EQ(vrel_validator_init(0), 0);
    SvcSession ts(VREL_DIR_RECV);
    service.reply(200, "");
    datasess_t *f = file(ts, "/in/b");
    EXPECT_EQ(vrel_validator_ask_required(f, VREL_VALIDATOR_FILE_STOP, 1), 0);
    EXPECT_EQ(vrel_validator_ask_required(f, VREL_VALIDATOR_FILE_STOP, 1), EEXIST);
    EXPECT_EQ(f->val_state, VREL_VAL_STOP_ASKED | VREL_VAL_STOP_PASSED);
    EXPECT_EQ(f->err, 0);
}

TEST_F(Validator, StateRecords) {
    SvcSession ts(VREL_DIR_RECV);
    datasess_t *f = file(ts, "/in/a");
    set_ds_validation_state(f, VREL_VALIDATOR_FILE_STOP, 1);
    set_ds_validation_state(f, VREL_VALIDATOR_SESSION_START, 0);
    EXPECT_EQ(f->val_state, VREL_VAL_STOP_PASSED | VREL_VAL_NONE);
    EXPECT_EQ(vrel_ds_validation_failed(f), 0);
    set_ds_validation_state(f, VREL_VALIDATOR_THRESHOLD, 0);
    EXPECT_EQ(vrel_ds_validation_failed(f), 1);
    EXPECT_EQ(f->xfer->errcode, VREL_E_VALIDATION_THRESHOLD);
    set_ds_validation_state(nullptr, 2, 1);
    EXPECT_EQ(vrel_ds_validation_failed(nullptr), 0);
}

// ---- The pool -----------------------------------------------------------------------

// Requests go to the pool and come back through the receiver's operations;
// the caller never waits for the service.
TEST_F(Validator, Pool) {
    configure(service_url());
    ASSERT_EQ(vrel_validator_init(3), 0);
    SvcSession ts(VREL_DIR_RECV);
    service.reply(200, "ok");
    std::vector<datasess_t *> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(file(ts, ("/in/f" + std::to_string(i)).c_str()));
    for (datasess_t *f : files)
        EXPECT_EQ(vrel_validator_do_validate(f, VREL_VALIDATOR_FILE_START), 0);
    V calls = wait_told(files.size());
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (V{"attrprep 1", "attrprep 2", "attrprep 3", "attrprep 4", "attrprep 5",
                        "attrprep 6"}));
    vrel_validator_fini(); // every request ended
    for (datasess_t *f : files)
        EXPECT_EQ(f->val_state, VREL_VAL_START_ASKED | VREL_VAL_START_PASSED);
    EXPECT_EQ(service.seen().size(), files.size());
    // Switched off again.
    EXPECT_EQ(vrel_validator_do_validate(files[0], VREL_VALIDATOR_FILE_STOP), EBUSY);
}

// A receiver's session that ends while a start validation of one of its files still waits for
// the service: its end abandons the request and hands the item back, failed, before it returns,
// so the session frees its items at once and the service's late answer reaches nothing (a
// verdict on a freed item is a fault under AddressSanitizer).
TEST_F(Validator, SessionEndLeavesNoVerdictToCome) {
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    bool answer = false;
    zvtest::LoopbackServer slow([&](int fd) {
        char buf[4096];
        (void)read(fd, buf, sizeof(buf));
        std::unique_lock<std::mutex> g(m);
        asked = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(60), [&] { return answer; });
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)send(fd, ok, sizeof(ok) - 1, MSG_NOSIGNAL);
        close(fd);
    });
    auto let_answer = [&] {
        std::lock_guard<std::mutex> g(m);
        answer = true;
        cv.notify_all();
    };
    configure("http://127.0.0.1:" + std::to_string(slow.port()) + "/");
    ASSERT_EQ(vrel_validator_init(2), 0);
    auto ts = std::make_unique<SvcSession>(VREL_DIR_RECV);
    datasess_t *f = file(*ts, "/in/a");
    ASSERT_EQ(vrel_validator_do_validate(f, VREL_VALIDATOR_FILE_START), 0);
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return asked; }));
    }

    vrel_validator_session_end(ts->s);
    EXPECT_EQ(take(), V{"cancel_new 1 " + std::to_string(EFILENOTVALID) + " 2"});
    EXPECT_EQ(f->val_state, VREL_VAL_START_ASKED | VREL_VAL_START_FAILED);
    EXPECT_EQ(f->err, VREL_E_VALIDATION_START);
    // One asked after the end (a storage open that completed late) is not asked at all.
    datasess_t *late = file(*ts, "/in/b");
    EXPECT_EQ(vrel_validator_do_validate(late, VREL_VALIDATOR_FILE_START), EBUSY);
    EXPECT_EQ(late->val_state, 0u);
    ts.reset(); // the session's items go with it
    let_answer();
    vrel_validator_fini(); // every request has ended: a late verdict would have come by now
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(slow.accepted(), 1);
}

// The one worker is held past the end's wait by another session's request (its receiver's
// operation does not return); the ending session's request still queued behind it runs only
// after the end gave up and the session freed its items. It delivers nothing and never reads
// its item (a freed item under AddressSanitizer); the end still returns after its bound.
struct HeldOperation {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool go_on = false;
    static HeldOperation *self;
    static void attrprep(datasess_t *ds) {
        tell("attrprep " + std::to_string(ds->ds_id));
        std::unique_lock<std::mutex> g(self->m);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait_for(g, std::chrono::seconds(120), [] { return self->go_on; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        go_on = true;
        cv.notify_all();
    }
};
HeldOperation *HeldOperation::self = nullptr;

TEST_F(Validator, SessionEndGivenUpLeavesTheQueuedRequestNothingToTouch) {
    HeldOperation held;
    HeldOperation::self = &held;
    vrel_validator_ops_t ops = k_ops;
    ops.sink_moveto_attrprep = HeldOperation::attrprep;
    vrel_validator_set_ops(&ops);
    configure(service_url(), 4, 1); // the end waits 2 x 1 s + 10 s
    ASSERT_EQ(vrel_validator_init(1), 0);
    service.reply(200, "ok");
    SvcSession other(VREL_DIR_RECV);
    datasess_t *busy = file(other, "/in/busy");
    ASSERT_EQ(vrel_validator_do_validate(busy, VREL_VALIDATOR_FILE_START), 0);
    {
        std::unique_lock<std::mutex> g(held.m);
        ASSERT_TRUE(held.cv.wait_for(g, std::chrono::seconds(60), [&] { return held.entered; }));
    }
    auto ending = std::make_unique<SvcSession>(VREL_DIR_RECV);
    datasess_t *queued = file(*ending, "/in/queued");
    ASSERT_EQ(vrel_validator_do_validate(queued, VREL_VALIDATOR_FILE_START), 0);

    zvtest::BackgroundCall<void> end([&] { vrel_validator_session_end(ending->s); },
                                     [&] { held.release(); });
    const bool bounded = end.returned_within(std::chrono::seconds(120));
    EXPECT_TRUE(bounded) << "the session's end waits for the held worker";
    end.get();
    EXPECT_TRUE(logs.contains("still out after"));
    ending.reset(); // the ending session's items go with it
    held.release();
    vrel_validator_fini(); // the queued request has run by now
    EXPECT_EQ(take(), V{"attrprep 1"}) << "only the other session's verdict was delivered";
    EXPECT_TRUE(logs.contains("dropped: its session ended without waiting for it"));
    EXPECT_EQ(service.seen().size(), 1u);
}

// ---- TLS ---------------------------------------------------------------------------------

// A service whose certificate no trusted authority issued is refused,
// whatever case the scheme is written in: the verdict must come from the
// service configured.
TEST_F(Validator, TlsPeerVerified) {
    zvtest::TestCA ca("Validation Test Root");
    zvtest::TestCert leaf = ca.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost");
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    BIO *cb = BIO_new_mem_buf(leaf.cert_pem.data(), (int)leaf.cert_pem.size());
    BIO *kb = BIO_new_mem_buf(leaf.key_pem.data(), (int)leaf.key_pem.size());
    X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    std::atomic<int> answered{0};
    auto tls = std::make_unique<zvtest::LoopbackServer>([&](int fd) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // Reached only when the client accepted the certificate.
            const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            char buf[4096];
            SSL_read(ssl, buf, sizeof(buf));
            SSL_write(ssl, ok, (int)sizeof(ok) - 1);
            answered++;
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
    });
    const std::string url = "HTTPS://127.0.0.1:" + std::to_string(tls->port()) + "/svc";
    configure(url);
    ASSERT_EQ(vrel_validator_init(0), 0);
    SvcSession ts(VREL_DIR_RECV);
    datasess_t *f = file(ts, "/in/a");
    EXPECT_EQ(vrel_validator_do_validate(f, VREL_VALIDATOR_FILE_START), VREL_VAL_E_SEND);
    EXPECT_EQ(answered.load(), 0);
    EXPECT_TRUE(logs.contains("Failed to send validation request, curl err:"));
    EXPECT_EQ(f->val_state, VREL_VAL_START_ASKED | VREL_VAL_START_FAILED);
    EXPECT_EQ(take(), V{"cancel_new 1 " + std::to_string(EFILENOTVALID) + " 2"});
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    tls.reset(); // its handler uses |ctx|
    SSL_CTX_free(ctx);
}

// A service that hangs up without an answer fails the validation: no
// answer, no file.
TEST_F(Validator, NoAnswer) {
    zvtest::LoopbackServer mute([](int fd) { close(fd); });
    configure("http://127.0.0.1:" + std::to_string(mute.port()) + "/");
    ASSERT_EQ(vrel_validator_init(0), 0);
    SvcSession ts(VREL_DIR_RECV);
    datasess_t *f = file(ts, "/in/a");
    EXPECT_EQ(vrel_validator_do_validate(f, VREL_VALIDATOR_FILE_STOP), VREL_VAL_E_SEND);
    EXPECT_EQ(f->val_state, VREL_VAL_STOP_ASKED | VREL_VAL_STOP_FAILED);
    EXPECT_EQ(f->xfer->errcode, VREL_E_VALIDATION_STOP);
    EXPECT_EQ(std::string(f->err_text).rfind("Validation service could not be reached: ", 0), 0u)
        << f->err_text;
}

} // namespace
