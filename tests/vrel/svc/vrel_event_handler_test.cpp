/*
 * Feeds events to vrel_event_handler and checks, by exact text and order, what it called in
 * return. The service hooks and a session's progress hooks are lambdas that each write a line into
 * the current Record, which a test empties with take() and compares. Many tests call the handler
 * on their own thread through handle(); the others start the session's event queue, post to it,
 * and have to call vrel_event_wait before they read any result. A second fixture adds a management
 * context, whose readers act as management programs that receive messages and send commands.
 */
#include "vrel_event_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/svc_session_fixture.h"
#include "support/zv_log_fixture.h"
#include "vrel_event.h"
#include "vrel_mgmt.h"
#include "vrel_progress_hooks.h"
#include "vrel_svc_hooks.h"

namespace {

using zvtest::MgmtReader;
using zvtest::SvcSession;
using V = std::vector<std::string>;

// ---- What the handler called ---------------------------------------------------

struct Record {
    // Guards calls and rates, since the handler may run off the test's thread while a test or a
    // poster thread reads them.
    std::mutex lock;
    V calls;
    // Atomic because the hook raises it without taking lock.
    std::atomic<int> post_rsp_locked{0}; // response events posted with ds_mutex held
    // Counted apart from calls so that a polling loop can see progress without emptying or
    // searching the list.
    int rates = 0;
};
// The hooks are plain function pointers and cannot capture the fixture, so they reach its Record
// through this pointer. It is set only between SetUp and TearDown, and note() follows it
// unchecked.
Record *g_rec = nullptr;

// Takes the lock itself, so a caller must not already hold it: std::mutex is not recursive and the
// thread would block on itself.
void note(const std::string &what) {
    std::lock_guard<std::mutex> g(g_rec->lock);
    g_rec->calls.push_back(what);
}

// Goes from the transfer back to its data session and gives the source name. Lines for a
// receiver's file therefore carry the peer's name, not the local target.
const char *xname(const vrel_xfer_t *x) {
    auto *ds = static_cast<const datasess_t *>(x->ds);
    return ds->arg.src;
}

// Initialized by position, so the lambdas have to stay in the order of the struct's fields.
// Swapping two of the same signature would compile and mislabel the records.
const vrel_progress_hooks_t k_hooks = {
    [](vrel_session_t *, vrel_xfer_t *x) { note(std::string("file_start ") + xname(x)); },
    [](vrel_session_t *, vrel_xfer_t *x, const char *name, int code, const char *text) {
        // Two names are written, the source and the one the handler passed. They can differ, as in
        // "file_stop /peer/name /in/target 0 No error".
        note(std::string("file_stop ") + xname(x) + " " + name + " " + std::to_string(code) + " " +
             text);
    },
    [](vrel_session_t *) { note("erase"); },
    [](vrel_session_t *, vrel_xfer_t *x) { note(std::string("update ") + xname(x)); },
    [](vrel_session_t *) { note("open"); },
    [](vrel_session_t *) { note("close"); },
};

// Starts from a zeroed struct, so a hook not assigned below stays null. Each one records its call
// and, where it has a result, returns 0.
vrel_svc_hooks_t recording_services() {
    vrel_svc_hooks_t h = {};
    h.act_session = [](int type, datasess_t *, vrel_session_t *) {
        note("act_session " + std::to_string(type));
        return 0;
    };
    // The range is added only when the flag is set: "act_transfer 1 /a 10:20" with one,
    // "act_transfer 2 /a" without.
    h.act_transfer = [](int type, datasess_t *ds, vrel_xfer_t *, int range, uint64_t first,
                        uint64_t last) {
        std::string t = "act_transfer " + std::to_string(type) + " " + ds->arg.src;
        if (range)
            t += " " + std::to_string(first) + ":" + std::to_string(last);
        note(t);
        return 0;
    };
    // The state is written down before the rename case below changes it, so " failed" tells how
    // the handler passed the file in, not what this hook did to it.
    h.sink_file_finish = [](datasess_t *ds) {
        note(std::string("sink_finish ") + ds->arg.src +
             (ds->xfer->state == VREL_XFER_FAILED ? " failed" : ""));
        // A file with this source name fails its finishing. The failure is left in the transfer's
        // state and code, where the handler has to pick it up after the hook returns.
        if (strcmp(ds->arg.src, "/renamefail") == 0) {
            ds->xfer->state = VREL_XFER_FAILED;
            ds->xfer->errcode = VREL_E_PARTIAL_RENAME;
        }
        // A pair list moves the counter by 2 per file, otherwise by 1. Tests read the counter to
        // see that each file moved it exactly once, whether this hook or the handler did so.
        vrel_session_def_t *def = ds->session->sess.def;
        def->arg_counter += def->pair_list ? 2 : 1; // as the receiver's own finishing does
    };
    h.sink_file_discard = [](datasess_t *ds) { note(std::string("sink_discard ") + ds->arg.src); };
    // Written as event, file, kind, action: "pp 5 /a 2 1" is kind 2, action 1.
    h.post_processing = [](int ev, vrel_session_t *, vrel_xfer_t *x, uint32_t kind,
                           uint32_t action) {
        note("pp " + std::to_string(ev) + " " + xname(x) + " " + std::to_string(kind) + " " +
             std::to_string(action));
        return 0;
    };
    h.post_processing_finalize = [](int ev, vrel_session_t *, int) {
        note("pp_final " + std::to_string(ev));
        return 0;
    };
    // Probes the mutex and records the result. If the lock can be taken it is released again at
    // once, so the hook leaves the mutex as it found it.
    h.post_rsp_event = [](vrel_session_t *, uint32_t type, datasess_t *ds) {
        // ds_mutex is held by the caller: taking it without waiting fails.
        if (zv_mutex_acquire_nb(&ds->session->ds_mutex) == EBUSY)
            g_rec->post_rsp_locked++;
        else
            zv_mutex_release(&ds->session->ds_mutex);
        note("rsp " + std::to_string(type) + " " + ds->arg.src);
        return 0;
    };
    h.process_rates = [](vrel_session_t *, int64_t t, int64_t m, const char *, int) {
        // Has to come before the guard below, because note() takes the same lock. It also means
        // the line is already in calls when rates goes up, so a loop that sees rates reach 2 will
        // find two lines.
        note("rates " + std::to_string(t) + " " + std::to_string(m));
        std::lock_guard<std::mutex> g(g_rec->lock);
        g_rec->rates++;
        return 0;
    };
    return h;
}

class EventHandler : public ::testing::Test {
protected:
    // g_rec is set before the hooks are installed, since the hooks write through it.
    void SetUp() override {
        g_rec = &rec;
        vrel_svc_hooks_t h = recording_services();
        vrel_svc_set_hooks(&h);
    }
    // The reverse of SetUp: the hooks go first, so none of them can run with g_rec null.
    void TearDown() override {
        vrel_svc_set_hooks(nullptr);
        g_rec = nullptr;
    }
    // Copies and clears under one lock, so each expectation sees only the calls made since the
    // previous take() and none is lost in between.
    V take() {
        std::lock_guard<std::mutex> g(rec.lock);
        V c = rec.calls;
        rec.calls.clear();
        return c;
    }
    // Handles |type| with |data| on the calling thread.
    void handle(uint32_t type, void *data) { EXPECT_EQ(vrel_event_handler(type, data), 0); }

