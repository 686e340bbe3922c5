#include "vrel_ds_lifecycle.h"
#include "vrel_ds_blockio.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "pvcl_mock.h"
#include "support/loopback_port.h"
#include "support/ds_two_ends.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_item.h"
#include "vrel_ds_loops.h"
#include "vrel_ds_svc.h"
#include "multaio.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_pdu.h"
#include "support/thread_names.h"
#include "vrel_session_def.h"
#include "zv_feed.h"
#include "zv_str.h"

using zv_ds::_fscb_accept;
using zv_ds::_fscb_open;
using zv_ds::_start_ring;

using zvtest::threads_named;
using zvtest::threads_named_settled;

namespace {

const char kUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

/* Bytes waiting on |fd|. */
int pending(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

/*
 * A loaded configuration (default user section |defaults|), an engine
 * record of our own in g_vrel, and helpers to make data sessions.
 */
class DsLife : public ::testing::Test {
protected:
    void SetUp() override {
        saved_engine_ = g_vrel;
        memset(&engine_, 0, sizeof(engine_));
        g_vrel = &engine_;
        vrel_ds_svc_install(nullptr);
    }
    void TearDown() override {
        for (vrel_ds_session_t *s : sessions_) {
            vrel_ds_session_close(s, 1, 0, nullptr);
            vrel_mem_free(s);
        }
        for (vrel_session_def_t *d : defs_)
            vrel_session_def_cleanup(d);
        if (conf_) {
            conf_fini();
            zv_uac_deinitialize();
        }
        vrel_ds_svc_install(nullptr);
        free(engine_.docroot);
        g_vrel = saved_engine_;
    }
    void configure(const std::string &defaults) {
        ASSERT_GE(zv_uac_initialize(), 0);
        conf_ = true;
        text_ = "<CONF version=\"2\"><default>" + defaults + "</default></CONF>";
        ASSERT_EQ(0, conf_init(text_.c_str(), nullptr));
    }
    /* A complete client definition of |direction| (kept until the test ends). */
    vrel_session_def_t *definition(int direction) {
        vrel_session_def_t *d = vrel_ds_session_def_create();
        defs_.push_back(d);
        d->direction = static_cast<uint8_t>(direction);
        d->dest = strdup(tmp_.path().c_str());
        d->remotehost = strdup("127.0.0.1");
        d->remoteuser = strdup("alice");
        set_sources(d, {tmp_.path()});
        return d;
    }
    static void set_sources(vrel_session_def_t *d, const std::vector<std::string> &paths) {
        vrel_pathchunk_t *c = &d->chunks[d->chunk_index];
        for (uint32_t i = 0; c->paths != nullptr && c->paths[i] != nullptr; i++)
            free(c->paths[i]);
        free(c->paths);
        c->paths = nullptr;
        c->count = 0;
        if (paths.empty())
            return;
        c->paths = static_cast<char **>(calloc(paths.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < paths.size(); i++)
            c->paths[i] = strdup(paths[i].c_str());
        c->count = static_cast<uint32_t>(paths.size());
        c->state = VREL_PATHCHUNK_READY;
    }
    vrel_ds_session_t *init(vrel_session_def_t *d) {
        vrel_ds_session_t *s = vrel_ds_session_init(d, kUuid, 0, nullptr, nullptr);
        if (s != nullptr)
            sessions_.push_back(s);
        return s;
    }
    /* Closes and frees |s| now (it is no longer closed at the end). */
    int close_now(vrel_ds_session_t *s) {
        std::erase(sessions_, s);
        int rc = vrel_ds_session_close(s, 1, 0, nullptr);
        vrel_mem_free(s);
        return rc;
    }

    zvtest::TempDir tmp_;
    vrel_t engine_;
    vrel_t *saved_engine_ = nullptr;
    bool conf_ = false;
    std::string text_;
    std::vector<vrel_ds_session_t *> sessions_;
    std::vector<vrel_session_def_t *> defs_;
};

struct MissingCase {
    const char *what; /* the text the error names */
    void (*spoil)(vrel_session_def_t *d);
};

} // namespace

/*
 * A definition that lacks a mandatory argument is refused at init with an
 * engine error; open then sends nothing to the peer and run starts nothing.
 */
TEST_F(DsLife, IncompleteDefinitionsAreRefused) {
    const MissingCase cases[] = {
        {"sources", [](vrel_session_def_t *d) { set_sources(d, {}); }},
        {"destination",
         [](vrel_session_def_t *d) {
             free(d->dest);
             d->dest = nullptr;
         }},
        {"destination",
         [](vrel_session_def_t *d) {
             free(d->dest);
             d->dest = strdup("");
         }},
        {"remote host",
         [](vrel_session_def_t *d) {
             free(d->remotehost);
             d->remotehost = nullptr;
         }},
        {"remote user",
         [](vrel_session_def_t *d) {
             free(d->remoteuser);
             d->remoteuser = nullptr;
         }},
        {"session definition", nullptr},
    };
    zvtest::LogCapture logs;
    for (const MissingCase &c : cases) {
        SCOPED_TRACE(c.what);
        vrel_session_def_t *d = nullptr;
        if (c.spoil != nullptr) {
            d = definition(VREL_DIR_SEND);
            c.spoil(d);
        }
        vrel_ds_session_t *s = init(d);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(VREL_DS_E_MISSING_ARGS, s->sess.error.code);
        EXPECT_NE(nullptr, strstr(s->sess.error.message, c.what)) << s->sess.error.message;

        zvtest::LocalPair ctl;
        zv_feed_t feed;
        memset(&feed, 0, sizeof(feed));
        ASSERT_EQ(0, zv_feed_init_from_sockets(&feed, ctl.fd[0], ctl.fd[0]));
        EXPECT_EQ(VREL_DS_E_MISSING_ARGS, vrel_ds_session_open(s, &feed));
        EXPECT_EQ(0, pending(ctl.fd[1])) << "the peer heard from a refused session";
        EXPECT_EQ(nullptr, s->sess.feed);
        EXPECT_EQ(-1, vrel_ds_session_run(s));
        EXPECT_EQ(0u, zv_thread_getid(&s->task_thread));
        EXPECT_EQ(0, close_now(s));
    }
    EXPECT_TRUE(logs.contains("ERR Missing mandatory arguments"));
}

/* Sources may also come as the alternative source text, a list file or later (persistent). */
TEST_F(DsLife, SourcesOtherThanAChunkAreAccepted) {
    vrel_session_def_t *alt = definition(VREL_DIR_SEND);
    set_sources(alt, {});
    alt->alt_source = strdup("/data/a");
    vrel_session_def_t *persistent = definition(VREL_DIR_SEND);
    set_sources(persistent, {});
    persistent->keepalive = 1;
    for (vrel_session_def_t *d : {alt, persistent}) {
        vrel_ds_session_t *s = init(d);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(0, s->sess.error.code) << s->sess.error.message;
    }
}

/* A complete definition: the record is marked, its table and map set up, the option word passed on.
 */
TEST_F(DsLife, InitPreparesTheRecord) {
    vrel_session_def_t *d = definition(VREL_DIR_RECV);
    d->xopt_flags = 0x10;
    vrel_ds_session_t *s = init(d);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, s->sess.error.code) << s->sess.error.message;
    EXPECT_EQ(1, s->sess.head.ds_flag);
    EXPECT_EQ(&s->sess, s->sess.blockio.session);
    EXPECT_EQ(&s->dbfmap_rec, s->sess.dbfmap);
    EXPECT_EQ(&s->fastlookup_rec[2], s->sess.fastlookup[2]);
    EXPECT_EQ(-1, s->arg_chunk);
    EXPECT_EQ(-1, s->arg_chunk_end);
    EXPECT_EQ(-1, s->arg_chunk_next_end);
    EXPECT_EQ(0x110u, d->xopt_flags);
    EXPECT_EQ(0x110u, engine_.xopts);
    EXPECT_EQ(d, s->sess.def);
    EXPECT_EQ(nullptr, s->proto_handler_init);
    /* The caller keeps its definition after close. */
    EXPECT_EQ(0, close_now(s));
    EXPECT_STREQ("127.0.0.1", d->remotehost);
}

/* The open request of a complete definition can be built without sending it. */
TEST_F(DsLife, PreflightBuildsTheOpenRequest) {
    vrel_ds_session_t *s = init(definition(VREL_DIR_SEND));
    ASSERT_NE(nullptr, s);
    int n = vrel_ds_session_preflight(s);
    EXPECT_GT(n, 4);
    EXPECT_EQ(n, s->sess.ctl_len);
    EXPECT_EQ(VREL_PDU_OPEN_SESSION, s->sess.ctl_buf[0]);
    EXPECT_EQ(0, s->sess.error.code);
}

TEST_F(DsLife, EncryptionAtRestNeedsAPassPhrase) {
    struct Case {
        int direction;
        bool encrypt, decrypt;
        const char *pass;
        int code;
        uint8_t ear_encrypt, ear_decrypt;
    };
    const Case cases[] = {
        {VREL_DIR_SEND, true, false, nullptr, VREL_E_FILE_ENCRYPTION, 0, 0},
        {VREL_DIR_SEND, true, false, "Secret-1", 0, 1, 0},
        {VREL_DIR_RECV, false, true, nullptr, VREL_E_FILE_ENCRYPTION, 0, 0},
        {VREL_DIR_RECV, false, true, "Secret-1", 0, 0, 1},
        {VREL_DIR_SEND, false, true, nullptr, 0, 0, 0}, /* decryption only when receiving */
    };
    for (const Case &c : cases) {
        vrel_session_def_t *d = definition(c.direction);
        d->files_encrypt = c.encrypt;
        d->files_decrypt = c.decrypt;
        if (c.pass != nullptr)
            vrel_sessdef_set_passphrase(d, c.pass);
        vrel_ds_session_t *s = init(d);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(c.code, s->sess.error.code) << s->sess.error.message;
        if (c.code != 0) {
            EXPECT_NE(nullptr, strstr(s->sess.error.message, "ZEVORA_SCP_FILEPASS"));
        }
        EXPECT_EQ(c.ear_encrypt, s->sess.ear_encrypt);
        EXPECT_EQ(c.ear_decrypt, s->sess.ear_decrypt);
        EXPECT_EQ(c.ear_encrypt != 0, s->sess.ear_state != nullptr);
    }
}

/*
 * The watch: the task thread asks, the caller's thread selects on the
 * control feed and answers once a message is readable; after the work ends
 * the caller's thread leaves.
 */
TEST_F(DsLife, WatchAnswersWhenAControlMessageArrives) {
    vrel_ds_session_t *s = init(definition(VREL_DIR_SEND));
    ASSERT_NE(nullptr, s);
    zvtest::LocalPair ctl;
    zv_feed_t feed;
    memset(&feed, 0, sizeof(feed));
    ASSERT_EQ(0, zv_feed_init_from_sockets(&feed, ctl.fd[0], ctl.fd[0]));
    s->sess.feed = &feed;

    std::atomic<int> watches{0};
    std::atomic<int> seen{-1};
    std::thread loop([&] {
        /* A loop with nothing to do until a message comes; bounded for safety. */
        for (int i = 0; i < 100; i++) {
            ASSERT_EQ(0, vrel_ds_watch_request(s));
            watches++;
            int n = pending(ctl.fd[0]);
            if (n > 0) {
                seen = n;
                break;
            }
        }
        EXPECT_EQ(0, vrel_ds_work_end(s));
    });
    std::thread peer([&] {
        /* Write once a watch is running, so that it is the watch that sees it. */
        for (;;) {
            {
                zv::mutex_guard g(&s->ds_mutex);
                if (s->watch_request != 0)
                    break;
            }
            usleep(1000);
        }
        ASSERT_EQ(3, write(ctl.fd[1], "msg", 3));
    });
    EXPECT_EQ(0, vrel_ds_session_watch(s));
    loop.join();
    peer.join();
    EXPECT_EQ(3, seen.load());
    EXPECT_GE(watches.load(), 1);
    EXPECT_EQ(1, s->work_ended);
    EXPECT_EQ(0, s->watch_request);
    s->sess.feed = nullptr;
}

/* A failed feed answers the watch at once instead of after its selects. */
TEST_F(DsLife, WatchOfABrokenFeedStillAnswers) {
    vrel_ds_session_t *s = init(definition(VREL_DIR_RECV));
    ASSERT_NE(nullptr, s);
    zv_feed_t feed;
    memset(&feed, 0, sizeof(feed));
    feed.rfd = -1;
    feed.wfd = -1;
    s->sess.feed = &feed;
    std::thread loop([&] {
        EXPECT_EQ(0, vrel_ds_watch_request(s));
        EXPECT_EQ(0, vrel_ds_work_end(s));
    });
    EXPECT_EQ(0, vrel_ds_session_watch(s));
    loop.join();
    s->sess.feed = nullptr;
}

/* Run with the real work loops, whose peer has gone: the task thread ends. */
TEST_F(DsLife, RunEndsWithTheLoop) {
    for (int dir : {VREL_DIR_SEND, VREL_DIR_RECV}) {
        vrel_ds_session_t *s = init(definition(dir));
        ASSERT_NE(nullptr, s);
        zvtest::LocalPair ctl;
        zv_feed_t feed;
        memset(&feed, 0, sizeof(feed));
        ASSERT_EQ(0, zv_feed_init_from_sockets(&feed, ctl.fd[0], ctl.fd[0]));
        s->sess.feed = &feed;
        // Each loop runs until its peer goes away.
        ctl.close_end(1);
        (void)vrel_ds_session_run(s);
        EXPECT_EQ(1, s->work_ended);
        EXPECT_EQ(0u, zv_thread_getid(&s->task_thread));
        EXPECT_EQ(0, threads_named_settled("zv-ds-task", 0));
        s->sess.feed = nullptr;
    }
}

/*
 * The disk ring's writer thread ends at close also when a protocol handler
 * installed an auxiliary storage instance.
 */
TEST_F(DsLife, CloseDestroysTheRingWithAnAuxiliaryInstance) {
    for (bool aux : {false, true}) {
        SCOPED_TRACE(aux ? "with auxiliary instance" : "without");
        vrel_ds_session_t *s = init(definition(VREL_DIR_RECV));
        ASSERT_NE(nullptr, s);
        s->sess.block_size = 1024;
        s->sess.rates.target_rate = 1000000;
        if (aux) {
            auto *mock = static_cast<pvcl_t *>(calloc(1, sizeof(pvcl_t)));
            ASSERT_EQ(0, pvcl_mock_init(mock, sizeof(pvcl_t), nullptr, "DIR:/a\n"));
            s->aux_pvcl = mock;
        }
        int before = threads_named("zv-disk");
        ASSERT_EQ(0, _start_ring(s));
        ASSERT_NE(nullptr, s->sess.ring);
        /* The writer names itself once it runs. */
        for (int i = 0; i < 5000 && threads_named("zv-disk") == before; i++)
            usleep(1000);
        ASSERT_EQ(before + 1, threads_named("zv-disk"));
        EXPECT_EQ(0, close_now(s));
        EXPECT_EQ(before, threads_named_settled("zv-disk", before));
    }
}

TEST_F(DsLife, RingOnlyOnAReceiver) {
    vrel_ds_session_t *s = init(definition(VREL_DIR_SEND));
    ASSERT_NE(nullptr, s);
    s->sess.block_size = 1024;
    EXPECT_EQ(EINVAL, _start_ring(s));
    EXPECT_EQ(nullptr, s->sess.ring);
}

TEST(DsLifeTimers, LogStatsAndProgress) {
    vrel_ds_session_t s;
    memset(&s, 0, sizeof(s));
    struct Case {
        uint32_t interval;
        vrel_ds_time_t last, now;
        int due;
    };
    const Case stats[] = {
        {0, {100, 0}, {500, 0}, 0},      /* interval 0 never fires */
        {20, {100, 500}, {119, 900}, 0}, /* 19.0004 s */
        {20, {100, 500}, {120, 400}, 0}, /* 19.9999 s */
        {20, {100, 500}, {120, 500}, 1}, /* 20 s */
        {20, {100, 500}, {121, 0}, 1},   /* 20.9995 s */
    };
    for (const Case &c : stats) {
        s.log_stats_interval = c.interval;
        s.log_stats_last = c.last;
        EXPECT_EQ(c.due, vrel_ds_session_log_stats_timer(&s, c.now))
            << c.now.sec << "." << c.now.usec;
        EXPECT_EQ(c.due ? c.now.sec : c.last.sec, s.log_stats_last.sec);
    }
    const Case progress[] = {
        {0, {100, 500}, {101, 500}, 0}, /* exactly one second */
        {0, {100, 500}, {101, 501}, 1},
        {0, {100, 500}, {102, 0}, 1},
        {0, {100, 500}, {100, 999}, 0},
    };
    for (const Case &c : progress) {
        s.progress_check_last = c.last;
        EXPECT_EQ(c.due, vrel_ds_session_progress_check_timer(&s, c.now))
            << c.now.sec << "." << c.now.usec;
    }
}

namespace {

/* A storage instance (local files) whose token is |s|. */
pvcl_t *instance_for(vrel_ds_session_t *s) {
    pvcl_init_params_t p;
    memset(&p, 0, sizeof(p));
    p.token = s;
    pvcl_t *pv = nullptr;
    if (pvcl_create(&pv, pvcl_direct_init, &p, nullptr) != 0)
        return nullptr;
    return pv;
}

} // namespace

TEST_F(DsLife, SetoptChangesTheTargetRateByState) {
    vrel_ds_session_t *s = init(definition(VREL_DIR_SEND));
    ASSERT_NE(nullptr, s);
    pvcl_t *pv = instance_for(s);
    ASSERT_NE(nullptr, pv);
    zvtest::LogCapture logs;
    struct Case {
        const char *name;
        uint16_t state;
        uint8_t lock;
        int error;
        int rc;
        uint64_t target; /* after the call */
    };
    const Case cases[] = {
        {"RATE_TARGET", 0, 0, 0, 0, 5000000},
        {"RATE_TARGET", 64, 0, 0, 0, 5000000},
        {"RATE_LIMIT", 0, 0, 0, EINVAL, 1},
        {"RATE_TARGET", 0, 1, 0, ERANGE, 1},
        {"RATE_TARGET", VREL_SESSION_SUCCESS, 0, 0, EINVAL, 1},
        {"RATE_TARGET", 0, 0, VREL_E_DISK_WRITE, EINVAL, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " state " + std::to_string(c.state));
        s->sess.rates.target_rate = 1;
        s->sess.rates.target_rate_lock = c.lock;
        vrel_session_state_set(&s->sess, c.state);
        vrel_error(&s->sess.error, c.error, nullptr);
        uint32_t kbps = 5000;
        EXPECT_EQ(c.rc, vrel_ds_setopt(pv, c.name, &kbps));
        EXPECT_EQ(c.target, s->sess.rates.target_rate);
    }
    vrel_error(&s->sess.error, 0, nullptr);
    EXPECT_EQ(5000u, s->sess.last_target_kbps);
    EXPECT_TRUE(logs.contains("vrel_ds_setopt(): Unrecognized option name 'RATE_LIMIT'"));
    EXPECT_TRUE(logs.contains("Target rate locked, reject change request 5000Kbps"));
    EXPECT_TRUE(logs.contains("Rate target cannot be changed in current session state."));
    uint32_t v = 1;
    EXPECT_EQ(EINVAL, vrel_ds_setopt(nullptr, "RATE_TARGET", &v));
    EXPECT_EQ(EINVAL, vrel_ds_setopt(pv, "RATE_TARGET", nullptr));
    pvcl_dispose(&pv);
}

namespace {

int g_scope = 0;
const void *g_item = nullptr;

int fake_get_to(int scope, vrel_ds_session_t *, datasess_t *item, const char *name, char *buf,
                size_t size, size_t *pos) {
    g_scope = scope;
    g_item = item;
    if (strcmp(name, "FILE") != 0)
        return ERANGE;
    return zv_str_printf_to(buf, size, pos, "value-%d", scope);
}

} // namespace

TEST_F(DsLife, GetenvAsksTheActionEnvironmentWithItsScope) {
    vrel_ds_session_t *s = init(definition(VREL_DIR_SEND));
    ASSERT_NE(nullptr, s);
    pvcl_t *pv = instance_for(s);
    ASSERT_NE(nullptr, pv);
    char buf[64];
    size_t len = 99;
    /* Without an action environment there is no value. */
    EXPECT_EQ(ERANGE, vrel_ds_pvcl_getenv_to(pv, nullptr, "FILE", buf, sizeof(buf), &len));

    vrel_ds_svc_ops_t ops = {};
    ops.act_env_get_to = fake_get_to;
    vrel_ds_svc_install(&ops);
    datasess_t item;
    memset(&item, 0, sizeof(item));
    struct Case {
        bool file;
        int32_t xfer_state;
        uint16_t session_state;
        int scope;
    };
    const Case cases[] = {
        {false, 0, 0, 1},
        {false, 0, VREL_SESSION_SUCCESS, 2},
        {false, 0, VREL_SESSION_TIMEOUT, 2},
        {false, 0, VREL_SESSION_READY, 1},
        {true, VREL_XFER_RUNNING, VREL_SESSION_SUCCESS, 1},
        {true, 1, 0, 2},
    };
    for (const Case &c : cases) {
        vrel_session_state_set(&s->sess, c.session_state);
        item.xfer_rec.state = c.xfer_state;
        len = 0;
        EXPECT_EQ(0, vrel_ds_pvcl_getenv_to(pv, c.file ? &item : nullptr, "FILE", buf, sizeof(buf),
                                            &len));
        EXPECT_EQ(c.scope, g_scope);
        EXPECT_EQ(c.file ? static_cast<const void *>(&item) : nullptr, g_item);
        EXPECT_EQ(std::string("value-") + std::to_string(c.scope), std::string(buf, len));
    }
    EXPECT_EQ(ERANGE, vrel_ds_pvcl_getenv_to(pv, nullptr, "OTHER", buf, sizeof(buf), &len));
    zvtest::LogCapture logs;
    EXPECT_EQ(EINVAL, vrel_ds_pvcl_getenv_to(pv, nullptr, "FILE", buf, 0, &len));
    EXPECT_EQ(EINVAL, vrel_ds_pvcl_getenv_to(pv, nullptr, nullptr, buf, sizeof(buf), &len));
    EXPECT_EQ(EINVAL, vrel_ds_pvcl_getenv_to(nullptr, nullptr, "FILE", buf, sizeof(buf), &len));
    EXPECT_EQ(3u, logs.count("PVCL queried environment with bad argument."));
    pvcl_dispose(&pv);
}

/*
 * A server without an authorisation service admits a session only under the
 * plain policy "allow" of its direction.
 */
TEST_F(DsLife, ServerWithoutAuthorisationServiceNeedsAllow) {
    struct Case {
        const char *in, *out; /* policy values; NULL absent */
        int direction;
        bool admitted;
    };
    const Case cases[] = {
        {"allow", nullptr, VREL_DIR_RECV, true},
        {"ALLOW", nullptr, VREL_DIR_RECV, true},
        {nullptr, "allow", VREL_DIR_SEND, true},
        {"allow", "deny", VREL_DIR_SEND, false},
        {"token", nullptr, VREL_DIR_RECV, false},
        {nullptr, nullptr, VREL_DIR_RECV, true}, /* the configuration's default is "allow" */
        {"allow", "allow", VREL_DIR_NONE, false},
    };
    zvtest::LogCapture logs;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.direction) + (c.in ? c.in : "-") + (c.out ? c.out : "-"));
        std::string auth = "<authorization><transfer>";
        if (c.in != nullptr)
            auth += std::string("<in><value>") + c.in + "</value></in>";
        if (c.out != nullptr)
            auth += std::string("<out><value>") + c.out + "</value></out>";
        auth += "</transfer></authorization>";
        configure(auth);
        vrel_session_def_t *d = definition(c.direction);
        vrel_ds_session_t *s = init(d);
        ASSERT_NE(nullptr, s);
        s->sess.server = 1;
        vrel_error(&s->sess.error, 0, nullptr);
        int rc = _fscb_accept(&s->sess);
        if (c.admitted) {
            EXPECT_EQ(VREL_AUTH_SERVER_SSH, s->sess.auth.type);
            EXPECT_EQ(1u, s->sess.auth.sess_auth_passed);
            EXPECT_NE(VREL_E_MGMT_AUTH_REFUSED, s->sess.error.code);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(VREL_E_MGMT_AUTH_REFUSED, s->sess.error.code);
            EXPECT_NE(nullptr, strstr(s->sess.error.message, "Authorization refused"));
            EXPECT_EQ(0u, s->sess.auth.sess_auth_passed);
        }
        s->sess.def = nullptr; /* the definition stays with the test */
        s->sess.server = 0;
        close_now(s);
        conf_fini();
        zv_uac_deinitialize();
        conf_ = false;
    }
}

