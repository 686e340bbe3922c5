/*
 * Checks how XML configuration documents are loaded, tied to one version per file set, and indexed
 * by element tag for lookup. Most tests load a fixture or inline text, decorate the tree with
 * records taken from an arena, and then follow child, sibling and parent links through those
 * records. The parser has to be initialised before use, and its counted state must return to zero
 * at the end of each test. Failure tests make sure that a rejected document or a refused
 * allocation leaves the shared set or tracker as it was.
 */
#include "uac_document.h"
#include "uac_search.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

// The loader relies only on the file set beginning with its version.
struct fake_set {
    // -1 means that no document has fixed the version yet. The first accepted one sets it, and
    // later ones must agree.
    int32_t version = -1;
};
// Works only while the callee reads nothing beyond the leading 32-bit version, as the object
// behind the pointer holds no more than that.
zv_uac_conf_file_set_t *as_set(fake_set *s) {
    return reinterpret_cast<zv_uac_conf_file_set_t *>(s);
}

// The path is built from a compile-time directory, so the tests do not depend on the working
// directory.
std::string fixture(const char *name) {
    return std::string(ZV_TEST_SOURCE_DIR) + "/frameworks/c/uac/fixtures/" + name;
}

class Documents : public ::testing::Test {
protected:
    void SetUp() override {
        // Initialisation returns the count before the call. Expecting 0 proves that no earlier
        // test left the parser initialised.
        ASSERT_EQ(parse_xml_initialize(), 0);
        ASSERT_EQ(memory_heap_create(&arena_, nullptr, nullptr), 0);
    }
    void TearDown() override {
        // Records taken from arena_ are detached while it still exists, and before the nodes that
        // point to them are freed. Documents that were rejected have no root, so the undecorate
        // call also receives null here.
        for (xmlDocPtr d : docs_) {
            parse_xml_undecorate_tree(xmlDocGetRootElement(d));
            xmlFreeDoc(d);
        }
        memory_heap_release(&arena_);
        // The lenient flag is global and would otherwise carry over into the next test.
        g_use_loose_xml_parser = 0;
        EXPECT_EQ(parse_xml_deinitialize(), 0);
    }
    // |path| can be a file name or the XML text itself. Loaded documents belong to the fixture, so
    // tests must not free them. |expect| is the result code the load has to give.
    xmlDocPtr load(const std::string &path, fake_set *set, int expect = 0) {
        xmlDocPtr doc = nullptr;
        EXPECT_EQ(parse_xml_load_xml_file_ex(path.c_str(), set ? as_set(set) : nullptr, &doc),
                  expect)
            << path;
        if (doc)
            docs_.push_back(doc);
        return doc;
    }
    memory_heap_t *arena_ = nullptr;
    std::vector<xmlDocPtr> docs_;
};

// One set is passed to every load, so the order matters: the first document fixes version 2 and
// the later ones are measured against it.
TEST_F(Documents, VersionRuleAcrossDocuments) {
    fake_set set;
    xmlDocPtr first = load(fixture("version2_lower.conf"), &set);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(set.version, 2); // "conf" with version="2" fixes the set's version
    EXPECT_NE(xmlDocGetRootElement(first), nullptr);
    // Version 3 and a root without version load without their root.
    xmlDocPtr v3 = load(fixture("version3.conf"), &set);
    ASSERT_NE(v3, nullptr);
    EXPECT_EQ(xmlDocGetRootElement(v3), nullptr);
    xmlDocPtr nov = load(fixture("noversion.conf"), &set);
    ASSERT_NE(nov, nullptr);
    EXPECT_EQ(xmlDocGetRootElement(nov), nullptr);
    // Rejected documents do not spoil the set, and a matching one still loads with its root.
    EXPECT_NE(xmlDocGetRootElement(load(fixture("basic.conf"), &set)), nullptr);
    EXPECT_EQ(set.version, 2);
}

TEST_F(Documents, RootMustBeConfOnlyWithASet) {
    fake_set set;
    // The version would fit, yet the root name does not. The document is returned without its root
    // and fixes no version. With no set, as in the last load, the name is not checked.
    xmlDocPtr other = load("<server version=\"2\"><port>1</port></server>", &set);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(xmlDocGetRootElement(other), nullptr);
    EXPECT_EQ(set.version, -1);
    EXPECT_NE(xmlDocGetRootElement(load("<server><port>1</port></server>", nullptr)), nullptr);
}

