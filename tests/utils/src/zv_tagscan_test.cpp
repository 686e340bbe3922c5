/*
 * Runs small documents through the tag scanner and compares return codes, attribute lists and log
 * lines with what is expected. Most tests fill a table of cases and pass each to check(), which
 * scans the content once from memory and once from a temporary file, so both sources must behave
 * alike. A scan follows a fixed order: init, look up a tag, copy the attributes, release the node,
 * cleanup. Tests of messages change the global debug level and put it back afterwards.
 */
#include "zv_tagscan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_log.h"

namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Follows the linked list in its own order, so comparing results also checks that attributes keep
// their document order. The strings are copied and stay valid after the node is released.
Attrs attrs_of(const zv_conf_node_t *node) {
    Attrs out;
    for (const zv_conf_attr_t *a = node->attr; a; a = a->next)
        out.emplace_back(a->name, a->value);
    return out;
}

// On failure attrs stays empty, which is why failing cases expect an empty list.
struct Result {
    int rc;
    Attrs attrs;
};

// Scans |content| for |tag| from a text held in memory.
Result scan_text(const std::string &content, const char *tag) {
    zv_conf_t conf{};
    // The conf holds a bare pointer into the caller's string, which outlives the cleanup below.
    conf.text = content.c_str();
    EXPECT_EQ(zv_conf_init(&conf), 0);
    EXPECT_EQ(conf.file.fd, -1);
    EXPECT_EQ(conf.len, content.size());
    // A non-null marker that is never followed. A failing lookup has to overwrite it with null,
    // and starting from null would hide a lookup that forgets to.
    zv_conf_node_t *node = reinterpret_cast<zv_conf_node_t *>(1);
    Result r{zv_conf_getnodeattr(&conf, tag, &node), {}};
    if (r.rc == 0) {
        EXPECT_STREQ(node->name, tag);
        EXPECT_EQ(node->reserved, nullptr);
        r.attrs = attrs_of(node);
    } else {
        EXPECT_EQ(node, nullptr);
    }
    // Also reached with null after a failed lookup, which release must accept.
    zv_conf_releasenode(node);
    EXPECT_EQ(zv_conf_cleanup(&conf), 0);
    return r;
}

// The same from a file holding |content|.
Result scan_file(const std::string &content, const char *tag) {
    zvtest::TempDir dir;
    dir.write("conf.xml", content);
    // Kept in a named variable because the conf stores only the pointer, and it is needed until
    // cleanup.
    std::string path = dir.join("conf.xml");
    zv_conf_t conf{};
    conf.path = path.c_str();
    EXPECT_EQ(zv_conf_init(&conf), 0);
    EXPECT_TRUE(zv_file_valid(&conf.file));
    zv_conf_node_t *node = reinterpret_cast<zv_conf_node_t *>(1);
    Result r{zv_conf_getnodeattr(&conf, tag, &node), {}};
    if (r.rc == 0) {
        EXPECT_STREQ(node->name, tag);
        r.attrs = attrs_of(node);
    } else {
        EXPECT_EQ(node, nullptr);
    }
    zv_conf_releasenode(node);
    EXPECT_EQ(zv_conf_cleanup(&conf), 0);
    // Cleanup must put the descriptor back to -1, so the conf does not keep the number of a closed
    // file.
    EXPECT_EQ(conf.file.fd, -1);
    return r;
}

struct Case {
    const char *name;
    std::string content;
    int rc;
    Attrs attrs;
};

// Every case runs on a text and on a file with the same content.
void check(const Case &c, const char *tag = "port") {
    // Adds the case name, and below it the source, to each failure message; without them a failure
    // in a table would not show its row.
    SCOPED_TRACE(c.name);
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "file source" : "text source");
        Result r = file ? scan_file(c.content, tag) : scan_text(c.content, tag);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.attrs, c.attrs);
    }
}

