/*
 * Exercises the behaviour that option sets share: reading values from XML, looking options up by
 * name, overriding, validating, translating variables and copying. Most tests load a small
 * document, build a test set from it and drive it through the function table at base.vftbl, then
 * look at its fields, sources and warnings. Option values, the source array and the generic form
 * describe the same options and are tied together by the IDX_ constants. The later tests turn to
 * the http server and database sets and to the extraction helpers underneath. Option sets and
 * variable trees are ended by the test that creates them.
 */
#include "parse_config_options.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "parse_config_options_database.h"
#include "parse_config_options_http_server.h"
#include "support/parse_config_options_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

using PcoBase = zvtest::OptionSetTest;

// Builds a test set without variables; a null configuration gives one with default values. The
// caller destroys the result. CheckTag needs variables and calls tmpl::create directly instead.
test_set_t *make(zv_uac_conf_file_set_t *set) {
    return make_test_set(set);
}

// The record layout follows the table: paths are compile-time arrays.
static_assert(_xml_path_alpha[0] == PHCN_TAG_listen && _xml_path_alpha[1] == PHCN_TAG_port &&
              _xml_path_alpha[2] == PHCN_PATH_END);
// A path need not simply descend through elements: this one begins with a step to the parent, and
// the next has an attribute as its second step. A wrong table stops the build and not a test run.
static_assert(_xml_path_delta[0] == PHCN_PARENT_STEP);
static_assert(_xml_path_zeta[1] == PHCN_ATTR_Port);

