#include "vrel_svc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "eventq.h"
#include "support/temp_dir.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_stats.h"
#include "vrel_ds_svc.h"
#include "vrel_event.h"
#include "vrel_event_handler.h"
#include "vrel_manifest.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_svc_hooks.h"
#include "vrel_validator.h"
#include "zv_thread.h"
#include "zv_file.h"

namespace {

// The line a failed file gets in a manifest, which names its management error.
std::string failed_line() {
    zvtest::TempDir dir;
    zv_file_t f = {-1};
    EXPECT_EQ(zv_file_openwrite(dir.join("m").c_str(), &f, 0600), 0);
    EXPECT_EQ(file_manifest_act_file_ex(&f, VREL_MANIFEST_TEXT, VREL_MANIFEST_FILE_FAILED,
                                        VREL_E_NO_SPACE, "/a", 1, 1, nullptr),
              0);
    zv_file_close(&f);
    return dir.read("m");
}

// The footer's first count ("Total number of sources") of a session's manifest: the data
// sessions' statistics, which the manifest reads through their hook.
unsigned long footer_sources() {
    const char uuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    zvtest::TempDir dir;
    auto *s = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
    s->def = vrel_session_def_create();
    s->def->manifest = VREL_MANIFEST_TEXT;
    s->def->manifest_path = strdup(dir.path().c_str());
    s->head.uuid = strdup(uuid);
    zv_file_init(&s->manifest_file);
    EXPECT_EQ(file_manifest_init(s), 0);
    EXPECT_EQ(file_manifest_fini(s), 0);
    free(s->manifest_buf);
    free(s->head.uuid);
    vrel_session_def_cleanup(s->def);
    free(s);
    const std::string text = dir.read(std::string("zevora-transfer-") + uuid + ".manifest.txt");
    const std::string key = "Total number of sources:";
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0 : strtoul(text.c_str() + at + key.size(), nullptr, 10);
}

TEST(VrelSvc, StartInstallsTheHandlerAndTheManifestHooks) {
    EXPECT_EQ(vrel_svc_started(), 0);
    EXPECT_EQ(vrel_event_default_handler(), vrel_event_basic_handler);
    EXPECT_NE(failed_line().find("failed(Undefined)"), std::string::npos);

    EXPECT_EQ(vrel_svc_init(), 0);
    EXPECT_EQ(vrel_svc_started(), 1);
    EXPECT_EQ(vrel_event_default_handler(), vrel_event_handler);
    EXPECT_NE(failed_line().find("failed(No space left on disk)"), std::string::npos);

    // A session made now handles its events with the full handler.
    auto *s = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
    ASSERT_EQ(vrel_event_init(s, nullptr), 0);
    EXPECT_EQ(*s->handler_slot, vrel_event_handler);
    vrel_event_fini(s);
    free(s);

    // Starts are counted.
    EXPECT_EQ(vrel_svc_init(), 0);
    EXPECT_EQ(vrel_svc_fini(), 0);
    EXPECT_EQ(vrel_event_default_handler(), vrel_event_handler);
    EXPECT_EQ(vrel_svc_fini(), 0);
    EXPECT_EQ(vrel_svc_started(), 0);
    EXPECT_EQ(vrel_event_default_handler(), vrel_event_basic_handler);
    EXPECT_NE(failed_line().find("failed(Undefined)"), std::string::npos);
    EXPECT_EQ(vrel_svc_fini(), 0); // an extra stop is harmless
    EXPECT_EQ(vrel_svc_started(), 0);
}

} // namespace

