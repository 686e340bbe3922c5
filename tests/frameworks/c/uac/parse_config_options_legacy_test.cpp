// Tests of the attribute-style (version 1) option sets conf_V1 and vlink_V1.
#include "parse_config_options_legacy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse_config_options_fixture.h"
#include "uac.h"
#include "uac_object.h"
#include "zv_errors.h"

namespace {

// Ends in a slash because load_files appends bare file names to it.
const std::string kFixtures =
    std::string(ZV_TEST_SOURCE_DIR) + "/frameworks/c/uac/fixtures/legacy/";

// Adds fixture file loading and helpers that read options through their generic table entries, so
// tests can treat text, list and boolean members by name or in a loop.
class LegacyOptionSetTest : public zvtest::OptionSetTest {
protected:
    // Loads the named fixtures as one file set, in the given order, which matters where two
    // documents set the same attribute. The set is passed to adopt(), and the tests do not release
    // it themselves.
    zv_uac_conf_file_set_t *load_files(const std::vector<std::string> &names) {
        std::vector<std::string> paths;
        for (const std::string &n : names)
            paths.push_back(kFixtures + n);
        // The pointers are collected only once paths is complete. Taking them while it grows could
        // leave them dangling, since a reallocation moves the strings.
        std::vector<const char *> argv;
        for (const std::string &p : paths)
            argv.push_back(p.c_str());
        // The loader gets no count, so the array has to end in a null pointer.
        argv.push_back(nullptr);
        zv_uac_conf_file_set_t *set = zv_uac_load_conf_file_set(argv.data(), 0);
        EXPECT_NE(set, nullptr);
        adopt(set);
        return set;
    }

    // The text value of option |name| of |set| (nullptr when NULL).
    static const char *text_of(void *set, const char *name) {
        // The entry's value is the address of the member, not the text, hence the cast to char **
        // and the dereference. Use this only for text options; a boolean member is an int32_t and
        // would be misread as a pointer.
        zv_uac_generic_member_t *entry = nullptr;
        if (zv_uac_get_member_by_name(set, name, &entry) != 0 || !entry) {
            ADD_FAILURE() << "no option " << name;
            return nullptr;
        }
        return *static_cast<char **>(entry->value);
    }

    static std::vector<std::string> list_items(const char *list) {
        std::vector<std::string> out;
        // The count is checked first because the loop adds an item for any non-null pointer, so a
        // list with no items would otherwise yield one.
        if (zv_uac_string_list_item_count(list) > 0)
            for (const char *item = list; item; item = zv_uac_next_string_list_item(item))
                out.emplace_back(item);
        return out;
    }