// Only the name is configured, so eta is the one option here with a source and a set flag; the
// others keep their defaults. A null source is how an absent option is told from one configured
// with its default value.
TEST_F(PcoBase, AbsentOptionsKeepDefaultsAndAreNotSet) {
    test_set_t *s = make(load("<trunk><name>given</name></trunk>"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->alpha, 1u);
    EXPECT_EQ(s->beta, nullptr);
    EXPECT_EQ(s->gamma_INTERNAL, 5);
    EXPECT_EQ(s->theta, 1);
    EXPECT_STREQ(s->eta, "given");
    EXPECT_EQ(s->source[IDX_alpha], nullptr);
    EXPECT_NE(s->source[IDX_eta], nullptr);
    size_t count = 0;
    zv_uac_generic_member_t *form = s->base.vftbl->get_generic_form(s, &count);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(count, (size_t)IDX_COUNT_);
    // The form has one entry more than count says; type -1 marks that terminator, so it can be
    // walked without knowing the count.
    EXPECT_EQ(form[count].type, -1);
    EXPECT_EQ(form[IDX_alpha].set, 0);
    EXPECT_EQ(form[IDX_eta].set, 1);
    // The entry points at the field inside the set and does not hold a copy, so reading through it
    // shows the current value.
    EXPECT_EQ(form[IDX_alpha].value, &s->alpha);
    EXPECT_STREQ(form[IDX_alpha].null_text, "ZV_NULL");
    EXPECT_EQ(s->finalize_calls, 1);
    object_destroy(s);
}

// "12x" is not a number and "medium" is no value theta accepts. The set is still created, both
// options fall back to their default of 1, and two warnings are left on it.
TEST_F(PcoBase, BadValueWarnsAndKeepsDefault) {
    test_set_t *s =
        make(load("<trunk><listen><port>12x</port></listen><capacity>medium</capacity></trunk>"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->alpha, 1u);
    EXPECT_EQ(s->theta, 1);
    int parse_warnings = 0;
    // Only parse warnings are counted, so warnings of another kind on the list would not disturb
    // the result.
    for (zv_uac_warning_t *w = s->base.warnings; w; w = w->next)
        parse_warnings += w->code == EUACPARSE;
    EXPECT_EQ(parse_warnings, 2);
    object_destroy(s);
}

// Names must match in full: "alph" does not find alpha. An unknown name is reported differently by
// each call: a null path, index 0, ENOENT from the member lookup and EINVAL from the string check.
TEST_F(PcoBase, SlotsByName) {
    test_set_t *s = make(nullptr);
    ASSERT_NE(s, nullptr);
    const char *desc = nullptr;
    EXPECT_EQ(s->base.vftbl->get_description(s, "beta", &desc, nullptr), 0);
    EXPECT_STREQ(desc, "second option");
    // Compares addresses, not contents: the call hands out the static path array itself, so the
    // caller must not free it.
    EXPECT_EQ(s->base.vftbl->get_query_path_by_name(s, "alpha"), _xml_path_alpha.data());
    EXPECT_EQ(s->base.vftbl->get_query_path_by_name(s, "alph"), nullptr);
    EXPECT_EQ(s->base.vftbl->get_meta_index_by_name(s, "alpha"), 99001);
    EXPECT_EQ(s->base.vftbl->get_meta_index_by_name(s, "nope"), 0);
    zv_uac_generic_member_t *entry = nullptr;
    EXPECT_EQ(zv_uac_get_member_by_name(s, "nope", &entry), ENOENT);
    const char *msg = nullptr;
    EXPECT_EQ(s->base.vftbl->check_xml_string(s, "alpha", "17", &msg), 0);
    EXPECT_NE(s->base.vftbl->check_xml_string(s, "alpha", "x", &msg), 0);
    EXPECT_EQ(s->base.vftbl->check_xml_string(s, "theta", "high", &msg), 0);
    EXPECT_EQ(s->base.vftbl->check_xml_string(s, "nope", "1", &msg), EINVAL);
    object_destroy(s);
}

// Unknown names and indexes outside the table are refused with EINVAL. IDX_COUNT_ is one past the
// last option and -1 is below the first.
TEST_F(PcoBase, OverrideErrors) {
    test_set_t *s = make(nullptr);
    ASSERT_NE(s, nullptr);
    zv_uac_warning_t *w = nullptr;
    EXPECT_EQ(s->base.vftbl->override_member(s, "nope", "1", &w), EINVAL);
    // The calls add to the same list w, so the helper counts warnings by their text and the list
    // is released once at the end.
    EXPECT_EQ(warnings_with(w, "test objects have no member named nope"), 1u);
    EXPECT_EQ(s->base.vftbl->override_member_by_index(s, IDX_COUNT_, "1", &w), EINVAL);
    EXPECT_EQ(warnings_with(w, "Option index 8 is too high for a test.  Can't be greater than 8."),
              1u);
    EXPECT_EQ(s->base.vftbl->override_member_by_index(s, -1, "1", &w), EINVAL);
    EXPECT_EQ(s->base.vftbl->get_description(s, "nope", nullptr, &w), EINVAL);
    // The refused calls must leave the set usable: a valid override still succeeds afterwards.
    EXPECT_EQ(s->base.vftbl->override_member_by_index(s, IDX_alpha, "7", &w), 0);
    EXPECT_EQ(s->alpha, 7u);
    zv_uac_release_warning(&w);
    object_destroy(s);
}

// One row: the override text, the value alpha holds beforehand and the value it must hold
// afterwards.
struct conditional_case {
    const char *text;
    uint32_t start;
    uint32_t expect;
};

// "?20:30" sets 30 only if the value is 20 now, so 20 becomes 30 and 25 stays. "?!20:30" is the
// reverse: 25 becomes 30 and 20 stays. A plain "40" always applies. A condition that does not hold
// still returns 0, so the result does not tell whether the value changed.
TEST_F(PcoBase, ConditionalOverride) {
    const conditional_case cases[] = {
        {"?20:30", 20, 30},  {"?20:30", 25, 25}, {"?!20:30", 25, 30},
        {"?!20:30", 20, 20}, {"40", 20, 40},
    };
    for (const auto &c : cases) {
        test_set_t *s = make(nullptr);
        ASSERT_NE(s, nullptr);
        // The starting value is put in place through an unconditional override, on a new set for
        // each row so that no row sees the value left by the one before.
        ASSERT_EQ(
            s->base.vftbl->override_member(s, "alpha", std::to_string(c.start).c_str(), nullptr),
            0);
        EXPECT_EQ(s->base.vftbl->override_member(s, "alpha", c.text, nullptr), 0) << c.text;
        EXPECT_EQ(s->alpha, c.expect) << c.text << " from " << c.start;
        object_destroy(s);
    }
    // "?" without ":" is taken literally.
    test_set_t *s = make(nullptr);
    ASSERT_EQ(s->base.vftbl->override_member(s, "beta", "?what", nullptr), 0);
    EXPECT_STREQ(s->beta, "?what");
    object_destroy(s);
}

// Starts from a string read out of the XML, so the first override replaces a parsed value and the
// later ones replace overridden values. ZV_NULL is the null_text shown by the generic form and
// puts the null case in the middle of the sequence.
TEST_F(PcoBase, OverrideReplacesStringsWithoutLeaks) {
    test_set_t *s = make(load("<trunk><listen><address>a</address></listen></trunk>"));
    ASSERT_NE(s, nullptr);
    for (const char *v : {"b", "c", "ZV_NULL", "d"})
        ASSERT_EQ(s->base.vftbl->override_member(s, "beta", v, nullptr), 0) << v;
    EXPECT_STREQ(s->beta, "d");
    zv_uac_generic_member_t *e = nullptr;
    ASSERT_EQ(zv_uac_get_member_by_name(s, "beta", &e), 0);
    EXPECT_EQ(e->set, 1);
    object_destroy(s); // ASan reports any value left behind
}

// An alpha of 99 makes finalize override beta, and an override runs finalize again. The count has
// to end at 2: the outer call and the one caused by beta. A higher count would mean that the
// nested finalize had started another round.
TEST_F(PcoBase, FinalizeOverridingAnotherOptionDoesNotRecurse) {
    test_set_t *s = make(load("<trunk><listen><port>99</port></listen></trunk>"));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->beta, "derived");
    // The constructor's finalize, and once more for the override of beta.
    EXPECT_EQ(s->finalize_calls, 2);
    // Resets the counter so that only the next override is measured. Alpha is already 99 and beta
    // already derived, yet the count is 2 again.
    s->finalize_calls = 0;
    EXPECT_EQ(s->base.vftbl->override_member(s, "alpha", "99", nullptr), 0);
    EXPECT_EQ(s->finalize_calls, 2);
    object_destroy(s);
}

// One broken rule, a port of 0, at three levels: the plain call returns EINVAL with a warning,
// strictness 4 returns 0 and only logs, and -1 returns 0 with no warning.
TEST_F(PcoBase, CrossValidationLevels) {
    test_set_t *s = make(load("<trunk><listen><port>0</port></listen></trunk>"));
    ASSERT_NE(s, nullptr);
    zv_uac_warning_t *w = nullptr;
    EXPECT_EQ(zv_uac_cross_validate(s, &w), EINVAL);
    EXPECT_EQ(warnings_with(w, "alpha must not be 0"), 1u);
    // Also has to set w back to null, because the checks further down expect null after calls that
    // add nothing.
    zv_uac_release_warning(&w);
    {
        zvtest::LogCapture logs;
        EXPECT_EQ(s->base.vftbl->cross_validate_ex(s, &w, 4), 0);
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(logs.count("Configuration: alpha must not be 0"), 1u);
    }
    EXPECT_EQ(s->base.vftbl->cross_validate_ex(s, &w, -1), 0);
    EXPECT_EQ(w, nullptr);
    object_destroy(s);
}

// Follows a string through translation, revert, a second translation and an override. The original
// text has to be kept beside the translated one, or the revert could not bring "$(role)" back.
TEST_F(PcoBase, TranslateAndRevertStringVariables) {
    test_set_t *s =
        make(load("<trunk><name>role is "
                  "$(role)</name><listen><address>$(missing)</address></listen></trunk>"));
    ASSERT_NE(s, nullptr);
    zv_binary_tree_t *tree = nullptr;
    ASSERT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&tree), 0);
    ASSERT_EQ(zv_binary_tree_set_node_string(tree, "role", "server"), 0);
    // A variable that cannot be resolved makes the result nonzero but does not stop the others:
    // eta is translated while beta keeps its "$(missing)" text.
    EXPECT_NE(zv_uac_translate_string_vars(s, tree), 0); // the missing variable is reported
    EXPECT_STREQ(s->eta, "role is server");
    EXPECT_STREQ(s->beta, "$(missing)");
    // The revert comes before the next translation because "client" can only be put in where
    // "$(role)" stands in the text again.
    EXPECT_EQ(zv_uac_revert_string_vars(s), 0);
    EXPECT_STREQ(s->eta, "role is $(role)");
    // Supplies a single variable by name and value instead of a tree. It returns ENOENT, yet eta
    // has been translated, so an error here does not mean that nothing changed.
    EXPECT_EQ(zv_uac_post_string_vars(s, "role", "client", nullptr), ENOENT);
    EXPECT_STREQ(s->eta, "role is client");
    // An override after a translation replaces both the translation and the original.
    EXPECT_EQ(s->base.vftbl->override_member(s, "eta", "fresh", nullptr), 0);
    // After the override no original is left to return to, so the revert succeeds and changes
    // nothing.
    EXPECT_EQ(zv_uac_revert_string_vars(s), 0);
    EXPECT_STREQ(s->eta, "fresh");
    zv_binary_tree_destroy(tree, nullptr);
    object_destroy(s);
}

