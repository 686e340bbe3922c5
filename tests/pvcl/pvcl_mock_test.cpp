// The mock provider: its tree built from the declaration text, the
// refused texts, listings of the top level, and the status of real paths.
#include "pvcl_mock.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

// "name(kind,size)[children]" for every node below |n|, in sibling order.
std::string dump(const pvcl_mock_node_t *n) {
    // Recurses once per level, which suits the small trees of the table; the deep-tree test does
    // not use it. "DIR:/a", "FILE:/a/b:10" and "FILE:/c:5" come out as "a(d,0)[b(f,10)] c(f,5)".
    std::string s;
    for (const pvcl_mock_node_t *c = n->child; c; c = c->next) {
        if (!s.empty())
            s += " ";
        s += std::string(c->name) + (c->type == PVCL_MOCK_DIR ? "(d" : "(f") + "," +
             std::to_string(c->size) + ")";
        if (c->child)
            s += "[" + dump(c) + "]";
        // A wrong back pointer is written into the text, so the ordinary comparison with the
        // expected tree fails on it.
        if (c->parent != n)
            s += "<bad parent>";
    }
    return s;
}

// Calls the provider's slots directly on a record instead of going through the general layer, so
// the tests can inspect the tree and the empty slots. The record has no initialiser here, so each
// test must call init() before TearDown looks at it.
class PvclMock : public ::testing::Test {
protected:
    // A refused text leaves the record without slots, hence the check before the call.
    void TearDown() override {
        if (rec_.ops.fini)
            rec_.ops.fini(&rec_);
    }
    int init(const char *text) { return pvcl_mock_init(&rec_, sizeof rec_, nullptr, text); }
    // Valid after a successful init() only; a refused text leaves impl null.
    const pvcl_mock_root_t *root() { return static_cast<const pvcl_mock_root_t *>(rec_.impl); }
    // Reads names until the first nonzero code, which must be EDIREND; any other code fails the
    // check but still ends the loop. The handle is closed in both cases.
    std::vector<std::string> list(const char *path) {
        std::vector<std::string> names;
        void *h = nullptr;
        EXPECT_EQ(rec_.ops.dir_open(&rec_, path, &h, 0), 0);
        // dir_next receives no buffer size, so the buffer must have the full PVCL_PATH_MAX.
        char name[PVCL_PATH_MAX];
        int rc;
        while ((rc = rec_.ops.dir_next(&rec_, h, name)) == 0)
            names.push_back(name);
        EXPECT_EQ(rc, EDIREND);
        EXPECT_EQ(rc = rec_.ops.dir_next(&rec_, h, name), EDIREND); // and stays there
        EXPECT_EQ(rec_.ops.dir_close(&rec_, h), 0);
        return names;
    }
    pvcl_t rec_;
};

// For a refused text the tree is null and is not looked at, because the test returns after
// checking the error.
struct TreeTextCase {
    const char *what;
    const char *text;
    int rc;
    const char *tree; // dump of the root (successful texts)
};

class PvclMockTreeText : public PvclMock, public ::testing::WithParamInterface<TreeTextCase> {};

