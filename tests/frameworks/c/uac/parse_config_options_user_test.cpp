// The user option set: record layout, class defaults, value conversion and
// the cross-validation rules.
#include "parse_config_options_user.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "support/uac_user_fixture.h"
#include "uac_resolve.h"
#include "zv_errors.h"

namespace {

// Adds to the shared fixture a builder that turns an XML fragment into a user set, and a typed
// view of the class defaults that the parsed values are compared with.
class UserSet : public zvtest::UserSetTest {
protected:
    // A user set read from the root element of a document holding |body|.
    zv_uac_user_option_set_t *build(const std::string &body) {
        zv_uac_conf_file_set_t *set = load(body);
        // A null result is reported with EXPECT because ASSERT returns without a value and does
        // not compile in a function that returns one. A test that must not go on with null needs
        // its own ASSERT. The caller destroys the set.
        auto *u = zv_uac_user_option_set_create_from_node(
            nullptr, set, zv_uac_conf_file_set_get_root_set(set), nullptr, 0, nullptr);
        EXPECT_NE(u, nullptr) << body;
        return u;
    }
    // Returns the default object itself, as a const pointer, so tests read it and must not destroy
    // it.
    static const zv_uac_user_option_set_t *defaults() {
        return static_cast<const zv_uac_user_option_set_t *>(
            object_zv_uac_user_option_set_vftbl.get_global_default(nullptr));
    }
};

// Pins the values a user set has before any element is read. Changing a default in the option
// table means changing it here, and some rule cases further down depend on these numbers too.
TEST_F(UserSet, ClassDefaults) {
    const zv_uac_user_option_set_t *d = defaults();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->user_value, 0);
    EXPECT_EQ(d->name, nullptr);
    // The display name has a fallback while name itself stays null. Once a document gives a name,
    // user_name follows it, as DuplicateKeepsValues shows.
    EXPECT_STREQ(d->user_name, "Unknown");
    EXPECT_EQ(d->connection_timeout_sec, 20u);
    EXPECT_EQ(d->session_timeout_sec, 60u);
    EXPECT_STREQ(d->authorization_transfer_in_value, "allow");
    EXPECT_EQ(d->token_encryption_type, 16);
    EXPECT_EQ(d->token_filename_hash, 1);
    EXPECT_EQ(d->token_life_seconds, 86400u);
    EXPECT_EQ(d->transfer_in_bandwidth_flow_target_rate_cap, ZV_UAC_USER_RATE_UNLIMITED);
    EXPECT_EQ(d->transfer_out_bandwidth_flow_min_rate_cap, ZV_UAC_USER_RATE_UNLIMITED);
    // Rates are stored at 1000 times the element text, so this default equals a text of 10000.
    EXPECT_EQ(d->transfer_in_bandwidth_flow_target_rate_default, 10000000u);
    EXPECT_EQ(d->transfer_in_bandwidth_flow_policy_default, 4);
    EXPECT_EQ(d->transfer_in_bandwidth_flow_priority_cap, 1);
    EXPECT_EQ(d->transfer_in_bandwidth_flow_network_rc_module, 1);
    EXPECT_EQ(d->transfer_encryption_allowed_cipher, -1);
    EXPECT_STREQ(d->transfer_encryption_content_protection_extension, ".zevora-env");
    EXPECT_EQ(d->transfer_protocol_options_bind_udp_port, 33001u);
    EXPECT_EQ(d->transfer_protocol_options_udp_port_reuse, 1);
    EXPECT_EQ(d->transfer_log_stats_interval, 20u);
    EXPECT_EQ(d->transfer_validation_threads, 5u);
    EXPECT_EQ(d->transfer_multi_session_threshold_default, -1);
    // With every bit set this cannot be mistaken for an ordinary permission mode. It is also what
    // stays in the field when the text cannot be read as a mode.
    EXPECT_EQ(d->file_create_mode, 0xFFFFFFFFu);
    EXPECT_EQ(d->file_create_grant_mask, 0644u);
    EXPECT_EQ(d->directory_create_mode, 0xFFFFFFFFu);
    EXPECT_EQ(d->directory_create_grant_mask, 0755u);
    EXPECT_EQ(d->fail_on_attr_error, 1);
    EXPECT_EQ(d->compression_method, 4);
    EXPECT_EQ(d->use_file_cache, 1);
    EXPECT_STREQ(d->resume_suffix, ".zevx");
    EXPECT_STREQ(d->symbolic_links, "follow,create");
    EXPECT_STREQ(d->file_manifest_inprogress_suffix, ".zevora-inprogress");
    EXPECT_STREQ(d->partial_file_suffix, "");
    EXPECT_EQ(d->file_checksum, 0);
    // 33554432 is 32 << 20, that is 32 MiB.
    EXPECT_EQ(d->pvcl_max_mem, 33554432u);
    EXPECT_EQ(d->kerno_enabled, 1);
    EXPECT_STREQ(d->watchfolderd_db_spec, "redis:127.0.0.1:31415");
    EXPECT_EQ(d->watchfolderd_purge_drops_max_age.tv_sec, 86400);
    // The largest signed 64-bit value, so in practice the file count has no limit.
    EXPECT_EQ(d->watchfolderd_purge_drops_max_files, 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(d->use_pvcl, -1);
    EXPECT_EQ(d->precedence, 1000.0);
    EXPECT_EQ(d->time_test.tv_sec, 5400);
    // Both rates spell 1T 2G 3M 4K 5B. The first counts in steps of 1000 and the second in steps
    // of 1024, which covers the two scalings of the same text.
    EXPECT_EQ(d->bps_test, 1002003004005);
    EXPECT_EQ(d->bps2_test, 1101662261253);
    EXPECT_EQ(d->skip_dir_traversal_dupes, 1);
    // The disk ring's memory bounds, given in MiB and kept in bytes (0: the process's share).
    EXPECT_EQ(d->ring_buf_session_mem, 256ull << 20);
    EXPECT_EQ(d->ring_buf_process_mem, 0u);
    // Both trunk sets exist even when no trunk is configured, with id 0 standing for disabled, so
    // they are checked for null before trunk_id is read.
    ASSERT_NE(d->in_trunk, nullptr);
    ASSERT_NE(d->out_trunk, nullptr);
    EXPECT_EQ(d->in_trunk->trunk_id, 0u);
    EXPECT_EQ(d->docroots, nullptr);
    ASSERT_NE(d->logging, nullptr);
    EXPECT_EQ(d->logging->level, 1);
}

// Indexes start at 1, and 0 means the name is unknown. They follow the order of the option table,
// so an option inserted in the middle shifts the indexes after it and these numbers have to move
// with it.
TEST_F(UserSet, MetaIndexesAndDescriptionsFollowTheTable) {
    zv_uac_user_option_set_t *u = build("");
    struct meta_case {
        const char *name;
        int32_t index;
    };
    const meta_case cases[] = {
        {"user_value", 1},
        {"realm", 5},
        {"transfer_in_bandwidth_aggregate_trunk_id", 19},
        {"transfer_protocol_options_chunk_size", 83},
        {"file_create_mode", 84},
        {"pvcl_chunk_size", 124},
        {"precedence", 150},
        {"logging_class", 155},
        {"skip_dir_traversal_dupes", 156},
        {"action_export_credentials", 157},
        {"ring_buf_session_mem", 158},
        {"ring_buf_process_mem", 159},
        {"no_such_option", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u->base.vftbl->get_meta_index_by_name(u, c.name), c.index) << c.name;
    size_t count = 0;
    ASSERT_NE(u->base.vftbl->get_generic_form(u, &count), nullptr);
    // The count equals the index of the last option, ring_buf_process_mem, because indexes start
    // at 1.
    EXPECT_EQ(count, 159u);
    const char *text = nullptr;
    ASSERT_EQ(u->base.vftbl->get_description(u, "user_value", &text, nullptr), 0);
    // The quote marks are part of the stored description. An option without a description, such as
    // precedence below, succeeds as well and gives the text "0".
    EXPECT_STREQ(text, "\"64 bit value for application use\"");
    ASSERT_EQ(u->base.vftbl->get_description(u, "precedence", &text, nullptr), 0);
    EXPECT_STREQ(text, "0");
    EXPECT_STREQ(u->base.vftbl->class_name, "user");
    object_destroy(u);
}

TEST_F(UserSet, ValuesReadFromAnElement) {
    // The fragment holds two transfer blocks on purpose, since values from both must end up in the
    // one set. The options chosen cover the conversions with special handling: scaled rates, octal
    // modes, empty elements, MiB sizes, repeated elements and durations.
    zv_uac_user_option_set_t *u = build(
        "<transfer><in><bandwidth><flow><target_rate><cap>Unlimited</cap><default>500</default></"
        "target_rate>"
        "</flow></bandwidth></in><encryption><extension/></encryption></transfer>"
        "<file_system><file_create_mode>755</file_create_mode><directory_create_mode>9x</"
        "directory_create_mode>"
        "<partial_file_suffix/><file_checksum>sha1</file_checksum>"
        "<ring_buf_session_mem>72</ring_buf_session_mem>"
        "<ring_buf_process_mem>216</ring_buf_process_mem></file_system>"
        "<pvcl><opt>a=1</opt><opt>b=2</opt><opt>c=3</opt><chunk_size>0</chunk_size></pvcl>"
        "<transfer><protocol_options><chunk_size>65536</chunk_size></protocol_options></transfer>"
        "<precedence>5</precedence><ignore_direction>2M</ignore_direction>");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->transfer_in_bandwidth_flow_target_rate_cap, ZV_UAC_USER_RATE_UNLIMITED);
    // The text 500 is multiplied by 1000 to give 500000.
    EXPECT_EQ(u->transfer_in_bandwidth_flow_target_rate_default, 500000u);
    // An empty element counts as a value, so it replaces the default extension with an empty
    // string.
    EXPECT_STREQ(u->transfer_encryption_content_protection_extension, "");
    // Modes are read as octal, so the text 755 gives 0755 and not decimal 755.
    EXPECT_EQ(u->file_create_mode, 0755u);
    // "9x" is not octal, so the default stays in place and one warning names the option.
    EXPECT_EQ(u->directory_create_mode, 0xFFFFFFFFu);
    EXPECT_EQ(warnings_with(u->base.warnings, "directory_create_mode"), 1u);
    ASSERT_NE(u->partial_file_suffix, nullptr);
    EXPECT_STREQ(u->partial_file_suffix, "");
    EXPECT_EQ(u->file_checksum, 2);
    // The text is in MiB: 72 << 20 is 75497472 bytes.
    EXPECT_EQ(u->ring_buf_session_mem, 72ull << 20);
    EXPECT_EQ(u->ring_buf_process_mem, 216ull << 20);
    // Repeated opt elements build a list of three items. Read as a plain string, the list shows
    // its first item, so code that wants the others has to go through the string list functions.
    EXPECT_EQ(zv_uac_string_list_item_count(u->pvcl_params), 3);
    EXPECT_STREQ(u->pvcl_params, "a=1");
    // An element that sets the storage chunk size, even to 0, is kept.
    EXPECT_EQ(u->pvcl_chunk_size, 0u);
    EXPECT_EQ(u->precedence, 5.0);
    // The ignore_direction element is what sets time_test here. "2M" is read as two minutes,
    // giving 120 seconds in place of the default 5400.
    EXPECT_EQ(u->time_test.tv_sec, 120);
    object_destroy(u);

    // The first fragment carries the same protocol chunk size and still kept 0. The presence of
    // the pvcl element decides, not whether its value is zero.
    zv_uac_user_option_set_t *v = build(
        "<transfer><protocol_options><chunk_size>65536</chunk_size></protocol_options></transfer>");
    EXPECT_EQ(v->pvcl_chunk_size, 65536u)
        << "the storage chunk size follows the protocol chunk size";
    object_destroy(v);
}

// Pairs a fragment that breaks one rule with the message text that rule has to report.
struct rule_case {
    const char *body;
    const char *text;
};

TEST_F(UserSet, CrossValidationRules) {
    // Rules compare stored values, defaults included. An input target rate cap of 1000 becomes
    // 1000000, which is below the untouched default of 10000000, so setting the cap alone is
    // enough to fail. In the cap against minimum cases, the min_rate cap of 50000 exceeds the
    // target_rate cap of 20000, while the target default of 1 stays below its own cap.
    const rule_case cases[] = {
        {"<authorization><token><key_file>/k</key_file></token></authorization>",
         "Private key token encryption is currently disabled"},
        {"<authorization><token><filename_hash>md5</filename_hash></token></authorization>",
         "md5 token filename hash is no longer supported.  Please switch to sha1"},
        {"<transfer><out><bandwidth><flow><target_rate><cap>1000</cap></target_rate></flow></"
         "bandwidth></out></transfer>",
         "Output bandwidth cap is less than the default"},
        {"<transfer><in><bandwidth><flow><target_rate><cap>1000</cap></target_rate></flow></"
         "bandwidth></in></transfer>",
         "Input bandwidth cap is less than the default"},
        {"<transfer><out><bandwidth><flow><min_rate><cap>1</cap><default>2</default></min_rate></"
         "flow></bandwidth>"
         "</out></transfer>",
         "Output minimum rate cap is less than the default"},
        {"<transfer><in><bandwidth><flow><min_rate><cap>1</cap><default>2</default></min_rate></"
         "flow></bandwidth>"
         "</in></transfer>",
         "Input minimum rate cap is less than the default"},
        {"<transfer><in><bandwidth><flow><policy><default>fixed</default><allowed>low</allowed></"
         "policy></flow>"
         "</bandwidth></in></transfer>",
         "Input bandwidth policy default is more permissive than allowed"},
        {"<file_system><compression_method>0</compression_method></file_system>",
         "Input compression algorithm is not allowed"},
        {"<transfer><out><bandwidth><flow><policy><default>fixed</default><allowed>trickle</"
         "allowed></policy></flow>"
         "</bandwidth></out></transfer>",
         "Output bandwidth policy default is more permissive than allowed"},
        {"<transfer><in><bandwidth><flow><aggressiveness><cap>0.5</cap><default>0.8</default></"
         "aggressiveness>"
         "</flow></bandwidth></in></transfer>",
         "Aggressiveness cap is less than the default"},
        {"<transfer><protocol_options><max_sock_buffer>5</max_sock_buffer><min_sock_buffer>10</"
         "min_sock_buffer>"
         "</protocol_options></transfer>",
         "Minimum socket buffer is greater than the maximum"},
        {"<transfer><out><bandwidth><flow><min_rate><cap>50000</cap></"
         "min_rate><target_rate><cap>20000</cap>"
         "<default>1</default></target_rate></flow></bandwidth></out></transfer>",
         "Output bandwidth cap is less than the minimum"},
        {"<transfer><in><bandwidth><flow><min_rate><cap>50000</cap></"
         "min_rate><target_rate><cap>20000</cap>"
         "<default>1</default></target_rate></flow></bandwidth></in></transfer>",
         "Input bandwidth cap is less than the minimum"},
        {"<file_system><partial_file_suffix>.p</partial_file_suffix><resume_suffix>.p</"
         "resume_suffix></file_system>",
         "Partial file suffix can not be the same as the resume suffix"},
        {"<file_system><preserve_mac_xattr_storage>x</preserve_mac_xattr_storage></file_system>",
         "preserve_mac_xattr_storage is no longer supported and can not be specified."},
        {"<file_system><preserve_mac_xattr>x</preserve_mac_xattr></file_system>",
         "preserve_mac_xattr is no longer supported and can not be specified."},
    };
    for (const auto &c : cases) {
        zv_uac_user_option_set_t *u = build(c.body);
        ASSERT_NE(u, nullptr);
        zv_uac_warning_t *w = nullptr;
        // Strictness 3 turns a broken rule into an EINVAL result and a warning that carries the
        // same code.
        EXPECT_EQ(u->base.vftbl->cross_validate_ex(u, &w, 3), EINVAL) << c.text;
        EXPECT_EQ(warnings_with(w, c.text), 1u) << c.text;
        EXPECT_EQ(warning_code(w, c.text), EINVAL);
        // The list is released before the second call, so the null check after it speaks for
        // strictness 4 alone.
        zv_uac_release_warning(&w);
        // Strictness 4 only logs.
        EXPECT_EQ(u->base.vftbl->cross_validate_ex(u, &w, 4), 0) << c.text;
        EXPECT_EQ(w, nullptr);
        object_destroy(u);
    }
    // With nothing configured, the defaults must agree with one another and pass without a
    // warning.
    zv_uac_user_option_set_t *clean = build("");
    zv_uac_warning_t *w = nullptr;
    EXPECT_EQ(zv_uac_cross_validate(clean, &w), 0);
    EXPECT_EQ(w, nullptr);
    object_destroy(clean);
}

// One set breaks two rules that strictness 3 lets through. Strictness 0 reports the file cache
// rule, -1 reports the content protection rule, and -2 returns success for the same set.
TEST_F(UserSet, CacheBufferRuleAndNegativeStrictness) {
    zv_uac_user_option_set_t *u =
        build("<file_system><max_file_cache_buffer>10</"
              "max_file_cache_buffer><use_file_cache>false</use_file_cache>"
              "</file_system><transfer><encryption><content_protection_required>true</"
              "content_protection_required>"
              "</encryption></transfer>");
    zv_uac_warning_t *w = nullptr;
    EXPECT_EQ(u->base.vftbl->cross_validate_ex(u, &w, 3), 0);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(u->base.vftbl->cross_validate_ex(u, &w, 0), EINVAL);
    EXPECT_EQ(warnings_with(w, "Max file cache buffer is set even though the file cache is off"),
              1u);
    // Released between calls so that each count covers the warnings of one strictness level.
    zv_uac_release_warning(&w);
    EXPECT_EQ(u->base.vftbl->cross_validate_ex(u, &w, -1), EINVAL);
    EXPECT_EQ(warnings_with(w, "Content protection can not be required"), 1u);
    zv_uac_release_warning(&w);
    EXPECT_EQ(u->base.vftbl->cross_validate_ex(u, &w, -2), 0);
    object_destroy(u);
}

TEST_F(UserSet, DefaultPrecedenceFeedsUserResolution) {
    EXPECT_EQ(zv_uac_user_get_default_precedence(), 1000.0);
    // Compares function addresses: user resolution must have this very function installed as its
    // source. The group default then has to give the same 1000.0 as the class default for
    // precedence.
    EXPECT_EQ(g_zv_uac_default_precedence_source, &zv_uac_user_get_default_precedence);
    EXPECT_EQ(zv_uac_default_group_precedence(), 1000.0);
}

TEST_F(UserSet, DuplicateKeepsValues) {
    zv_uac_user_option_set_t *u =
        build("<name>dora</name><session_timeout_sec>7</session_timeout_sec>");
    auto *copy = static_cast<zv_uac_user_option_set_t *>(u->base.vftbl->duplicate(u));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->name, "dora");
    EXPECT_EQ(copy->session_timeout_sec, 7u);
    // The fragment sets name but not user_name, so this also shows that the copy carries the
    // derived display name and not "Unknown".
    EXPECT_STREQ(copy->user_name, "dora");
    // Copy and original are destroyed separately, so duplicate must not leave both of them freeing
    // the same memory.
    object_destroy(copy);
    object_destroy(u);
}

} // namespace