// A tag is one of the variables the set was created with, compared with a pattern: "server"
// matches "serv*". A known tag with another value gives EINVAL; an unknown tag gives ENOENT even
// for "*", and so does a null object.
TEST_F(PcoBase, CheckTag) {
    zv_binary_tree_t *vars = nullptr;
    ASSERT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&vars), 0);
    ASSERT_EQ(zv_binary_tree_set_node_string(vars, "role", "server"), 0);
    // The tree stays the property of the test, which destroys it only after the last check on the
    // set.
    test_set_t *s = tmpl::create(nullptr, nullptr, vars, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zv_uac_check_tag(s, "role", "serv*"), 0);
    EXPECT_EQ(zv_uac_check_tag(s, "role", "client"), EINVAL);
    EXPECT_EQ(zv_uac_check_tag(s, "nope", "*"), ENOENT);
    EXPECT_EQ(zv_uac_check_tag(nullptr, "role", "*"), ENOENT);
    zv_binary_tree_destroy(vars, nullptr);
    object_destroy(s);
}

// The default object is the same whether it is asked for through a set or with null. Destroying it
// must have no effect, as later callers get the same pointer.
TEST_F(PcoBase, DefaultObjectIsSharedAndNeverDestroyed) {
    test_set_t *s = make(nullptr);
    ASSERT_NE(s, nullptr);
    auto *def = static_cast<test_set_t *>(s->base.vftbl->get_global_default(s));
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def, s->base.vftbl->get_global_default(nullptr));
    EXPECT_STREQ(def->eta, "plain");
    EXPECT_EQ(def->finalize_calls, 0); // the default object is built without finalize
    object_destroy(def);
    // Reading the fields after the destroy is deliberate: the string and the function table must
    // both still be in place.
    EXPECT_STREQ(def->eta, "plain");
    EXPECT_EQ(def->base.vftbl, &test_set_vftbl);
    object_destroy(s);
}