namespace {

/*
 * The start fills the tables through which the layers below reach this one and the
 * modules of the data-session layer, and the manifest keeps its management error map
 * when the data sessions install their own hooks afterwards (the server program's order).
 */
TEST(VrelSvc, StartFillsTheLowerLayersTables) {
    ASSERT_EQ(vrel_svc_init(), 0);
    vrel_ds_install_hooks();
    EXPECT_NE(failed_line().find("failed(No space left on disk)"), std::string::npos);

    vrel_svc_hooks_t h;
    vrel_svc_get_hooks(&h);
    EXPECT_NE(h.sink_file_finish, nullptr);
    EXPECT_NE(h.post_rsp_event, nullptr);
    EXPECT_NE(h.act_session, nullptr);
    EXPECT_NE(h.act_transfer, nullptr);
    EXPECT_NE(h.sink_add_arg, nullptr);
    EXPECT_NE(h.process_rates, nullptr);
    const vrel_ds_glue_ops_t *g = vrel_ds_glue_get_ops();
    EXPECT_EQ(g->set_ds_validation_state, set_ds_validation_state);
    EXPECT_NE(g->data_reception_add_xfer, nullptr);
    EXPECT_NE(g->calculate_ipd, nullptr);
    EXPECT_NE(g->sink_parentdir_lmtime_save, nullptr);
    EXPECT_NE(vrel_ds_sink_get_hooks()->validate, nullptr);
    EXPECT_NE(vrel_ds_sink_get_hooks()->validator_fini, nullptr); // a receiver's end waits
    EXPECT_NE(vrel_ds_sink_get_hooks()->addpath_start, nullptr);
    EXPECT_NE(vrel_ds_svc_ops()->auth_server, nullptr);
    EXPECT_NE(vrel_ds_svc_ops()->ds_db_open, nullptr);

    EXPECT_EQ(vrel_svc_fini(), 0);
    EXPECT_EQ(vrel_ds_glue_get_ops()->set_ds_validation_state, nullptr);
    EXPECT_NE(vrel_ds_glue_get_ops()->data_reception_add_xfer, nullptr); // the layer's own stay
    EXPECT_EQ(vrel_ds_sink_get_hooks()->validate, nullptr);
    EXPECT_EQ(vrel_ds_sink_get_hooks()->validator_fini, nullptr);
    EXPECT_EQ(vrel_ds_svc_ops()->auth_server, nullptr);
}

/* A file's stop posts its response into the session's queue pair while ds_mutex is held. */
TEST(VrelSvc, ResponseEventPostedUnderTheDataSessionLock) {
    ASSERT_EQ(vrel_svc_init(), 0);
    vrel_svc_hooks_t h;
    vrel_svc_get_hooks(&h);
    ASSERT_NE(h.post_rsp_event, nullptr);
    auto *s = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
    ASSERT_EQ(zv_mutex_init(&s->ds_mutex), 0);
    ASSERT_EQ(vrel_ds_eventq_attach(s), 0);
    int dummy = 0;
    {
        zv::mutex_guard g(&s->ds_mutex);
        EXPECT_GE(h.post_rsp_event(&s->sess, VREL_RSP_SINK_RECV_STOPPED,
                                   reinterpret_cast<datasess_t *>(&dummy)),
                  0);
    }
    eventq_event_t *ev = eventq_rsp_fetch(vrel_ds_eventq_of(&s->sess));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->type, static_cast<uint32_t>(VREL_RSP_SINK_RECV_STOPPED));
    EXPECT_EQ(ev->data, &dummy);
    eventq_event_free(ev);
    EXPECT_EQ(h.post_rsp_event(nullptr, VREL_RSP_SINK_RECV_STOPPED, nullptr), -1);
    vrel_ds_eventq_detach(s);
    zv_mutex_destroy(&s->ds_mutex);
    free(s);
    EXPECT_EQ(vrel_svc_fini(), 0);
}

/*
 * A path the management channel adds goes to the add slots, which own it whatever comes of it:
 * a loop that does not take it (here none runs) leaves it to the slot to free, on either side
 * (the leak checker of the sanitizer build sees one that is not).
 */
TEST(VrelSvc, AddSlotsFreeAPathNoLoopTakes) {
    ASSERT_EQ(vrel_svc_init(), 0);
    vrel_svc_hooks_t h;
    vrel_svc_get_hooks(&h);
    ASSERT_NE(h.source_add_arg, nullptr);
    ASSERT_NE(h.sink_add_arg, nullptr);
    auto *s = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
    ASSERT_EQ(zv_mutex_init(&s->ds_mutex), 0);
    EXPECT_NE(h.source_add_arg(&s->sess, vrel_ds_arg_create("/a", "/b", 0)), 0);
    EXPECT_NE(h.sink_add_arg(&s->sess, vrel_ds_arg_create("/a", "/b", 0)), 0);
    zv_mutex_destroy(&s->ds_mutex);
    free(s);
    EXPECT_EQ(vrel_svc_fini(), 0);
}

/*
 * The manifest's two hooks have one writer each: its statistics are the data sessions' own,
 * installed once with their tables, and stay when the services stop; its management error map
 * is the services', in while they run. A session after the services stopped, and after they
 * started again, has what belongs to the layers then running.
 */
TEST(VrelSvc, ManifestHooksStayWithTheLayerThatOwnsThem) {
    vrel_ds_stats_clear();
    vrel_ds_stats_src_add(VREL_DS_SRC_ARG_SCANS, 7);
    for (int start = 1; start <= 2; start++) {
        SCOPED_TRACE(start);
        ASSERT_EQ(vrel_svc_init(), 0);
        EXPECT_EQ(footer_sources(), 7u);
        EXPECT_NE(failed_line().find("failed(No space left on disk)"), std::string::npos);
        ASSERT_EQ(vrel_svc_fini(), 0);
        EXPECT_EQ(footer_sources(), 7u);
        EXPECT_NE(failed_line().find("failed(Undefined)"), std::string::npos);
    }
    vrel_ds_stats_clear();
}

} // namespace
