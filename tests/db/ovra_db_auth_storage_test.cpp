// Tests of access-key storages against a real redis-server: the records
// of the five types written and read through their fields, removal, the
// storage URIs with and without credentials, and that credentials never
// reach the log.
#include "ovra_db_auth_storage.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_auth.h"
#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_log.h"

namespace {

using zvtest::LogCapture;

void set(char **slot, const char *v) {
    free(*slot);
    *slot = v ? strdup(v) : nullptr;
}

// A record with a storage of |type| and the given storage path.
struct Key {
    explicit Key(int type, const char *path = "/data") {
        ovra_db_auth_access_key_init(&rec);
        EXPECT_EQ(ovra_db_auth_access_key_storage_init(&rec, type), 0);
        if (rec.storage)
            set(&rec.storage->path, path);
    }
    ~Key() { ovra_db_auth_free_access_key(&rec); }
    ovra_db_auth_access_key_storage_t *s() { return rec.storage; }
    ovra_db_auth_access_key_t rec;
};

std::string uri_of(Key &k) {
    char buf[OVRA_DB_AUTH_URI_SIZE] = "junk";
    const int rc = ovra_db_auth_access_key_generate_uri(&k.rec, buf);
    return rc == 0 ? buf : "error " + std::to_string(rc);
}

TEST(OvraDbAuthStorageTypes, NamesAndInit) {
    const struct {
        int type;
        const char *name;
    } cases[] = {{0, "unset"},         {1, "unset"}, {2, "local"},     {3, "aws_s3"},
                 {4, "cirrane_swift"}, {5, "azure"}, {6, "azure_sas"}, {7, "unset"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(ovra_db_auth_get_access_key_storage_type_str_from_type(c.type), c.name);
        const bool valid = c.type >= 2 && c.type <= 6;
        EXPECT_EQ(ovra_db_auth_get_access_key_storage_type_from_str(c.name), valid ? c.type : 0);
        EXPECT_EQ(ovra_db_auth_access_key_storage_type_is_valid(c.name), valid ? 1 : 0);
        Key k(c.type);
        EXPECT_EQ(k.rec.storage_enabled, valid ? 1 : 0) << c.type;
        EXPECT_EQ(k.s() != nullptr, valid) << c.type;
        const char *path = nullptr, *name = nullptr;
        int type = -1;
        EXPECT_EQ(ovra_db_auth_access_key_get_storage_meta(&k.rec, &path, &name, &type), 0);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(type, valid ? c.type : 0);
    }
    EXPECT_EQ(ovra_db_auth_get_access_key_storage_type_from_str(nullptr), 0);
    Key s3(OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3);
    EXPECT_STREQ(s3.s()->u.aws_s3.storage_class, "STANDARD");
}

TEST(OvraDbAuthStorageUri, Forms) {
    Key local(OVRA_DB_AUTH_STORAGE_TYPE_LOCAL, "/data");
    Key relative(OVRA_DB_AUTH_STORAGE_TYPE_LOCAL, "data");
    EXPECT_EQ(uri_of(local), "file:////data");
    EXPECT_EQ(uri_of(relative), "file:////data");

    Key plain_s3(OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3, "in");
    set(&plain_s3.s()->u.aws_s3.endpoint, "s3.example.net");
    set(&plain_s3.s()->u.aws_s3.bucket, "b");
    EXPECT_EQ(uri_of(plain_s3), "s3://s3.example.net/b/in?storage_class=STANDARD");

    Key s3(OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3, "/in");
    auto &a = s3.s()->u.aws_s3;
    set(&a.endpoint, "s3.example.net");
    set(&a.bucket, "b");
    set(&a.storage_class, "");
    set(&a.server_side_encryption, "AES256");
    set(&a.assume_role_arn, "arn:aws:iam::1:role/r x");
    set(&a.assume_role_session_name, "s");
    EXPECT_EQ(uri_of(s3), "s3://s3.example.net/b/in?server_side_encryption=AES256"
                          "&iam-role.arn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr%20x"
                          "&iam-role.session-name=s");

    Key swift(OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT, "/p");
    set(&swift.s()->u.swift.authentication_endpoint_uri, "https://auth.example.net:8443/v2/auth");
    set(&swift.s()->u.swift.container, "c");
    EXPECT_EQ(uri_of(swift), "swift://auth.example.net/c/p?zevora.swift.endpoint.auth-path="
                             "%2Fv2%2Fauth&zevora.swift.endpoint.http.port=8443");

    Key azure(OVRA_DB_AUTH_STORAGE_TYPE_AZURE, "/p");
    set(&azure.s()->u.azure.account, "acct");
    set(&azure.s()->u.azure.key, "k+/=");
    set(&azure.s()->u.azure.storage_endpoint, "blob.example.net");
    set(&azure.s()->u.azure.container, "c");
    EXPECT_EQ(uri_of(azure), "azu://acct:k%2B%2F%3D@blob.example.net/c/p");

    Key sas(OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS, "/p");
    set(&sas.s()->u.azure_sas.formatted_user, "u");
    set(&sas.s()->u.azure_sas.formatted_pass, "sv=1&sig=a b");
    set(&sas.s()->u.azure_sas.extracted_endpoint, "e.example.net");
    set(&sas.s()->u.azure_sas.extracted_path, "c");
    EXPECT_EQ(uri_of(sas), "azu://u:sv%3D1%26sig%3Da%20b@e.example.net/c/p");

    Key none(0);
    EXPECT_EQ(uri_of(none), "error " + std::to_string(EINVAL));
    Key long_path(OVRA_DB_AUTH_STORAGE_TYPE_LOCAL, std::string(3000, 'a').c_str());
    EXPECT_EQ(uri_of(long_path), "error " + std::to_string(EBUFFER));
}

TEST(OvraDbAuthStorageUri, SwiftEndpointDefaults) {
    const struct {
        const char *uri, *host, *path, *port;
        int rc;
    } cases[] = {
        {"https://auth.example.net", "auth.example.net", "/auth/v1.0", "80", 0},
        {"https://auth.example.net/", "auth.example.net", "/auth/v1.0", "80", 0},
        {"http://auth.example.net:8080/v3", "auth.example.net", "/v3", "8080", 0},
        {"no host at all", nullptr, nullptr, nullptr, EINVAL},
        {"file:///local", nullptr, nullptr, nullptr, EINVAL},
    };
    for (const auto &c : cases) {
        ovra_db_auth_storage_swift_t sw{};
        sw.authentication_endpoint_uri = strdup(c.uri);
        EXPECT_EQ(ovra_db_auth_parse_swift_endpoint(&sw), c.rc) << c.uri;
        if (c.rc == 0) {
            EXPECT_STREQ(sw.endpoint_host, c.host) << c.uri;
            EXPECT_STREQ(sw.endpoint_auth_path, c.path) << c.uri;
            EXPECT_STREQ(sw.endpoint_port, c.port) << c.uri;
        }
        free(sw.authentication_endpoint_uri);
        free(sw.endpoint_host);
        free(sw.endpoint_auth_path);
        free(sw.endpoint_port);
    }
}

TEST(OvraDbAuthStorageUri, WithCredentials) {
    char buf[OVRA_DB_AUTH_URI_SIZE];
    Key s3(OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3);
    set(&s3.rec.uri, "s3://s3.example.net/b/data?storage_class=STANDARD");
    ASSERT_EQ(ovra_db_auth_get_path_uri_with_credentials(&s3.rec, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "s3://s3.example.net/b/data?storage_class=STANDARD"); // no credentials
    set(&s3.s()->u.aws_s3.access_key_id, "AK");
    set(&s3.s()->u.aws_s3.secret_access_key, "s/k:1");
    ASSERT_EQ(ovra_db_auth_get_path_uri_with_credentials(&s3.rec, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "s3://AK:s%2Fk%3A1@s3.example.net/b/data?storage_class=STANDARD");
    char tiny[20];
    EXPECT_EQ(ovra_db_auth_get_path_uri_with_credentials(&s3.rec, tiny, sizeof(tiny)), EBUFFER);
    EXPECT_STREQ(tiny, "");
    set(&s3.s()->u.aws_s3.secret_access_key, std::string(300, 's').c_str());
    EXPECT_EQ(ovra_db_auth_get_path_uri_with_credentials(&s3.rec, buf, sizeof(buf)), EBUFFER);

    Key azure(OVRA_DB_AUTH_STORAGE_TYPE_AZURE);
    set(&azure.rec.uri, "azu://acct:old@blob.example.net/c/data");
    set(&azure.s()->u.azure.account, "acct");
    set(&azure.s()->u.azure.key, "new key");
    ASSERT_EQ(ovra_db_auth_get_path_uri_with_credentials(&azure.rec, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "azu://acct:new%20key@blob.example.net/c/data");

    Key local(OVRA_DB_AUTH_STORAGE_TYPE_LOCAL, "/srv/x");
    set(&local.rec.uri, "file:////srv/x");
    ASSERT_EQ(ovra_db_auth_get_path_uri_with_credentials(&local.rec, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/srv/x");

    Key schemeless(OVRA_DB_AUTH_STORAGE_TYPE_LOCAL);
    set(&schemeless.rec.uri, "/just/a/path");
    strcpy(buf, "stale");
    ASSERT_EQ(ovra_db_auth_get_path_uri_with_credentials(&schemeless.rec, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");

    Key bare(0);
    set(&bare.rec.uri, "s3://x/y");
    set(&bare.rec.id, "7");
    LogCapture logs;
    ASSERT_EQ(ovra_db_auth_get_path_uri_with_credentials(&bare.rec, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(
        logs.contains("URI found, but wrong access_key (id=7) type for URI to be present."));
}

TEST(OvraDbAuthStorageUri, QueryVariables) {
    char buf[64] = "s3://e/b";
    int first = 1;
    EXPECT_EQ(ovra_db_process_query_var(buf, sizeof(buf), &first, "a", ""), 0);
    EXPECT_EQ(ovra_db_process_query_var(buf, sizeof(buf), &first, "a", nullptr), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(ovra_db_process_query_var(buf, sizeof(buf), &first, "a", "1"), 0);
    EXPECT_EQ(ovra_db_process_query_var(buf, sizeof(buf), &first, "b", "2"), 0);
    EXPECT_STREQ(buf, "s3://e/b?a=1&b=2");
    EXPECT_EQ(first, 0);
    char small[12] = "s3://e/b";
    first = 1;
    EXPECT_EQ(ovra_db_process_query_var(small, sizeof(small), &first, "key", "value"), EBUFFER);
}

class OvraDbAuthStorage : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        ASSERT_EQ(ovra_db_auth_open(&ctx_), 0);
        keep(ctx_);
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

TEST_F(OvraDbAuthStorage, EveryTypeRoundTripsThroughItsFields) {
    using Fields = std::vector<std::pair<const char *, const char *>>;
    const struct {
        int type;
        Fields meta;  // stored fields besides type and path
        Fields creds; // credential fields
    } cases[] = {
        {OVRA_DB_AUTH_STORAGE_TYPE_LOCAL, {}, {}},
        {OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3,
         {{"endpoint", "e"},
          {"bucket", "b"},
          {"storage_class", "GLACIER"},
          {"server_side_encryption", "AES256"}},
         {{"access_key_id", "ak"},
          {"secret_access_key", "sk"},
          {"assume_role_arn", "arn"},
          {"assume_role_external_id", "ext"},
          {"assume_role_session_name", "sn"}}},
        {OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT,
         {{"container", "c"}},
         {{"authentication_endpoint_uri", "https://a"}, {"username", "u"}, {"api_key", "k"}}},
        {OVRA_DB_AUTH_STORAGE_TYPE_AZURE,
         {{"container", "c"}},
         {{"storage_endpoint", "se"}, {"account", "a"}, {"key", "k"}}},
        {OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS,
         {},
         {{"shared_access_signature", "sas"},
          {"formatted_user", "fu"},
          {"formatted_pass", "fp"},
          {"extracted_endpoint", "ee"},
          {"extracted_path", "ep"}}},
    };
    for (const auto &c : cases) {
        const char *name = ovra_db_auth_get_access_key_storage_type_str_from_type(c.type);
        const std::string h = std::string("akh:1:") + name;
        // Written from the hash side, read through the record.
        std::vector<std::string> words = {"HSET", h, "type", name, "path", "/p"};
        for (const auto &f : c.meta)
            words.insert(words.end(), {f.first, f.second});
        for (const auto &f : c.creds)
            words.insert(words.end(), {f.first, f.second});
        link().str(words);
        ovra_db_auth_access_key_t rec;
        ovra_db_auth_access_key_init(&rec);
        ASSERT_EQ(ovra_db_auth_get_access_key_storage(ctx_, h.c_str(), c.type, &rec), 0) << name;
        ASSERT_EQ(ovra_db_auth_get_access_key_storage_credentials(ctx_, h.c_str(), c.type, &rec), 0)
            << name;
        ASSERT_NE(rec.storage, nullptr);
        EXPECT_STREQ(rec.storage->path, "/p");
        EXPECT_STREQ(rec.storage->type_str, name);

        // Written back from the record into a fresh hash: the same fields.
        const std::string copy = h + ":copy";
        ASSERT_EQ(ovra_db_auth_set_access_key_storage(ctx_, copy.c_str(), c.type, rec.storage), 0);
        ASSERT_EQ(ovra_db_auth_set_access_key_storage_credentials(ctx_, copy.c_str(), c.type,
                                                                  rec.storage),
                  0);
        EXPECT_EQ(link().str({"HGET", copy, "type"}), name);
        EXPECT_EQ(link().str({"HGET", copy, "path"}), "/p");
        for (const auto &f : c.meta)
            EXPECT_EQ(link().str({"HGET", copy, f.first}), f.second) << name << " " << f.first;
        for (const auto &f : c.creds)
            EXPECT_EQ(link().str({"HGET", copy, f.first}), f.second) << name << " " << f.first;
        EXPECT_EQ(link().integer({"HLEN", copy}),
                  static_cast<long long>(2 + c.meta.size() + c.creds.size()))
            << name;
        ovra_db_auth_free_access_key(&rec);
    }
}

TEST_F(OvraDbAuthStorage, EmptyStorageClassIsStoredAsStandard) {
    Key k(OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3);
    set(&k.s()->u.aws_s3.storage_class, "");
    ASSERT_EQ(ovra_db_auth_set_access_key_storage(ctx_, "akh:1:1", 3, k.s()), 0);
    EXPECT_STREQ(k.s()->u.aws_s3.storage_class, "STANDARD");
    EXPECT_EQ(link().str({"HGET", "akh:1:1", "storage_class"}), "STANDARD");
    EXPECT_EQ(link().str({"HGET", "akh:1:1", "endpoint"}), ""); // absent texts stored empty
    EXPECT_EQ(ovra_db_auth_set_access_key_storage(ctx_, "akh:1:1", 9, k.s()), EINVAL);
    EXPECT_EQ(ovra_db_auth_set_access_key_storage_credentials(ctx_, "akh:1:1", 1, k.s()), EINVAL);
}

TEST_F(OvraDbAuthStorage, MissingMetadataIsRefused) {
    ovra_db_auth_access_key_t rec;
    ovra_db_auth_access_key_init(&rec);
    LogCapture logs;
    EXPECT_EQ(ovra_db_auth_get_access_key_storage(ctx_, "akh:9:9", 4, &rec), EINVAL);
    EXPECT_TRUE(logs.contains("No metadata found for key='akh:9:9', storage_type='cirrane_swift'"));
    EXPECT_EQ(rec.storage, nullptr);
    // A type outside the five reads nothing.
    EXPECT_EQ(ovra_db_auth_get_access_key_storage(ctx_, "akh:9:9", 0, &rec), 0);
    EXPECT_EQ(rec.storage, nullptr);
    // Credentials need a storage of that type.
    EXPECT_EQ(ovra_db_auth_get_access_key_storage_credentials(ctx_, "akh:9:9", 3, &rec), EINVAL);
    ovra_db_auth_free_access_key(&rec);
}

TEST_F(OvraDbAuthStorage, DestroyRemovesTypePathAndCredentials) {
    link().str({"HSET", "akh:1:1", "type", "azure", "path", "/p", "container", "c",
                "storage_endpoint", "se", "account", "a", "key", "k", "storage_enabled", "on",
                "node_user", "n"});
    ASSERT_EQ(ovra_db_auth_access_keys_destroy_storage(ctx_, "akh:1:1"), 0);
    for (const char *gone : {"type", "path", "storage_endpoint", "account", "key"})
        EXPECT_EQ(link().integer({"HEXISTS", "akh:1:1", gone}), 0) << gone;
    EXPECT_EQ(link().str({"HGET", "akh:1:1", "storage_enabled"}), "off");
    EXPECT_EQ(link().str({"HGET", "akh:1:1", "node_user"}), "n");
}

TEST_F(OvraDbAuthStorage, CredentialsNeverReachTheLog) {
    const int saved = g_dbg_level;
    zv_dbg_set_all(3);
    LogCapture logs;
    Key k(OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3);
    set(&k.s()->u.aws_s3.access_key_id, "AKID-unique");
    set(&k.s()->u.aws_s3.secret_access_key, "SECRET-unique");
    set(&k.rec.uri, "s3://e/b/data");
    ASSERT_EQ(ovra_db_auth_set_access_key_storage_credentials(ctx_, "akh:1:1", 3, k.s()), 0);
    ASSERT_EQ(ovra_db_auth_set_access_key_storage(ctx_, "akh:1:1", 3, k.s()), 0);
    ovra_db_auth_access_key_t rec;
    ovra_db_auth_access_key_init(&rec);
    ASSERT_EQ(ovra_db_auth_get_access_key_storage(ctx_, "akh:1:1", 3, &rec), 0);
    ASSERT_EQ(ovra_db_auth_get_access_key_storage_credentials(ctx_, "akh:1:1", 3, &rec), 0);
    char buf[OVRA_DB_AUTH_URI_SIZE];
    ASSERT_EQ(ovra_db_auth_get_path_uri_with_credentials(&k.rec, buf, sizeof(buf)), 0);
    char tiny[8];
    (void)ovra_db_auth_get_path_uri_with_credentials(&k.rec, tiny, sizeof(tiny));
    (void)ovra_db_auth_get_access_key_storage(ctx_, "akh:2:2", 3, &rec);
    zv_dbg_set_all(saved);
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.find("SECRET-unique"), std::string::npos) << line;
        EXPECT_EQ(line.find("AKID-unique"), std::string::npos) << line;
    }
    ovra_db_auth_free_access_key(&rec);
}

} // namespace
