// Base of the configuration tests: starts the configuration framework for
// the test and loads file sets from XML text.
//
//   class MyTest : public zvtest::ConfSetTest {};
//   zv_uac_conf_file_set_t *set = load("<http_server>...</http_server>");
//
// Sets loaded through load() (or handed over with adopt()) are released at
// the end of the test, after the option sets the test destroyed itself.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uac.h"
#include "uac_warning.h"

namespace zvtest {

class ConfSetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(zv_uac_initialize(), 0); }
    void TearDown() override {
        for (zv_uac_conf_file_set_t *s : sets_)
            zv_uac_release_conf_file_set(s);
        sets_.clear();
        zv_uac_deinitialize();
    }
    // A set holding one document: |body| inside <CONF version="2">.
    zv_uac_conf_file_set_t *load(const std::string &body) {
        std::string text = "<CONF version=\"2\">" + body + "</CONF>";
        zv_uac_conf_file_set_t *set =
            zv_uac_load_single_conf_file_ex(text.c_str(), ZV_UAC_LOAD_NO_CONF_D);
        EXPECT_NE(set, nullptr) << text;
        adopt(set);
        return set;
    }
    // Hands a set made elsewhere to the fixture for release.
    void adopt(zv_uac_conf_file_set_t *set) {
        if (set)
            sets_.push_back(set);
    }
    // Number of warnings in |list| whose text contains |needle|.
    static size_t warnings_with(const zv_uac_warning_t *list, const std::string &needle) {
        size_t n = 0;
        for (; list; list = list->next)
            n += std::string(list->text).find(needle) != std::string::npos;
        return n;
    }

private:
    std::vector<zv_uac_conf_file_set_t *> sets_;
};

} // namespace zvtest