TEST_F(Documents, LoadErrors) {
    zvtest::LogCapture logs;
    std::string missing = fixture("does-not-exist.conf");
    load(missing, nullptr, ENOENT);
    EXPECT_EQ(
        logs.count("Error allocating LibXML reader for " + missing + ".  Does the file exist?"),
        1u);
    fake_set set;
    load(fixture("malformed.conf"), &set, EXMLPARSER);
    EXPECT_EQ(logs.count("Malformed XML?"), 1u);
    EXPECT_EQ(set.version, -1); // a malformed document fixes nothing
    // The short form has no result code, so failure shows only as a null document.
    EXPECT_EQ(parse_xml_load_xml_file(fixture("malformed.conf").c_str(), nullptr), nullptr);
}

TEST_F(Documents, ExternalEntitiesAreNeverExpanded) {
    xmlDocPtr doc = load(fixture("external_entity.conf"), nullptr);
    ASSERT_NE(doc, nullptr);
    xmlChar *dump = nullptr;
    int size = 0;
    // Searches the whole serialised document first. The decorated text is checked separately
    // below, since it is what lookups read.
    xmlDocDumpMemory(doc, &dump, &size);
    std::string text(reinterpret_cast<char *>(dump), static_cast<size_t>(size));
    xmlFree(dump);
    EXPECT_EQ(text.find("TOP-SECRET-CONTENT"), std::string::npos);
    ASSERT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(doc), nullptr, arena_), 0);
    parse_xml_tracker_t *root = parse_xml_node_record(xmlDocGetRootElement(doc));
    xmlNodePtr value = parse_xml_get_first_child_of_type(root, PHCN_TAG_value);
    ASSERT_NE(value, nullptr);
    const char *t = parse_xml_node_record(value)->text;
    EXPECT_TRUE(t == nullptr || strstr(t, "SECRET") == nullptr);
}

// A version mismatch is an error here, while the strict loader returns a document without a root.
// The version 4 set by the first load decides the later ones.
TEST_F(Documents, LenientModeVersionRule) {
    g_use_loose_xml_parser = 1;
    fake_set set;
    ASSERT_NE(load("<CONF version=\"4\"><server/></CONF>", &set), nullptr);
    EXPECT_EQ(set.version, 4);
    load("<CONF version=\"5\"><server/></CONF>", &set, EINVAL);
    load("<conf version=\"4\"><server/></conf>", &set, EINVAL); // the lenient loader wants "CONF"
    EXPECT_NE(load("<CONF version=\"4\"><server><port>1</port></CONF>", &set),
              nullptr); // recovered
}

