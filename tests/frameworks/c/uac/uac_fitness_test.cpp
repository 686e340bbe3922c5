/*
 * Tests the formula evaluator, the fitness functions a formula can call, and the table that holds
 * those functions. The fixture fills a function table, keeps the variables in a map, and hands
 * both to the evaluator, which looks variables up through a callback. A result comes back through
 * a pointer, while the return code is 0 or an errno value with its text in an error buffer. A
 * table has to be filled before a formula can call a function, and each test releases the one it
 * filled. The last tests leave the fixture out and work on a table of their own, on the global
 * table, or with a binary tree as variable source.
 */
#include "uac_fitness.h"

#include <errno.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/zv_log_fixture.h"
#include "zvcontainers.h"

namespace {

using vars_t = std::map<std::string, std::string>;

// Variable source over a vars_t passed as the opaque tree pointer. The value points into the map's
// own string, so it holds only while that entry is unchanged. A missing name gives a null value
// and still returns 0, which leaves it to the fitness function to decide whether absence is an
// error.
int map_source(void *tree, const char *name, const char **value, void **function) {
    if (function)
        *function = nullptr;
    auto *m = static_cast<vars_t *>(tree);
    auto it = m->find(name);
    *value = it == m->end() ? nullptr : it->second.c_str();
    return 0;
}

class Formula : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test evaluates against a table
    // that was not filled.
    void SetUp() override { ASSERT_EQ(uac_fitness_insert_builtin_functions(&table_), 0); }
    void TearDown() override { uac_formula_release_function_table(&table_); }
    // Evaluates against the fixture's variables and table. err_ is not cleared here and keeps the
    // text of an earlier failure.
    int eval(const char *f, int32_t *r) {
        return uac_formula_evaluate_formula(f, r, map_source, &vars_, table_, err_);
    }
    uac_fitness_function_t *table_ = nullptr;
    vars_t vars_;
    char err_[UAC_FITNESS_ERROR_SIZE] = "";
};