// The caller may supply the memory for a set, and create then returns that same address.
TEST_F(PcoBase, CallerRecordIsFilledAndTornDownWithoutFree) {
    test_set_t record;
    // Fills the record with a nonzero pattern first, so that a field create fails to initialise
    // does not pass for zero or null by luck.
    memset(&record, 0xA5, sizeof(record));
    test_set_t *s = tmpl::create(&record, load("<trunk><name>x</name></trunk>"), nullptr, nullptr);
    ASSERT_EQ(s, &record);
    EXPECT_STREQ(record.eta, "x");
    // The record lives on the stack, so the destructor is called directly with 0 to end the
    // contents without freeing the record itself.
    record.base.vftbl->object.destructor(&record, 0);
}

// Checks a number, a string with a markup character and a two-item list. The "&lt;" in the XML is
// read as "<" and must come out of the copy unchanged.
TEST_F(PcoBase, DuplicateKeepsConfiguredValues) {
    test_set_t *s =
        make(load("<trunk><listen><port>42</port><address>a&lt;b</address></listen>"
                  "<excludes><exclude>x</exclude><exclude>y</exclude></excludes></trunk>"));
    ASSERT_NE(s, nullptr);
    auto *copy = static_cast<test_set_t *>(s->base.vftbl->duplicate(s));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->alpha, 42u);
    EXPECT_STREQ(copy->beta, "a<b");
    EXPECT_EQ(zv_uac_string_list_item_count(copy->epsilon), 2);
    EXPECT_EQ(copy->source[IDX_alpha], nullptr); // sources stay with their own set
    // A copy of the copy still carries the configured values.
    auto *second = static_cast<test_set_t *>(copy->base.vftbl->duplicate(copy));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->alpha, 42u);
    EXPECT_STREQ(second->beta, "a<b");
    object_destroy(second);
    object_destroy(copy);
    object_destroy(s);

    // A set with nothing configured is copied too, and its defaults must arrive unchanged.
    test_set_t *plain = make(nullptr);
    auto *dup = static_cast<test_set_t *>(plain->base.vftbl->duplicate(plain));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->alpha, 1u);
    EXPECT_STREQ(dup->eta, "plain");
    object_destroy(dup);
    object_destroy(plain);
}

