/*
 * Checks that no C++ exception leaves the C interface: it becomes an errno-style result and one
 * log line naming the function that caught it. A small probe function first throws each kind of
 * exception through such a boundary. Then real token functions run with an allocation made to
 * fail, and must report failure and work again afterwards.
 */
#include "zv_except.h"

#include <gtest/gtest.h>
#include <errno.h>

#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "authtoken.h"
#include "support/alloc_fault.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

// A function of the C interface, as the library writes them.
extern "C" int boundary_probe(const std::function<void()> *body) try {
    (*body)();
    return 0;
} catch (...) {
    // Only the function name is passed, so the exception has to be the one being handled: this
    // call belongs inside a catch block.
    return zv::exception_code(__func__);
}

TEST(ZvExcept, EachExceptionBecomesAResultCodeAndOneLine) {
    // A null line means that nothing may be logged. Otherwise the line is a prefix, which leaves
    // room for text that the standard library adds, such as the error description after "lock".
    struct Case {
        const char *name;
        std::function<void()> body;
        int code;
        const char *line;
    } cases[] = {
        {"nothing thrown", [] {}, 0, nullptr},
        {"out of memory", [] { throw std::bad_alloc(); }, ENOMEM,
         "ERR boundary_probe: out of memory"},
        {"array size", [] { throw std::bad_array_new_length(); }, ENOMEM,
         "ERR boundary_probe: out of memory"},
        {"system error", [] { throw std::system_error(EACCES, std::generic_category(), "lock"); },
         EACCES, "ERR boundary_probe: lock"},
        {"other category",
         [] { throw std::system_error(std::make_error_code(std::future_errc::no_state)); },
         EINTERNAL1, "ERR boundary_probe: "},
        {"logic error", [] { throw std::length_error("vector too long"); }, EINTERNAL1,
         "ERR boundary_probe: internal error: vector too long"},
        {"not a std::exception", [] { throw 42; }, EINTERNAL1,
         "ERR boundary_probe: internal error: unknown exception"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that the check for exactly one line doesn't count the output
        // of earlier cases.
        zvtest::LogCapture logs(false);
        EXPECT_EQ(boundary_probe(&c.body), c.code);
        std::vector<std::string> lines = logs.lines();
        if (!c.line) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
}

// Allocation fails inside real functions of the C interface: each reports
// the failure as its contract says and the process goes on.
TEST(ZvExcept, AllocationFailureInTokenCodeIsAResultNotACrash) {
    const char *paths[] = {"/data/a", "/data/b", nullptr};
    std::vector<char> token(4096);
    // This token is made before any failure is armed, so the approval below has a real token to
    // work on.
    size_t len = authtoken_generate_token_ex(paths, "dora", "Secret-Pass-17", 2, 16, 0, nullptr, 7,
                                             3600, 0, token.data(), token.size());
    ASSERT_GT(len, 0u);

    zvtest::LogCapture logs(false);
    zvtest::fail_next_allocations(1);
    int approved = authtoken_approve_token(token.data(), "/data/a|/data/b", "dora",
                                           "Secret-Pass-17", 2, 16, nullptr, 7, 0);
    // Proves that the armed failure was used up inside the call. One left over would strike a
    // later allocation, such as the vector below.
    ASSERT_EQ(zvtest::unused_allocation_failures(), 0) << "approval allocates";
    EXPECT_EQ(approved, 0);

    // Allocated before the failure is armed, or the vector itself would take it.
    std::vector<char> again(4096);
    zvtest::fail_next_allocations(1);
    size_t made = authtoken_generate_token_ex(paths, "dora", "Secret-Pass-17", 2, 16, 0, nullptr, 7,
                                              3600, 0, again.data(), again.size());
    ASSERT_EQ(zvtest::unused_allocation_failures(), 0) << "generation allocates";
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(logs.count("authtoken_approve_token: out of memory"), 1u);
    // The call went to authtoken_generate_token_ex, but the line names the function in which the
    // exception was caught.
    EXPECT_EQ(logs.count("authtoken_generate_token_multiple: out of memory"), 1u);

    // Memory back: the same call works again.
    EXPECT_GT(authtoken_generate_token_ex(paths, "dora", "Secret-Pass-17", 2, 16, 0, nullptr, 7,
                                          3600, 0, again.data(), again.size()),
              0u);
}

} // namespace
