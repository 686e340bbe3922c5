#include "vrel_svc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/temp_dir.h"
#include "vrel_event.h"
#include "vrel_event_handler.h"
#include "vrel_manifest.h"
#include "vrel_session.h"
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
