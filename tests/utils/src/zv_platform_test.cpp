// Tests of the platform layer: byte order, identity texts, user and group
// names, locale, mounts and volume space, aligned memory and autostack.
#include "zv_platform.h"

#include <locale.h>
#include <pwd.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_log.h"

namespace {

// ---- Byte order and identity ----------------------------------------------

TEST(PlatformTest, ByteOrder64) {
    // Each byte holds its own position counted from the most significant one, so in network order
    // byte i must be i + 1 whatever the order of the host.
    uint64_t v = 0x0102030405060708ULL;
    uint64_t n = zv_htonll(v);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&n);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(i + 1, b[i]);
    EXPECT_EQ(v, zv_ntohll(n));
}

// Inits are counted: two of them need two finis, and one more fails. The first line expects a
// count of zero, so any test that runs earlier in the same process has to balance its own calls.
TEST(PlatformTest, InitCount) {
    EXPECT_EQ(EINVAL, zv_platform_fini());
    EXPECT_EQ(0, zv_platform_init());
    EXPECT_EQ(0, zv_platform_init());
    EXPECT_EQ(0, zv_platform_fini());
    EXPECT_EQ(0, zv_platform_fini());
    EXPECT_EQ(EINVAL, zv_platform_fini());
}

TEST(PlatformTest, FixedTexts) {
    char root[64];
    ASSERT_EQ(0, zv_platform_root(root, sizeof(root)));
    EXPECT_STREQ("/opt/zevora", root);
    // "/opt/zevora" needs twelve bytes with its terminator, so five must give an error and not a
    // shortened path.
    char small[5];
    EXPECT_EQ(EBUFFER, zv_platform_root(small, sizeof(small)));

    // The call takes no size. "x.x.x.x" with its terminator fills these eight bytes exactly, so a
    // longer text would need a larger buffer in every caller.
    char ver[8];
    zv_platform_build_ver(ver);
    EXPECT_STREQ("x.x.x.x", ver);
    char os[7];
    zv_platform_build_os(os);
    EXPECT_STREQ("Linux", os);
    // Null is accepted by both calls; returning at all is what is tested here.
    zv_platform_build_ver(nullptr);
    zv_platform_build_os(nullptr);
}

TEST(PlatformTest, UserAgentAndOs) {
    struct utsname un;
    ASSERT_EQ(0, uname(&un));
    char buf[512];
    ASSERT_EQ(0, zv_platform_useragent(buf, sizeof(buf), "prod", "1.2"));
    EXPECT_EQ(std::string("prod/1.2, (") + un.sysname + " " + un.release + ")", buf);
    // The text needs 14 bytes besides the two system names: 13 fixed characters and the
    // terminator. The function asks for more than that, so 17 extra bytes are still refused
    // although the text would fit.
    size_t minimum = strlen(un.sysname) + strlen(un.release) + 18;
    EXPECT_EQ(ERANGE, zv_platform_useragent(buf, minimum - 1, "prod", "1.2"));
    EXPECT_EQ(EINVAL, zv_platform_useragent(buf, sizeof(buf), nullptr, "1.2"));
    EXPECT_EQ(EINVAL, zv_platform_useragent(buf, sizeof(buf), "prod", nullptr));

    ASSERT_EQ(0, zv_platform_os(buf, sizeof(buf)));
    EXPECT_EQ(std::string(un.sysname) + " " + un.release + " " + un.version, buf);

    char host[256];
    ASSERT_EQ(0, zv_platform_hostname(host, sizeof(host)));
    EXPECT_EQ(std::string(un.nodename), host);
    // Starts at an arbitrary number so that the comparison shows the call has stored the real id.
    uid_t uid = 12345;
    ASSERT_EQ(0, zv_platform_uid(&uid));
    EXPECT_EQ(getuid(), uid);
}

// ---- Users and groups -------------------------------------------------------