/* Without any configuration a server has no policy that admits a session. */
TEST_F(DsLife, ServerWithoutConfigurationRefuses) {
    vrel_ds_session_t *s = init(definition(VREL_DIR_RECV));
    ASSERT_NE(nullptr, s);
    s->sess.server = 1;
    EXPECT_EQ(-1, _fscb_accept(&s->sess));
    EXPECT_EQ(VREL_E_MGMT_AUTH_REFUSED, s->sess.error.code);
    EXPECT_NE(nullptr, strstr(s->sess.error.message, "Auth value is -"));
    s->sess.def = nullptr;
    s->sess.server = 0;
}

/* The installed service decides; a client without one refuses a token it cannot check. */
TEST_F(DsLife, AuthorisationGoesThroughTheService) {
    // The hook is a plain function: it counts in a static, which outlives one run of the test
    // (--gtest_repeat runs it again in the same process).
    static int calls;
    calls = 0;
    vrel_ds_svc_ops_t ops = {};
    ops.auth_client = [](vrel_ds_session_t *, char *reason, size_t size) {
        calls++;
        zv_str_printf_to(reason, size, nullptr, "no such key");
        return 1;
    };
    vrel_ds_svc_install(&ops);
    vrel_ds_session_t *s = init(definition(VREL_DIR_SEND));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(-1, _fscb_open(&s->sess));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(VREL_E_MGMT_AUTH_REFUSED, s->sess.error.code);
    EXPECT_NE(nullptr, strstr(s->sess.error.message, "no such key"));

    vrel_ds_svc_install(nullptr);
    struct Case {
        const char *token;
        int32_t nodeuser;
        int rc;
        uint32_t type;
    };
    const Case cases[] = {
        {nullptr, 0, 0, VREL_AUTH_CLIENT_FULL_ACCESS},
        {"", 1, 0, VREL_AUTH_CLIENT_NODE_USER},
        {"abc", 0, -1, VREL_AUTH_UNKNOWN},
    };
    for (const Case &c : cases) {
        vrel_session_def_t *d = definition(VREL_DIR_SEND);
        d->local_token = c.token != nullptr ? strdup(c.token) : nullptr;
        d->client_nodeuser = c.nodeuser;
        vrel_ds_session_t *t = init(d);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(c.rc, _fscb_open(&t->sess));
        EXPECT_EQ(c.type, t->sess.auth.type);
    }
}

