/*
 * Runs path searches over one small CONF document and checks which elements come back, in what
 * order and with which scores. SetUp parses and decorates the document, fills table_ with the
 * built-in scoring functions and installs map_source, so that formulas read their variables from
 * the vars_ map a test fills. Paths reach the search either as integer arrays, which the helpers
 * build from written text, or as variadic arguments mixed with predicates. A handle given back by
 * a search has to be freed before TearDown, which expects none to be active.
 */
#include "uac_search.h"

#include <errno.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include "support/zv_log_fixture.h"

namespace {

using vars_t = std::map<std::string, std::string>;

// Reports a missing name by a null *value while still returning 0, so callers have to look at the
// value and not at the return code. The text handed out lives in the map entry and stays valid
// only until that entry is changed or erased.
int map_source(void *tree, const char *name, const char **value, void **function) {
    // The function output is optional for the caller. When asked for, it is cleared, because the
    // map holds nothing but strings.
    if (function)
        *function = nullptr;
    auto *m = static_cast<vars_t *>(tree);
    auto it = m->find(name);
    *value = it == m->end() ? nullptr : it->second.c_str();
    return 0;
}

// Several values exist for one particular test: the blanks around Bob for trimming, 0x10 and "16
// apples" for integer parsing, and the Port attribute that only carol's port carries. Changing one
// of them, or the order of the groups, changes expected lists further down.
const char *kConf = R"(<CONF version="1">
  <users>
    <user><name>alice</name><id>0x10</id><port>33001</port></user>
    <user><name> Bob </name><id>16 apples</id><port>22</port></user>
    <user><name>carol</name><id>16</id><port Port="9">1</port></user>
  </users>
  <server><port>1</port><port>2</port></server>
  <groups>
    <group><name>ops</name><precedence>1</precedence></group>
    <group fitness="0"><name>none</name><precedence>2</precedence></group>
    <group cookie="a*|b*"><name>cookie</name><precedence>3</precedence></group>
    <group peer_ip_rule="10.0.0.0/8"><name>net</name><precedence>4</precedence></group>
    <group peer_ip="10.0.0.0/8" cookie="b*"><name>both</name><precedence>5</precedence></group>
  </groups>
</CONF>)";

class Search : public ::testing::Test {
protected:
    // Each step needs the one before it: decoration works on the loaded tree and is handed arena_,
    // so the heap must exist first. The loader receives the XML text itself here, not a file name.
    void SetUp() override {
        ASSERT_EQ(parse_xml_initialize(), 0);
        ASSERT_EQ(memory_heap_create(&arena_, nullptr, nullptr), 0);
        ASSERT_EQ(parse_xml_load_xml_file_ex(kConf, nullptr, &doc_), 0);
        ASSERT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(doc_), nullptr, arena_), 0);
        nodes_[0] = xmlDocGetRootElement(doc_);
        // Searches take a null-terminated list of starting elements; this one holds just the root,
        // so paths are written relative to CONF.
        nodes_[1] = nullptr;
        ASSERT_EQ(uac_fitness_insert_builtin_functions(&table_), 0);
        // The search functions take a variable tree but no source argument, so the source has to
        // be set through this global. TearDown resets it, or later tests in the process would read
        // their trees as a vars_t.
        g_parse_xml_variable_source = map_source;
    }
    // Undecorating walks the tree and therefore comes before xmlFreeDoc, and the heap used for the
    // decoration is released only after both.
    void TearDown() override {
        // Checked first and for every test in the fixture, so a search whose handle was not freed
        // fails the test that leaked it.
        EXPECT_EQ(parse_xml_active_search_handles(), 0);
        g_parse_xml_variable_source = nullptr;
        uac_formula_release_function_table(&table_);
        parse_xml_undecorate_tree(xmlDocGetRootElement(doc_));
        xmlFreeDoc(doc_);
        memory_heap_release(&arena_);
        parse_xml_deinitialize();
    }
    // Forty slots hold the longest accepted path, 32 steps plus the end mark. EXPECT is used since
    // a fatal gtest assertion cannot stand in a function that returns a value.
    std::vector<int32_t> path(const char *text) {
        std::vector<int32_t> p(40);
        EXPECT_EQ(phcn_parse_query_path(text, p.data(), p.size()), 0) << text;
        return p;
    }
    // Texts of every result of an array path (owner names for elements without text).
    std::vector<std::string> all(const char *text) {
        std::vector<std::string> out;
        std::vector<int32_t> p = path(text);
        parse_xml_search_handle_t *h = nullptr;
        // With neither variables nor a function table nothing is scored, so the loop sees every
        // structural match.
        for (xmlNodePtr n = parse_xml_get_first_matching_node_array(nodes_, &h, p.data(), nullptr,
                                                                    nullptr, nullptr);
             n; n = parse_xml_get_next_matching_node(h, nullptr)) {
            // An element without text of its own shows up as its tag in angle brackets, which
            // keeps it visible in the expected lists.
            const char *s = parse_xml_get_node_string(n);
            out.push_back(s ? s : std::string("<") + (const char *)n->name + ">");
        }
        // The next call gets the handle by value and cannot clear h, so it is still to be freed
        // after the last result. A search without results leaves h null.
        if (h)
            parse_xml_free_node_search_handle(h);
        return out;
    }
    // Names the winner by its owner name, so a hit on a child such as precedence is reported as
    // the group around it. The null check is needed because a std::string cannot be built from a
    // null pointer.
    std::string best(const char *text) {
        std::vector<int32_t> p = path(text);
        xmlNodePtr n = parse_xml_get_best_matching_node_array(nodes_, p.data(), &vars_, table_);
        return n ? parse_xml_node_owner_name(n) : "(none)";
    }
    memory_heap_t *arena_ = nullptr;
    xmlDocPtr doc_ = nullptr;
    xmlNodePtr nodes_[2];
    uac_fitness_function_t *table_ = nullptr;
    // Empty at the start of each test, as gtest builds a new fixture object per test.
    vars_t vars_;
};