TEST(PlatformUserTest, NamesWithDecimalFallback) {
    zvtest::LogCapture logs; // DBG lines on
    ASSERT_EQ(0, logs.init_rc());
    // The "not found" messages checked below are debug lines and need this level.
    g_dbg_level = 1;
    char buf[64];
    ASSERT_EQ(0, zv_platform_uname(0, buf, sizeof(buf)));
    EXPECT_STREQ("root", buf);
    ASSERT_EQ(0, zv_platform_gname(0, buf, sizeof(buf)));
    EXPECT_STREQ("root", buf);

    // The decimal fallback shows only for an id without a record, so the rest is skipped where
    // 4242 belongs to someone.
    if (getpwuid(4242) || getgrgid(4242))
        GTEST_SKIP() << "id 4242 exists here";
    ASSERT_EQ(0, zv_platform_uname(4242, buf, sizeof(buf)));
    EXPECT_STREQ("4242", buf);
    // The 2 is ENOENT on Linux: a missing record is logged as such, yet the call succeeds with the
    // number as text.
    EXPECT_TRUE(logs.contains("uname not found for uid [4242] errno [2]"));
    ASSERT_EQ(0, zv_platform_gname(4242, buf, sizeof(buf)));
    EXPECT_STREQ("4242", buf);
    EXPECT_TRUE(logs.contains("gname not found for uid [4242] errno [2]"));
    // "4242" needs five bytes, so the fallback text is held to the buffer size just like a real
    // name.
    char small[3];
    EXPECT_EQ(EBUFFER, zv_platform_uname(4242, small, sizeof(small)));
}

TEST(PlatformUserTest, GroupMembership) {
    EXPECT_EQ(1, zv_platform_is_uid_member_of_group(0, 0)); // primary group
    struct group *g = getgrnam("nogroup");
    if (!g)
        GTEST_SKIP() << "no group nogroup";
    EXPECT_EQ(1, zv_platform_is_uid_member_of_group(65534, g->gr_gid)); // nobody's primary
    EXPECT_EQ(0, zv_platform_is_uid_member_of_group(0, g->gr_gid));
}

// Gives each test a captured debug log, the name of the process owner and an environment without
// USER and LOGNAME, so a test sets only the variables it is about. Where the owner has no user
// record the test is skipped, because the expected messages contain that name.
class PlatformUsrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, logs.init_rc());
        g_dbg_level = 1;
        struct passwd *pw = getpwuid(getuid());
        if (!pw)
            GTEST_SKIP() << "the process owner has no user record";
        // Copied into a string because the record returned by getpwuid may be overwritten by a
        // later lookup.
        owner = pw->pw_name;
        unsetenv("USER");
        unsetenv("LOGNAME");
    }
    zvtest::LogCapture logs; // DBG lines on
    std::string owner;
    char buf[64] = {};
};

TEST_F(PlatformUsrTest, EnvironmentNameWinsAndMismatchIsLogged) {
    setenv("USER", "alice-zv", 1);
    setenv("LOGNAME", "carol-zv", 1);
    ASSERT_EQ(0, zv_platform_usr(buf, sizeof(buf)));
    EXPECT_STREQ("alice-zv", buf);
    // The name from the environment is used even when it differs from the owner; the log line is
    // the only sign of the difference. It is therefore no proof of who runs the process.
    EXPECT_TRUE(logs.contains("zv_platform_usr(): Process owner '" + owner +
                              "' and env $USER name 'alice-zv' mismatch, using latter"));
}

TEST_F(PlatformUsrTest, EmptyUserFallsBackToLogname) {
    // An empty USER is treated like a missing one, so the search goes on to LOGNAME.
    setenv("USER", "", 1);
    setenv("LOGNAME", "carol-zv", 1);
    ASSERT_EQ(0, zv_platform_usr(buf, sizeof(buf)));
    EXPECT_STREQ("carol-zv", buf);
}

TEST_F(PlatformUsrTest, UnsetEnvironmentGivesTheOwner) {
    // With neither variable set, the name comes from the user record of the process owner.
    ASSERT_EQ(0, zv_platform_usr(buf, sizeof(buf)));
    EXPECT_EQ(owner, buf);
    EXPECT_TRUE(logs.contains(
        "zv_platform_usr(): Env $USER name unset, using process owner name '" + owner + "'"));
}