    zvtest::LogCapture logs;
    Record rec;
};

// ---- Dispatch ----------------------------------------------------------------------

// What each event does without management channels.
TEST_F(EventHandler, EveryEventType) {
    SvcSession ts(VREL_DIR_SEND);
    ts.s->hooks = const_cast<vrel_progress_hooks_t *>(&k_hooks);
    // The range set on this item is what puts 10:20 into its act_transfer lines.
    datasess_t *a = ts.item("/a", DATASESS_ROLE_SENDER, 1);
    a->arg.range = 1;
    a->arg.range_first = 10;
    a->arg.range_last = 20;
    struct Case {
        uint32_t type;
        void *data;
        V calls;
    };
    // The order of the rows matters, because they all run on one session and one item. The
    // statistics row gives "update /a" only because the start row made /a the running head, and
    // the session stop comes last. An empty list means that the event must call no hook at all.
    const Case cases[] = {
        {VREL_EVENT_SESSION_INIT, ts.s, {}},
        {VREL_EVENT_SESSION_START, ts.s, {"open", "act_session 1"}},
        {VREL_EVENT_FILE_START, a, {"file_start /a", "act_transfer 1 /a 10:20"}},
        {VREL_EVENT_FILE_STAT, a, {"update /a", "act_session 3", "act_transfer 3 /a 10:20"}},
        {VREL_EVENT_FILE_XMIT_DONE, a, {}},
        {VREL_EVENT_FILE_STOP,
         a,
         {"file_stop /a /a 0 No error", "act_session 3", "act_transfer 2 /a 10:20", "rsp 6 /a"}},
        {VREL_EVENT_RATE_STAT, ts.s, {}},
        {VREL_EVENT_PRECALC, ts.s, {}},
        {VREL_EVENT_AUTH_QUERY, ts.s, {}},
        {VREL_EVENT_MGMT_CHECK, ts.s, {}},
        {VREL_EVENT_MGMT_CHECK2, ts.s, {}},
        {11, ts.s, {}},
        {15, ts.s, {}},
        {17, ts.s, {}},
        {18, ts.s, {}},
        {VREL_EVENT_SESSION_STOP, ts.s, {"close", "act_session 2"}},
    };
    // Set to a nonzero value so that the check after the loop can tell that the precalc event left
    // it alone.
    ts.s->stats.pre_pending = 1;
    for (const Case &c : cases) {
        handle(c.type, c.data);
        EXPECT_EQ(take(), c.calls) << "event " << c.type;
    }
    // The transmit-done event calls no hook; this flag is its only visible effect here.
    EXPECT_EQ(a->xfer->xmit_done, 1);
    EXPECT_EQ(a->xfer->hook_state, 3);
    EXPECT_EQ(ts.s->event_state, 2);
    // The table holds one file stop, which posts one response event, and ds_mutex was held at that
    // moment.
    EXPECT_EQ(rec.post_rsp_locked.load(), 1);
    // Without management nothing was asked or recorded.
    EXPECT_EQ(ts.s->error.code, 0);
    // The authorization query in the table must not move the session's state when there is no
    // channel to ask on.
    EXPECT_EQ(vrel_session_state_get(ts.s), 0);
    EXPECT_EQ(ts.s->stats.pre_pending, 1u);
    EXPECT_FALSE(logs.contains("VRELMGR"));
}

// A stop that is not the head's erases first; the new head is updated.
TEST_F(EventHandler, RunningFiles) {
    // Running files are kept in start order, and the earliest one not yet stopped is the head.
    // With a, b, c started, stopping a makes b the head; stopping c then leaves b in place.
    SvcSession ts(VREL_DIR_SEND);
    ts.s->hooks = const_cast<vrel_progress_hooks_t *>(&k_hooks);
    // With the service hooks out, take() returns progress lines alone.
    vrel_svc_set_hooks(nullptr); // hooks only
    datasess_t *a = ts.item("/a", DATASESS_ROLE_SENDER);
    datasess_t *b = ts.item("/b", DATASESS_ROLE_SENDER);
    datasess_t *c = ts.item("/c", DATASESS_ROLE_SENDER);
    for (datasess_t *d : {a, b, c})
        handle(VREL_EVENT_FILE_START, d);
    EXPECT_EQ(take(), (V{"file_start /a", "file_start /b", "file_start /c"}));
    EXPECT_EQ(vrel_event_running_head(ts.s), a->xfer);

    handle(VREL_EVENT_FILE_STAT, b); // not the head: no update
    handle(VREL_EVENT_FILE_STAT, a);
    EXPECT_EQ(take(), V{"update /a"});

    // The head's own stop needs no erase. The update that follows is for b, which has just become
    // the head.
    handle(VREL_EVENT_FILE_STOP, a);
    EXPECT_EQ(take(), (V{"file_stop /a /a 0 No error", "update /b"}));
    EXPECT_EQ(vrel_event_running_head(ts.s), b->xfer);
    handle(VREL_EVENT_FILE_STOP, c);
    EXPECT_EQ(take(), (V{"erase", "file_stop /c /c 0 No error", "update /b"}));
    // No update follows the last stop, since no running file is left to show.
    handle(VREL_EVENT_FILE_STOP, b);
    EXPECT_EQ(take(), V{"file_stop /b /b 0 No error"});
    EXPECT_EQ(vrel_event_running_head(ts.s), nullptr);

    // A file that stops without having started is not the head either.
    datasess_t *d = ts.item("/d", DATASESS_ROLE_SENDER);
    // The code is put in errcode2 here, not errcode, and the stop line still carries it with its
    // text.
    d->xfer->errcode2 = VREL_E_NO_SUCH_FILE;
    handle(VREL_EVENT_FILE_STOP, d);
    EXPECT_EQ(take(), (V{"erase", "file_stop /d /d 50 No such file or directory"}));

    // Session stop forgets the running files.
    handle(VREL_EVENT_FILE_START, ts.item("/e", DATASESS_ROLE_SENDER));
    handle(VREL_EVENT_SESSION_STOP, ts.s);
    EXPECT_EQ(vrel_event_running_head(ts.s), nullptr);
}

TEST_F(EventHandler, SenderFileStop) {
    SvcSession ts(VREL_DIR_SEND);
    // Without a source flag there would be no "pp" line for the file and no "pp_final" at the
    // session stop; EveryEventType shows that case.
    ts.s->def->xopt_flags |= VREL_XOPT_SRC_REMOVE;
    datasess_t *a = ts.item("/a", DATASESS_ROLE_SENDER);
    a->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
    // A real descriptor, so that the handler has something to close. For a sender's source this is
    // normal cleanup: the field must become -1 and no orphan message may be logged.
    a->file[0]->fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a->file[0]->fd, 0);
    handle(VREL_EVENT_FILE_STOP, a);
    EXPECT_EQ(take(), (V{"act_session 3", "pp 5 /a 2 1", "act_transfer 2 /a", "rsp 6 /a"}));
    EXPECT_EQ(a->file[0]->fd, -1);
    EXPECT_FALSE(logs.contains("orphan"));