TEST_F(Documents, DecorationIndexesKnownElements) {
    xmlDocPtr doc = load(fixture("basic.conf"), nullptr);
    // Starting with null makes the decorate call create the tracker, and the root is then found
    // through it like any other child.
    parse_xml_tracker_t *tracker = nullptr;
    ASSERT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(doc), &tracker, arena_), 0);
    ASSERT_NE(tracker, nullptr);
    xmlNodePtr conf = parse_xml_get_first_child_of_type(tracker, PHCN_TAG_CONF);
    ASSERT_EQ(conf, xmlDocGetRootElement(doc));
    parse_xml_tracker_t *conf_rec = parse_xml_node_record(conf);
    EXPECT_EQ(conf_rec->tag_low, PHCN_TAG_value); // the compact range of aaa and value
    EXPECT_EQ(conf_rec->tag_high, PHCN_TAG_aaa);

    // value with text "a", a child element and text "b": the last text wins.
    xmlNodePtr value = parse_xml_get_first_child_of_type(conf_rec, PHCN_TAG_value);
    EXPECT_STREQ(parse_xml_node_record(value)->text, "b");

    // Each lookup needs the record of the level above, so the path is walked one element at a
    // time.
    xmlNodePtr aaa = parse_xml_get_first_child_of_type(conf_rec, PHCN_TAG_aaa);
    xmlNodePtr realms =
        parse_xml_get_first_child_of_type(parse_xml_node_record(aaa), PHCN_TAG_realms);
    xmlNodePtr realm =
        parse_xml_get_first_child_of_type(parse_xml_node_record(realms), PHCN_TAG_realm);
    xmlNodePtr users =
        parse_xml_get_first_child_of_type(parse_xml_node_record(realm), PHCN_TAG_users);
    parse_xml_tracker_t *users_rec = parse_xml_node_record(users);
    xmlNodePtr u1 = parse_xml_get_first_child_of_type(users_rec, PHCN_TAG_user);
    ASSERT_NE(u1, nullptr);
    // Siblings are linked by tag in document order: the first user leads to bob, and bob to null.
    xmlNodePtr u2 = parse_xml_get_next_sibling(parse_xml_node_record(u1));
    ASSERT_NE(u2, nullptr);
    EXPECT_EQ(parse_xml_get_next_sibling(parse_xml_node_record(u2)), nullptr);
    EXPECT_STREQ(parse_xml_node_owner_name(u2), "bob");
    EXPECT_EQ(parse_xml_node_record(u2)->parent, users);
    EXPECT_EQ(parse_xml_get_parent_node(u2), users);
    // The user under an unknown element is not indexed.
    xmlNodePtr wrapper = xmlFirstElementChild(u2);
    while (wrapper && strcmp((const char *)wrapper->name, "unknown_wrapper") != 0)
        wrapper = xmlNextElementSibling(wrapper);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(parse_xml_node_record(wrapper), nullptr);
    EXPECT_EQ(parse_xml_node_record(xmlFirstElementChild(wrapper)), nullptr);
    // Outside the range and invalid tags.
    EXPECT_EQ(parse_xml_get_first_child_of_type(users_rec, PHCN_TAG_server), nullptr);
    zvtest::LogCapture logs;
    // Tag 0 is not a valid type, so the lookup returns null and also logs.
    EXPECT_EQ(parse_xml_get_first_child_of_type(users_rec, 0), nullptr);
    EXPECT_EQ(logs.count("parse_xml_get_first_child_of_type: Invalid type requested"), 1u);

    // Clears the records but keeps the nodes. TearDown undecorates this tree again, so a repeated
    // call must be harmless.
    parse_xml_undecorate_tree(xmlDocGetRootElement(doc));
    EXPECT_EQ(parse_xml_node_record(u1), nullptr);
}

TEST_F(Documents, RootsOfSeveralDocumentsShareOneTracker) {
    fake_set set;
    xmlDocPtr a = load(fixture("basic.conf"), &set);
    xmlDocPtr b = load("<conf version=\"2\"><server/></conf>", &set);
    xmlDocPtr c = load("<CONF version=\"2\"><client/></CONF>", &set);
    parse_xml_tracker_t *tracker = nullptr;
    // The first call creates the tracker and the next two add their roots to it.
    for (xmlDocPtr d : {a, b, c})
        ASSERT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(d), &tracker, arena_), 0);
    xmlNodePtr first = parse_xml_get_first_child_of_type(tracker, PHCN_TAG_CONF);
    EXPECT_EQ(first, xmlDocGetRootElement(a));
    // The chain goes from a straight to c. Document b lies between them but has the lower-case
    // root, which is a separate tag with its own chain.
    EXPECT_EQ(parse_xml_get_next_sibling(parse_xml_node_record(first)), xmlDocGetRootElement(c));
    EXPECT_EQ(parse_xml_get_first_child_of_type(tracker, PHCN_TAG_conf), xmlDocGetRootElement(b));
}

// Replaces the system allocator to simulate exhausted memory.
void *refuse(size_t) {
    return nullptr;
}

