/*
 * Checks how an executable's path leads to the product's root, configuration and library folders,
 * and how programs, files and home folders are found. The fixture builds a fresh tree under /tmp
 * for each of its tests and keeps the resolved top and the path of the tool. Tests then add or
 * remove marker and configuration files step by step, and the expected answer shifts with them, so
 * the order of the steps matters. Return conventions differ: some functions give the length of the
 * path or a negative code, others 0 or an errno value.
 */
#include "zv_product.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zv_errors.h"
#include "zv_path.h"

namespace {

/* A product tree '<tmp>/opt/p' with an executable 'bin/tool'; markers and
 * configuration files are added per test. */
class ZvProduct : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv_product_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        char real[PATH_MAX];
        // Resolved because the results are compared as strings and may come back free of symbolic
        // links, for example where /tmp is itself a link.
        ASSERT_NE(nullptr, realpath(tmpl, real));
        top = real;
        // Parents come first, since mkdir creates one level at a time.
        for (const char *d : {"/opt", "/opt/p", "/opt/p/bin", "/opt/p/etc"})
            ASSERT_EQ(0, mkdir((top + d).c_str(), 0755));
        touch("/opt/p/bin/tool");
        exe = top + "/opt/p/bin/tool";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + top + "'";
        (void)system(cmd.c_str());
    }
    // Returns void because the ASSERT macros need that. A failure ends this helper but not the
    // test that called it.
    void touch(const std::string &rel) const {
        FILE *f = fopen((top + rel).c_str(), "w");
        ASSERT_NE(nullptr, f);
        fclose(f);
    }
    std::string top, exe;
};

} // namespace

TEST(ZvProductNames, MarkerName) {
    EXPECT_STREQ("product-info.mf", zv_path_product_info_file_name());
}