/*
 * A server sending one directory leaves its name out of the destination
 * names exactly when the destination does not exist, no hierarchy is to be
 * made and there is only that one source.
 */
TEST_F(DsLife, SkipTopDirectoryRule) {
    tmp_.write("src/d/f", "x");
    tmp_.write("src/e", "y");
    struct Case {
        std::vector<std::string> sources;
        uint8_t create_policy;
        uint8_t preexists;
        uint8_t skip;
    };
    const Case cases[] = {
        {{"src/d"}, 0, 0, 1},          {{"src/d"}, 0, 1, 0}, {{"src/d"}, 0x8, 0, 0},
        {{"src/d", "src/e"}, 0, 0, 0}, {{"src/e"}, 0, 0, 0}, /* a file: no directory target */
    };
    configure("<authorization><transfer><out><value>allow</value></out></transfer>"
              "</authorization>");
    for (const Case &c : cases) {
        vrel_session_def_t *d = definition(VREL_DIR_SEND);
        std::vector<std::string> full;
        for (const std::string &p : c.sources)
            full.push_back(tmp_.join(p));
        set_sources(d, full);
        d->create_policy = c.create_policy;
        vrel_ds_session_t *s = init(d);
        ASSERT_NE(nullptr, s);
        s->sess.server = 1;
        s->sess.target_path_preexists = c.preexists;
        EXPECT_EQ(0, _fscb_accept(&s->sess)) << s->sess.error.message;
        EXPECT_EQ(0, s->sess.error.code) << s->sess.error.message;
        EXPECT_EQ(c.skip, vrel_ds_session_skip_topdir(s)) << c.sources[0];
        s->sess.def = nullptr;
        s->sess.server = 0;
    }
}