    // Archive instead of remove; a failed file is not post-processed.
    ts.s->def->xopt_flags |= VREL_XOPT_SRC_ARCHIVE;
    datasess_t *b = ts.item("/b", DATASESS_ROLE_SENDER);
    // Both flags are set by now, as the archive flag was added to the remove flag. The action in
    // the "pp" line changes from 1 to 2, so archive takes precedence.
    handle(VREL_EVENT_FILE_STOP, b);
    EXPECT_EQ(take(), (V{"act_session 3", "pp 5 /b 2 2", "act_transfer 2 /b", "rsp 6 /b"}));
    datasess_t *c = ts.item("/c", DATASESS_ROLE_SENDER);
    // Failure drops only the "pp" line. The session action, the transfer action and the response
    // event still happen.
    c->xfer->state = VREL_XFER_FAILED;
    c->xfer->errcode = VREL_E_DISK_READ;
    handle(VREL_EVENT_FILE_STOP, c);
    EXPECT_EQ(take(), (V{"act_session 3", "act_transfer 2 /c", "rsp 6 /c"}));

    // A skipped source is reported, to the application's hooks too (every source that ends
    // stops once), but runs no session action or post-processing.
    datasess_t *d = ts.item("/d", DATASESS_ROLE_SENDER);
    // The "erase" below comes from /d never having been started, so it is not the running head.
    d->skip_report = 1;
    ts.s->hooks = const_cast<vrel_progress_hooks_t *>(&k_hooks);
    handle(VREL_EVENT_FILE_STOP, d);
    EXPECT_EQ(take(), (V{"erase", "file_stop /d /d 0 No error", "act_transfer 2 /d", "rsp 6 /d"}));
    EXPECT_EQ(d->stop_reported, 1u);

    // The finalize call comes between the close hook and the session action. It is made once for
    // the session, even though one of its files failed and one was skipped.
    handle(VREL_EVENT_SESSION_STOP, ts.s);
    EXPECT_EQ(take(), (V{"close", "pp_final 2", "act_session 2"}));
}