// The peer_domain attribute on an element is a pattern compared with the variable of that name.
// "a.example" matches "*.example", so the second element supplies the value 2 although it comes
// later in the document.
TEST_F(PcoBase, FitnessRulesChooseTheElement) {
    zv_uac_conf_file_set_t *set =
        load("<http_server><http_port peer_domain=\"*.other\">1</http_port></http_server>"
             "<http_server><http_port peer_domain=\"*.example\">2</http_port></http_server>");
    zv_binary_tree_t *vars = nullptr;
    ASSERT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&vars), 0);
    ASSERT_EQ(zv_binary_tree_set_node_string(vars, "peer_domain", "a.example"), 0);
    auto *s = create_object_zv_uac_http_server_option_set_param(nullptr, set, vars);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->http_port, 2u);
    const char *value = nullptr;
    EXPECT_EQ(zv_binary_tree_get_node_string(vars, "peer_domain", &value), 0);
    EXPECT_STREQ(value, "a.example"); // the caller's tree is unchanged
    zv_binary_tree_destroy(vars, nullptr);
    object_destroy(s);

    // Without rules the first element supplies the value.
    auto *first = create_object_zv_uac_http_server_option_set(
        nullptr, load("<http_server><http_port>5</http_port></http_server>"
                      "<http_server><http_port>6</http_port></http_server>"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->http_port, 5u);
    object_destroy(first);
}

// Which element an option is read from: the best-scoring one for a reader
// with variables, the first one when the alternates are kept or there are no
// variables. The alternates always lead with the element chosen.
TEST_F(PcoBase, KeptAlternatesTakeTheFirstElement) {
    // Both elements match the path, but only the second fits the variable. Port 2 therefore shows
    // a choice by score and port 1 a choice by position.
    zv_uac_conf_file_set_t *set =
        load("<http_server><http_port peer_domain=\"*.other\">1</http_port></http_server>"
             "<http_server><http_port peer_domain=\"*.example\">2</http_port></http_server>");
    xmlNodePtr *roots = zv_uac_conf_file_set_get_root_set(set);
    const int32_t path[] = {PHCN_TAG_http_server, PHCN_TAG_http_port, PHCN_PATH_END};
    zv_binary_tree_t *vars = nullptr;
    ASSERT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&vars), 0);
    ASSERT_EQ(zv_binary_tree_set_node_string(vars, "peer_domain", "a.example"), 0);
    struct Case {
        bool variables;
        bool alternates;
        uint32_t port; // of the element chosen
    } cases[] = {
        {true, false, 2},
        {true, true, 1},
        {false, true, 1},
        {false, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "variables " << c.variables << ", alternates " << c.alternates);
        xmlNodePtr source = nullptr;
        xmlNodePtr *alternates = nullptr;
        // The default passed in is 0, which neither element holds, so a read that found nothing
        // cannot look like a result. A null alternates argument means that the caller does not
        // want the list.
        EXPECT_EQ(zv_uac_detail::_pco_extract_u_int32_t(0, path, roots, nullptr, &source, nullptr,
                                                        c.alternates ? &alternates : nullptr,
                                                        c.variables ? vars : nullptr),
                  c.port);
        ASSERT_NE(source, nullptr);
        if (c.alternates) {
            // Two elements match, so the array holds the chosen one, the other one and a closing
            // null.
            ASSERT_NE(alternates, nullptr);
            EXPECT_EQ(alternates[0], source);
            ASSERT_NE(alternates[1], nullptr);
            EXPECT_EQ(alternates[2], nullptr);
        }
        // The caller frees the array but not the nodes, which belong to the loaded document. In
        // rows that did not ask for alternates the pointer is still null, and free accepts that.
        free(alternates);
    }
    zv_binary_tree_destroy(vars, nullptr);
}