/* A server without a storage instance refuses a content-protection secret. */
TEST_F(DsLife, ServerSideEncryptionNeedsAStorageUri) {
    configure("<authorization><transfer><in><value>allow</value></in></transfer></authorization>"
              "<transfer><encryption><content_protection_secret>s3cret</content_protection_secret>"
              "</encryption></transfer>");
    vrel_session_def_t *d = definition(VREL_DIR_RECV);
    vrel_ds_session_t *s = init(d);
    ASSERT_NE(nullptr, s);
    s->sess.server = 1;
    EXPECT_EQ(-1, _fscb_accept(&s->sess));
    EXPECT_EQ(VREL_E_FILE_ENCRYPTION, s->sess.error.code);
    EXPECT_NE(nullptr,
              strstr(s->sess.error.message, "Server side encryption requires use of storage URI"));
    s->sess.def = nullptr;
    s->sess.server = 0;
}

namespace {

/* The two ends of a data session, each in a process of its own, over loopback TCP. */
struct TwoEnds {
    zvtest::PeerReport server, client;
    std::string server_log, client_log;
};

TwoEnds run_two_ends(const zvtest::TempDir &tmp, const std::string &client_dir,
                     const std::string &src, const std::string &dst, bool aux) {
    std::string conf = zvtest::ds_loopback_conf(tmp);
    zvtest::LocalPair unused;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH, {"role=server", conf}, unused.fd[0], {});
    uint16_t port = server.port();
    TwoEnds r;
    if (port == 0) {
        r.server_log = server.log();
        return r;
    }
    std::vector<std::string> args = {"role=client",
                                     conf,
                                     "dir=" + client_dir,
                                     "src=" + src,
                                     "dst=" + dst,
                                     "port=" + std::to_string(port),
                                     "udp=" + std::to_string(zvtest::free_loopback_udp_port())};
    if (aux)
        args.push_back("aux=1");
    zvtest::PeerProcess client(ZV_TEST_PEER_PATH, args, unused.fd[0], {});
    zvtest::finish_ends(r, client, server);
    return r;
}