TEST_F(EventHandler, ReceiverFileStop) {
    SvcSession ts(VREL_DIR_RECV);
    datasess_t *a = ts.item("/a", DATASESS_ROLE_RECEIVER);
    // This result makes the handler finish the file through sink_file_finish, which must come
    // before any report so that the reports show the final outcome.
    a->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
    a->xfer->block_count = 4;
    a->file[1]->fd = open("/dev/null", O_RDONLY | O_CLOEXEC); // a resume record left open
    handle(VREL_EVENT_FILE_STOP, a);
    EXPECT_EQ(take(), (V{"sink_finish /a", "act_session 3", "act_transfer 2 /a", "rsp 4 /a"}));
    EXPECT_EQ(a->file[1]->fd, -1);
    EXPECT_TRUE(logs.contains("Forcing close of orphan file handle on dsid=1 (/a)"));
    // This step of 1 was made by the recording finish hook, not by the handler.
    EXPECT_EQ(ts.s->def->arg_counter, 1u);

    datasess_t *b = ts.item("/b", DATASESS_ROLE_RECEIVER);
    // Nothing was transferred, so the finish hook is not called and the handler has to move the
    // counter itself. With a pair list it moves by 2, from 1 to 3.
    b->rsp.result = VREL_DATASESS_RESP_NO_XFER;
    ts.s->def->pair_list = 1;
    handle(VREL_EVENT_FILE_STOP, b);
    EXPECT_EQ(take(), (V{"act_session 3", "act_transfer 2 /b", "rsp 7 /b"}));
    EXPECT_EQ(ts.s->def->arg_counter, 3u);
    // One response event for each of the two stops so far, both with ds_mutex held.
    EXPECT_EQ(rec.post_rsp_locked.load(), 2);

    // A rename that fails while the file is finished is what the
    // application hears of the file.
    ts.s->hooks = const_cast<vrel_progress_hooks_t *>(&k_hooks);
    datasess_t *c = ts.item("/renamefail", DATASESS_ROLE_RECEIVER);
    c->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
    // The finish hook runs first and marks the transfer failed, so the stop line has code 92, and
    // the response event is 7 where the finished /a got 4.
    handle(VREL_EVENT_FILE_STOP, c);
    EXPECT_EQ(take(), (V{"sink_finish /renamefail", "erase",
                         "file_stop /renamefail /renamefail 92 Cannot rename partial file",
                         "act_session 3", "act_transfer 2 /renamefail", "rsp 7 /renamefail"}));
    // Left in place, the hooks would add a "close" line to the session stop checked below.
    ts.s->hooks = nullptr;

    // No post-processing on a receiver, whatever the definition says.
    ts.s->def->xopt_flags |= VREL_XOPT_SRC_ANY;
    handle(VREL_EVENT_SESSION_STOP, ts.s);
    EXPECT_EQ(take(), V{"act_session 2"});
}

// A received file whose validation failed (here: refused at its stop or
// its threshold before the handler finishes it) is finished unrenamed,
// discarded, and reported with the validation's code and the service's
// reason; the argument counter moves once per file.
TEST_F(EventHandler, RefusedFileIsDiscarded) {
    // Each case enters the handler as a completed transfer with a failed validation bit. The
    // handler must mark it failed, finish it, discard it and then report it.
    SvcSession ts(VREL_DIR_RECV);
    ts.s->def->validation = 1;
    ts.s->hooks = const_cast<vrel_progress_hooks_t *>(&k_hooks);
    struct Case {
        // Value put into val_state, the validation's mark on the file.
        uint32_t failed_bit;
        int code;
        const char *reason; // the file's own text, when the refusal gave one
        // Text expected in the stop line: the file's own reason if it has one, otherwise the
        // standard text of the code.
        const char *reported;
    };
    const Case cases[] = {
        {0x20u, VREL_E_VALIDATION_STOP, "not for this node", "not for this node"},
        {0x40u, VREL_E_VALIDATION_THRESHOLD, nullptr, "Threshold validation failed"},
    };
    // Runs across the cases, since both files belong to one session definition. Finishing and
    // discarding one file must add 1, not 2.
    uint64_t counter = 0;
    for (const Case &c : cases) {
        datasess_t *d = ts.item("/in/r", DATASESS_ROLE_RECEIVER);
        d->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
        // Starts as done on purpose. The " failed" in the first recorded call proves that the
        // handler changed the state before it called the finish hook.
        d->xfer->state = VREL_XFER_DONE;
        d->val_state = c.failed_bit;
        d->xfer->errcode = c.code;
        if (c.reason != nullptr) {
            // errtext points into the item's own buffer, so the reason lives as long as the item
            // does.
            strcpy(d->err_text, c.reason);
            d->xfer->errtext = d->err_text;
        }
        handle(VREL_EVENT_FILE_STOP, d);
        V calls = take();
        // An assertion that ends the test, because the next lines index into the list.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0], "sink_finish /in/r failed");
        EXPECT_EQ(calls[1], "sink_discard /in/r");
        const std::string stop =
            "file_stop /in/r /in/r " + std::to_string(c.code) + " " + c.reported;
        // Counted and not matched by position, since other progress lines such as "erase" may
        // stand around it. Exactly one stop may be reported.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), stop), 1) << stop;
        EXPECT_EQ(d->xfer->state, VREL_XFER_FAILED);
        EXPECT_EQ(ts.s->def->arg_counter, ++counter);
    }

    // Without validation nothing is discarded.
    ts.s->def->validation = 0;
    datasess_t *ok = ts.item("/in/ok", DATASESS_ROLE_RECEIVER);
    ok->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
    ok->xfer->state = VREL_XFER_DONE;
    // The same bit as in the first case. With validation off it must have no effect: the finish
    // line has no " failed" and no discard follows.
    ok->val_state = 0x20u;
    handle(VREL_EVENT_FILE_STOP, ok);
    V calls = take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "sink_finish /in/ok");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sink_discard /in/ok"), 0);
    ts.s->hooks = nullptr;
}