TEST_F(PlatformUsrTest, NameTooLongFails) {
    setenv("USER", "a-name-much-longer-than-the-buffer", 1);
    char small[8];
    EXPECT_EQ(EBUFFER, zv_platform_usr(small, sizeof(small)));
    EXPECT_TRUE(logs.contains("Failed to resolve user name, errno:" + std::to_string(EBUFFER)));
    // With USER gone the long name comes from LOGNAME, which must meet the same limit.
    unsetenv("USER");
    setenv("LOGNAME", "a-name-much-longer-than-the-buffer", 1);
    EXPECT_EQ(EBUFFER, zv_platform_usr(small, sizeof(small)));
}

// ---- Locale -----------------------------------------------------------------

TEST(PlatformLocaleTest, SplitsTheLocaleName) {
    ASSERT_NE(nullptr, setlocale(LC_ALL, "C"));
    zv_platform_locale_t loc;
    ASSERT_EQ(0, zv_platform_getlocale(&loc));
    EXPECT_STREQ("C", loc.language);
    EXPECT_STREQ("", loc.territory);
    EXPECT_STREQ("", loc.codeset);

    // setlocale returns null when the locale is not installed, and then this part is passed over
    // without failing.
    if (setlocale(LC_ALL, "en_US.UTF-8")) {
        ASSERT_EQ(0, zv_platform_getlocale(&loc));
        EXPECT_STREQ("en", loc.language);
        EXPECT_STREQ("US", loc.territory);
        EXPECT_STREQ("UTF-8", loc.codeset);
    }
    // A name with a territory but no codeset is refused, whereas plain "C", which has neither, is
    // accepted with both left empty.
    if (setlocale(LC_ALL, "en_US")) {
        EXPECT_EQ(ELOCALE, zv_platform_getlocale(&loc));
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    setlocale(LC_ALL, "C");
}

TEST(PlatformLocaleTest, NormalisationLevel) {
    EXPECT_EQ(EINVAL, zv_platform_normalize_set_level(4));
    EXPECT_EQ(0, zv_platform_normalize_set_level(0));
    char name[] = "Bob";
    EXPECT_EQ(0, zv_platform_normalize_user_name(name, sizeof(name)));
    EXPECT_EQ(0, zv_platform_normalize_user_name_ex(name, sizeof(name), 2));
    // Checked after both calls, so neither the set level 0 nor the explicit argument 2 may change
    // this name.
    EXPECT_STREQ("Bob", name);
}

// ---- Drives, mounts and volume space ------------------------------------------

TEST(PlatformMountTest, DrivesAndMounts) {
    zv_platform_drive_t *drives = nullptr;
    ASSERT_EQ(0, zv_platform_drives(&drives));
    ASSERT_NE(nullptr, drives);
    EXPECT_STREQ("/", drives->path);
    EXPECT_EQ(nullptr, drives->next);
    // Takes the address of the head so that it can be set to null along with freeing the list; the
    // mount list below works the same way.
    EXPECT_EQ(0, zv_platform_free_drives(&drives));
    EXPECT_EQ(nullptr, drives);

    zv_platform_mnt_t *mnts = nullptr;
    ASSERT_EQ(0, zv_platform_mnt(&mnts));
    bool root = false;
    for (zv_platform_mnt_t *m = mnts; m; m = m->next) {
        EXPECT_NE('\0', m->mount_point[0]);
        // This must hold for every mount, with equality allowed because a mount may report zero
        // for both. Only the root is required to have a size.
        EXPECT_LE(m->used_bytes, m->total_bytes);
        if (strcmp(m->mount_point, "/") == 0) {
            root = true;
            EXPECT_GT(m->total_bytes, 0u);
            EXPECT_NE('\0', m->fs_type[0]);
        }
    }
    EXPECT_TRUE(root);
    EXPECT_EQ(0, zv_platform_free_mnt(&mnts));
    EXPECT_EQ(nullptr, mnts);
}

TEST(PlatformMountTest, VolumeInfo) {
    zvtest::TempDir tmp;
    uint64_t bs = 0, avail = 0, total = 0;
    ASSERT_EQ(0, zv_volume_info(tmp.path().c_str(), &bs, &avail, &total));
    EXPECT_GT(bs, 0u);
    EXPECT_GT(total, 0u);
    EXPECT_LE(avail, total);
    EXPECT_EQ(EINVAL, zv_volume_info("", &bs, &avail, &total));
    EXPECT_EQ(EINVAL, zv_volume_info(nullptr, &bs, &avail, &total));
    EXPECT_EQ(EINVAL, zv_volume_info("/", nullptr, &avail, &total));
    // A path that does not exist is reported as EIO, not ENOENT, so callers cannot tell a missing
    // path from another failure by this code.
    EXPECT_EQ(EIO, zv_volume_info(tmp.join("missing").c_str(), &bs, &avail, &total));
}

// ---- Aligned memory ---------------------------------------------------------

TEST(PlatformMemoryTest, AlignedZeroedBuffers) {
    struct Case {
        // The effective value is the alignment expected in the result. It equals the request
        // except for 0, which selects 65536.
        size_t alignment, size, effective;
    } cases[] = {{4096, 1, 4096}, {0, 100, 65536}, {8, 3, 8}, {1, 5, 1}, {512, 4096, 512}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alignment);
        void *p = nullptr;
        ASSERT_EQ(0, zv_memalign(&p, c.alignment, c.size));
        EXPECT_EQ(0u, (uintptr_t)p % c.effective);
        // Rounds the size up to a multiple of the alignment: 3 bytes at 8 give (3 + 7) / 8 * 8 =
        // 8, and 100 bytes at 65536 give 65536. The memory must be zeroed up to there, not only to
        // the requested size.
        size_t rounded = (c.size + c.effective - 1) / c.effective * c.effective;
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < rounded; ++i)
            ASSERT_EQ(0, b[i]) << "byte " << i;
        memset(p, 0xFF, rounded); // the whole rounded area is ours
        EXPECT_EQ(0, zv_aligned_free(p));
    }
    size_t bs = 0;
    // Without a path the block size is 65536, the same value that alignment 0 stood for above.
    ASSERT_EQ(0, zv_blocksize(nullptr, &bs));
    EXPECT_EQ(65536u, bs);
}

