#include "vrel_delete.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "support/zv_log_fixture.h"

TEST(VrelDelete, ContextLifecycleAndSetters) {
    vrel_delete_ctx_t ctx;
    memset(&ctx, 0x5A, sizeof(ctx));
    ASSERT_EQ(0, vrel_delete_ctx_init(&ctx));
    EXPECT_EQ(VREL_DELETE_IO_TIMEOUT_MS, ctx.io_timeout_ms);
    EXPECT_EQ(nullptr, ctx.docroot);
    ASSERT_NE(nullptr, ctx.scan_q);
    ASSERT_NE(nullptr, ctx.rmdir_q);
    ASSERT_NE(nullptr, ctx.rmfile_q);
    EXPECT_EQ(0, zv_concurrent_enqueue(ctx.scan_q, strdup("/left/over")));

    using Setter = int (*)(vrel_delete_ctx_t *, const char *);
    struct Case {
        Setter set;
        char *vrel_delete_ctx_t::*field;
    };
    const Case cases[] = {{vrel_delete_set_docroot, &vrel_delete_ctx_t::docroot},
                          {vrel_delete_set_srcdir, &vrel_delete_ctx_t::srcdir},
                          {vrel_delete_set_dstdir, &vrel_delete_ctx_t::dstdir},
                          {vrel_delete_set_errstr, &vrel_delete_ctx_t::errstr}};
    for (const Case &c : cases) {
        EXPECT_EQ(0, c.set(&ctx, "one"));
        EXPECT_EQ(0, c.set(&ctx, "two"));
        EXPECT_STREQ("two", ctx.*c.field);
        EXPECT_EQ(0, c.set(&ctx, nullptr));
        EXPECT_EQ(nullptr, ctx.*c.field);
        EXPECT_EQ(EINVAL, c.set(nullptr, "x"));
    }
    vrel_delete_set_srcdir(&ctx, "/src");
    vrel_delete_set_errval(&ctx, 77);
    EXPECT_EQ(77, ctx.errval);

    /* Release frees the texts and what the queues still hold; twice is harmless. */
    vrel_delete_ctx_fini(&ctx);
    EXPECT_EQ(nullptr, ctx.srcdir);
    EXPECT_EQ(nullptr, ctx.scan_q);
    vrel_delete_ctx_fini(&ctx);
}

TEST(VrelDelete, DispatchOnlyLogs) {
    zvtest::LogCapture logs;
    vrel_pdu_hdr_t hdr = {6, 7, 40};
    EXPECT_EQ(0, vrel_delete_dispatch(nullptr, &hdr, nullptr));
    EXPECT_TRUE(logs.contains("): {6 7 40}"));
}