// The stop reports the file record's own copy of the data session's current
// name (a receiver's target), cut to the record's room.
TEST_F(EventHandler, StopNameIsTheRecordsCopy) {
    SvcSession ts(VREL_DIR_RECV);
    ts.s->hooks = const_cast<vrel_progress_hooks_t *>(&k_hooks);
    // The last argument is the local target. The recorded line starts with the peer's name, which
    // xname() adds, and the handler's own argument is the target.
    datasess_t *d = ts.item("/peer/name", DATASESS_ROLE_RECEIVER, 0, "/in/target");
    handle(VREL_EVENT_FILE_STOP, d);
    V calls = take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "file_stop /peer/name /in/target 0 No error"),
              1);
    EXPECT_STREQ(d->xfer->stop_name, "/in/target");

    // 100 characters more than the record's room. The copy must stop at VREL_XFER_NAME_SIZE - 1
    // characters, which leaves space for the terminating null.
    const std::string longer(VREL_XFER_NAME_SIZE + 100, 'n');
    datasess_t *l = ts.item("/peer/long", DATASESS_ROLE_RECEIVER);
    // The target is a heap string, so the old one is freed and its replacement is made with
    // strdup.
    free(l->arg.dst);
    l->arg.dst = strdup(longer.c_str());
    handle(VREL_EVENT_FILE_STOP, l);
    take();
    EXPECT_EQ(strlen(l->xfer->stop_name), (size_t)VREL_XFER_NAME_SIZE - 1);
    ts.s->hooks = nullptr;
}

TEST_F(EventHandler, RateCallbackAndItems) {
    SvcSession ts(VREL_DIR_SEND);
    // Static because a lambda used as a plain function pointer cannot capture a local. It is set
    // to 0 on the next line, as a static keeps its value if the test is repeated in one process.
    static int called = 0;
    called = 0;
    ts.s->rate_cb = [](void *user) { called += *static_cast<int *>(user); };
    // Adding the value behind the user pointer checks two things at once: 3 means one call with
    // the right pointer, while two calls would give 6.
    int three = 3;
    ts.s->rate_cb_user = &three;
    handle(VREL_EVENT_RATE_STAT, ts.s);
    EXPECT_EQ(called, 3);

    // An item that is not live is refused.
    datasess_t *a = ts.item("/a", DATASESS_ROLE_SENDER);
    // The marker tells a live item from a freed one. The handler must refuse the item with a log
    // line and no hook call, yet still return 0, as handle() expects. The marker is put back
    // before the session goes away.
    a->marker = DATASESS_MARKER_FREED;
    handle(VREL_EVENT_FILE_STOP, a);
    a->marker = DATASESS_MARKER;
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.contains("event 5 for a data-session item that is not live"));
    // A null item must not crash the handler, and it returns 0 for it too.
    handle(VREL_EVENT_FILE_START, nullptr);
}

// vrel_event_wait returns only once every event posted before it ran,
// whatever the number of threads posting.
TEST_F(EventHandler, IdleWaitUnderManyPosters) {
    SvcSession ts(VREL_DIR_SEND);
    ts.s->hooks = const_cast<vrel_progress_hooks_t *>(&k_hooks);
    ASSERT_EQ(ts.start_events(vrel_event_handler), 0);
    // 6 posters with 200 events each give 1200 statistics events in all.
    const int threads = 6, per_thread = 200;
    std::vector<datasess_t *> items;
    for (int t = 0; t < threads; ++t)
        items.push_back(ts.item(("/f" + std::to_string(t)).c_str(), DATASESS_ROLE_SENDER));
    // The files are started in order before any poster runs, so /f0 is the head for the whole
    // test. The update counts at the end rely on this.
    for (datasess_t *d : items)
        ASSERT_EQ(ts.post(VREL_EVENT_FILE_START, d), 0);
    std::vector<std::thread> posters;
    std::atomic<int> waits_ok{0};
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            // Each thread posts for its own file only, so its lines can be told from those of the
            // others.
            for (int i = 0; i < per_thread; ++i)
                EXPECT_EQ(ts.post(VREL_EVENT_FILE_STAT, items[(size_t)t]), 0);
            // Each poster's own wait covers at least its own events.
            EXPECT_EQ(vrel_event_wait(ts.s), 0);
            // Reads the list in place under the lock. take() would clear it and spoil the counts
            // of the other posters.
            std::lock_guard<std::mutex> g(rec.lock);
            int mine = (int)std::count(rec.calls.begin(), rec.calls.end(),
                                       "act_transfer 3 /f" + std::to_string(t));
            // Fewer than 200 here would mean that the wait returned before this thread's own
            // events had run.
            if (mine == per_thread)
                waits_ok++;
        });
    for (auto &p : posters)
        p.join();
    EXPECT_EQ(waits_ok.load(), threads);
    ASSERT_EQ(vrel_event_wait(ts.s), 0);
    EXPECT_EQ(vrel_event_queue_pending(ts.s->events), 0u);
    V calls = take();
    // One session action per statistics event, 1200 in total, so no event was lost or handled
    // twice.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "act_session 3"),
              (ptrdiff_t)(threads * per_thread));
    // The head file's statistics reach the update hook; the others do not.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "update /f0"), (ptrdiff_t)per_thread);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "update /f1"), 0);
}

