/*
 * Checks that version and OS texts are copied into a caller's buffer within its size.
 */
#include "vrel_ident.h"

#include <gtest/gtest.h>

#include <errno.h>

#include "zv_errors.h"

TEST(VrelIdent, BoundedCopies) {
    char buf[48];
    EXPECT_EQ(0, vrel_getver(buf, sizeof(buf)));
    EXPECT_STREQ("3.6.1.130479", buf);
    EXPECT_EQ(0, vrel_getos(buf, sizeof(buf)));
    EXPECT_STREQ(VREL_OS_TEXT, buf);

    // Room for five characters and the terminator, so the twelve-character version is cut.
    char small[6];
    EXPECT_EQ(EBUFFER, vrel_getver(small, sizeof(small)));
    EXPECT_STREQ("3.6.1", small);
    // A null buffer counts as success, a zero size as an error.
    EXPECT_EQ(0, vrel_getver(nullptr, 10));
    EXPECT_EQ(EINVAL, vrel_getver(small, 0));
}