    // Every value of |set| is NULL (texts, lists) or 0 (the boolean).
    static void expect_all_empty(void *set) {
        // The cast from void * relies on the base part lying at the start of each option set. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        auto *base = static_cast<zv_uac_base_option_set_t *>(set);
        size_t count = 0;
        zv_uac_generic_member_t *form = base->vftbl->get_generic_form(set, &count);
        ASSERT_NE(form, nullptr);
        for (size_t i = 0; i < count; i++) {
            // A boolean is stored as an int32_t and the other types here as a char *, so the type
            // decides how the member may be read.
            if (form[i].type == ZV_UAC_TYPE_BOOLEAN)
                EXPECT_EQ(*static_cast<int32_t *>(form[i].value), 0) << form[i].name;
            else
                EXPECT_EQ(*static_cast<char **>(form[i].value), nullptr) << form[i].name;
        }
    }
};

TEST_F(LegacyOptionSetTest, AttributesAreReadAsTrimmedUnconvertedText) {
    zv_uac_conf_file_set_t *set = load_files({"v1_full.conf"});
    ASSERT_NE(set, nullptr);
    zv_uac_conf_V1_option_set_t *conf = create_object_zv_uac_conf_V1_option_set(nullptr, set);
    ASSERT_NE(conf, nullptr);

    struct Case {
        const char *option;
        const char *expected; // nullptr: absent
    } cases[] = {
        {"VREL_BindIpAddress", "10.0.0.5"},
        {"VREL_BindUdpPort", "33001"}, // trimmed, not converted
        {"VREL_FileCreateMode", "0644"},
        {"VREL_ReadBlockSize", "256K"},
        {"VREL_ResumeSuffix", ".zv-partial"},
        {"VREL_AUTH_AuthorizationURL", "https://auth.example.test/check"},
        {"VREL_AUTH_TargetRateCapPerFlow", "100M"},
        {"VREL_AUTH_AllowedCipher", "aes-128"},
        {"CENTRAL_HttpPort", "40001"},
        {"CENTRAL_HttpAddress", "127.0.0.1"},
        {"DATABASE_Adapter", "mysql"},
        {"DATABASE_Password", "s3cr\"t<&"},
        {"DATABASE_Threads", "4"},
        {"WEB_SshPort", "22"},
        {"WEB_LinkCapacity", "1G"},
        {"VREL_AUTH_AuthorizationSOAPAction", nullptr},
        {"VREL_MinSockBuffer", nullptr},
        {"DATABASE_RateEvents", nullptr},
        {"WEB_ZevoraServer", nullptr},
    };
    for (const Case &c : cases) {
        // Sizes and rates keep their suffix ("256K", "100M", "1G") and numbers stay text, while
        // XML entities are already resolved, as the quote, < and & in DATABASE_Password show.
        const char *value = text_of(conf, c.option);
        if (c.expected)
            EXPECT_STREQ(value, c.expected) << c.option;
        else
            EXPECT_EQ(value, nullptr) << c.option;
    }
    // Reads the member directly, so that a table entry pointing at the wrong member would not go
    // unnoticed.
    EXPECT_STREQ(conf->VREL_BindUdpPort, "33001");
    EXPECT_EQ(conf->VREL_AUTH_AuthorizationRequired, 1);
    EXPECT_EQ(list_items(conf->VREL_Exclude), std::vector<std::string>{"*.tmp"});
    EXPECT_EQ(conf->base.warnings, nullptr);

    // The nested set is filled from the same file set while conf is being created. CapacityOut is
    // set nowhere in this file, so it is NULL and not an empty text.
    ASSERT_NE(conf->vlinks, nullptr);
    EXPECT_STREQ(conf->vlinks->ID, "7");
    EXPECT_STREQ(conf->vlinks->CapacityIn, "100000");
    EXPECT_STREQ(conf->vlinks->QB_OVER_QMAX, "0.5");
    EXPECT_EQ(conf->vlinks->CapacityOut, nullptr);
    object_destroy(conf); // ends vlinks too (the leak checker would tell)
}

TEST_F(LegacyOptionSetTest, ConfigurationWithoutLegacyElementsGivesEmptySets) {
    // A document in the current element form must not be mistaken for attributes, and a missing
    // file set must behave the same way as such a document.
    struct Case {
        const char *what;
        zv_uac_conf_file_set_t *set;
    } cases[] = {
        {"current element form", load_files({"current_form.conf"})},
        {"no file set", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zv_uac_conf_V1_option_set_t *conf = create_object_zv_uac_conf_V1_option_set(nullptr, c.set);
        ASSERT_NE(conf, nullptr);
        expect_all_empty(conf);
        EXPECT_EQ(conf->base.warnings, nullptr);
        // The nested set exists even when nothing was read, so code using conf needs no null check
        // for a configuration without such elements.
        ASSERT_NE(conf->vlinks, nullptr);
        expect_all_empty(conf->vlinks);
        object_destroy(conf);
    }
}

TEST_F(LegacyOptionSetTest, AuthorizationRequiredIsTheOneConvertedValue) {
    // Accepted spellings give 1 or 0 without a warning. "maybe" is neither, so the value stays 0
    // and a warning is expected; an absent attribute gives the same 0 silently.
    struct Case {
        const char *attribute; // nullptr: no attribute
        int32_t expected;
        bool warns;
    } cases[] = {
        {"yes", 1, false}, {"Y", 1, false},     {"true", 1, false}, {"1", 1, false},
        {"no", 0, false},  {"false", 0, false}, {"maybe", 0, true}, {nullptr, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute ? c.attribute : "(absent)");
        // The absent case still writes a VREL_AUTH element with another attribute, so it is the
        // attribute that is missing and not the whole element.
        std::string body =
            c.attribute ? std::string("<VREL_AUTH AuthorizationRequired=\"") + c.attribute + "\"/>"
                        : std::string("<VREL_AUTH AuthorizationURL=\"x\"/>");
        zv_uac_conf_file_set_t *set = load(body);
        ASSERT_NE(set, nullptr);
        zv_uac_conf_V1_option_set_t *conf = create_object_zv_uac_conf_V1_option_set(nullptr, set);
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf->VREL_AUTH_AuthorizationRequired, c.expected);
        if (c.warns) {
            // ASSERT is needed before the code is read, since without a warning the next line
            // would dereference null.
            ASSERT_NE(conf->base.warnings, nullptr);
            EXPECT_EQ(conf->base.warnings->code, EUACPARSE);
        } else {
            EXPECT_EQ(conf->base.warnings, nullptr);
        }
        object_destroy(conf);
    }
}

TEST_F(LegacyOptionSetTest, VlinkValuesComeFromTheSelectedElementAcrossDocuments) {
    // The order of the names sets the precedence: v1_full.conf comes first and wins wherever both
    // files give a value.
    zv_uac_conf_file_set_t *set = load_files({"v1_full.conf", "v1_second_vlink.conf"});
    ASSERT_NE(set, nullptr);
    zv_uac_vlink_V1_option_set_t *vlink = create_object_zv_uac_vlink_V1_option_set(nullptr, set);
    ASSERT_NE(vlink, nullptr);
    // One set of values: the earlier document wins where both set an
    // attribute; an attribute only the later one sets comes from there.
    EXPECT_STREQ(vlink->ID, "7");
    EXPECT_STREQ(vlink->On, "yes");
    EXPECT_STREQ(vlink->CapacityIn, "100000");
    // The first file alone leaves CapacityOut NULL, so 50000 can only come from the second
    // document. TightnessIn is in neither and stays NULL.
    EXPECT_STREQ(vlink->CapacityOut, "50000");
    EXPECT_EQ(vlink->TightnessIn, nullptr);
    object_destroy(vlink);
}

TEST_F(LegacyOptionSetTest, ClassTables) {
    // Describes one class: a fresh set without configuration, the class name, its own bit in the
    // class mask and the number of options. The loop destroys the sets created in the initialiser.
    struct Case {
        void *set;
        const char *name;
        uint64_t mask;
        size_t options;
    } cases[] = {
        {create_object_zv_uac_conf_V1_option_set(nullptr, nullptr), "conf_V1", OBJECT_CLASS_CONF_V1,
         66},
        {create_object_zv_uac_vlink_V1_option_set(nullptr, nullptr), "vlink_V1",
         OBJECT_CLASS_VLINK_V1, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.set, nullptr);
        auto *base = static_cast<zv_uac_base_option_set_t *>(c.set);
        EXPECT_STREQ(base->vftbl->class_name, c.name);
        // An object must carry the bit of its own class and that of the base option set, so that
        // it passes as either.
        EXPECT_NE(base->vftbl->object.class_mask & c.mask, 0u);
        EXPECT_NE(base->vftbl->object.class_mask & OBJECT_CLASS_BASE_OPTION_SET, 0u);
        size_t count = 0;
        zv_uac_generic_member_t *form = base->vftbl->get_generic_form(c.set, &count);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(count, c.options);
        for (size_t i = 0; i < count; i++)
            EXPECT_STREQ(form[i].description, "0") << form[i].name;
        // These classes have no cross-check that can fail on empty sets, and a null warning list
        // is accepted.
        EXPECT_EQ(base->vftbl->cross_validate_ex(c.set, nullptr, 3), 0);
        object_destroy(c.set);
    }
}

TEST_F(LegacyOptionSetTest, EndingTheGlobalDefaultDoesNothing) {
    zv_uac_conf_V1_option_set_t *conf = create_object_zv_uac_conf_V1_option_set(nullptr, nullptr);
    ASSERT_NE(conf, nullptr);
    // The default is one shared object. If destroying it had an effect, the next caller would
    // receive a dangling pointer or a default without its nested set.
    auto *def =
        static_cast<zv_uac_conf_V1_option_set_t *>(conf->base.vftbl->get_global_default(conf));
    ASSERT_NE(def, nullptr);
    ASSERT_NE(def->vlinks, nullptr); // built without a file set
    object_destroy(def);
    auto *again =
        static_cast<zv_uac_conf_V1_option_set_t *>(conf->base.vftbl->get_global_default(conf));
    // The same address must come back after the destroy, with vlinks still attached.
    EXPECT_EQ(again, def);
    EXPECT_NE(again->vlinks, nullptr);
    object_destroy(conf);
}

// The element form of the template cannot carry attributes; a copy must
// still keep every value, the VLINK settings included, and outlive the
// file set it was read from.
TEST_F(LegacyOptionSetTest, DuplicateKeepsAttributeValuesAndVlinks) {
    zv_uac_conf_file_set_t *set = load_files({"v1_full.conf"});
    ASSERT_NE(set, nullptr);
    zv_uac_conf_V1_option_set_t *conf = create_object_zv_uac_conf_V1_option_set(nullptr, set);
    ASSERT_NE(conf, nullptr);
    auto *copy = static_cast<zv_uac_conf_V1_option_set_t *>(conf->base.vftbl->duplicate(conf));
    ASSERT_NE(copy, nullptr);

    size_t count = 0;
    zv_uac_generic_member_t *form = conf->base.vftbl->get_generic_form(conf, &count);
    // The count argument is optional. The count of the original serves both tables, since the two
    // sets are of the same class and list their options in the same order.
    zv_uac_generic_member_t *copy_form = copy->base.vftbl->get_generic_form(copy, nullptr);
    ASSERT_NE(form, nullptr);
    ASSERT_NE(copy_form, nullptr);
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(form[i].name);
        // The copy drops its link to the source element but keeps the set flag, so it still tells
        // configured options from defaults without depending on the document.
        EXPECT_EQ(copy_form[i].source, nullptr);
        EXPECT_EQ(copy_form[i].set, form[i].set);
        if (form[i].type == ZV_UAC_TYPE_BOOLEAN) {
            EXPECT_EQ(*static_cast<int32_t *>(copy_form[i].value),
                      *static_cast<int32_t *>(form[i].value));
        } else if (form[i].type == ZV_UAC_TYPE_STRING_LIST) {
            EXPECT_EQ(list_items(*static_cast<char **>(copy_form[i].value)),
                      list_items(*static_cast<char **>(form[i].value)));
        } else {
            // A NULL text must stay NULL in the copy; comparing with EXPECT_STREQ alone would not
            // spell out that an empty text is wrong here.
            const char *a = *static_cast<char **>(form[i].value);
            const char *b = *static_cast<char **>(copy_form[i].value);
            if (a)
                EXPECT_STREQ(b, a);
            else
                EXPECT_EQ(b, nullptr);
        }
    }
    ASSERT_NE(copy->vlinks, nullptr);
    EXPECT_STREQ(copy->vlinks->ID, "7");
    EXPECT_STREQ(copy->vlinks->QB_OVER_QMAX, "0.5");