// The contiguous bytes: bitmap byte 0 holds the non-existent block 0.
TEST_F(EventHandler, ContiguousBytes) {
    struct Case {
        uint64_t cont8block, fsize;
        uint32_t block_size;
        uint64_t want;
    };
    // For n bitmap bytes the figure is (8n - 1) blocks, capped at the file size, and 0 for n = 0.
    // For n = 2 that is 15 * 1024 = 15360. For n = 13 it is 103 * 1024 = 105472, which is cut to
    // 100000. In the last row the product does not fit in 64 bits and must still come out as the
    // file size, not a wrapped value.
    const Case cases[] = {
        {0, 100000, 1024, 0},                               // nothing whole yet
        {1, 100000, 1024, 7 * 1024},                        // blocks 1..7
        {2, 100000, 1024, 15 * 1024},                       // blocks 1..15
        {13, 100000, 1024, 100000},                         // the last block is short
        {UINT64_MAX / 8, UINT64_MAX, 1u << 20, UINT64_MAX}, // no overflow
    };
    for (const Case &c : cases) {
        vrel_xfer_t x = {};
        x.cont8block = c.cont8block;
        x.fsize = c.fsize;
        EXPECT_EQ(vrel_xfer_contiguous_bytes(&x, c.block_size), c.want) << c.cont8block;
    }
    EXPECT_EQ(vrel_xfer_contiguous_bytes(nullptr, 1024), 0u);
}

// ---- With a management program on loopback ---------------------------------------

class EventHandlerMgmt : public EventHandler {
protected:
    // The base goes first so that the recording hooks are in place. If the management context did
    // not start, the assertion keeps the test body from running.
    void SetUp() override {
        EventHandler::SetUp();
        ASSERT_EQ(mc.init_rc, 0);
    }
    // The message types |text| holds, in order.
    static V types(const std::string &text) {
        V out;
        auto msg = std::make_unique<zv_mgmt_msg_t>();
        // The callback runs for each message parsed from the text. The type is copied into a
        // std::string at once, so the list does not depend on msg afterwards.
        zv_mgmt_process_host_msgs(
            text.data(), text.size(), msg.get(),
            [](void *user, zv_mgmt_msg_t *m) {
                static_cast<V *>(user)->push_back(m->values[ZV_MGMT_ARG_Type]);
                return 0;
            },
            &out);
        return out;
    }
    // Waits until |peer| received |n| messages; their types.
    static V wait_types(MgmtReader *peer, size_t n) {
        // Up to 3000 rounds of 10 ms, about 30 seconds; poll with no descriptors is only a pause.
        // The whole text is parsed again in each round. After a timeout the caller gets what has
        // arrived, so its comparison shows what is lacking.
        for (int i = 0; i < 3000; ++i) {
            V t = types(peer->data());
            if (t.size() >= n)
                return t;
            poll(nullptr, 0, 10);
        }
        return types(peer->data());
    }
    // As a member of the derived class it is destroyed before the base's logs and rec.
    zvtest::MgmtContext mc;
};

// A session reports to a management program from start to end, and takes
// the program's commands through the management checks.
TEST_F(EventHandlerMgmt, SessionReportsFromStartToEnd) {
    MgmtReader *peer = mc.connect();
    ASSERT_NE(peer, nullptr);
    peer->start();
    SvcSession ts(VREL_DIR_SEND);
    ts.s->hooks = const_cast<vrel_progress_hooks_t *>(&k_hooks);
    ts.s->def->precalc = VREL_PRECALC_YES;
    ts.s->stats.pre_files = 1;
    ts.s->stats.pre_bytes = 4096;
    // Must be 0 after the precalc event has reported the two figures above; without management it
    // stays as it was.
    ts.s->stats.pre_pending = 1;
    // The line break in the name would make "Type: CANCEL" look like a field of its own in a
    // message. The handler's message must show it as "?", which is checked at the end.
    datasess_t *f = ts.item("/data/f\nType: CANCEL", DATASESS_ROLE_SENDER, 1);
    f->xfer->fsize = 4096;
    ASSERT_EQ(ts.start_events(vrel_event_handler), 0);

    for (uint32_t ev : {VREL_EVENT_SESSION_INIT, VREL_EVENT_SESSION_START, VREL_EVENT_PRECALC})
        ASSERT_EQ(ts.post(ev, ts.s), 0);
    ASSERT_EQ(ts.post(VREL_EVENT_FILE_START, f), 0);
    ASSERT_EQ(ts.post(VREL_EVENT_FILE_STAT, f), 0);
    ASSERT_EQ(ts.post(VREL_EVENT_RATE_STAT, ts.s), 0);
    // The events run from the queue, so the session's fields may be read only after this wait.
    ASSERT_EQ(vrel_event_wait(ts.s), 0);
    EXPECT_EQ(ts.s->stats.pre_pending, 0u);

    // The program changes the rate; the next check applies it.
    ASSERT_TRUE(
        peer->send_text("VRELMGR 2\nType: RATE\nRate: 300\n\n"
                        "VRELMGR 2\r\nType: RATE\r\nMinRate: 7\r\n\r\nVRELMGR 2\nType: RA"));
    // The text sent holds two whole messages, one with LF and one with CRLF line ends, and the
    // start of a third. The loop ends at two rate changes. The wait has to stay above the guard,
    // because a queued event that calls note() needs the same lock and could not finish.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(ts.post(VREL_EVENT_MGMT_CHECK2, ts.s), 0);
        ASSERT_EQ(vrel_event_wait(ts.s), 0);
        std::lock_guard<std::mutex> g(rec.lock);
        if (rec.rates >= 2)
            break;
        poll(nullptr, 0, 10);
    }
    // The half message waits for its end.
    ASSERT_TRUE(peer->send_text("TE\nRate: 5\n\n"));
    // The rest of the text turns "Type: RA" into "Type: RATE". This loop uses the other check
    // event, so both are shown to apply commands.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(ts.post(VREL_EVENT_MGMT_CHECK, ts.s), 0);
        ASSERT_EQ(vrel_event_wait(ts.s), 0);
        std::lock_guard<std::mutex> g(rec.lock);
        if (rec.rates >= 3)
            break;
        poll(nullptr, 0, 10);
    }
    V calls = take();
    V rates;
    for (const std::string &c : calls)
        if (c.rfind("rates", 0) == 0)
            rates.push_back(c);
    // -1 stands for a rate that the message did not give: "Rate: 300" becomes 300 and -1,
    // "MinRate: 7" becomes -1 and 7.
    EXPECT_EQ(rates, (V{"rates 300 -1", "rates -1 7", "rates 5 -1"}));

    ASSERT_EQ(ts.post(VREL_EVENT_FILE_STOP, f), 0);
    // Set before the session stop is posted, since the state decides whether the last message is
    // DONE or ERROR.
    vrel_session_state_set(ts.s, VREL_SESSION_SUCCESS);
    ASSERT_EQ(ts.post(VREL_EVENT_SESSION_STOP, ts.s), 0);
    ASSERT_EQ(vrel_event_wait(ts.s), 0);
    EXPECT_EQ(ts.s->error.code, 0) << ts.s->error.message;

    // The number of check events posted above varies with timing, so this fixed list also shows
    // that the checks send no messages of their own.
    const V want = {"INIT",  "SESSION",      "NOTIFICATION", "STATS",
                    "STATS", "NOTIFICATION", "STOP",         "DONE"};
    EXPECT_EQ(wait_types(peer, want.size()), want);
    const std::string text = peer->data();
    // The file's name stays in its field.
    EXPECT_NE(text.find("\nFile: /data/f?Type: CANCEL\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPreTransferFiles: 1\nPreTransferBytes: 4096\n"), std::string::npos)
        << text;
}

