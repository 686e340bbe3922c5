// Names of the cases of a parameterised test: the fourth argument of
// INSTANTIATE_TEST_SUITE_P, so that a case is named by what it holds and
// never by its parameter's bytes. A gtest name holds letters, digits and
// '_' only; ctest lists each case under its gtest name (tests/CMakeLists.txt).
//
//   INSTANTIATE_TEST_SUITE_P(Cases, MyTest, ::testing::ValuesIn(kCases), zvtest::CaseName());
//
// CaseName takes the case's member `name` (or `what`); a table without one
// gives its own lambda that builds the name from the fields, through
// zvtest::case_name.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zvtest {

// |text| as a gtest name: every run of other characters becomes one '_',
// none at either end.
inline std::string case_name(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) {
            gap = true;
            continue;
        }
        if (gap && !out.empty())
            out += '_';
        gap = false;
        out += c;
    }
    return out;
}

struct CaseName {
    template <class P> std::string operator()(const ::testing::TestParamInfo<P> &info) const {
        if constexpr (requires { info.param.name; })
            return case_name(info.param.name);
        else
            return case_name(info.param.what);
    }
};

} // namespace zvtest