TEST(TagScan, Attributes) {
    // The scanner is simpler than full XML. Only double quotes delimit, and blanks outside them
    // are dropped, so a='1' b="2" is one attribute: after the first equals sign the text '1'b= is
    // collected, then 2 from inside the quotes, giving '1'b=2. A right angle ends the tag only
    // outside quotes, and an attribute still unfinished there is dropped without an error. A quote
    // where a name or equals sign is due is an error and ends the scan, even if a good tag
    // follows.
    const Case cases[] = {
        {"blanks outside quotes dropped, inside kept",
         R"(<port a="1" b = "x y"/>)",
         0,
         {{"a", "1"}, {"b", "x y"}}},
        {"tabs and line ends between attributes",
         "<port\n  a=\"1\"\n\tb=\"2\"\r\n/>",
         0,
         {{"a", "1"}, {"b", "2"}}},
        {"value keeps all blanks", "<port v=\" a\tb \n\">", 0, {{"v", " a\tb \n"}}},
        {"empty value", R"(<port value="">)", 0, {{"value", ""}}},
        {"no attributes", "<port>", 0, {}},
        {"empty tag", "<port/>", 0, {}},
        {"right angle inside value", R"(<port a="x>y" b="2">)", 0, {{"a", "x>y"}, {"b", "2"}}},
        {"unfinished attribute dropped", R"(<port a="1" b=>)", 0, {{"a", "1"}}},
        {"equals after the name is value text", R"(<port a=="1">)", 0, {{"a", "=1"}}},
        {"single quotes do not delimit", R"(<port a='1' b="2">)", 0, {{"a", "'1'b=2"}}},
        {"first tag wins", R"(<port a="1"/><port a="2"/>)", 0, {{"a", "1"}}},
        {"inside a document",
         R"(<?xml version="1.0"?><conf><port a="1"/></conf>)",
         0,
         {{"a", "1"}}},
        {"longer name does not match", R"(<portx value="1"/>)", EXMLPARSER, {}},
        {"longer name skipped", R"(<portx value="1"/><port value="3">)", 0, {{"value", "3"}}},
        {"shorter name does not match", R"(<por value="1"/>)", EXMLPARSER, {}},
        {"closing tag never matches", R"(</port><port a="1">)", 0, {{"a", "1"}}},
        {"double angle", R"(<<port a="1">)", 0, {{"a", "1"}}},
        {"missing", "<conf/>", EXMLPARSER, {}},
        {"empty input", "", EXMLPARSER, {}},
        {"input ends inside the tag", R"(<port a="1")", EXMLPARSER, {}},
        {"input ends inside a value", R"(<port a="1)", EXMLPARSER, {}},
        {"empty name", R"(<port ="1">)", EXMLPARSER, {}},
        {"quote before a name", R"(<port "1">)", EXMLPARSER, {}},
        {"quote before equals", R"(<port a"1">)", EXMLPARSER, {}},
        {"parse error stops the scan", R"(<port "x"><port a="1">)", EXMLPARSER, {}},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(TagScan, Comments) {
    // A comment closes only at exactly two dashes and a right angle. With three dashes it stays
    // open, swallows the tag behind it and the lookup fails. The opener must directly follow the
    // left angle: in <p!-- the name has already begun, so no comment starts and the port tag after
    // it is found. A broken opener such as <!- does not hide a following tag either.
    const Case cases[] = {
        {"tag right after a comment",
         R"(<!-- <port value="1"/> --><port value="2"/>)",
         0,
         {{"value", "2"}}},
        {"tag after a comment and a blank",
         R"(<!-- <port value="1"/> --> <port value="2"/>)",
         0,
         {{"value", "2"}}},
        {"empty comment", R"(<!----><port a="1">)", 0, {{"a", "1"}}},
        {"dashes inside comment", R"(<!-- a - b -- c -x-> --><port a="1">)", 0, {{"a", "1"}}},
        {"malformed end does not close", R"(<!-- x ---><port a="1">)", EXMLPARSER, {}},
        {"unclosed comment", R"(<!-- <port a="1">)", EXMLPARSER, {}},
        {"tag name then dashes is no comment", R"(<p!-- x --><port a="1">)", 0, {{"a", "1"}}},
        {"only the first comment opener counts", R"(<!-<port a="1">)", 0, {{"a", "1"}}},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(TagScan, TagStartingLikeComment) {
    // The tag sought shares its first character with the comment opener, so the two can be told
    // apart only at the character after it.
    check({"comment is not the tag", R"(<!-- x --><!x a="1">)", 0, {{"a", "1"}}}, "!x");
}

TEST(TagScan, AttributeLength) {
    // The limit is inclusive and counts name and value separately: a name of the full length still
    // passes with a value of one byte. One byte more in either gives EBUFFER, not a shortened
    // attribute.
    const std::string longest(ZV_CONF_ATTR_MAX, 'v');
    const std::string too_long(ZV_CONF_ATTR_MAX + 1, 'v');
    const Case cases[] = {
        {"longest value", "<port a=\"" + longest + "\">", 0, {{"a", longest}}},
        {"value of 10240 bytes", "<port a=\"" + too_long + "\">", EBUFFER, {}},
        {"longest name", "<port " + longest + "=\"1\">", 0, {{longest, "1"}}},
        {"name of 10240 bytes", "<port " + too_long + "=\"1\">", EBUFFER, {}},
        {"each attribute has its own limit",
         "<port a=\"" + longest + "\" b=\"" + longest + "\">",
         0,
         {{"a", longest}, {"b", longest}}},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(TagScan, MessagesForText) {
    zvtest::LogCapture logs;
    // The level is global to the process, so it is saved here and restored before the error
    // messages are checked, which have to appear at the normal level too.
    int saved = g_dbg_level;
    g_dbg_level = 2;
    EXPECT_EQ(scan_text("<conf/>", "port").rc, EXMLPARSER);
    // A missing tag and a syntax error both return EXMLPARSER; only the log line tells them apart.
    EXPECT_EQ(logs.count("DBG Getting node with tag port from supplied XML buffer"), 1u);
    EXPECT_EQ(logs.count("DBG Tag not found in supplied XML buffer"), 1u);
    g_dbg_level = saved;

    // Drops the debug lines so that the counts below start from zero.
    logs.clear();
    EXPECT_EQ(scan_text(R"(<port ="1">)", "port").rc, EXMLPARSER);
    EXPECT_EQ(logs.count("ERR Error parsing supplied XML buffer"), 1u);
    EXPECT_EQ(scan_text(R"(<port a"1">)", "port").rc, EXMLPARSER);
    // The text after "near" is the attribute name read so far. In a"1" that is a, while in ="1"
    // nothing has been read and the message above ends without it.
    EXPECT_EQ(logs.count("ERR Error parsing supplied XML buffer near a"), 1u);
    EXPECT_EQ(scan_text("<port a=\"" + std::string(ZV_CONF_ATTR_MAX + 1, 'v') + "\">", "port").rc,
              EBUFFER);
    EXPECT_EQ(logs.count("ERR Configuration attribute exceeds allowed length"), 1u);
}

TEST(TagScan, MessagesForFile) {
    zvtest::TempDir dir;
    dir.write("a.xml", R"(<port ="1">)");
    dir.write("b.xml", R"(<port a"1">)");
    zvtest::LogCapture logs;
    int saved = g_dbg_level;
    g_dbg_level = 2;
    for (const char *name : {"a.xml", "b.xml"}) {
        std::string path = dir.join(name);
        zv_conf_t conf{};
        conf.path = path.c_str();
        ASSERT_EQ(zv_conf_init(&conf), 0);
        zv_conf_node_t *node = nullptr;
        EXPECT_EQ(zv_conf_getnodeattr(&conf, "port", &node), EXMLPARSER);
        // The same broken file gives "not found" here and no second parse error, because
        // attributes are parsed only in a tag whose name matches. It also shows that a failed scan
        // leaves the conf usable for another.
        EXPECT_EQ(zv_conf_getnodeattr(&conf, "none", &node), EXMLPARSER);
        EXPECT_EQ(zv_conf_cleanup(&conf), 0);
        // The capture is not cleared between rounds; each count can still be 1 because the path in
        // the message differs per file.
        EXPECT_EQ(logs.count("DBG Opening conf file " + path), 1u);
        EXPECT_EQ(logs.count("DBG Getting node with tag port from conf file " + path), 1u);
        EXPECT_EQ(logs.count("DBG Tag not found in conf file " + path), 1u);
        EXPECT_EQ(logs.count("DBG Closing conf file " + path), 1u);
    }
    g_dbg_level = saved;
    EXPECT_EQ(logs.count("ERR Error parsing " + dir.join("a.xml")), 1u);
    // With a partial name the message for a file carries the LOG prefix, while the same error in a
    // text source carries ERR.
    EXPECT_EQ(logs.count("LOG Error parsing " + dir.join("b.xml") + " near a"), 1u);
}

// Each call starts again from the beginning of the source.
TEST(TagScan, RepeatedScans) {
    // The order b, a, b matters. If the second lookup went on from where b was found, it would
    // reach the later a and return x="3" instead of x="1".
    const std::string content = R"(<a x="1"/><b y="2"/><a x="3"/>)";
    zvtest::TempDir dir;
    dir.write("c.xml", content);
    std::string path = dir.join("c.xml");
    // Zeroed, so that each entry has just one source set: text in the first, path in the second.
    zv_conf_t sources[2] = {};
    sources[0].text = content.c_str();
    sources[1].path = path.c_str();
    for (zv_conf_t &conf : sources) {
        ASSERT_EQ(zv_conf_init(&conf), 0);
        for (const auto &[tag, expected] : std::vector<std::pair<const char *, Attrs>>{
                 {"b", {{"y", "2"}}}, {"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}}) {
            zv_conf_node_t *node = nullptr;
            ASSERT_EQ(zv_conf_getnodeattr(&conf, tag, &node), 0) << tag;
            EXPECT_EQ(attrs_of(node), expected) << tag;
            // Each lookup hands out a node of its own, to be released before the next one
            // overwrites the pointer.
            zv_conf_releasenode(node);
        }
        EXPECT_EQ(zv_conf_cleanup(&conf), 0);
    }
}

TEST(TagScan, BadArguments) {
    zv_conf_t conf{};
    conf.text = "<port a=\"1\">";
    ASSERT_EQ(zv_conf_init(&conf), 0);
    zv_conf_node_t *node = reinterpret_cast<zv_conf_node_t *>(1);
    EXPECT_EQ(zv_conf_getnodeattr(&conf, "port", nullptr), EINVAL);
    // The output is cleared even when the other arguments are refused, so a caller never keeps a
    // stale node.
    EXPECT_EQ(zv_conf_getnodeattr(nullptr, "port", &node), EINVAL);
    EXPECT_EQ(node, nullptr);
    // Set again because the call before cleared it; otherwise the next check would pass without
    // proving anything.
    node = reinterpret_cast<zv_conf_node_t *>(1);
    EXPECT_EQ(zv_conf_getnodeattr(&conf, nullptr, &node), EINVAL);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(zv_conf_getnodeattr(&conf, "", &node), EINVAL);

    // Neither path nor text: nothing to open, nothing to scan.
    zv_conf_t empty{};
    empty.file.fd = 0; // whatever the caller left there is never closed
    // Init accepts a conf without a source. The missing source is reported only by the lookup, as
    // EINVAL.
    EXPECT_EQ(zv_conf_init(&empty), 0);
    EXPECT_EQ(empty.file.fd, -1);
    EXPECT_EQ(zv_conf_getnodeattr(&empty, "port", &node), EINVAL);
    EXPECT_EQ(zv_conf_cleanup(&empty), 0);

    EXPECT_EQ(zv_conf_init(nullptr), EINVAL);
    EXPECT_EQ(zv_conf_cleanup(nullptr), EINVAL);
    zv_conf_releasenode(nullptr);
}

TEST(TagScan, FileErrors) {
    zvtest::TempDir dir;
    std::string missing = dir.join("missing.xml");
    zv_conf_t conf{};
    conf.path = missing.c_str();
    {
        zvtest::LogCapture logs;
        int saved = g_dbg_level;
        g_dbg_level = 1;
        // The system's error number comes back unchanged, and the log line holds the same number
        // rather than its text.
        EXPECT_EQ(zv_conf_init(&conf), ENOENT);
        g_dbg_level = saved;
        EXPECT_EQ(logs.count("Error opening conf file " + missing + ": " + std::to_string(ENOENT)),
                  1u);
    }
    EXPECT_EQ(conf.file.fd, -1);
    zv_conf_node_t *node = reinterpret_cast<zv_conf_node_t *>(1);
    // After a failed init the lookup must fail and clear the node, but the test leaves open which
    // error it gives.
    EXPECT_NE(zv_conf_getnodeattr(&conf, "port", &node), 0);
    EXPECT_EQ(node, nullptr);
    // Cleanup succeeds although nothing was opened, so callers can run it whether or not init
    // worked.
    EXPECT_EQ(zv_conf_cleanup(&conf), 0);

    // A directory opens but cannot be read: the read error comes back.
    zv_conf_t folder{};
    folder.path = dir.path().c_str();
    // Init only opens the source and does not read it, so a directory gets through here and fails
    // at the first read, inside the lookup. EISDIR must reach the caller and not be turned into
    // EXMLPARSER, which would look like a missing tag.
    ASSERT_EQ(zv_conf_init(&folder), 0);
    node = reinterpret_cast<zv_conf_node_t *>(1);
    EXPECT_EQ(zv_conf_getnodeattr(&folder, "port", &node), EISDIR);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(zv_conf_cleanup(&folder), 0);
}

} // namespace
