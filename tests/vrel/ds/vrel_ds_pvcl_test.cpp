#include "vrel_ds_pvcl.h"

#include <gtest/gtest.h>

#include <string.h>

#include "pvcl.h"
#include "support/zv_log_fixture.h"

/* The direct instance is made once; a second call keeps it; fini clears it. */
TEST(VrelDsPvcl, DirectInstanceOnce) {
    ASSERT_EQ(nullptr, g_direct_pvcl);
    ASSERT_EQ(0, vrel_ds_init_direct_pvcl(0));
    pvcl_t *first = g_direct_pvcl;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0, vrel_ds_init_direct_pvcl(0));
    EXPECT_EQ(first, g_direct_pvcl);
    vrel_ds_fini_direct_pvcl();
    EXPECT_EQ(nullptr, g_direct_pvcl);
    vrel_ds_fini_direct_pvcl();
}

/* The provider text, with and without a query. */
TEST(VrelDsPvcl, ProviderText) {
    char out[64];
    ASSERT_EQ(0, vrel_ds_modules_provider("mod", "a=1", out, sizeof(out)));
    EXPECT_STREQ("mod?a=1", out);
    ASSERT_EQ(0, vrel_ds_modules_provider("mod", "", out, sizeof(out)));
    EXPECT_STREQ("mod", out);
    ASSERT_EQ(0, vrel_ds_modules_provider("mod", nullptr, out, sizeof(out)));
    EXPECT_STREQ("mod", out);
    EXPECT_NE(0, vrel_ds_modules_provider("provider", "query", out, 8));
}

/* The manager opens and starts a built-in provider's instance; an unknown one fails cleanly. */
TEST(VrelDsPvcl, ModulesLookup) {
    zvtest::LogCapture logs;
    pvcl_mgr_t mgr;
    memset(&mgr, 0x5A, sizeof(mgr));
    /* The built-in providers are registered whatever the module folders hold. */
    vrel_ds_modules_init(&mgr, "/proc/self/exe", nullptr);
    pvcl_t *p = nullptr;
    ASSERT_EQ(0, vrel_ds_modules_lookup(&mgr, nullptr, "", nullptr, "file:///tmp", &p));
    ASSERT_NE(nullptr, p);
    pvcl_dispose(&p);
    EXPECT_NE(0, vrel_ds_modules_lookup(&mgr, nullptr, "", nullptr, "nosuch://x", &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(EINVAL, vrel_ds_modules_lookup(nullptr, nullptr, nullptr, nullptr, "file:///", &p));
    vrel_ds_modules_fini(&mgr);
}
