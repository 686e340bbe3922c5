// Verification of whole configurations: a fixture with known faults, a
// clean one, and files that do not load.
#include "uac_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "uac.h"
#include "zv_errors.h"

namespace {

// ZV_TEST_SOURCE_DIR has to be defined by the build as a string literal. The trailing slash lets a
// test append a bare file name.
const std::string kFixtures = std::string(ZV_TEST_SOURCE_DIR) + "/frameworks/c/uac/fixtures/";

struct Item {
    int code;
    std::string text;
};

// Copies the linked warnings in list order, so the vector stays valid after the list is released.
// A null list gives an empty vector.
std::vector<Item> items(const zv_uac_warning_t *w) {
    std::vector<Item> out;
    for (; w; w = w->next)
        out.push_back({w->code, w->text});
    return out;
}

// Searching backwards from position 0 can match only at the very start, which makes rfind a
// starts-with test. A code of 0 accepts warnings of any code.
size_t count_prefix(const std::vector<Item> &all, const std::string &prefix, int code = 0) {
    return std::count_if(all.begin(), all.end(), [&](const Item &i) {
        return i.text.rfind(prefix, 0) == 0 && (code == 0 || i.code == code);
    });
}

class Verify : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_uac_initialize(), 0); }
    void TearDown() override {
        // The head may still be null here, as in a test that produced no warnings. The library is
        // shut down last, after the list is gone and the lock is given up.
        zv_uac_release_warning(&warnings_);
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    // Starts null because tests compare the whole list, so an entry left from an earlier call
    // would be counted as new.
    zv_uac_warning_t *warnings_ = nullptr;
};

TEST_F(Verify, FixtureWithKnownFaults) {
    ASSERT_EQ(
        zv_uac_verify_conf_file_by_name((kFixtures + "verify_faults.conf").c_str(), &warnings_),
        EINVAL);
    std::vector<Item> all = items(warnings_);
    std::string dump;
    for (const auto &i : all)
        dump += std::to_string(i.code) + " " + i.text + "\n";

    // The code separates warnings that share a prefix. The equal-ports warning also starts with
    // "(Server) " but carries EINVAL, so the EUACPARSE prefix case still counts 1. The two cases
    // with code 0 and count 0 demand no warning of any code for those users.
    struct Case {
        std::string text; // exact text, or a prefix when |prefix_only|
        bool prefix_only;
        int code;
        size_t count;
    } cases[] = {
        {"Duplicate user dup found in configuration file!", false, EUNAME, 1},
        {"Nameless user found in configuration file!  Can not ever be used!", false, EUNAME, 1},
        {"(User <Nameless>) ", true, EUACPARSE, 1},
        {"Nameless group found in configuration file!  Can not possibly have any members!", false,
         EUNAME, 1},
        {"Duplicate group staff found in configuration file!", false, EUNAME, 1},
        {"Trunk with invalid ID \"12abc\" found in configuration file.", false, EUNAME, 1},
        {"Trunk with no ID found in configuration file.  Can not possibly be used.", false, EUNAME,
         1},
        {"(Trunk 5) ", true, EUACPARSE, 1},
        {"(Server) HTTP and HTTPS port are the same (9091)", false, EINVAL, 1},
        {"(Server) ", true, EUACPARSE, 1},
        {"(Reverse Proxy) if load balancing is off then host has to be valid", false, EINVAL, 1},
        {"(User dup) ", true, 0, 0},
        {"(User fine) ", true, 0, 0},
    };
    for (const auto &c : cases) {
        size_t n = c.prefix_only ? count_prefix(all, c.text, c.code)
                                 : std::count_if(all.begin(), all.end(), [&](const Item &i) {
                                       return i.text == c.text && i.code == c.code;
                                   });
        // The count is exact, so a fault reported twice fails just like one not reported. The dump
        // shows the complete list on failure.
        EXPECT_EQ(n, c.count) << c.text << "\nwarnings:\n" << dump;
    }
}

TEST_F(Verify, CleanConfiguration) {
    EXPECT_EQ(
        zv_uac_verify_conf_file_by_name((kFixtures + "verify_clean.conf").c_str(), &warnings_), 0);
    for (const auto &i : items(warnings_))
        ADD_FAILURE() << i.text;
    // The same file is loaded by hand to reach the two entry points that take a loaded set. The
    // test owns that set and releases it below.
    zv_uac_conf_file_set_t *set =
        zv_uac_load_single_conf_file((kFixtures + "verify_clean.conf").c_str(), 0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(zv_uac_verify_conf_file(set), 0);
    EXPECT_EQ(zv_uac_verify_conf_file_kw(set, &warnings_), 0);
    EXPECT_EQ(warnings_, nullptr);
    zv_uac_release_conf_file_set(set);
}

TEST_F(Verify, FilesThatDoNotLoad) {
    zvtest::TempDir dir;
    dir.write("bad.conf", "this is not XML");
    // Built inside the test because the expected texts contain the path of the temporary
    // directory.
    struct Case {
        std::string path;
        int rc;
        std::string text;
    } cases[] = {
        {dir.join("missing.conf"), ENOENT, "File " + dir.join("missing.conf") + " not found"},
        {dir.join("bad.conf"), EINVAL,
         "File " + dir.join("bad.conf") + " does not contain valid XML"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zv_uac_verify_conf_file_by_name(c.path.c_str(), &warnings_), c.rc) << c.path;
        ASSERT_NE(warnings_, nullptr);
        EXPECT_EQ(std::string(warnings_->text), c.text);
        EXPECT_EQ(warnings_->next, nullptr);
        // Resets the head for the next case. Without it the second pass would find two entries and
        // the check for a null next would fail.
        zv_uac_release_warning(&warnings_);
    }
}

TEST_F(Verify, ValidateOneObject) {
    int status = 0;
    // Status starts at 0, so EINVAL can come only from this call. A null object sets the status
    // but adds no warning.
    zv_uac_detail::_validate_uac_object(nullptr, &status, &warnings_, "(X) ");
    EXPECT_EQ(status, EINVAL);
    EXPECT_EQ(warnings_, nullptr);
}

} // namespace