// Results are not merged when a path climbs and descends again: each of the three ports leads up
// to users and from there to all three ids, giving 3 x 3 = 9 entries. The paths with no results
// use known tags that do not occur at that place; an unknown tag would already fail in path().
TEST_F(Search, ArrayPathsEnumerateInDocumentOrder) {
    const struct {
        const char *path;
        std::vector<std::string> results;
    } cases[] = {
        {"users/user/name", {"alice", " Bob ", "carol"}},
        {"server/port", {"1", "2"}},
        {"users/user/port/..", {"<user>", "<user>", "<user>"}},
        {"users/user/port/../../user/id",
         {"0x10", "16 apples", "16", "0x10", "16 apples", "16", "0x10", "16 apples", "16"}},
        {"users/user/port/@Port", {"9"}},
        {"users/group", {}},
        {"client", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(all(c.path), c.results) << c.path;
}

// Options come before the step they qualify, here the name element, and the parent step then
// climbs back to the user that owns it. Without PARSE_XML_TRIM the text " Bob " differs from
// "Bob", and "bob" needs PARSE_XML_FOLD as well.
TEST_F(Search, VariadicPredicates) {
    const struct {
        int kind;
        int flags1;
        int flags2;
        const char *text;
        std::vector<std::string> owners;
    } cases[] = {
        {PARSE_XML_EQUALS, 0, 0, "alice", {"alice"}},
        {PARSE_XML_EQUALS, 0, 0, "Bob", {}},
        {PARSE_XML_EQUALS, PARSE_XML_TRIM, 0, "Bob", {" Bob "}},
        {PARSE_XML_EQUALS, PARSE_XML_TRIM, PARSE_XML_FOLD, "bob", {" Bob "}},
        {PARSE_XML_MATCHES, 0, 0, "*l*", {"alice", "carol"}},
        {PARSE_XML_MATCHED_BY, 0, 0, "alice", {"alice"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> got;
        parse_xml_search_handle_t *h = nullptr;
        xmlNodePtr n;
        // A zero flag has to be left out, not passed along, because 0 inside a path is the step up
        // to the parent. That is why each number of flags has its own call.
        if (c.flags1 && c.flags2)
            n = parse_xml_get_first_matching_node(nodes_, &h, PHCN_TAG_users, PHCN_TAG_user,
                                                  c.flags1, c.flags2, c.kind, c.text, PHCN_TAG_name,
                                                  PHCN_PARENT_STEP, PHCN_PATH_END);
        else if (c.flags1)
            n = parse_xml_get_first_matching_node(nodes_, &h, PHCN_TAG_users, PHCN_TAG_user,
                                                  c.flags1, c.kind, c.text, PHCN_TAG_name,
                                                  PHCN_PARENT_STEP, PHCN_PATH_END);
        else
            n = parse_xml_get_first_matching_node(nodes_, &h, PHCN_TAG_users, PHCN_TAG_user, c.kind,
                                                  c.text, PHCN_TAG_name, PHCN_PARENT_STEP,
                                                  PHCN_PATH_END);
        for (; n; n = parse_xml_get_next_matching_node(h, nullptr)) {
            // Confirms that the climb took place; without it the results would be name elements.
            EXPECT_STREQ((const char *)n->name, "user");
            got.push_back(parse_xml_node_owner_name(n));
        }
        if (h)
            parse_xml_free_node_search_handle(h);
        EXPECT_EQ(got, c.owners) << c.kind << " " << c.text;
    }
}

TEST_F(Search, IntegerPredicateIsStrictAboutTheElementText) {
    // 0x10 equals 16; "16 apples" never matches; "16" does. The predicate
    // qualifies the step written after it.
    std::vector<std::string> got;
    parse_xml_search_handle_t *h = nullptr;
    // The number to compare with is passed as text, and -1 closes the argument list. There is no
    // parent step, so the results are the id elements themselves.
    for (xmlNodePtr n =
             parse_xml_get_first_matching_node(nodes_, &h, PHCN_TAG_users, PHCN_TAG_user,
                                               PARSE_XML_INT_EQUALS, "16", PHCN_TAG_id, -1);
         n; n = parse_xml_get_next_matching_node(h, nullptr))
        got.push_back(parse_xml_get_node_string(n));
    if (h)
        parse_xml_free_node_search_handle(h);
    EXPECT_EQ(got, (std::vector<std::string>{"0x10", "16"}));
}

TEST_F(Search, StringAndIntegerValues) {
    // Two ports match and the first in document order supplies the value.
    EXPECT_STREQ(parse_xml_get_string_value(nodes_, PHCN_TAG_server, PHCN_TAG_port, -1), "1");
    EXPECT_EQ(parse_xml_get_string_value(nodes_, PHCN_TAG_client, -1), nullptr);
    int64_t v = 0;
    // The return value 1 says that a number was found. The first id is 0x10, read as hexadecimal,
    // hence 16.
    EXPECT_EQ(parse_xml_get_int64_value(nodes_, &v, PHCN_TAG_users, PHCN_TAG_user, PHCN_TAG_id, -1),
              1);
    EXPECT_EQ(v, 16);
    // Preset so that the next call can show that a failed lookup returns 0 and leaves the output
    // as it was.
    v = 5;
    EXPECT_EQ(parse_xml_get_int64_value(nodes_, &v, PHCN_TAG_users, PHCN_TAG_client, -1), 0);
    EXPECT_EQ(v, 5);
    // No steps: each starting element is itself a result.
    EXPECT_EQ(parse_xml_get_first_matching_node(nodes_, nullptr, -1), nodes_[0]);
}

TEST_F(Search, PathLimitsAndInvalidValues) {
    zvtest::LogCapture logs;
    // No user element sits directly below CONF, so both searches return null whatever their
    // length. Only the log tells an accepted path of 32 steps from a refused one of 33.
    std::vector<int32_t> p(34, PHCN_TAG_user);
    p[32] = PHCN_PATH_END;
    EXPECT_EQ(parse_xml_get_first_matching_node_array(nodes_, nullptr, p.data(), nullptr, nullptr,
                                                      nullptr),
              nullptr);
    EXPECT_EQ(logs.count("depth exceeds"), 0u); // 32 steps are accepted
    p[32] = PHCN_TAG_user;
    p[33] = PHCN_PATH_END;
    EXPECT_EQ(parse_xml_get_first_matching_node_array(nodes_, nullptr, p.data(), nullptr, nullptr,
                                                      nullptr),
              nullptr);
    EXPECT_EQ(
        logs.count("parse_xml_get_first_matching_node_args: search path depth exceeds 32 levels!"),
        1u);
    int32_t bad[] = {PHCN_TAG_users, -10, PHCN_PATH_END};
    EXPECT_EQ(
        parse_xml_get_first_matching_node_array(nodes_, nullptr, bad, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(logs.count("Invalid option in XML search path!"), 1u);
    // In the array form a negative step is a tag that never matches.
    int32_t neg[] = {PHCN_TAG_users, PARSE_XML_EQUALS, PHCN_PATH_END};
    EXPECT_EQ(
        parse_xml_get_first_matching_node_array(nodes_, nullptr, neg, nullptr, nullptr, nullptr),
        nullptr);
    // Still the single entry caused by -10: the predicate code in neg added none.
    EXPECT_EQ(logs.count("Invalid option"), 1u);
    EXPECT_EQ(parse_xml_free_node_search_handle(nullptr), EINVAL);
}

// The first search sets up a trim and an equality test that nothing satisfies, which also gives
// its handle back. If the next search inherited those predicates, "nobody-here" would filter out
// all three ids.
TEST_F(Search, StaleHandleCarriesNoPredicates) {
    parse_xml_search_handle_t *h = nullptr;
    EXPECT_EQ(parse_xml_get_first_matching_node(nodes_, &h, PHCN_TAG_users, PHCN_TAG_user,
                                                PARSE_XML_TRIM, PARSE_XML_EQUALS, "nobody-here",
                                                PHCN_TAG_id, -1),
              nullptr);
    EXPECT_EQ(h, nullptr); // no result: handle given back
    EXPECT_EQ(all("users/user/id").size(), 3u);
}

TEST_F(Search, ElementScores) {
    char err[UAC_FITNESS_ERROR_SIZE];
    // Scores the root of a throwaway document that is parsed by libxml directly and never
    // decorated. The score is taken before xmlFreeDoc, since the element belongs to that document.
    auto score = [&](const char *xml) {
        xmlDocPtr d = xmlReadMemory(xml, (int)strlen(xml), "", nullptr, 0);
        int32_t s = xml_fitness_single_node(xmlDocGetRootElement(d), map_source, &vars_, table_,
                                            err, nullptr);
        xmlFreeDoc(d);
        return s;
    };
    EXPECT_EQ(score("<a/>"), 0);
    EXPECT_EQ(score("<a fitness=\"1\"/>"), 1);
    EXPECT_EQ(score("<a fitness=\"1\" other=\"x\"/>"), 1);
    EXPECT_EQ(score("<a fitness=\"0\"/>"), -1);
    // A formula that cannot be parsed scores the same -1 as one that is false.
    EXPECT_EQ(score("<a fitness=\"1+\"/>"), -1);
    EXPECT_EQ(score("<a cookie=\"b*\"/>"), -1); // no cookie variable: the rule fails
    vars_["cookie"] = "bx";
    EXPECT_EQ(score("<a cookie=\"b*\"/>"), 1);
    EXPECT_EQ(score("<a cookie=\"c*\"/>"), -1);
    vars_["peer_ip"] = "10.1.2.3";
    // Two rules that hold give 3, not 2. No variable is called cookie_x, yet the attribute counts
    // as a cookie rule and matches "bx"; were it ignored, the address rule alone would give 1.
    EXPECT_EQ(score("<a peer_ip=\"10.0.0.0/8\" cookie_x=\"b*\"/>"), 3);
    EXPECT_EQ(score("<a nosuch=\"1\"/>"), 0);
    vars_["nosuch"] = "v";
    EXPECT_EQ(score("<a nosuch=\"1\"/>"), -1); // a variable-named attribute fails
    // The state attribute is exempt from the rule just shown: a variable of that name exists, but
    // the score stays 0.
    vars_["state"] = "v";
    EXPECT_EQ(score("<a state=\"1\"/>"), 0);
}

TEST_F(Search, BestMatchPrefersHighestFirstScore) {
    // No variables at all: nothing is scored and the first result wins.
    EXPECT_STREQ(parse_xml_node_owner_name(parse_xml_get_best_matching_node_array(
                     nodes_, path("groups/group").data(), nullptr, table_)),
                 "ops");
    // ops 0, none -1, cookie -1 (no cookie), net: peer_ip_rule 1, both: -1 (no cookie).
    vars_["peer_ip"] = "10.1.2.3";
    EXPECT_EQ(best("groups/group"), "net");
    // both: 1 + 1 -> 3 beats net's 1.
    vars_["cookie"] = "bz";
    EXPECT_EQ(best("groups/group"), "both");
    // Scores of the parent levels add up: precedence under a scored group.
    EXPECT_EQ(best("groups/group/precedence"), "both");
}

// Both three-a and three-b satisfy a formula and a cookie pattern and score 3 each, so only
// document order separates them.
TEST_F(Search, BestMatchTieKeepsEarlierAndNegativeNeverWins) {
    const char *xml = R"(<CONF><groups>
        <group fitness="0"><name>neg</name></group>
        <group><name>zero</name></group>
        <group fitness="1=1" cookie="*"><name>three-a</name></group>
        <group fitness="2>1" cookie="?*"><name>three-b</name></group>
      </groups></CONF>)";
    xmlDocPtr d = nullptr;
    ASSERT_EQ(parse_xml_load_xml_file_ex(xml, nullptr, &d), 0);
    ASSERT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(d), nullptr, arena_), 0);
    xmlNodePtr nodes[] = {xmlDocGetRootElement(d), nullptr};
    vars_["cookie"] = "c";
    xmlNodePtr n =
        parse_xml_get_best_matching_node_array(nodes, path("groups/group").data(), &vars_, table_);
    EXPECT_STREQ(parse_xml_node_owner_name(n), "three-a");
    // A single result scoring -1 gives nothing.
    int32_t only_neg[] = {PHCN_TAG_groups, PHCN_TAG_group, PHCN_PATH_END};
    xmlNodePtr first_only[] = {xmlDocGetRootElement(d), nullptr};
    // Without the cookie three-a and three-b drop to -1 like neg, which leaves zero, with its
    // score of 0, as the one element that can win.
    vars_.erase("cookie");
    xmlNodePtr m = parse_xml_get_best_matching_node_array(first_only, only_neg, &vars_, table_);
    EXPECT_STREQ(parse_xml_node_owner_name(m), "zero");
    parse_xml_undecorate_tree(xmlDocGetRootElement(d));
    xmlFreeDoc(d);

    // Here the path does match an element, but its score is -1, so the result is null and not that
    // lone match.
    const char *single =
        R"(<CONF><groups><group fitness="0"><name>neg</name></group></groups></CONF>)";
    ASSERT_EQ(parse_xml_load_xml_file_ex(single, nullptr, &d), 0);
    ASSERT_EQ(parse_xml_decorate_tree(xmlDocGetRootElement(d), nullptr, arena_), 0);
    xmlNodePtr sn[] = {xmlDocGetRootElement(d), nullptr};
    EXPECT_EQ(parse_xml_get_best_matching_node_array(sn, only_neg, &vars_, table_), nullptr);
    parse_xml_undecorate_tree(xmlDocGetRootElement(d));
    xmlFreeDoc(d);
}

// Enumeration does not drop failing elements: all five groups are returned, each with its own
// score in s. Only the best-match search leaves out negative ones.
TEST_F(Search, ScoresAreReportedPerResult) {
    vars_["peer_ip"] = "10.1.2.3";
    std::vector<int32_t> scores;
    std::vector<int32_t> p = path("groups/group");
    parse_xml_search_handle_t *h = nullptr;
    int32_t s = 0;
    for (xmlNodePtr n =
             parse_xml_get_first_matching_node_array(nodes_, &h, p.data(), &vars_, table_, &s);
         n; n = parse_xml_get_next_matching_node(h, &s))
        scores.push_back(s);
    if (h)
        parse_xml_free_node_search_handle(h);
    EXPECT_EQ(scores, (std::vector<int32_t>{0, -1, -1, 1, -1}));
    char err[UAC_FITNESS_ERROR_SIZE];
    xmlNodePtr net = parse_xml_get_best_matching_node_array(nodes_, p.data(), &vars_, table_);
    EXPECT_EQ(xml_fitness_downscan(net, map_source, &vars_, table_, err, nullptr), 1);
}

} // namespace