TEST(PlatformMemoryTest, BadAlignmentAndSize) {
    zvtest::LogCapture logs(false);
    ASSERT_EQ(0, logs.init_rc());
    void *p = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(EINVAL, zv_memalign(&p, 3000, 16));
    EXPECT_TRUE(logs.contains("Block alignment must be to a power of 2"));
    // Rounding this size up to a multiple of 4096 would pass the top of size_t and wrap to a small
    // number. It has to fail instead of returning a tiny buffer.
    EXPECT_EQ(ENOMEM, zv_memalign(&p, 4096, SIZE_MAX - 100));
    EXPECT_TRUE(logs.contains("Error allocating aligned memory, err = 12"));
    // Unlike free(), this function reports a null pointer as an error.
    EXPECT_EQ(EINVAL, zv_aligned_free(nullptr));
}

// ---- Autostack ----------------------------------------------------------------

TEST(PlatformAutostackTest, SameLineSameBufferAndSlotLimit) {
    zvtest::LogCapture logs(false);
    ASSERT_EQ(0, logs.init_rc());
    zv_autostack_slot_t slots[2];
    int state = ZV_AUTOSTACK_UNSET;
    // The count covers more than this table, so the checks compare with the value at the start and
    // not with fixed numbers.
    int64_t live = zv_autostack_live_count();
    void *a = zv_autostack_allocate("f.cpp", "fn", 10, 100, slots, 2, &state);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(ZV_AUTOSTACK_READY, state);
    EXPECT_EQ(a, zv_autostack_allocate("f.cpp", "fn", 10, 50, slots, 2, &state));
    void *b = zv_autostack_allocate("f.cpp", "fn", 20, 100, slots, 2, &state);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    EXPECT_EQ(live + 2, zv_autostack_live_count());

    EXPECT_EQ(nullptr, zv_autostack_allocate("f.cpp", "fn", 30, 100, slots, 2, &state));
    EXPECT_TRUE(logs.contains("Out of stack slots at fn::30 (f.cpp)"));
    EXPECT_EQ(ZV_AUTOSTACK_FAILED, state);
    // Every later allocation in this call fails, even for a known line.
    EXPECT_EQ(nullptr, zv_autostack_allocate("f.cpp", "fn", 10, 100, slots, 2, &state));

    // Releasing frees both buffers, also after a failure, and returns the state to unset so that
    // the table can be used again.
    EXPECT_EQ(1, zv_autostack_release_all(slots, 2, &state));
    EXPECT_EQ(live, zv_autostack_live_count());
    EXPECT_EQ(ZV_AUTOSTACK_UNSET, state);
    EXPECT_EQ(1, zv_autostack_release_all(slots, 2, &state)); // nothing left to free
}