TEST_F(EventHandlerMgmt, DoneOrError) {
    MgmtReader *peer = mc.connect();
    ASSERT_NE(peer, nullptr);
    peer->start();
    // Success alone gives DONE. A session that never reached success gives ERROR, and so does one
    // that has the success state but also carries an error.
    SvcSession ok(VREL_DIR_SEND), unfinished(VREL_DIR_SEND), failed(VREL_DIR_SEND);
    vrel_session_state_set(ok.s, VREL_SESSION_SUCCESS);
    vrel_session_state_set(failed.s, VREL_SESSION_SUCCESS);
    vrel_error(&failed.s->error, VREL_E_PEER_ABORTED, nullptr);
    // Handled one after the other on this thread, so the three messages arrive in this order.
    handle(VREL_EVENT_SESSION_STOP, ok.s);
    handle(VREL_EVENT_SESSION_STOP, unfinished.s);
    handle(VREL_EVENT_SESSION_STOP, failed.s);
    EXPECT_EQ(wait_types(peer, 3), (V{"DONE", "ERROR", "ERROR"}));
    const std::string text = peer->data();
    EXPECT_NE(text.find("\nCode: 27\nDescription: One or more files failed\n"), std::string::npos);
    EXPECT_NE(text.find("\nCode: 39\nDescription: Peer aborted session\n"), std::string::npos);
}

// A skipped file's stop reaches filtered programs only; a failed one is a
// FILEERROR with its text.
TEST_F(EventHandlerMgmt, FileStopMessages) {
    // The two programs differ only in the second argument; with 1 the program also gets the stops
    // of skipped files.
    MgmtReader *plain = mc.connect(0, 0);
    MgmtReader *filtered = mc.connect(0, 1);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(filtered, nullptr);
    plain->start();
    filtered->start();
    SvcSession ts(VREL_DIR_SEND);
    datasess_t *skipped = ts.item("/s", DATASESS_ROLE_SENDER);
    skipped->skip_report = 1;
    datasess_t *bad = ts.item("/bad", DATASESS_ROLE_SENDER);
    bad->xfer->state = VREL_XFER_FAILED;
    bad->xfer->errcode = VREL_E_PERMISSION;
    datasess_t *noticed = ts.item("/n", DATASESS_ROLE_SENDER);
    noticed->xfer->state = VREL_XFER_FAILED;
    noticed->xfer->errcode = VREL_E_VALIDATION_STOP;
    // The notice replaces the standard text of the code in the message's Description.
    noticed->notice = strdup("refused by policy");
    // A checksum refusal has no management code of its own: an engine error with its text,
    // never a disk write error.
    datasess_t *mismatch = ts.item("/m", DATASESS_ROLE_SENDER);
    mismatch->xfer->state = VREL_XFER_FAILED;
    mismatch->xfer->errcode = VREL_E_FILE_CHECKSUM;
    SvcSession rx(VREL_DIR_RECV);
    datasess_t *rskip = rx.item("/r", DATASESS_ROLE_RECEIVER);
    rskip->skip_report = 1;
    for (datasess_t *d : {skipped, bad, noticed, mismatch})
        handle(VREL_EVENT_FILE_STOP, d);
    handle(VREL_EVENT_FILE_STOP, rskip);
    // A skipped file is SKIP from a sender but STOP from a receiver. The unfiltered program gets
    // just the three failures in the middle.
    EXPECT_EQ(wait_types(filtered, 5), (V{"SKIP", "FILEERROR", "FILEERROR", "FILEERROR", "STOP"}));
    EXPECT_EQ(wait_types(plain, 3), (V{"FILEERROR", "FILEERROR", "FILEERROR"}));
    const std::string text = plain->data();
    EXPECT_NE(text.find("\nCode: 5\nDescription: Insufficient permissions\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nCode: 53\nDescription: refused by policy\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCode: 1\nDescription: File checksum mismatch\n"), std::string::npos)
        << text;
}

