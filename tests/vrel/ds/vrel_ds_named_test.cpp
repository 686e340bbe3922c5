// The sources a sending client's application named: paths are compared in one frame (local
// paths from the working folder, a storage instance's from its root) and component by
// component; a record of many sources still finds each. What links do to a path below a
// named folder is the source loop's table's (vrel_ds_srcmsg_test.cpp).
#include "vrel_ds_named.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_path.h"

namespace {

struct Named {
    explicit Named(int local) { EXPECT_EQ(0, vrel_ds_named_init(&set, local)); }
    ~Named() { vrel_ds_named_fini(&set); }
    Named(const Named &) = delete;
    Named &operator=(const Named &) = delete;
    vrel_ds_named_t set;
};

TEST(NamedSources, PathsAreComparedInOneFrame) {
    char buf[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(buf, sizeof(buf)));
    const std::string cwd = buf;
    // Paths below /zv-none do not exist: only their text is compared.
    struct Case {
        const char *what;
        int local;
        std::vector<std::string> named;
        std::string path;
        bool inside;
    } const cases[] = {
        {"a named file", 1, {"/zv-none/f"}, "/zv-none/f", true},
        {"below a named folder", 1, {"/zv-none/d"}, "/zv-none/d/e/f", true},
        {"a name that only begins alike", 1, {"/zv-none/d"}, "/zv-none/dx", false},
        {"above a named folder", 1, {"/zv-none/d/e"}, "/zv-none/d", false},
        {"dots and doubled slashes", 1, {"/zv-none/./d//e/"}, "/zv-none/d/e/f", true},
        {"a relative name from the working folder",
         1,
         {"zv-none-rel/d"},
         cwd + "/zv-none-rel/d/f",
         true},
        {"a relative path from the working folder",
         1,
         {cwd + "/zv-none-rel/d"},
         "zv-none-rel/d/f",
         true},
        {"the root named", 1, {"/"}, "/zv-none/any/where", true},
        {"nothing named", 1, {}, "/zv-none/f", false},
        {"too long for a canonical form",
         1,
         {"/zv-none"},
         "/zv-none/" + std::string(ZV_PATH_MAX + 1000, 'x'),
         false},
        {"storage: relative and rooted alike", 0, {"bucket/d"}, "/bucket/d/f", true},
        {"storage: rooted and relative alike", 0, {"/bucket/d"}, "bucket/d/f", true},
        {"storage: a name that only begins alike", 0, {"/bucket/d"}, "/bucket/d2/f", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Named n(c.local);
        for (const std::string &p : c.named)
            ASSERT_EQ(0, vrel_ds_named_add(&n.set, p.c_str()));
        EXPECT_EQ(c.inside, vrel_ds_named_covers(&n.set, c.path.c_str()) == 0);
    }
}

TEST(NamedSources, ManySourcesAreEachFound) {
    Named n(1);
    const int count = 5000;
    for (int i = 0; i < count; i++)
        ASSERT_EQ(0, vrel_ds_named_add(&n.set, ("/zv-none/s" + std::to_string(i)).c_str()));
    for (int i = 0; i < count; i++)
        ASSERT_EQ(0,
                  vrel_ds_named_covers(&n.set, ("/zv-none/s" + std::to_string(i) + "/f").c_str()))
            << i;
    EXPECT_NE(0, vrel_ds_named_covers(&n.set, ("/zv-none/s" + std::to_string(count)).c_str()));
    EXPECT_NE(0, vrel_ds_named_covers(&n.set, "/zv-none"));
}

} // namespace