TEST_F(Documents, DecorationFailureLeavesNothingBehind) {
    zvtest::LogCapture logs;
    xmlDocPtr doc = load(fixture("basic.conf"), nullptr);
    // Cached chunks could satisfy the request without reaching the allocator hook, so they are
    // dropped first.
    memory_heap_flush_cache();
    memory_heap_t *empty = nullptr;
    ASSERT_EQ(memory_heap_create(&empty, nullptr, nullptr), 0);
    // The hook is global and must be restored. Between the swap and the restore only non-fatal
    // checks are used, because an ASSERT would leave the function with the hook still replaced.
    auto saved = memory_heap_os_malloc;
    memory_heap_os_malloc = refuse;
    parse_xml_tracker_t *tracker = nullptr;
    EXPECT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(doc), &tracker, empty), ENOMEM);
    memory_heap_os_malloc = saved;
    EXPECT_EQ(tracker, nullptr);
    EXPECT_EQ(parse_xml_node_record(xmlDocGetRootElement(doc)), nullptr);
    EXPECT_GE(logs.count("Unable to allocate XML tracker"), 1u);

    // A tracker that already serves another document is not touched either.
    ASSERT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(load("<CONF><server/></CONF>", nullptr)),
                                      &tracker, empty),
              0);
    xmlNodePtr before = parse_xml_get_first_child_of_type(tracker, PHCN_TAG_CONF);
    // Use up the current chunk; no new one is granted.
    memory_heap_os_malloc = refuse;
    // Stops at the first refusal. Less than 1024 bytes may still be free, so the following
    // decorate may get part of the way before it fails.
    while (memory_heap_malloc(empty, 1024, 1) != nullptr) {
    }
    EXPECT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(doc), &tracker, empty), ENOMEM);
    memory_heap_os_malloc = saved;
    EXPECT_NE(tracker, nullptr);
    // The head is unchanged and has no sibling, so the failed document's root was not left in the
    // shared chain.
    EXPECT_EQ(parse_xml_get_first_child_of_type(tracker, PHCN_TAG_CONF), before);
    EXPECT_EQ(parse_xml_get_next_sibling(parse_xml_node_record(before)), nullptr);
    memory_heap_release(&empty);
}

// SetUp already holds one count, so these calls return 1 and 2 and bring it to 3. Deinitialisation
// returns what remains, 2, and parse_xml_unlock() gives up one more.
TEST_F(Documents, CountedInitialisation) {
    EXPECT_EQ(parse_xml_initialize(), 1);
    EXPECT_EQ(parse_xml_initialize(), 2);
    EXPECT_EQ(parse_xml_deinitialize(), 2);
    parse_xml_unlock();
    EXPECT_EQ(parse_xml_active_trackers(), 0);
    EXPECT_EQ(parse_xml_active_search_handles(), 0);
    // TearDown's deinitialisation is now the last one.
}

// Runs without the fixture, so the count is zero. The extra call returns 0 and does not go
// negative.
TEST(DocumentsLayer, UnmatchedDeinitialisationLogs) {
    zvtest::LogCapture logs;
    EXPECT_EQ(parse_xml_deinitialize(), 0);
    EXPECT_EQ(logs.count("Unmatched call to parse_xml_deinitialize()"), 1u);
}

TEST(DocumentsLayer, ErrorCollectionSkipsPointerLines) {
    zvtest::LogCapture logs;
    char buf[PARSE_XML_ERROR_BUFFER_SIZE];
    // The messages are joined into one line in a buffer of fixed size, which the caller provides.
    ASSERT_EQ(parse_xml_append_errors(fixture("malformed.conf").c_str(), buf), 0);
    std::string text(buf);
    EXPECT_NE(text.find("Opening and ending tag mismatch"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(" ^"), std::string::npos);
    EXPECT_EQ(text[0], ' ');
    EXPECT_GE(logs.count("XML: "), 2u);
    size_t pointer_lines = 0; // logged, though not collected
    // back() is evaluated only after "XML: " was found, so it is not called on an empty line. Each
    // match adds 1.
    for (const std::string &l : logs.lines())
        pointer_lines += l.find("XML: ") != std::string::npos && l.back() == '^';
    EXPECT_GE(pointer_lines, 1u);
}

TEST(DocumentsLayer, Wrappers) {
    // Plain parsing applies no version rule, so this fixture keeps the root it loses when loaded
    // with a version 2 set.
    xmlDocPtr doc = uacParseFile(fixture("version3.conf").c_str());
    ASSERT_NE(doc, nullptr);
    xmlNodePtr root = uacDocGetRootElement(doc);
    EXPECT_STREQ(uacGetNodeName(root), "conf");
    char *v = uacGetProp(root, "version");
    EXPECT_STREQ(v, "3");
    // The property is a separate string that the caller frees, apart from the document.
    zv_uac_call_uacFree(v);
    uacFreeDoc(doc);
}

} // namespace