/*
 * The sending end of a real session reads ahead by what negotiation sized from the batch it
 * settled and the block size (multaio_calc_rdbuf): its log's "init batch_size <n>" gives the
 * batch, and each file's reads are set up with the session's size as the second figure of
 * "io_read_siz <n> (chosen from <configured> <session> <default>)". A read-ahead left unsized
 * shows a session size of 0.
 */
void expect_read_ahead_as_negotiated(const std::string &log, const std::string &block_size) {
    const std::vector<std::string> batch = zvtest::log_lines_with(log, "init batch_size ");
    ASSERT_EQ(1u, batch.size()) << log;
    unsigned n = 0;
    ASSERT_EQ(
        1, sscanf(batch[0].c_str() + batch[0].find("init batch_size "), "init batch_size %u", &n))
        << batch[0];
    uint32_t want = 0;
    multaio_calc_rdbuf(&want, n, static_cast<uint32_t>(atoi(block_size.c_str())));
    const std::vector<std::string> reads = zvtest::log_lines_with(log, " (chosen from ");
    ASSERT_FALSE(reads.empty()) << "the sender set no read-ahead up\n" << log;
    for (const std::string &line : reads) {
        unsigned chosen = 0, configured = 0, session = 0, fallback = 0;
        ASSERT_EQ(4, sscanf(line.c_str() + line.find("io_read_siz "),
                            "io_read_siz %u (chosen from %u %u %u)", &chosen, &configured, &session,
                            &fallback))
            << line;
        EXPECT_EQ(want, session) << "batch " << n << ", block size " << block_size << ": " << line;
    }
}