TEST_P(PvclMockTreeText, BuildsTheTree) {
    const TreeTextCase &c = GetParam();
    zvtest::LogCapture logs;
    ASSERT_EQ(init(c.text), c.rc);
    if (c.rc != 0) {
        // Nothing is left: no provider data, no slots.
        EXPECT_EQ(rec_.impl, nullptr);
        EXPECT_EQ(rec_.ops.dir_open, nullptr);
        // EINVAL marks an entry that conflicts with a node already in the tree, and only this case
        // has a message to check. ERANGE marks a line that cannot be read.
        if (c.rc == EINVAL) {
            EXPECT_TRUE(logs.contains("Conflicting insertion."));
        }
        return;
    }
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(root()->self, root());
    // dump() starts with the children, so the root's own kind and missing name are checked here.
    EXPECT_EQ(root()->node.type, uint32_t{PVCL_MOCK_DIR});
    EXPECT_EQ(root()->node.name, nullptr);
    EXPECT_EQ(dump(&root()->node), c.tree);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PvclMockTreeText,
    ::testing::Values(TreeTextCase{"DirsAndFiles", "DIR:/a\nFILE:/a/b:10\nFILE:/c:5", 0,
                                   "a(d,0)[b(f,10)] c(f,5)"},
                      TreeTextCase{"ParentsOnTheWay", "FILE:/x/y/z:7", 0, "x(d,0)[y(d,0)[z(f,7)]]"},
                      TreeTextCase{"CommentsBlanksAndEmptyLines",
                                   "# a tree\n\n   DIR:/d\n\t# more\nFILE:e", 0, "d(d,0) e(f,0)"},
                      TreeTextCase{"SlashRunsAndFieldsCutOff", "FILE:///p//q/:12:extra:more", 0,
                                   "p(d,0)[q(f,12)]"},
                      TreeTextCase{"SizeAbsentOrEmpty", "FILE:/a\nFILE:/b:", 0, "a(f,0) b(f,0)"},
                      TreeTextCase{"DirSizeIgnored", "DIR:/d:99", 0, "d(d,0)"},
                      TreeTextCase{"RepeatedEntries", "DIR:/d\nDIR:/d\nFILE:/d/f:1\nFILE:/d/f:2", 0,
                                   "d(d,0)[f(f,2)]"},
                      TreeTextCase{"Empty", "", 0, ""},
                      TreeTextCase{"ThroughAFile", "FILE:/a\nFILE:/a/b", EINVAL, nullptr},
                      TreeTextCase{"FileOverADir", "DIR:/a/b\nFILE:/a", EINVAL, nullptr},
                      TreeTextCase{"SizeNotANumber", "FILE:/a:ten", ERANGE, nullptr},
                      TreeTextCase{"NegativeSize", "FILE:/a:-1", ERANGE, nullptr},
                      TreeTextCase{"SizeTooLarge", "FILE:/a:99999999999999999999", ERANGE, nullptr},
                      TreeTextCase{"UnknownKind", "LINK:/a", ERANGE, nullptr},
                      TreeTextCase{"LowerCaseKind", "dir:/a", ERANGE, nullptr},
                      TreeTextCase{"OnlySpaces", "DIR:/a\n   \nDIR:/b", ERANGE, nullptr},
                      TreeTextCase{"EmptyPath", "DIR:", ERANGE, nullptr},
                      TreeTextCase{"OnlySlashes", "DIR:///", ERANGE, nullptr},
                      TreeTextCase{"NoPathField", "DIR", ERANGE, nullptr}),
    zvtest::CaseName());

TEST_F(PvclMock, ListingsShowTheTopLevelOfAnyPath) {
    ASSERT_EQ(init("DIR:/a\nFILE:/a/b:10\nFILE:/c:5"), 0);
    // Listing "a" shows a and c, not its child b: a path that is neither null nor empty is
    // accepted, but it does not select a directory.
    EXPECT_EQ(list("a"), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(list("/anything/else"), (std::vector<std::string>{"a", "c"}));
    void *h = nullptr;
    EXPECT_EQ(rec_.ops.dir_open(&rec_, "", &h, 0), EINVAL);
    EXPECT_EQ(rec_.ops.dir_open(&rec_, nullptr, &h, 0), EINVAL);
    // Only the five slots are filled.
    EXPECT_EQ(rec_.ops.openread, nullptr);
    EXPECT_EQ(rec_.ops.dir_stat, nullptr);
}

TEST_F(PvclMock, AnEmptyTreeListsNothing) {
    // A null text is accepted and gives an empty tree, just as an empty string does.
    ASSERT_EQ(init(nullptr), 0);
    EXPECT_TRUE(list("x").empty());
}

// The path has 20000 nested directories, so a build or release that called itself once per level
// would need as many nested calls. The 500 files under /w test width in the same tree, and
// TearDown does the freeing.
TEST_F(PvclMock, DeepTreesAreBuiltAndFreed) {
    std::string path;
    for (int i = 0; i < 20000; i++)
        path += "/d";
    std::string text = "FILE:" + path + ":1\nDIR:/w\n";
    for (int i = 0; i < 500; i++)
        text += "FILE:/w/f" + std::to_string(i) + ":" + std::to_string(i) + "\n";
    ASSERT_EQ(init(text.c_str()), 0);
    EXPECT_EQ(list("x"), (std::vector<std::string>{"d", "w"}));
}

TEST_F(PvclMock, StatusComesFromTheFileSystem) {
    zvtest::TempDir dir;
    dir.write("real", "12345");
    // The tree declares 99 bytes while the real file has 5, so the size shows which of the two was
    // consulted.
    ASSERT_EQ(init("FILE:/real:99"), 0);
    zv_stat_t st = {};
    ASSERT_EQ(rec_.ops.file_stat(&rec_, dir.join("real").c_str(), &st, 0, nullptr, 0, nullptr,
                                 nullptr, 0),
              0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(rec_.ops.file_stat(&rec_, dir.join("none").c_str(), &st, 0, nullptr, 0, nullptr,
                                 nullptr, 0),
              ENOENT);
}

// The size is checked before the record is used: one byte less than the structure is refused, as
// is a null record. Nothing is built in either case, so no clean-up follows.
TEST(PvclMockInit, RefusesARecordTooSmall) {
    pvcl_t rec;
    EXPECT_EQ(pvcl_mock_init(&rec, sizeof rec - 1, nullptr, "DIR:/a"), EINVAL);
    EXPECT_EQ(pvcl_mock_init(nullptr, sizeof rec, nullptr, "DIR:/a"), EINVAL);
}

} // namespace
