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

#include "support/uac_conf_fixture.h"
#include "uac.h"
#include "uac_warning.h"
#include "zvcontainers.h"

namespace zvtest {

class UserSetTest : public ConfSetTest {
protected:
    void TearDown() override {
        ConfSetTest::TearDown();
        for (zv_binary_tree_t *t : trees_)
            zv_binary_tree_destroy(t, nullptr);
        trees_.clear();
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
    // The code of the first warning whose text contains |needle|, -1 when none.
    static int warning_code(const zv_uac_warning_t *list, const std::string &needle) {
        for (; list; list = list->next)
            if (std::string(list->text).find(needle) != std::string::npos)
                return list->code;
        return -1;
    }

private:
    std::vector<zv_binary_tree_t *> trees_;
};

} // namespace zvtest
