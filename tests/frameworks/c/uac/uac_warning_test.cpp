/*
 * Exercises the list of UAC warnings through its insert, severity and release functions. An insert
 * formats a printf-style text, puts the new entry at the head and logs it, so the list reads
 * newest first. The tests pass the address of a local head pointer, and release sets that pointer
 * back to null.
 */
#include "uac_warning.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

TEST(UacWarning, InsertNewestFirstAndLogs) {
    zvtest::LogCapture logs;
    zv_uac_warning_t *list = nullptr;
    zv_uac_insert_warning(&list, EUACPARSE, "bad value %d", 5);
    zv_uac_insert_warning(&list, EINVAL, "rule %s failed", "x");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->text, "rule x failed");
    EXPECT_EQ(list->code, EINVAL);
    EXPECT_EQ(list->severity, 1);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->text, "bad value 5");
    EXPECT_EQ(list->next->code, EUACPARSE);
    EXPECT_EQ(logs.count("ERR zevora.conf parsing error: bad value 5"), 1u);
    zv_uac_release_warning(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(UacWarning, MaxSeverity) {
    zv_uac_warning_t *list = nullptr;
    EXPECT_EQ(zv_uac_max_warning_severity(list), -1);
    zv_uac_insert_warning(&list, EUACPARSE, "a");
    // The highest severity sits between two ordinary entries, so reading just the head or the tail
    // would not return 3.
    zv_uac_insert_warning_ex(&list, EUACPARSE, 3, "copied");
    zv_uac_insert_warning(&list, EUACPARSE, "b");
    EXPECT_EQ(zv_uac_max_warning_severity(list), 3);
    zv_uac_release_warning(&list);
}

TEST(UacWarning, NullHeadDoesNothing) {
    zvtest::LogCapture logs;
    zv_uac_insert_warning(nullptr, EUACPARSE, "lost");
    EXPECT_EQ(logs.lines().size(), 0u);
    zv_uac_release_warning(nullptr);
    zv_uac_warning_t *empty = nullptr;
    zv_uac_release_warning(&empty);
    EXPECT_EQ(empty, nullptr);
}

TEST(UacWarning, LongTextIsCutAndNullFormatUsesCodeText) {
    zv_uac_warning_t *list = nullptr;
    std::string big(3000, 'w');
    zv_uac_insert_warning(&list, EUACPARSE, "%s", big.c_str());
    // The 3000 characters are cut to 1023 and stay terminated.
    EXPECT_EQ(strlen(list->text), 1023u);
    zv_uac_insert_warning(&list, EUACPARSE, nullptr);
    EXPECT_STREQ(list->text, "Parse error inside UAC");
    zv_uac_release_warning(&list);
}

} // namespace