/*
 * The close of a data session logs the transfer's statistics, on the sender its own and on the
 * receiver those the sender's close brought: the one file passed with its |bytes|.
 */
void expect_close_statistics(const std::string &log, size_t bytes) {
    ASSERT_EQ(1u, zvtest::log_lines_with(log, "======= File Transfer statistics =======").size())
        << log;
    EXPECT_EQ(1u,
              zvtest::log_lines_with(log, "======= end File Transfer statistics =======").size())
        << log;
    const auto value = [&](const std::string &row) -> long long {
        const std::vector<std::string> got = zvtest::log_lines_with(log, row + " ");
        if (got.size() != 1)
            return -1;
        const size_t colon = got[0].rfind(':');
        return colon == std::string::npos ? -1 : atoll(got[0].c_str() + colon + 1);
    };
    EXPECT_EQ(1, value("- Source file transfers passed")) << log;
    EXPECT_EQ(0, value("- Source file transfers failed")) << log;
    EXPECT_EQ(static_cast<long long>(bytes), value("Source bytes transferred")) << log;
}

} // namespace

/*
 * A download between two processes: defined, initialised with a block-I/O
 * table and an auxiliary storage instance, opened and accepted, run with
 * the caller's watch, closed; the disk ring and its writer are gone after
 * close on the receiving client.
 */
