// Shared by the tests of the user, docroot, trunk and logging option sets:
// starts the configuration framework for the test, loads file sets from XML
// text, builds variable trees and reads warning lists.
//
//   class MyTest : public zvtest::UserSetTest {};
//   zv_uac_conf_file_set_t *set = load("<aaa>...</aaa>");
//   zv_binary_tree_t *vars = tree({{"user", "alice"}});
//
// Sets and trees are released at the end of the test, after the option sets
// that the test destroyed itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "uac.h"
#include "uac_warning.h"
#include "zvcontainers.h"

namespace zvtest {

class UserSetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(zv_uac_initialize(), 0); }
    void TearDown() override {
        for (zv_uac_conf_file_set_t *s : sets_)
            zv_uac_release_conf_file_set(s);
        sets_.clear();
        for (zv_binary_tree_t *t : trees_)
            zv_binary_tree_destroy(t, nullptr);
        trees_.clear();
        zv_uac_deinitialize();
    }
    // A set of one document: |body| inside <CONF version="2">.
    zv_uac_conf_file_set_t *load(const std::string &body) {
        std::string text = "<CONF version=\"2\">" + body + "</CONF>";
        zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file_ex(text.c_str(), ZV_UAC_LOAD_NO_CONF_D);
        EXPECT_NE(set, nullptr) << text;
        if (set)
            sets_.push_back(set);
        return set;
    }
    // A string tree holding |pairs| (configured values).
    zv_binary_tree_t *tree(const std::vector<std::pair<std::string, std::string>> &pairs) {
        zv_binary_tree_t *t = nullptr;
        EXPECT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&t), 0);
        for (const auto &p : pairs)
            EXPECT_EQ(zv_binary_tree_set_node_string(t, p.first.c_str(), p.second.c_str()), 0);
        trees_.push_back(t);
        return t;
    }
    // The text of |key| in |t|, or "<none>".
    static std::string var(zv_binary_tree_t *t, const char *key) {
        const char *v = nullptr;
        if (zv_binary_tree_get_node_string(t, key, &v) != 0 || !v)
            return "<none>";
        return v;
    }
    // Number of warnings in |list| whose text contains |needle|.
    static size_t warnings_with(const zv_uac_warning_t *list, const std::string &needle) {
        size_t n = 0;
        for (; list; list = list->next)
            n += std::string(list->text).find(needle) != std::string::npos;
        return n;
    }
    // The code of the first warning whose text contains |needle|, -1 when none.
    static int warning_code(const zv_uac_warning_t *list, const std::string &needle) {
        for (; list; list = list->next)
            if (std::string(list->text).find(needle) != std::string::npos)
                return list->code;
        return -1;
    }

private:
    std::vector<zv_uac_conf_file_set_t *> sets_;
    std::vector<zv_binary_tree_t *> trees_;
};

} // namespace zvtest