    // The nested set must also be copyable on its own, apart from the conf set that owns it.
    auto *vcopy = static_cast<zv_uac_vlink_V1_option_set_t *>(
        conf->vlinks->base.vftbl->duplicate(conf->vlinks));
    ASSERT_NE(vcopy, nullptr);
    EXPECT_STREQ(vcopy->CapacityIn, "100000");
    EXPECT_EQ(vcopy->CapacityOut, nullptr);

    // The original goes first on purpose: memory shared with either copy would show up when the
    // copies are read or destroyed afterwards.
    object_destroy(conf);
    object_destroy(vcopy);
    // The copy no longer refers to the original set or its elements.
    EXPECT_STREQ(copy->DATABASE_Password, "s3cr\"t<&");
    object_destroy(copy);
}

TEST_F(LegacyOptionSetTest, OverrideChangesOnlyTheConfSet) {
    zv_uac_conf_file_set_t *set = load_files({"v1_full.conf"});
    ASSERT_NE(set, nullptr);
    zv_uac_conf_V1_option_set_t *conf = create_object_zv_uac_conf_V1_option_set(nullptr, set);
    ASSERT_NE(conf, nullptr);
    // Remembers the nested set so that the checks below can tell whether an override rebuilt or
    // replaced it.
    zv_uac_vlink_V1_option_set_t *vlinks = conf->vlinks;
    // An override is trimmed just like text from a file, so "  low  " is stored as "low".
    EXPECT_EQ(conf->base.vftbl->override_member(conf, "WEB_Policy", "  low  ", nullptr), 0);
    EXPECT_STREQ(conf->WEB_Policy, "low");
    EXPECT_EQ(conf->vlinks, vlinks);
    EXPECT_STREQ(conf->vlinks->ID, "7");
    object_destroy(conf);
}

} // namespace