TEST(DsLifeTwoEnds, DownloadOpenRunClose) {
    zvtest::TempDir tmp;
    tmp.write("src/d/f", "data");
    tmp.write("dst/.keep", "");
    TwoEnds r = run_two_ends(tmp, "recv", tmp.join("src/d"), tmp.join("dst"), true);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    EXPECT_EQ("1", r.client["initialised"]);
    EXPECT_EQ("1", r.client["blockio"]);
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("1", r.client["ring"]);
    EXPECT_EQ("1", r.client["disk_threads_open"]);
    EXPECT_EQ("0", r.client["run"]) << r.client_log;
    EXPECT_EQ("1", r.client["work_ended"]);
    EXPECT_EQ("96", r.client["state"]);
    EXPECT_EQ("0", r.client["close"]);
    EXPECT_EQ("0", r.client["error"]) << r.client["message"];
    EXPECT_EQ("0", r.client["ring_after"]);
    EXPECT_EQ("0", r.client["disk_threads"]);
    EXPECT_EQ("0", r.client["task_threads"]);

    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_EQ("1", r.server["accepted"]) << r.server_log;
    EXPECT_EQ("1", r.server["direction"]);
    EXPECT_EQ("0", r.server["ring"]);
    EXPECT_EQ("0", r.server["run"]) << r.server["message"] << "\n" << r.server_log;
    EXPECT_EQ("0", r.server["close"]);
    EXPECT_EQ("0", r.server["task_threads"]);
    expect_read_ahead_as_negotiated(r.server_log, r.server["block_size"]);
    expect_close_statistics(r.client_log, 4);
    expect_close_statistics(r.server_log, 4);
}

/* An upload: the accepting end receives into its disk ring and closes it. */
TEST(DsLifeTwoEnds, UploadOpenRunClose) {
    zvtest::TempDir tmp;
    tmp.write("src/f", "data");
    tmp.write("dst/.keep", "");
    TwoEnds r = run_two_ends(tmp, "send", tmp.join("src/f"), tmp.join("dst"), false);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("0", r.client["ring"]);
    EXPECT_EQ("0", r.client["run"]) << r.client_log;
    EXPECT_EQ("96", r.client["state"]);
    EXPECT_EQ("0", r.client["close"]);
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_EQ("1", r.server["accepted"]) << r.server_log;
    EXPECT_EQ("2", r.server["direction"]);
    EXPECT_EQ("1", r.server["ring"]) << r.server["message"] << "\n" << r.server_log;
    EXPECT_EQ("0", r.server["run"]) << r.server_log;
    EXPECT_EQ("0", r.server["close"]);
    EXPECT_EQ("0", r.server["disk_threads"]);
    expect_read_ahead_as_negotiated(r.client_log, r.client["block_size"]);
    expect_close_statistics(r.client_log, 4);
    expect_close_statistics(r.server_log, 4);
}