// A receiver's file whose finishing fails is reported as that failure, and
// its statistics carry the same contiguous figure as the validator uses.
TEST_F(EventHandlerMgmt, FailedFinishingAndContiguousBytes) {
    MgmtReader *peer = mc.connect();
    ASSERT_NE(peer, nullptr);
    peer->start();
    SvcSession rx(VREL_DIR_RECV);
    datasess_t *f = rx.item("/renamefail", DATASESS_ROLE_RECEIVER, 1);
    f->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
    f->xfer->fsize = 100000;
    // Two bitmap bytes cover blocks 1 to 15, so the statistics must say 15 * 1024 = 15360, well
    // below the file size.
    f->xfer->cont8block = 2;
    handle(VREL_EVENT_FILE_STAT, f);
    // The finish hook fails this name, so the stop must go out as FILEERROR, and the text may hold
    // no STOP message.
    handle(VREL_EVENT_FILE_STOP, f);
    EXPECT_EQ(wait_types(peer, 2), (V{"STATS", "FILEERROR"}));
    const std::string text = peer->data();
    const std::string cont = "\nBytescont: " + std::to_string(15 * 1024) + "\n";
    EXPECT_NE(text.find(cont), std::string::npos) << text;
    // The expected number comes from the mapping function, as the management code is not the
    // engine's own error code.
    const std::string code =
        "\nCode: " + std::to_string(mgmt_vrelerr2mgmterr(VREL_E_PARTIAL_RENAME)) + "\n";
    EXPECT_NE(text.find(code), std::string::npos) << text;
    EXPECT_EQ(text.find("Type: STOP"), std::string::npos) << text;
}

// A program that goes away costs the session error 74, and management
// stays quiet from then on.
TEST_F(EventHandlerMgmt, LostProgram) {
    MgmtReader *peer = mc.connect();
    ASSERT_NE(peer, nullptr);
    SvcSession ts(VREL_DIR_SEND);
    peer->close_now();
    // The loss is noticed only while a check is handled, and the close may take a moment to
    // arrive, so checks are repeated until the session has an error.
    for (int i = 0; i < 3000 && ts.s->error.code == 0; ++i) {
        handle(VREL_EVENT_MGMT_CHECK, ts.s);
        if (ts.s->error.code == 0)
            poll(nullptr, 0, 10);
    }
    EXPECT_EQ(ts.s->error.code, VREL_E_MGMT_CONNECTION_LOST);
    EXPECT_NE(std::string(ts.s->error.message).find("Mandatory management socket"),
              std::string::npos)
        << ts.s->error.message;
    // With its only program gone, management counts as inactive for the whole process, not just
    // for this session.
    EXPECT_EQ(vrel_mgmt_active(), 0);
}

// The authorization query through the handler: asked on one channel,
// answered on it, seen at the next management check.
TEST_F(EventHandlerMgmt, Authorization) {
    // Connected first, so this is channel 0 and the authority is the next one. The log text
    // searched for below depends on that order.
    MgmtReader *monitor = mc.connect(1, 0);
    MgmtReader *authority = mc.connect(0, 0);
    ASSERT_NE(monitor, nullptr);
    ASSERT_NE(authority, nullptr);
    authority->start();
    SvcSession ts(VREL_DIR_RECV);
    ts.s->server = 1;
    ASSERT_EQ(ts.start_events(vrel_event_handler), 0);
    ASSERT_EQ(ts.post(VREL_EVENT_AUTH_QUERY, ts.s), 0);
    ASSERT_EQ(vrel_event_wait(ts.s), 0);
    // Only the question has been sent so far; the handler does not wait for the answer, which a
    // later check must read.
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_SENT);
    EXPECT_EQ(wait_types(authority, 1), V{"QUERY"});

    // The monitor's answer does not count; the authority's does.
    const std::string yes =
        "VRELMGR 2\nType: QUERYRSP\nQuery: AUTHORIZATION\nQueryResponse: Yes\n\n";
    ASSERT_TRUE(monitor->send_text(yes));
    // Waits for the log line because it proves the monitor's answer was read and dropped. Without
    // it, the unchanged state below could merely mean that the answer had not arrived yet.
    for (int i = 0; i < 3000 && !logs.contains("from channel 0 ignored"); ++i) {
        ASSERT_EQ(ts.post(VREL_EVENT_MGMT_CHECK, ts.s), 0);
        ASSERT_EQ(vrel_event_wait(ts.s), 0);
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_SENT);
    ASSERT_TRUE(authority->send_text(yes));
    // Ends as soon as the state changes at all; whether it changed to granted is checked after the
    // loop.
    for (int i = 0; i < 3000 && vrel_session_state_get(ts.s) == VREL_SESSION_AUTH_SENT; ++i) {
        ASSERT_EQ(ts.post(VREL_EVENT_MGMT_CHECK, ts.s), 0);
        ASSERT_EQ(vrel_event_wait(ts.s), 0);
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_GRANTED);
}

} // namespace