// A line that asks for more than it got the first time must get a buffer
// of the new size (the sanitizer catches the overflow otherwise).
TEST(PlatformAutostackTest, LargerRequestForTheSameLineGrows) {
    zv_autostack_slot_t slots[1];
    int state = ZV_AUTOSTACK_UNSET;
    char *small = static_cast<char *>(zv_autostack_allocate("f", "fn", 7, 16, slots, 1, &state));
    ASSERT_NE(nullptr, small);
    // Five bytes include the terminator, so the text can be compared after the growth.
    memcpy(small, "keep", 5);
    char *big = static_cast<char *>(zv_autostack_allocate("f", "fn", 7, 100000, slots, 1, &state));
    ASSERT_NE(nullptr, big);
    // The old content must be carried over. From here on only the new pointer may be used, since
    // the first buffer has been replaced.
    EXPECT_STREQ("keep", big);
    memset(big, 'x', 100000);
    EXPECT_EQ(100000u, slots[0].size);
    zv_autostack_release_all(slots, 1, &state);
}

TEST(PlatformAutostackTest, MacroTable) {
    int64_t live = zv_autostack_live_count();
    {
        // The macros pass no table by name, so allocation and release have to stand in the scope
        // where the table is declared. The inner block ends before the live count is compared
        // again.
        ZV_AUTOSTACK_TABLE(2);
        char *buf = static_cast<char *>(ZV_AUTOSTACK_ALLOC(4096));
        ASSERT_NE(nullptr, buf);
        buf[4095] = 'x';
        EXPECT_EQ(live + 1, zv_autostack_live_count());
        ZV_AUTOSTACK_RELEASE();
    }
    EXPECT_EQ(live, zv_autostack_live_count());
}

TEST(PlatformAutostackTest, GetSlot) {
    zvtest::LogCapture logs(false);
    ASSERT_EQ(0, logs.init_rc());
    zv_autostack_slot_t slots[2];
    int state = ZV_AUTOSTACK_UNSET;
    zv_autostack_slot_t *s = zv_autostack_get_slot("f", "fn", 5, slots, 2, 1, &state, 64);
    ASSERT_EQ(&slots[0], s);
    EXPECT_EQ(5, s->line);
    EXPECT_EQ(64u, s->size);
    // A smaller request for the same line gets the same slot, but the stored size shrinks to 32.
    // That is why 128 is too large for it afterwards and takes the second slot.
    EXPECT_EQ(&slots[0], zv_autostack_get_slot("f", "fn", 5, slots, 2, 1, &state, 32));
    EXPECT_EQ(32u, slots[0].size);
    // Larger than the stored size: a new slot.
    EXPECT_EQ(&slots[1], zv_autostack_get_slot("f", "fn", 5, slots, 2, 1, &state, 128));
    EXPECT_EQ(nullptr, zv_autostack_get_slot("f", "fn", 9, slots, 2, 1, &state, 8));
    EXPECT_TRUE(logs.contains("Out of stack slots at fn::9 (f)"));
    EXPECT_EQ(ZV_AUTOSTACK_FAILED, state);
    zv_autostack_release_all(slots, 2, &state);

    // The table is empty again after the release, yet a 0 as the sixth argument makes the call
    // fail with a message about memory and not about slots.
    EXPECT_EQ(nullptr, zv_autostack_get_slot("f", "fn", 5, slots, 2, 0, &state, 8));
    EXPECT_TRUE(logs.contains("Out of stack memory before fn::5 (f)"));
    zv_autostack_release_all(slots, 2, &state);
}

} // namespace
