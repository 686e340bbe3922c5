// Configuration file sets: search order, loading of zevora.conf with its
// conf.d folder, document limits, release, diagnosis and framework start.
#include "uac.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "uac_tag_index.h"
#include "zv_errors.h"
#include "zv_path.h"

namespace {

// A configuration document whose default element carries |mark| as its description.
std::string doc(const std::string &mark, int version = 1) {
    // The mark is pasted in without escaping, so it must not contain characters such as < or &.
    return "<CONF version=\"" + std::to_string(version) + "\"><default><description>" + mark +
           "</description></default></CONF>";
}

// The marks of the set's documents, in slot order.
std::vector<std::string> marks(zv_uac_conf_file_set_t *set) {
    std::vector<std::string> out;
    // The root list ends with a null entry. A null set gives a null list, and the result is then
    // empty.
    for (xmlNodePtr *r = zv_uac_conf_file_set_get_root_set(set); r && *r; ++r) {
        // Each root is searched through a list of its own. Searching the whole set would return
        // the first document's description every time.
        xmlNodePtr one[2] = {*r, nullptr};
        const char *t =
            parse_xml_get_string_value(one, PHCN_TAG_default, PHCN_TAG_description, PHCN_PATH_END);
        // A document without a description still takes its place in the list, so positions keep
        // matching the slots.
        out.emplace_back(t ? t : "?");
    }
    return out;
}

class UacFileSet : public ::testing::Test {
protected:
    // A return of 0 means this was the first start, so the assertion also shows that no earlier
    // test left the framework running.
    void SetUp() override { ASSERT_EQ(zv_uac_initialize(), 0); }
    // Unlocking first makes the following stop the last one whatever the start count is, so a test
    // that started more often cannot leak into the next.
    void TearDown() override {
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    zvtest::TempDir dir_;
};

// The return values tell the state: a start gives 0 when it is the first and 1 when the framework
// was already running, while a stop gives 1 as long as starts remain and 0 once it is down. The
// formula table and the variable source exist only between the first start and the last stop.
TEST(UacStart, CountedStartAndStop) {
    EXPECT_EQ(zv_uac_deinitialize(), 0); // stopping before any start is harmless
    EXPECT_EQ(zv_uac_initialize(), 0);
    EXPECT_EQ(zv_uac_initialize(), 1);
    EXPECT_NE(uac_fitness_formulae(), nullptr);
    EXPECT_EQ(g_parse_xml_variable_source, uac_formula_var_source_binary_tree);
    EXPECT_EQ(zv_uac_deinitialize(), 1); // still running
    EXPECT_NE(uac_fitness_formulae(), nullptr);
    EXPECT_EQ(zv_uac_deinitialize(), 0);
    EXPECT_EQ(uac_fitness_formulae(), nullptr);
    EXPECT_EQ(g_parse_xml_variable_source, nullptr);
    EXPECT_EQ(zv_uac_deinitialize(), 0); // a third stop changes nothing
}

// Global because the callback is a plain function whose only argument carries the number to
// record, cast to a pointer and never dereferenced.
std::vector<int> g_destruction_order;
void record_destruction(void *arg) {
    g_destruction_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

TEST(UacStart, DestructionCallbacksRunNewestFirstAtLastStop) {
    g_destruction_order.clear();
    ASSERT_EQ(zv_uac_initialize(), 0);
    // A null callback is refused, which shows as a null return.
    EXPECT_EQ(zv_uac_register_for_destruction(nullptr, nullptr), nullptr);
    ASSERT_NE(zv_uac_register_for_destruction(record_destruction, reinterpret_cast<void *>(1)),
              nullptr);
    ASSERT_NE(zv_uac_register_for_destruction(record_destruction, reinterpret_cast<void *>(2)),
              nullptr);
    // A nested start and stop only move the count from 1 to 2 and back, so the callbacks must not
    // run yet.
    zv_uac_initialize();
    zv_uac_deinitialize();
    EXPECT_TRUE(g_destruction_order.empty());
    zv_uac_deinitialize();
    EXPECT_EQ(g_destruction_order, (std::vector<int>{2, 1}));
}

// Three starts would normally need three stops. After the unlock a single stop tears everything
// down, and the next start returns 0 like a first one.
TEST(UacStart, UnlockMakesTheNextStopTheLast) {
    ASSERT_EQ(zv_uac_initialize(), 0);
    zv_uac_initialize();
    zv_uac_initialize();
    zv_uac_unlock();
    zv_uac_deinitialize();
    EXPECT_EQ(uac_fitness_formulae(), nullptr);
    EXPECT_EQ(zv_uac_initialize(), 0);
    zv_uac_deinitialize();
}

TEST_F(UacFileSet, GlobalVariablesAreCopiedIntoNewTrees) {
    ASSERT_EQ(zv_uac_register_global_tag("role", "server"), 0);
    ASSERT_EQ(zv_uac_register_global_tag("site", "north"), 0);
    // Registering a null value removes the tag, which is why the copy below answers ENOENT for
    // site.
    ASSERT_EQ(zv_uac_register_global_tag("site", nullptr), 0);
    EXPECT_EQ(zv_uac_register_global_tag(nullptr, "x"), EINVAL);
    zv_binary_tree_t *copy = nullptr;
    ASSERT_EQ(zv_uac_get_global_param_tree_copy(&copy), 0);
    const char *v = nullptr;
    ASSERT_EQ(zv_binary_tree_get_node_string(copy, "role", &v), 0);
    EXPECT_STREQ(v, "server");
    EXPECT_EQ(zv_binary_tree_get_node_string(copy, "site", &v), ENOENT);
    // The copy is independent of later changes.
    zv_uac_register_global_tag("role", "client");
    ASSERT_EQ(zv_binary_tree_get_node_string(copy, "role", &v), 0);
    EXPECT_STREQ(v, "server");
    // The copy belongs to the caller and is destroyed here, separately from the global tree.
    zv_binary_tree_destroy(copy, nullptr);
}

// Every level is tried as the folder itself and then its etc, starting at the base and moving up
// towards the parents. A conf.d folder counts only when no main file exists on any level; the
// result is then the path zevora.conf would have beside it, though no such file is there.
TEST_F(UacFileSet, FindConfFileFollowsTheSearchOrder) {
    struct Case {
        const char *name;
        std::vector<std::string> create; // files created below the temp dir ("/" ending: a folder)
        const char *expected;            // relative result, or nullptr for ENOENT
    };
    const Case cases[] = {
        {"beside the base", {"a/b/zevora.conf", "a/b/etc/zevora.conf"}, "a/b/zevora.conf"},
        {"etc below the base", {"a/b/etc/zevora.conf", "a/zevora.conf"}, "a/b/etc/zevora.conf"},
        {"parent before parent etc", {"a/zevora.conf", "a/etc/zevora.conf"}, "a/zevora.conf"},
        {"parent etc", {"a/etc/zevora.conf"}, "a/etc/zevora.conf"},
        {"two levels up, etc", {"etc/zevora.conf"}, "etc/zevora.conf"},
        {"any main file wins over conf.d", {"a/b/conf.d/", "etc/zevora.conf"}, "etc/zevora.conf"},
        {"only conf.d gives a nominal path", {"a/etc/conf.d/"}, "a/etc/zevora.conf"},
        {"nothing", {"a/b/other.conf"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir root;
        mkdir(root.join("a").c_str(), 0755);
        // The base folder has to exist in each case, also in those that put files only on higher
        // levels.
        mkdir(root.join("a/b").c_str(), 0755);
        for (const std::string &f : c.create) {
            if (f.back() == '/')
                std::filesystem::create_directories(root.join(f));
            else
                root.write(f, doc("x"));
        }
        char out[2048];
        int rc = zv_uac_find_conf_file(root.join("a/b").c_str(), out, sizeof(out));
        if (!c.expected) {
            // The literal 2 is the value of ENOENT.
            EXPECT_EQ(rc, 2);
            continue;
        }
        ASSERT_EQ(rc, 0);
        char want[2048];
        // The expected path goes through the same canonical form as the result, so symbolic links
        // or odd separators in the temp folder's name cannot cause a mismatch. In the conf.d case
        // the file named here does not exist.
        ASSERT_EQ(zv_path_canonical_path(root.join(c.expected).c_str(), want, sizeof(want)), 0);
        EXPECT_STREQ(out, want);
    }
    // Eight bytes cannot hold the path; the call has to fail instead of handing back a shortened
    // name.
    char small[8];
    zvtest::TempDir root;
    root.write("zevora.conf", doc("x"));
    EXPECT_NE(zv_uac_find_conf_file(root.path().c_str(), small, sizeof(small)), 0);
    EXPECT_EQ(zv_uac_find_conf_file(root.path().c_str(), nullptr, 10), EINVAL);
}

TEST_F(UacFileSet, ConfDFilesAreReadInNameOrderAndOnlyConfFiles) {
    dir_.write("zevora.conf", doc("main"));
    // Written in an order unlike the reading order.
    dir_.write("conf.d/30-last.conf", doc("30-last"));
    dir_.write("conf.d/10-first.conf", doc("10-first"));
    dir_.write("conf.d/20-mid/b.conf", doc("20-mid/b"));
    dir_.write("conf.d/20-mid/a.conf", doc("20-mid/a"));
    // Sorts after the contents of the folder 20-mid, because names are compared one level at a
    // time and "20-mid" is a prefix of "20-mid.conf". Comparing whole paths would reverse this, as
    // a dot sorts before a slash.
    dir_.write("conf.d/20-mid.conf", doc("20-mid"));
    // Leftovers that must never become policy.
    dir_.write("conf.d/10-first.conf.bak", doc("bak"));
    dir_.write("conf.d/10-first.conf~", doc("tilde"));
    dir_.write("conf.d/new.tmp", doc("tmp"));
    dir_.write("conf.d/.10-first.conf.swp", doc("swap"));
    dir_.write("conf.d/.hidden.conf", doc("hidden"));
    // Has the right ending but is a folder, and being empty it contributes no document.
    mkdir(dir_.join("conf.d/folder.conf").c_str(), 0755);
    // Opening a pipe for reading blocks until a writer appears, so it must be passed over by its
    // type; a loader that went by the name alone would hang here.
    ASSERT_EQ(mkfifo(dir_.join("conf.d/pipe.conf").c_str(), 0644), 0);

    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(dir_.join("zevora.conf").c_str(), 0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(marks(set), (std::vector<std::string>{"main", "10-first", "20-mid/a", "20-mid/b",
                                                    "20-mid", "30-last"}));
    EXPECT_EQ(set->document_count, 6);
    EXPECT_EQ(zv_uac_get_version(set), 1);
    EXPECT_EQ(zv_uac_release_conf_file_set(set), 0);
}

// The first document that loads becomes the base and fixes the version, and later ones join only
// with the same version and a CONF root. A main file that is malformed or unreadable ends the load
// with no set, whereas a missing one or one with a foreign root lets conf.d supply the base.
TEST_F(UacFileSet, LoadingOutcomes) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        int flags;
        std::vector<std::string> expected; // empty: no set
        int version;
    };
    const Case cases[] = {
        {"main only", {{"zevora.conf", doc("main", 4)}}, 0, {"main"}, 4},
        {"no main: first conf.d file is the base and fixes the version",
         {{"conf.d/a.conf", doc("a", 2)},
          {"conf.d/b.conf", doc("b", 3)},
          {"conf.d/c.conf", doc("c", 2)}},
         0,
         {"a", "c"},
         2},
        {"no main: unusable files are passed over until one loads",
         {{"conf.d/a.conf", "<CONF version=\"1\"><broken"},
          {"conf.d/b.conf", "<other version=\"1\"/>"},
          {"conf.d/c.conf", doc("c", 5)}},
         0,
         {"c"},
         5},
        {"conf.d of another version or root is left out",
         {{"zevora.conf", doc("main", 1)},
          {"conf.d/a.conf", doc("a", 2)},
          {"conf.d/b.conf", "<other version=\"1\"/>"},
          {"conf.d/c.conf", "<CONF><default/></CONF>"},
          {"conf.d/d.conf", doc("d", 1)}},
         0,
         {"main", "d"},
         1},
        {"flag keeps conf.d out",
         {{"zevora.conf", doc("main")}, {"conf.d/a.conf", doc("a")}},
         ZV_UAC_LOAD_NO_CONF_D,
         {"main"},
         1},
        {"malformed main file gives no set, conf.d unread",
         {{"zevora.conf", "<CONF version=\"1\"><default>"}, {"conf.d/a.conf", doc("a")}},
         0,
         {},
         0},
        {"main file that is there but cannot be read gives no set, conf.d unread",
         {{"zevora.conf/", ""}, {"conf.d/a.conf", doc("a")}},
         0,
         {},
         0},
        {"main file with a foreign root: conf.d still read",
         {{"zevora.conf", "<settings version=\"1\"/>"}, {"conf.d/a.conf", doc("a", 7)}},
         0,
         {"a"},
         7},
        {"nothing usable", {{"conf.d/a.txt", doc("a")}}, 0, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir root;
        mkdir(root.join("conf.d").c_str(), 0755);
        for (const auto &f : c.files) {
            // A name ending in a slash becomes a folder. For "zevora.conf/" that yields a main
            // file that exists but cannot be read as one.
            if (f.first.back() == '/')
                std::filesystem::create_directories(root.join(f.first));
            else
                root.write(f.first, f.second);
        }
        zv_uac_conf_file_set_t *set =
            zv_uac_load_single_conf_file_ex(root.join("zevora.conf").c_str(), c.flags);
        // An empty list in the table stands for a null set, so there is nothing to compare or
        // release.
        if (c.expected.empty()) {
            EXPECT_EQ(set, nullptr);
            continue;
        }
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(marks(set), c.expected);
        EXPECT_EQ(zv_uac_get_version(set), c.version);
        EXPECT_EQ(zv_uac_release_conf_file_set(set), 0);
    }
}

TEST_F(UacFileSet, MissingEverythingIsLogged) {
    // Has to be in place before the load, as it is what the message is counted in.
    zvtest::LogCapture logs;
    EXPECT_EQ(zv_uac_load_single_conf_file(dir_.join("zevora.conf").c_str(), 0), nullptr);
    EXPECT_GE(logs.count("conf file " + dir_.join("zevora.conf") +
                         " not found.  Using default settings."),
              1u);
    EXPECT_EQ(zv_uac_load_single_conf_file(dir_.join("zevora.conf").c_str(), 1),
              nullptr); // reserved flag
}

TEST_F(UacFileSet, XmlTextIsLoadedWithoutConfD) {
    // A conf.d beside the working directory must not be picked up for text.
    char cwd[2048];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    dir_.write("conf.d/a.conf", doc("a"));
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(doc("text", 9).c_str(), 0);
    // The working directory belongs to the whole process, so it is restored before any check on
    // the set. A failing assertion would otherwise leave later tests inside a temp folder that is
    // about to vanish.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(marks(set), (std::vector<std::string>{"text"}));
    EXPECT_EQ(zv_uac_get_version(set), 9);
    zv_uac_release_conf_file_set(set);
}

// The set starts with document "0" and the loop adds 1 to 99, which makes one hundred. A return of
// 1 means added; the next attempt returns 0 and leaves both the count and the last entry as they
// were.
TEST_F(UacFileSet, HundredDocumentsAtMost) {
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(doc("0").c_str(), 0);
    ASSERT_NE(set, nullptr);
    for (int i = 1; i < ZV_UAC_MAX_DOCUMENTS; ++i)
        ASSERT_EQ(zv_uac_load_additional_conf_file(doc(std::to_string(i)).c_str(), set, 0), 1) << i;
    EXPECT_EQ(zv_uac_load_additional_conf_file(doc("100").c_str(), set, 0), 0);
    EXPECT_EQ(set->document_count, ZV_UAC_MAX_DOCUMENTS);
    std::vector<std::string> m = marks(set);
    ASSERT_EQ(m.size(), 100u);
    EXPECT_EQ(m.back(), "99");
    // The slot after the last document stays null even in a full set, so the array has one slot
    // more than the limit and loops that run to the null still end.
    EXPECT_EQ(set->documents[ZV_UAC_MAX_DOCUMENTS], nullptr);
    EXPECT_EQ(zv_uac_release_conf_file_set(set), 0);
}

TEST_F(UacFileSet, AddingDocuments) {
    zvtest::LogCapture logs;
    EXPECT_EQ(zv_uac_load_additional_conf_file(doc("a").c_str(), nullptr, 0), 0);
    EXPECT_EQ(logs.count("zv_uac_load_additional_conf_file: Conf set is NULL.  Nothing to do!"),
              1u);

    dir_.write("one.conf", doc("one", 3));
    dir_.write("two.conf", doc("two", 3));
    dir_.write("other.conf", doc("other", 4));
    const std::string one = dir_.join("one.conf"), two = dir_.join("two.conf"),
                      other = dir_.join("other.conf"), missing = dir_.join("missing.conf");
    // The missing file is passed over, and one.conf becomes the base with version 3. That leaves
    // out other.conf with version 4 and lets two.conf in.
    const char *paths[] = {missing.c_str(), one.c_str(), other.c_str(), two.c_str(), nullptr};
    zv_uac_conf_file_set_t *set = zv_uac_load_conf_file_set(paths, 0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(marks(set), (std::vector<std::string>{"one", "two"}));
    // A failed addition reports 0 and the set can still be released normally.
    EXPECT_EQ(zv_uac_load_additional_conf_file(missing.c_str(), set, 0), 0);
    EXPECT_EQ(zv_uac_release_conf_file_set(set), 0);
    EXPECT_EQ(zv_uac_load_conf_file_set(paths, 1), nullptr);
}

// The document holds 150 matching elements, more than the collected array may carry, so the count
// shows the cap and not the number of matches.
TEST_F(UacFileSet, RootNodeCollectsAtMostHundred) {
    std::string text = "<CONF version=\"1\">";
    for (int i = 0; i < 150; ++i)
        text += "<default><description>" + std::to_string(i) + "</description></default>";
    text += "</CONF>";
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(text.c_str(), 0);
    ASSERT_NE(set, nullptr);
    zv_uac_node_array_t all = zv_uac_get_root_node(set, PHCN_TAG_default, PHCN_PATH_END);
    ASSERT_NE(all, nullptr);
    // The array carries no length; its end is the null entry after the last node.
    int n = 0;
    while (all[n])
        ++n;
    EXPECT_EQ(n, ZV_UAC_ROOT_NODE_MAX);
    // The array is released on its own and before the set whose elements it points to.
    zv_uac_release_conf_node(all);
    // No match gives a null pointer, not an empty array, so callers must test it before looping.
    EXPECT_EQ(zv_uac_get_root_node(set, PHCN_TAG_aaa, PHCN_PATH_END), nullptr);
    EXPECT_EQ(zv_uac_get_root_node(nullptr, PHCN_TAG_default, PHCN_PATH_END), nullptr);

    parse_xml_search_handle_t *h = nullptr;
    xmlNodePtr first = zv_uac_get_first_matching_node(set, &h, PHCN_TAG_default, PHCN_PATH_END);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(zv_uac_get_next_matching_node(h), nullptr);
    parse_xml_free_node_search_handle(h);
    EXPECT_EQ(zv_uac_get_first_matching_node(nullptr, &h, PHCN_TAG_default, PHCN_PATH_END),
              nullptr);
    // The variable still held the handle freed above. The call with a null set has to clear it, or
    // the caller would be left with a dangling handle.
    EXPECT_EQ(h, nullptr);
    zv_uac_release_conf_file_set(set);
}

// Global because the callback receives only the set and the storage pointer and has no other way
// to reach the test.
std::vector<std::pair<zv_uac_conf_file_set_t *, void *>> g_released;
void on_release(zv_uac_conf_file_set_t *set, void *storage) {
    g_released.emplace_back(set, storage);
}

TEST_F(UacFileSet, ReleaseCallsTheCallbackWithTheStoragePointer) {
    g_released.clear();
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(doc("a").c_str(), 0);
    ASSERT_NE(set, nullptr);
    // Only the address matters: the library passes it back unchanged, and the value is never read.
    int storage = 0;
    zv_uac_conf_file_set_storage_set(set, &storage);
    zv_uac_conf_file_set_destructor_set(set, on_release);
    EXPECT_EQ(zv_uac_conf_file_set_storage_get(set), &storage);
    EXPECT_EQ(zv_uac_release_conf_file_set(set), 0);
    ASSERT_EQ(g_released.size(), 1u);
    // Compares the pointer only. The set has been released by now and must not be dereferenced.
    EXPECT_EQ(g_released[0].first, set);
    EXPECT_EQ(g_released[0].second, &storage);
    EXPECT_EQ(zv_uac_release_conf_file_set(nullptr), 0);
}

// Readers answer a null set with null or 0, and the two setters at the end simply have to return.
TEST_F(UacFileSet, NullSetAccessors) {
    EXPECT_EQ(zv_uac_conf_file_set_get_root_set(nullptr), nullptr);
    EXPECT_EQ(zv_uac_conf_file_set_get_root_node(nullptr), nullptr);
    EXPECT_EQ(zv_uac_conf_file_set_get_root_doc(nullptr), nullptr);
    EXPECT_EQ(zv_uac_get_version(nullptr), 0);
    EXPECT_EQ(zv_uac_conf_file_set_storage_get(nullptr), nullptr);
    zv_uac_conf_file_set_storage_set(nullptr, nullptr);
    zv_uac_conf_file_set_destructor_set(nullptr, nullptr);
}

// Wraps a document the caller parsed, without taking it over. The version counts only if the root
// is CONF in any letter case, so settings with version 5 gives 0, as does a root without the
// attribute. Unlike loading from a file, a foreign root still produces a set.
TEST_F(UacFileSet, CallerParsedDocumentKeepsItsOwner) {
    struct Case {
        const char *xml;
        int version;
    };
    const Case cases[] = {
        {"<conf version=\"3\"><default/></conf>", 3},
        {"<CoNf version=\"12\"/>", 12},
        {"<settings version=\"5\"/>", 0},
        {"<CONF/>", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        xmlDocPtr d = xmlReadMemory(c.xml, static_cast<int>(strlen(c.xml)), "mem.xml", nullptr,
                                    XML_PARSE_NONET);
        ASSERT_NE(d, nullptr);
        zv_uac_conf_file_set_t *set = zv_uac_process_loaded_XML_document(d);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(zv_uac_get_version(set), c.version);
        EXPECT_EQ(zv_uac_conf_file_set_get_root_doc(set), d);
        EXPECT_EQ(zv_uac_conf_file_set_get_root_node(set), xmlDocGetRootElement(d));
        EXPECT_EQ(set->document_count, 1);
        // This release drops the set but leaves the document alone, which is why the test frees it
        // with xmlFreeDoc below.
        EXPECT_EQ(zv_uac_release_conf_file_set_keep_docs(set), 0);
        // Still the caller's: undecorated and intact.
        EXPECT_EQ(parse_xml_node_record(xmlDocGetRootElement(d)), nullptr);
        xmlFreeDoc(d);
    }
    EXPECT_EQ(zv_uac_process_loaded_XML_document(nullptr), nullptr);
}

// The function explains a file that has already been found unusable; it does not decide whether it
// is. A well-formed file is therefore also reported as ZV_UAC_BAD_CONTENT. A path that continues
// below a regular file fails with ENOTDIR, which has no text of its own.
TEST_F(UacFileSet, DiagnosisOfUnusableFiles) {
    dir_.write("bad.conf", "<CONF version=\"1\"><default></CONF>");
    dir_.write("good.conf", doc("a"));
    mkdir(dir_.join("folder").c_str(), 0755);
    struct Case {
        std::string path;
        int code;
        const char *text_prefix;
    };
    const Case cases[] = {
        {dir_.join("missing.conf"), ENOENT, "File not found"},
        {dir_.join("folder"), EINVAL, "Not a file"},
        {dir_.join("bad.conf"), ZV_UAC_BAD_CONTENT, "Invalid XML: "},
        {dir_.join("good.conf"), ZV_UAC_BAD_CONTENT, "Invalid XML:"},
        {dir_.join("bad.conf/below"), ENOTDIR, "Unknown error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *text = nullptr;
        EXPECT_EQ(zv_uac_diagnose_bad_conf_file(c.path.c_str(), &text), c.code);
        ASSERT_NE(text, nullptr);
        // Searching backwards from position 0 can only match at the very start, so this tests the
        // prefix.
        EXPECT_EQ(std::string(text).rfind(c.text_prefix, 0), 0u) << text;
        // The text is allocated for the caller and goes back through the library's own release
        // function.
        zv_uac_release_memory(text);
        // The text output is optional; the code is the same without it.
        EXPECT_EQ(zv_uac_diagnose_bad_conf_file(c.path.c_str(), nullptr), c.code);
    }
    char *text = nullptr;
    EXPECT_EQ(zv_uac_diagnose_bad_conf_file(dir_.join("bad.conf").c_str(), &text),
              ZV_UAC_BAD_CONTENT);
    EXPECT_GT(strlen(text), strlen("Invalid XML: ")); // the parser's messages follow
    zv_uac_release_memory(text);
}

// A relative path is given a leading slash and then reduced: "a/b/../c" becomes /a/b/../c and ends
// as /a/c. Leading blanks, doubled slashes and a trailing slash disappear, and the drive-like
// "C:x" is refused.
TEST(UacTokenPath, RootedCanonicalForm) {
    struct Case {
        const char *in;
        int rc;
        const char *out;
    };
    const Case cases[] = {
        {"a/b/../c", 0, "/a/c"},
        {"  x//y/", 0, "/x/y"},
        {"/already/rooted", 0, "/already/rooted"},
        {"C:x", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char out[2048];
        EXPECT_EQ(uac_token_rooted_path(c.in, out, sizeof(out)), c.rc);
        // On failure only the return code is checked, because the table has no text to compare
        // with.
        if (c.out) {
            EXPECT_STREQ(out, c.out);
        }
    }
    // Cut to ZV_PATH_MAX - 1 bytes before it is made rooted.
    std::string longer = "/" + std::string(ZV_PATH_MAX + 1000, 'a');
    // Exactly ZV_PATH_MAX bytes, so the cut path of ZV_PATH_MAX - 1 characters and its terminator
    // fill it completely.
    char out[ZV_PATH_MAX];
    EXPECT_EQ(uac_token_rooted_path(longer.c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(strlen(out), static_cast<size_t>(ZV_PATH_MAX - 1));
    // Starting one character later drops the slash. The cut still leaves ZV_PATH_MAX - 1
    // characters, and the slash that must now be added would need one byte more than there is.
    EXPECT_EQ(uac_token_rooted_path(longer.c_str() + 1, out, sizeof(out)),
              -1); // no room for the root
    EXPECT_EQ(uac_token_rooted_path(nullptr, out, sizeof(out)), -1);
}

} // namespace
