// Shared by the option-set tests: starts the configuration framework for
// the test and loads file sets from XML text.
//
//   class MyTest : public zvtest::OptionSetTest {};
//   zv_uac_conf_file_set_t *set = load("<http_server>...</http_server>");
//
// It also defines test_set_t, a class of the option-set template with
// multi-step paths, a parent step, an attribute, an internal option, a
// string list and a finalize that overrides another option (include this
// header in one file per test executable).
//
// Sets loaded through load() are released at the end of the test, after
// the option sets the test destroyed itself.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parse_config_options.h"
#include "parse_config_options_inc.h"
#include "support/uac_conf_fixture.h"
#include "uac.h"

namespace zvtest {

using OptionSetTest = ConfSetTest;

} // namespace zvtest

#define TEST_SET_OPTIONS(OPT)                                                                      \
    OPT(alpha, u_int32_t, "listen/port", "1", NULL, "first option")                                \
    OPT(beta, trimmed_char_ptr, "listen/address", NULL, NULL, "second option")                     \
    OPT(gamma_INTERNAL, int32_t, "value", "5", NULL, "0")                                          \
    OPT(delta, trimmed_char_ptr, "../name", NULL, NULL, "0")                                       \
    OPT(epsilon, string_list, "excludes", NULL, ZV_UAC_TAG_FORMAT(PHCN_TAG_exclude), "0")          \
    OPT(zeta, trimmed_char_ptr, "server/@Port", NULL, NULL, "0")                                   \
    OPT(eta, trimmed_char_ptr, "name", "plain", NULL, "0")                                         \
    OPT(theta, lookup, "capacity", "low", "low:1;high:2", "0")

struct test_set_t {
    zv_uac_base_option_set_t base;
    int32_t finalize_calls;
    TEST_SET_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(TEST_SET_OPTIONS)
};

extern zv_uac_option_set_vftbl_t test_set_vftbl;

namespace {

#define ZV_UAC_RECORD_ test_set_t
ZV_UAC_OPTION_SET_TABLES(test_set, TEST_SET_OPTIONS, test_set_vftbl, PHCN_TAG_trunk, 99000)
#undef ZV_UAC_RECORD_

using tmpl = zv_uac::option_set_template<test_set_t, test_set_traits>;

int test_finalize(void *self) {
    auto *s = static_cast<test_set_t *>(self);
    s->finalize_calls++;
    // Finalize derives beta from alpha; the override of beta runs finalize
    // again, which must not run a third time for beta.
    if (s->alpha == 99)
        return zv_uac_base_override_member(s, "beta", "derived", nullptr);
    return 0;
}

int test_cross_validate(void *self, zv_uac_warning_t **warnings, int level) {
    auto *s = static_cast<test_set_t *>(self);
    if (level < 0)
        return 0;
    int status = 0;
    if (s->alpha == 0)
        internal_zv_uac_handle_assert(3 - level, &status, warnings, "alpha must not be %u",
                                      s->alpha);
    return status;
}

} // namespace

zv_uac_option_set_vftbl_t test_set_vftbl = {
    {0x8000000000000000ull, nullptr, tmpl::destructor, tmpl::child_constructor},
    zv_uac_base_check_xml_string,
    zv_uac_base_convert_csv_to_xml,
    zv_uac_base_serialize_to_xml,
    tmpl::get_global_default,
    zv_uac_base_get_query_path_by_name,
    zv_uac_base_get_meta_index_by_name,
    tmpl::get_generic_form,
    zv_uac_base_override_member,
    zv_uac_base_override_member_by_index,
    zv_uac_base_get_description,
    zv_uac_cross_validate,
    test_cross_validate,
    zv_uac_enforce_setting,
    tmpl::duplicate,
    zv_uac_base_custom_constructor,
    zv_uac_base_custom_destructor,
    test_finalize,
    test_set_traits::name_check,
    test_set_traits::named_query,
    "test",
};

namespace {
inline test_set_t *make_test_set(zv_uac_conf_file_set_t *set) {
    return tmpl::create(nullptr, set, nullptr, nullptr);
}
} // namespace