// Operators of equal rank group from the left: 10-2-3 is (10-2)-3 = 5, not 10-(2-3) = 11. A
// number's prefix picks its base, so 0x10 is 16, 010 is 8 and %101 is 5, while % after an operand
// is the remainder. Logical operators yield 0 or 1, so 0|0|3 is 1, not 3. The quotient of
// -2147483648/-1 does not fit an int32_t and is pinned to INT32_MIN.
TEST_F(Formula, Arithmetic) {
    const struct {
        const char *formula;
        int32_t value;
    } cases[] = {
        {"1+2*3", 7},     {"(1+2)*3", 9},
        {"10-2-3", 5},    {"7/2", 3},
        {"!0", 1},        {"!!5", 1},
        {"2=2 & 3>1", 1}, {"0x10", 16},
        {"  +4", 4},      {"-3+1", -2},
        {"010", 8},       {"%101", 5},
        {"7%3", 1},       {"1#2", 1},
        {"1^1", 0},       {"0|0|3", 1},
        {"2<1", 0},       {"! 1", 0},
        {"((2))", 2},     {"1 + 2 = 3", 1},
        {"12/2/3", 2},    {"-2147483648/-1", INT32_MIN},
    };
    for (const auto &c : cases) {
        // No row expects -99, so a result that was never written fails the comparison.
        int32_t r = -99;
        EXPECT_EQ(eval(c.formula, &r), 0) << c.formula << ": " << err_;
        EXPECT_EQ(r, c.value) << c.formula;
    }
    int32_t r = 5;
    // A null formula is accepted without a source, table or error buffer, and sets the result to
    // 0.
    EXPECT_EQ(uac_formula_evaluate_formula(nullptr, &r, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(r, 0);
}

// A failed evaluation must leave the result alone, hence the 77 checked after every row. The same
// stray character is reported differently by position: after an operand it is an unknown operator,
// at the start an unknown character. 08 is invalid because the leading 0 selects octal, which has
// no digit 8.
TEST_F(Formula, Errors) {
    const struct {
        const char *formula;
        int err;
        const char *message;
    } cases[] = {
        {"1+", EINVAL, "Formula ends with operator \"+\".  Missing value."},
        {"   ", EINVAL, "Empty formula"},
        {"5/0", ERANGE, "Divide by zero detected"},
        {"5%0", ERANGE, nullptr},
        {"(1+2", EINVAL, "Unmatched parenthesis"},
        {"1 @ 2", EINVAL, "Unrecognized operator: \"@\" (0x40)"},
        {"@", EINVAL, "Unrecognized character in formula: @"},
        {"nosuch(1)", ENOENT, "Function nosuch() not found"},
        {"cookie", EINVAL, "Function cookie has no parameter"},
        {"cookie\"x\"", EINVAL,
         "Inappropriate function parameter delimiter: \".  Should be (), {}, [] or <>"},
        {"cookie=*x", EINVAL, "Unrecognized function parameter delimiter: *"},
        {"cookie(abc", EINVAL, "Unterminated parameter for function cookie"},
        {"08", EINVAL, "Invalid numeric: 08"},
    };
    for (const auto &c : cases) {
        int32_t r = 77;
        // Without this, the message of the previous row could satisfy the comparison for this one.
        err_[0] = '\0';
        EXPECT_EQ(eval(c.formula, &r), c.err) << c.formula;
        EXPECT_EQ(r, 77) << c.formula;
        // A null message means that only the return code is fixed for this row.
        if (c.message) {
            EXPECT_STREQ(err_, c.message) << c.formula;
        }
    }
    // The parentheses balance, so the refusal comes from the nesting depth and not from a missing
    // one.
    std::string deep(100, '(');
    deep += "1" + std::string(100, ')');
    int32_t r = 0;
    EXPECT_EQ(eval(deep.c_str(), &r), EINVAL);
    // The parameter is properly closed, which leaves its length as the reason for refusal.
    std::string long_param = "cookie(" + std::string(1100, 'a') + ")";
    EXPECT_EQ(eval(long_param.c_str(), &r), EINVAL);
}

TEST_F(Formula, CookieAndProvider) {
    int32_t r = -1;
    EXPECT_EQ(eval("cookie(a*|b*)", &r), ENOENT); // no cookie variable
    EXPECT_STREQ(err_, "No cookie supplied to compare to");
    vars_["cookie"] = " bx ";
    // Five spellings of one call: a bracket pair, or an equals sign followed by a quoting
    // character, # included. The blanks around the value and the pattern must be dropped: b?
    // matches exactly two characters, so it fits "bx" but not " bx ".
    for (const char *f : {"cookie(a*|b*)", "cookie = 'a*|b*'", "cookie=\"a*|b*\"",
                          "cookie[ a*|b* ]", "cookie=#b?#"}) {
        r = -1;
        EXPECT_EQ(eval(f, &r), 0) << f;
        EXPECT_EQ(r, 1) << f;
    }
    // No matching alternative is an ordinary result of 0, not an error.
    EXPECT_EQ(eval("cookie(a*|c*)", &r), 0);
    EXPECT_EQ(r, 0);
    vars_["pvcl_provider"] = "s3";
    EXPECT_EQ(eval("pvcl_provider(az*|s?)", &r), 0);
    EXPECT_EQ(r, 1);
}

TEST_F(Formula, DomainAndClasses) {
    int32_t r = -1;
    EXPECT_EQ(eval("classes(log;dbg*)", &r), 0); // unset variable: 0, no error
    EXPECT_EQ(r, 0);
    vars_["classes"] = "dbgx";
    EXPECT_EQ(eval("classes(log;dbg*)", &r), 0);
    EXPECT_EQ(r, 1);
    // Unlike classes, an unset peer_domain is an error.
    EXPECT_EQ(eval("peer_domain(*.example.com)", &r), ENOENT);
    vars_["peer_domain"] = "host.example.com";
    // The first call gives 1, the second gives 0 and is negated to 1, so the conjunction is 1.
    EXPECT_EQ(eval("peer_domain(*.example.com) & !peer_domain(*.org)", &r), 0);
    EXPECT_EQ(r, 1);
}

TEST_F(Formula, PeerAddressRules) {
    const struct {
        const char *rule;
        const char *peer;
        int err;
        int32_t value;
    } cases[] = {
        {"10.0.0.0/8", "10.1.2.3", 0, 1},
        {"10.0.0.0/8", "11.1.2.3", 0, 0},
        {"10.0.0.0/8", "10.1.2.3:33001", 0, 0}, // rule without port, value with one
        {"10.0.0.0/8:*", "10.1.2.3:33001", 0, 1},
        {"10.0.0.0/8:*", "10.1.2.3", 0, 1},
        {"10.1.2.3:22", "10.1.2.3:22", 0, 1},
        {"10.1.2.3:22", "10.1.2.3:23", 0, 0},
        {"10.1.2.3", "10.1.2.4", 0, 0},
        {"10.1.2.0/23", "10.1.3.200", 0, 1},
        {"[2001:db8::/32]:*", "[2001:db8:1::5]:4000", 0, 1},
        {"2001:db8::/32", "2001:db9::1", 0, 0},
        {"2001:db8::1", "2001:db8::1", 0, 1},
        {"2001:db8::/31", "10.1.2.3", 0, 0}, // families differ
        {"10.0.0.0/33", "10.1.2.3", EINVAL, 0},
        {"2001:db8::/129", "2001:db8::1", EINVAL, 0},
        {"[2001:db8::1", "10.1.2.3", EINVAL, 0},
        {"10.0.0.1:70000", "10.0.0.1:70000", EINVAL, 0},
        {"10.0.0.300", "10.0.0.1", EINVAL, 0},
        {"10.0.0.1", "bogus", EINVAL, 0},
    };
    for (const auto &c : cases) {
        vars_["peer_ip"] = c.peer;
        std::string f = std::string("peer_ip(") + c.rule + ")";
        int32_t r = -1;
        EXPECT_EQ(eval(f.c_str(), &r), c.err) << f << " vs " << c.peer << ": " << err_;
        if (c.err == 0) {
            EXPECT_EQ(r, c.value) << f << " vs " << c.peer;
        }
    }
    vars_.erase("peer_ip");
    int32_t r = 0;
    EXPECT_EQ(eval("peer_ip(10.0.0.0/8)", &r), ENOENT);
    // Called directly, the check treats an empty address as an absent one.
    EXPECT_EQ(uac_fitness_ip_check("", "10.0.0.1", &r, err_), ENOENT);
    EXPECT_STREQ(err_, "No IP address present in xml to compare to");
    // An overlong address has its own code, ERANGE, apart from the EINVAL of a malformed one.
    EXPECT_EQ(uac_fitness_ip_check(std::string(130, '1').c_str(), "10.0.0.1", &r, err_), ERANGE);
}

// Serves only as a distinct function to insert; no formula in these tests calls it.
int fn_one(const char *, const char *, int32_t *r, char *) {
    *r = 1;
    return 0;
}

TEST(FitnessTable, InsertReplaceOrderAndPrefixMatch) {
    zvtest::LogCapture logs;
    uac_fitness_function_t *t = nullptr;
    ASSERT_EQ(uac_fitness_insert_builtin_functions(&t), 0);
    // Decreasing name length, equal lengths in insertion order.
    std::string order;
    // The name lengths are 13, 11, 7, 7 and 6; peer_ip stays ahead of classes because it was
    // inserted first.
    for (auto *e = t; e; e = e->next)
        order += std::string(e->name) + ",";
    EXPECT_EQ(order, "pvcl_provider,peer_domain,peer_ip,classes,cookie,");
    // Inserting under an existing name replaces the function and returns the old one; a new name
    // returns null.
    EXPECT_EQ(uac_formula_insert_function(&t, fn_one, "cookie"), &uac_fitness_cookie_check);
    EXPECT_EQ(uac_formula_insert_function(&t, fn_one, "zzz"), nullptr);
    // The table's name has to be a prefix of the text, not the reverse, so "peer" does not find
    // peer_ip.
    EXPECT_STREQ(uac_formula_find_matching_function("peer_ip_main", t), "peer_ip");
    EXPECT_STREQ(uac_formula_find_matching_function("cookie2", t), "cookie");
    EXPECT_EQ(uac_formula_find_matching_function("peer", t), nullptr);
    std::string long_name(70, 'n');
    // Names are cut to 63 characters, which is still the longest here, so the entry lands at the
    // head of the list.
    uac_formula_insert_function(&t, fn_one, long_name.c_str());
    EXPECT_EQ(t->name_len, 63u);
    EXPECT_EQ(std::string(t->name), long_name.substr(0, 63));
    uac_formula_release_function_table(&t);
    EXPECT_EQ(t, nullptr);
}

TEST(FitnessTable, BinaryTreeVariableSource) {
    zv_binary_tree_t *tree = nullptr;
    ASSERT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&tree), 0);
    ASSERT_EQ(zv_binary_tree_set_node_string(tree, "cookie", "bx"), 0);
    uac_fitness_function_t *t = nullptr;
    ASSERT_EQ(uac_fitness_insert_builtin_functions(&t), 0);
    int32_t r = -1;
    char err[UAC_FITNESS_ERROR_SIZE];
    // cookie is "bx" and matches b*, giving 1; classes is not in the tree, giving 0, which the
    // negation turns into 1.
    EXPECT_EQ(uac_formula_evaluate_formula("cookie(b*) & !classes(x)", &r,
                                           uac_formula_var_source_binary_tree, tree, t, err),
              0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(uac_formula_evaluate_formula("peer_ip(10.0.0.1)", &r,
                                           uac_formula_var_source_binary_tree, tree, t, err),
              ENOENT);
    uac_formula_release_function_table(&t);
    zv_binary_tree_destroy(tree, nullptr);
}

TEST(FitnessTable, GlobalTable) {
    // A null argument selects the global table instead of one owned by the caller.
    ASSERT_EQ(uac_fitness_insert_builtin_functions(nullptr), 0);
    EXPECT_EQ(uac_fitness_formulae(), uac_global_fitness_list);
    EXPECT_STREQ(uac_formula_find_matching_function("classes", uac_fitness_formulae()), "classes");
    // The list is global to the process, so it is emptied here to keep its entries out of later
    // tests.
    uac_formula_release_function_table(&uac_global_fitness_list);
}

} // namespace