// Three trunk elements match the path, and the array must list the three names with the chosen
// node first and a null at the end.
TEST_F(PcoBase, GatherAlternates) {
    zv_uac_conf_file_set_t *set = load("<trunk><name>a</name></trunk><trunk><name>b</name></trunk>"
                                       "<trunk><name>c</name></trunk>");
    xmlNodePtr *roots = zv_uac_conf_file_set_get_root_set(set);
    xmlNodePtr source = nullptr;
    xmlNodePtr *alternates = nullptr;
    const int32_t path[] = {PHCN_TAG_trunk, PHCN_TAG_name, PHCN_PATH_END};
    xmlNodePtr chosen =
        zv_uac_detail::_gather_node_info(path, roots, &source, &alternates, nullptr);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen, source);
    ASSERT_NE(alternates, nullptr);
    int n = 0;
    while (alternates[n])
        n++;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(alternates[0], chosen);
    free(alternates);
    // Without roots there is nothing to search: the result is null, and source, which still held
    // the node from the call above, has to be cleared as well.
    EXPECT_EQ(zv_uac_detail::_gather_node_info(path, nullptr, &source, nullptr, nullptr), nullptr);
    EXPECT_EQ(source, nullptr);
}

// Reads single values without an option set around them. A hit returns the value and the node it
// came from; a miss returns the default given by the caller and a null node.
TEST_F(PcoBase, TypedReaders) {
    zv_uac_conf_file_set_t *set = load("<trunk><value>17</value><name> text </name></trunk>");
    xmlNodePtr *roots = zv_uac_conf_file_set_get_root_set(set);
    const int32_t value_path[] = {PHCN_TAG_trunk, PHCN_TAG_value, PHCN_PATH_END};
    const int32_t name_path[] = {PHCN_TAG_trunk, PHCN_TAG_name, PHCN_PATH_END};
    // The document has no port element under trunk, so this path serves for the miss.
    const int32_t none_path[] = {PHCN_TAG_trunk, PHCN_TAG_port, PHCN_PATH_END};
    xmlNodePtr src = nullptr;
    zv_uac_warning_t *w = nullptr;
    EXPECT_EQ(zv_uac_detail::_pco_extract_int32_t(3, value_path, roots, nullptr, &src, &w, nullptr,
                                                  nullptr),
              17);
    EXPECT_NE(src, nullptr);
    // src still points at the node of the previous read, so the null check after this call shows
    // that a miss resets it.
    EXPECT_EQ(zv_uac_detail::_pco_extract_int32_t(3, none_path, roots, nullptr, &src, &w, nullptr,
                                                  nullptr),
              3);
    EXPECT_EQ(src, nullptr);
    // The same text, 17, read as a double; the default of 1.5 would show up if the read failed.
    EXPECT_DOUBLE_EQ(zv_uac_detail::_pco_extract_double(1.5, value_path, roots, nullptr, &src, &w,
                                                        nullptr, nullptr),
                     17.0);
    // Surrounding blanks are removed, so " text " becomes "text". The string is allocated for the
    // caller, who frees it.
    char *text = zv_uac_detail::_pco_extract_trimmed_char_ptr(nullptr, name_path, roots, nullptr,
                                                              &src, &w, nullptr, nullptr);
    EXPECT_STREQ(text, "text");
    free(text);
    // w was handed to every read above, so this also shows that a missing element is no reason for
    // a warning.
    EXPECT_EQ(w, nullptr);
}

// A database set counts as its own class and as the base class, but not as the sibling class
// client. Kinship comes from the base table, so a set accepted as everything would fail on the
// last check.
TEST_F(PcoBase, ClassMasksFollowTheBaseTable) {
    auto *db = create_object_zv_uac_database_option_set(nullptr, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(object_is_a(db, OBJECT_CLASS_BASE_OPTION_SET));
    EXPECT_TRUE(object_is_a(db, OBJECT_CLASS_DATABASE));
    EXPECT_FALSE(object_is_a(db, OBJECT_CLASS_CLIENT));
    object_destroy(db);
}

} // namespace