TEST_F(ZvProduct, RootDirByMarker) {
    char out[ZV_PATH_MAX];
    /* No marker anywhere: the executable directory's parent, result 0. */
    EXPECT_EQ(0, zv_path_root_dir(exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/p", out);

    // With a marker the result is the length of the root. The buffer is filled in both cases, so
    // only the 0 above tells a guess from a find.
    touch("/opt/p/product-info.mf");
    EXPECT_EQ((int)(top + "/opt/p").size(), zv_path_root_dir(exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/p", out);

    // Both folders now have a marker and the one nearest to the executable wins.
    touch("/opt/p/bin/product-info.mf");
    EXPECT_EQ((int)(top + "/opt/p/bin").size(), zv_path_root_dir(exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/p/bin", out);

    EXPECT_EQ(-1, zv_path_root_dir("", out, sizeof(out)));
}

TEST_F(ZvProduct, EtcFileSearchOrder) {
    // Files are added from the weakest place to the strongest: /opt, then /opt/p/etc, then /opt/p.
    // Each new one must beat those already there; in the reverse order the later additions would
    // change nothing.
    char out[ZV_PATH_MAX];
    EXPECT_EQ(-1, zv_path_etc_file("zevora.conf", exe.c_str(), out, sizeof(out)));
    touch("/opt/zevora.conf");
    EXPECT_LT(0, zv_path_etc_file("zevora.conf", exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/zevora.conf", out);
    touch("/opt/p/etc/zevora.conf");
    int n = zv_path_etc_file("zevora.conf", exe.c_str(), out, sizeof(out));
    EXPECT_EQ(top + "/opt/p/etc/zevora.conf", out);
    EXPECT_EQ((int)strlen(out), n);
    touch("/opt/p/zevora.conf");
    zv_path_etc_file("zevora.conf", exe.c_str(), out, sizeof(out));
    EXPECT_EQ(top + "/opt/p/zevora.conf", out);

    EXPECT_EQ(-1, zv_path_etc_file("", exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(-1, zv_path_etc_file(nullptr, exe.c_str(), out, sizeof(out)));
    // Eight bytes cannot hold the path, so the call fails and does not return a shortened one.
    EXPECT_EQ(-1, zv_path_etc_file("zevora.conf", exe.c_str(), out, 8));
}

TEST_F(ZvProduct, EtcAndLibDirs) {
    char out[ZV_PATH_MAX];
    /* Nothing found: from the (guessed) root, never a bare "/etc". */
    ASSERT_LT(0, zv_path_etc_dir(exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/p/etc", out);
    ASSERT_LT(0, zv_path_lib_dir(exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/p/lib", out);

    touch("/opt/p/etc/zevora.conf");
    int n = zv_path_etc_dir(exe.c_str(), out, sizeof(out));
    EXPECT_EQ(top + "/opt/p/etc", out);
    EXPECT_EQ((int)strlen(out), n);
    ASSERT_LT(0, zv_path_lib_dir(exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/p/lib", out);

    ASSERT_EQ(0, unlink((top + "/opt/p/etc/zevora.conf").c_str()));
    // The folder that holds zevora.conf counts as the configuration folder, even when it is bin;
    // the library folder stays at /opt/p/lib.
    touch("/opt/p/bin/zevora.conf");
    ASSERT_LT(0, zv_path_lib_dir(exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/p/lib", out);
    ASSERT_LT(0, zv_path_etc_dir(exe.c_str(), out, sizeof(out)));
    EXPECT_EQ(top + "/opt/p/bin", out);

    ASSERT_EQ(0, unlink((top + "/opt/p/bin/zevora.conf").c_str()));
    touch("/opt/p/product-info.mf");
    char small[64];
    // Room for the root and its terminator. The suffix /etc needs four more bytes, so fit + 3 is
    // one byte short and fit + 4 is exact.
    size_t fit = (top + "/opt/p").size() + 1;
    ASSERT_LT(fit + 4, sizeof(small));
    EXPECT_EQ(-1, zv_path_etc_dir(exe.c_str(), small, fit + 3));
    EXPECT_LT(0, zv_path_etc_dir(exe.c_str(), small, fit + 4));
}

TEST_F(ZvProduct, ProgramNameResolution) {
    // PATH and the working directory belong to the whole process, so both are saved and put back
    // for the tests that follow.
    std::string saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    std::string list = "/nonexistent_zv:" + top + "/opt/p/bin";
    ASSERT_EQ(0, setenv("PATH", list.c_str(), 1));
    char out[ZV_PATH_MAX];
    int n = zv_path_executable_path_from_arg("tool", out, sizeof(out));
    EXPECT_EQ(exe, out);
    EXPECT_EQ((int)exe.size(), n);
    // -2 stands for a bare name not found in PATH; -3, below, for a path with a slash that leads
    // nowhere.
    EXPECT_EQ(-2, zv_path_executable_path_from_arg("no_such_tool_zv", out, sizeof(out)));

    ASSERT_EQ(0, symlink(exe.c_str(), (top + "/opt/link").c_str()));
    EXPECT_LT(0, zv_path_executable_path_from_arg((top + "/opt/link").c_str(), out, sizeof(out)));
    EXPECT_EQ(exe, out);
    EXPECT_EQ(-3, zv_path_executable_path_from_arg((top + "/opt/gone").c_str(), out, sizeof(out)));

    char cwd[ZV_PATH_MAX];
    ASSERT_NE(nullptr, zv_path_getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir((top + "/opt/p").c_str()));
    // A name with a slash is taken from the working directory, not looked up in PATH, and comes
    // back absolute with the dots resolved.
    EXPECT_LT(0, zv_path_executable_path_from_arg("bin/../bin/tool", out, sizeof(out)));
    EXPECT_EQ(exe, out);
    ASSERT_EQ(0, chdir(cwd));
    setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(ZvProduct, FindFileInPaths) {
    char out[ZV_PATH_MAX];
    std::string bin = top + "/opt/p/bin";
    std::string list = top + "/opt:" + bin;
    EXPECT_EQ(0, zv_path_find_file_in_string_of_paths("tool", list.c_str(), out, sizeof(out)));
    EXPECT_EQ(exe, out);
    EXPECT_EQ(-1, zv_path_find_file_in_string_of_paths("nope", list.c_str(), out, sizeof(out)));
    /* The search stops at the first element that does not fit. */
    EXPECT_EQ(-1, zv_path_find_file_in_string_of_paths("tool", list.c_str(), out, 12));
    // The array form has no count and ends at the null pointer.
    const char *dirs[] = {"/nonexistent_zv", bin.c_str(), nullptr};
    EXPECT_EQ(0, zv_path_find_file_in_paths("tool", dirs, out, sizeof(out)));
    EXPECT_EQ(exe, out);
}

TEST(ZvProductSelf, ExecutableAndLibraryPaths) {
    char out[ZV_PATH_MAX];
    int n = zv_path_executable_path(out, sizeof(out));
    ASSERT_GT(n, 0);
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath("/proc/self/exe", real));
    EXPECT_STREQ(real, out);
    EXPECT_EQ(-1, zv_path_executable_path(out, 2));

    char dir[ZV_PATH_MAX];
    n = zv_path_executable_dir(dir, sizeof(dir), nullptr);
    ASSERT_GT(n, 0);
    // The folder must be the start of the full path with the slash right after it, which shows
    // that n leaves the slash out.
    EXPECT_EQ(0, strncmp(out, dir, (size_t)n));
    EXPECT_EQ('/', out[n]);

    /* The shared library, or the executable when the code is linked in. */
    char lib[ZV_PATH_MAX];
    ASSERT_GT(zv_path_library_path(lib, sizeof(lib)), 0);
    EXPECT_TRUE(strstr(lib, "libZevoraSDK") != nullptr || strcmp(lib, out) == 0) << lib;
}

TEST(ZvProductHome, HomeDirectories) {
    std::string saved = getenv("HOME") != nullptr ? getenv("HOME") : "";
    // The trailing slash is dropped: nine characters go in and eight come back.
    ASSERT_EQ(0, setenv("HOME", "/Users/x/", 1));
    char out[ZV_PATH_MAX];
    EXPECT_EQ(8, zv_path_home_dir(out, sizeof(out)));
    EXPECT_STREQ("/Users/x", out);
    EXPECT_EQ(-1, zv_path_home_dir(out, 4));
    EXPECT_EQ(-1, zv_path_home_dir(nullptr, 4));
    unsetenv("HOME");
    EXPECT_EQ(-1, zv_path_home_dir(out, sizeof(out)));
    if (!saved.empty())
        setenv("HOME", saved.c_str(), 1);

    // Unlike zv_path_home_dir this returns 0 or a positive errno value, so a check for negative
    // results would miss its failures.
    EXPECT_EQ(0, zv_path_user_home_dir("root", out, sizeof(out)));
    EXPECT_STREQ("/root", out);
    EXPECT_EQ(ENOENT, zv_path_user_home_dir("no_such_user_zv", out, sizeof(out)));
    // The buffer is emptied on failure, so the earlier /root cannot pass for an answer.
    EXPECT_STREQ("", out);
    EXPECT_EQ(EINVAL, zv_path_user_home_dir(nullptr, out, sizeof(out)));
    EXPECT_EQ(EBUFFER, zv_path_user_home_dir("root", out, 3));
}
