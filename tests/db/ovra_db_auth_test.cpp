// Tests of the authentication table against a real redis-server: its
// schema and migration, tenant and access-key ids, master and sub keys
// written and read back, their destruction, the storage restriction check
// and the access answers.
#include "ovra_db_auth.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_auth_storage.h"
#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_db_reply.h"

namespace {

using zvtest::LogCapture;

// Copies the string and frees the original, so that a string allocated by the library can be
// compared in one expression without leaking. A null pointer becomes "<null>", because building a
// std::string from null is undefined. The caller's pointer dangles afterwards and must be set
// again before its next use.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// Record fields are released with free, so literals have to be copied to the heap before they go
// into a record. Null stays null, since strdup must not be given one.
char *dup(const char *s) {
    return s ? strdup(s) : nullptr;
}

class OvraDbAuth : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        // A fatal failure in SetUp makes googletest skip the test body, so the tests use ctx_
        // without checking it.
        ASSERT_EQ(ovra_db_auth_open(&ctx_), 0);
        keep(ctx_);
    }
    // A context on the table without the schema check.
    zv_db_ctx_t *raw() {
        // Goes through ovra_db_open instead of ovra_db_auth_open, so the version tests can store
        // another version first and then call the schema check themselves. The open is only an
        // EXPECT because ASSERT needs a function returning void.
        zv_db_ctx_t *ctx = nullptr;
        EXPECT_EQ(ovra_db_open(&ctx, "ovra_db_auth", ZV_DB_TABLE_AUTH, 0, 0), 0);
        return keep(ctx);
    }
    // Creates the ids of the master key |name| and returns a record for it.
    void master(ovra_db_auth_access_key_t *rec, const char *name) {
        // The ids come from the library, not from the caller: the first name in an empty table
        // gets tenant 1 and key 1, which is why the tests can write "akh:1:1" literally. A failed
        // ASSERT leaves only this helper, not the test that called it.
        ovra_db_auth_access_key_init(rec);
        ASSERT_EQ(ovra_db_auth_get_tenant_id_and_aknid_from_access_key(ctx_, name, &rec->tenant_id,
                                                                       &rec->id),
                  0);
        rec->access_key = dup(name);
        rec->file_id = dup("11");
        // Derived from the name, so "K" gives "nu-K" and a test can tell which record a node_user
        // was read from.
        rec->node_user = dup(("nu-" + std::string(name)).c_str());
        rec->system_user = dup("sys");
    }
    // Reads Redis over the fixture's link and not through the code under test, so a test sees what
    // is really stored. A nil reply shows as "(nil)", so an empty result means a field that exists
    // and is empty.
    std::string field(const std::string &hash, const char *f) {
        return link().str({"HGET", hash, f});
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

// The body performs no step of its own: the version key and its entry in the table's set must
// already be there after the open in SetUp.
TEST_F(OvraDbAuth, AnEmptyServerIsCurrent) {
    EXPECT_EQ(link().str({"GET", "auth:ver:str"}), "2");
    EXPECT_EQ(link().integer({"SISMEMBER", "tbl:auth:{set}", "auth:ver:str"}), 1);
    EXPECT_EQ(ctx_->table, ZV_DB_TABLE_AUTH);
}

TEST_F(OvraDbAuth, MigratesSchemaOneKeysToMasterKeys) {
    // SetUp has already left version 2 behind, so the version is set back before the old data is
    // laid out.
    link().str({"SET", "auth:ver:str", "1"});
    // ZADD takes the score before the member, so this lists tenants 1 and 2, each with score 1.
    link().str({"ZADD", "tnid:{zset}", "1", "1", "1", "2"});
    link().str({"ZADD", "ak:tnid:aknid:{zset}:1", "1", "1"});
    // Tenant 2 gets two keys where the migration expects one per tenant. That is the odd case: it
    // must be logged, yet both keys must still be converted.
    link().str({"ZADD", "ak:tnid:aknid:{zset}:2", "1", "1", "2", "2"});
    for (const char *h : {"akh:1:1", "akh:2:1", "akh:2:2"})
        link().str({"HSET", h, "access_key", h});
    zv_db_ctx_t *ctx = raw();
    // With 0 as the last argument the check may not update, so the old version is refused. This
    // call has to come before the migrating one, which would leave nothing to refuse.
    EXPECT_EQ(ovra_db_auth_check_schema_version(ctx, "2", 0), EINVAL);
    LogCapture logs;
    ASSERT_EQ(ovra_db_auth_check_schema_version(ctx, "2", 1), 0);
    EXPECT_EQ(link().str({"GET", "auth:ver:str"}), "2");
    for (const char *h : {"akh:1:1", "akh:2:1", "akh:2:2"}) {
        EXPECT_EQ(field(h, "master"), "true") << h;
        // The value is 1 for akh:2:2 as well, so the migration writes a fixed master id and not
        // the key's own id.
        EXPECT_EQ(field(h, "master_aknid"), "1") << h;
    }
    EXPECT_TRUE(logs.contains("Found 2 access_keys, expected 1"));
}

TEST_F(OvraDbAuth, AFailedMigrationReportsItsErrorAndKeepsTheVersion) {
    link().str({"SET", "auth:ver:str", "1"});
    // SET replaces a key whatever its type, and sorted set commands on a string then fail with a
    // Redis type error.
    link().str({"SET", "tnid:{zset}", "not a sorted set"}); // the tenant listing fails
    zv_db_ctx_t *ctx = raw();
    EXPECT_NE(ovra_db_auth_check_schema_version(ctx, "2", 1), 0);
    // With the version still at 1, a later check sees the old schema and can attempt the migration
    // again.
    EXPECT_EQ(link().str({"GET", "auth:ver:str"}), "1");
}

TEST_F(OvraDbAuth, RefusedVersions) {
    zv_db_ctx_t *ctx = raw();
    // One version is newer than the expected 2 and one is not a number. Both are refused whether
    // or not updating is allowed, and the stored value is left as it was.
    const struct {
        const char *stored;
        const char *message;
    } cases[] = {
        {"3", "ovra_db_auth: unable to update schema from version='3' to expected='2'"},
        {"x", "ovra_db_auth: encountered invalid schema version='x'"},
    };
    for (const auto &c : cases) {
        link().str({"SET", "auth:ver:str", c.stored});
        // Made anew for each case, so a message logged for one version cannot satisfy the check
        // for the next.
        LogCapture logs;
        EXPECT_EQ(ovra_db_auth_check_schema_version(ctx, "2", 1), EINVAL) << c.stored;
        EXPECT_TRUE(logs.contains(c.message)) << c.stored;
        EXPECT_EQ(ovra_db_auth_check_schema_version(ctx, "2", 0), EINVAL) << c.stored;
        EXPECT_EQ(link().str({"GET", "auth:ver:str"}), c.stored);
    }
}

TEST_F(OvraDbAuth, TenantAndKeyIdsAreCreatedOnceAndNeverReused) {
    char *t = nullptr, *a = nullptr;
    ASSERT_EQ(ovra_db_auth_get_tenant_id_and_aknid_from_access_key(ctx_, "K1", &t, &a), 0);
    EXPECT_EQ(take(t), "1");
    EXPECT_EQ(take(a), "1");
    // Key ids count separately within each tenant: K2 opens tenant 2, and its key id starts at 1
    // again.
    ASSERT_EQ(ovra_db_auth_get_tenant_id_and_aknid_from_access_key(ctx_, "K2", &t, &a), 0);
    EXPECT_EQ(take(t), "2");
    EXPECT_EQ(take(a), "1");
    // Asking for K1 again after K2 was added must give the stored ids back, not a third tenant.
    ASSERT_EQ(ovra_db_auth_get_tenant_id_and_aknid_from_access_key(ctx_, "K1", &t, &a), 0);
    EXPECT_EQ(take(t), "1");
    EXPECT_EQ(take(a), "1");
    // A sub key of tenant 1 takes the next aknid of that tenant.
    ASSERT_EQ(ovra_db_auth_get_aknid_from_access_key_and_tenant_id(ctx_, "S1", "1", &a), 0);
    EXPECT_EQ(take(a), "2");
    // The aku: hash leads from the access key's name to its tenant; for S1 that is the tenant
    // passed in, not a new one.
    EXPECT_EQ(link().str({"HGET", "aku:S1", "tenant_id"}), "1");

    char **tenants = nullptr;
    size_t n = 0;
    ASSERT_EQ(ovra_db_auth_get_tenants(ctx_, &tenants, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(tenants[0], "1");
    EXPECT_STREQ(tenants[1], "2");
    // The list and its strings belong to the caller, and the release needs the same count that the
    // listing returned.
    zv_db_free_values(&tenants, n);
    EXPECT_EQ(link().str({"ZSCORE", "tnid:{zset}", "2"}), "1");

    EXPECT_EQ(ovra_db_auth_access_key_exists(ctx_, "K1"), 1);
    EXPECT_EQ(ovra_db_auth_access_key_exists(ctx_, "nope"), 0);
    EXPECT_EQ(ovra_db_auth_get_tenant_id_from_access_key(ctx_, "K2", &t), 0);
    EXPECT_EQ(take(t), "2");
    // Unlike the creating call at the top of the test, these lookups refuse an unknown name with
    // EINVAL. The existence check answers the same case with a plain 0.
    EXPECT_EQ(ovra_db_auth_get_tenant_id_from_access_key(ctx_, "nope", &t), EINVAL);
    LogCapture logs;
    EXPECT_EQ(ovra_db_auth_get_aknid_from_access_key(ctx_, "nope", &a), EINVAL);
    EXPECT_TRUE(logs.contains("Could not retrieve aknid for access_key='nope', rc=0"));
    EXPECT_EQ(ovra_db_auth_is_access_key_valid(""), 0);
    EXPECT_EQ(ovra_db_auth_is_access_key_valid("K"), 1);
    EXPECT_EQ(ovra_db_auth_is_access_key_valid(nullptr), 0);
}

TEST_F(OvraDbAuth, MasterKeyRoundTrip) {
    ovra_db_auth_access_key_t rec;
    master(&rec, "K");
    rec.secret = dup("s3cret");
    rec.token_verification_key = dup("-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----\n");
    // The storage type chosen here decides which member of the union u may be used; the reference
    // taken next is valid for this type only. The test sets neither storage_class nor
    // storage_enabled, so the "STANDARD" and "on" found below are the library's defaults.
    ASSERT_EQ(ovra_db_auth_access_key_storage_init(&rec, OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3), 0);
    auto &s3 = rec.storage->u.aws_s3;
    rec.storage->path = dup("/data");
    s3.endpoint = dup("s3.example.net");
    s3.bucket = dup("bkt");
    s3.access_key_id = dup("AKID");
    s3.secret_access_key = dup("SAK");
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &rec), 0);

    const std::string h = "akh:1:1";
    EXPECT_EQ(field(h, "hash_algorithm"), "sha-512");
    const std::string stored = field(h, "secret");
    // The six-character secret is not stored as given: the field holds 114 characters, the first
    // nine being "$sha-512$". Calling rfind with position 0 tests for a prefix.
    EXPECT_EQ(stored.size(), 114u);
    EXPECT_EQ(stored.rfind("$sha-512$", 0), 0u);
    // The uri is put together from endpoint, bucket and path. The path "/data" brings its own
    // slash, so none is added after "bkt". The storage credentials do not appear in it.
    EXPECT_EQ(field(h, "uri"), "s3://s3.example.net/bkt/data?storage_class=STANDARD");
    EXPECT_EQ(field(h, "storage_enabled"), "on");
    EXPECT_EQ(field(h, "type"), "aws_s3");
    EXPECT_EQ(link().str({"ZSCORE", "ak:tnid:aknid:{zset}:1", "1"}), "1");

    ovra_db_auth_access_key_t got;
    ovra_db_auth_access_key_init(&got);
    // Only the name is passed in; the tenant and key ids in the result have to be looked up from
    // it.
    ASSERT_EQ(ovra_db_auth_get_access_key_from_access_key_id(ctx_, "K", &got), 0);
    EXPECT_EQ(got.master, 1);
    EXPECT_STREQ(got.id, "1");
    EXPECT_STREQ(got.tenant_id, "1");
    EXPECT_STREQ(got.access_key, "K");
    EXPECT_STREQ(got.file_id, "11");
    EXPECT_STREQ(got.node_user, "nu-K");
    EXPECT_STREQ(got.system_user, "sys");
    EXPECT_STREQ(got.master_aknid, "1");
    EXPECT_STREQ(got.token_verification_key, rec.token_verification_key);
    EXPECT_EQ(got.storage_enabled, 1);
    EXPECT_EQ(got.secret, nullptr); // secrets are never read with the key
    ASSERT_NE(got.storage, nullptr);
    EXPECT_EQ(got.storage->type, OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3);
    EXPECT_STREQ(got.storage->path, "/data");
    // The storage credential does come back as it was written, unlike the key's own secret above.
    EXPECT_STREQ(got.storage->u.aws_s3.secret_access_key, "SAK");
    EXPECT_STREQ(got.storage->u.aws_s3.storage_class, "STANDARD");

    // Rewritten without a verification key or secret: the field goes, the secret stays.
    free(rec.token_verification_key);
    // Cleared after the free because the record is written and released again below; a stale
    // pointer would be read and then freed twice.
    rec.token_verification_key = nullptr;
    free(rec.secret);
    rec.secret = nullptr;
    rec.storage_enabled = 0;
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &rec), 0);
    EXPECT_EQ(link().integer({"HEXISTS", h, "token_verification_key"}), 0);
    // Compared with the whole earlier string, so this also shows that the secret was not hashed a
    // second time.
    EXPECT_EQ(field(h, "secret"), stored);
    EXPECT_EQ(field(h, "storage_enabled"), "off");
    ovra_db_auth_free_access_key(&rec);
    ovra_db_auth_free_access_key(&got);
    // The release resets the pointer too, so a record does not keep a dangling storage.
    EXPECT_EQ(got.storage, nullptr);
}

TEST_F(OvraDbAuth, AMasterKeyWithoutStorageWritesNoStorageFields) {
    ovra_db_auth_access_key_t rec;
    master(&rec, "K");
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &rec), 0);
    // The type and path fields must be absent, not merely empty. The uri differs: it reads as ""
    // and not "(nil)", so that field is stored with an empty value.
    EXPECT_EQ(link().integer({"HEXISTS", "akh:1:1", "type"}), 0);
    EXPECT_EQ(link().integer({"HEXISTS", "akh:1:1", "path"}), 0);
    EXPECT_EQ(field("akh:1:1", "uri"), "");
    ovra_db_auth_access_key_t got;
    ovra_db_auth_access_key_init(&got);
    // Reads by tenant and key id, with no name lookup. Without a stored type the result has no
    // storage object, so users of a record must check storage for null.
    ASSERT_EQ(ovra_db_auth_get_access_key(ctx_, "1", "1", &got), 0);
    EXPECT_EQ(got.storage, nullptr);
    EXPECT_STREQ(got.access_key, "K");
    ovra_db_auth_free_access_key(&rec);
    ovra_db_auth_free_access_key(&got);
}

TEST_F(OvraDbAuth, ASubKeyReadsItsOwnPathAndItsMastersStorage) {
    ovra_db_auth_access_key_t rec;
    master(&rec, "K");
    ASSERT_EQ(ovra_db_auth_access_key_storage_init(&rec, OVRA_DB_AUTH_STORAGE_TYPE_LOCAL), 0);
    rec.storage->path = dup("/srv/data");
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &rec), 0);

    ovra_db_auth_access_key_t sub;
    ovra_db_auth_access_key_init(&sub);
    // A freshly initialised record counts as a master key: the master tests never set the flag and
    // still read 1 back. A sub key therefore has to clear it.
    sub.master = 0;
    sub.access_key = dup("SUB");
    sub.tenant_id = dup(rec.tenant_id);
    // The id is asked for inside the master's tenant, where K already holds 1, so SUB gets 2 and
    // its record is akh:1:2.
    ASSERT_EQ(
        ovra_db_auth_get_aknid_from_access_key_and_tenant_id(ctx_, "SUB", rec.tenant_id, &sub.id),
        0);
    sub.path = dup("/projects/a");
    sub.file_id = dup("42");
    // This id ties the sub key to its master. The record itself is given no node_user and no
    // storage.
    sub.master_aknid = dup(rec.id);
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &sub), 0);
    EXPECT_EQ(field("akh:1:2", "master"), "false");

    ovra_db_auth_access_key_t got;
    ovra_db_auth_access_key_init(&got);
    ASSERT_EQ(ovra_db_auth_get_access_key_from_access_key_id(ctx_, "SUB", &got), 0);
    EXPECT_EQ(got.master, 0);
    EXPECT_STREQ(got.id, "2");
    EXPECT_STREQ(got.access_key, "SUB");
    EXPECT_STREQ(got.path, "/projects/a");
    EXPECT_STREQ(got.file_id, "42");
    EXPECT_STREQ(got.master_aknid, "1");
    // Only the master's record was given this value, so reading a sub key must load akh:1:1 as
    // well.
    EXPECT_STREQ(got.node_user, "nu-K");
    EXPECT_STREQ(got.uri, "file:////srv/data");
    ASSERT_NE(got.storage, nullptr);
    // The two paths stay apart: got.path is the sub key's own, while storage->path is the master's
    // and is not joined with it.
    EXPECT_STREQ(got.storage->path, "/srv/data");
    ovra_db_auth_free_access_key(&got);
    ovra_db_auth_free_access_key(&sub);
    ovra_db_auth_free_access_key(&rec);
}

TEST_F(OvraDbAuth, InconsistentKeysAreRefusedNotReadAsIncomplete) {
    // A valid master is laid out by hand, so that each sub key below can fail only through its own
    // fields.
    link().str({"HSET", "akh:1:1", "master", "true", "master_aknid", "1", "access_key", "K", "id",
                "1", "tenant_id", "1"});
    // Each case breaks one rule: a path of "/" alone, a path with a ".." part, and an empty file
    // id beside a good path.
    const struct {
        std::vector<std::string> fields;
        const char *message;
    } cases[] = {
        {{"path", "/", "file_id", "9"}, "sub_access_key should have a valid path."},
        {{"path", "/a/../b", "file_id", "9"}, "sub_access_key path cannot contain relative paths."},
        {{"path", "/a", "file_id", ""}, "file_nid for sub_access_key must exist."},
    };
    for (const auto &c : cases) {
        // HSET replaces only the fields it names, so without the delete a field from the case
        // before could remain.
        link().str({"DEL", "akh:1:2"});
        std::vector<std::string> words = {"HSET", "akh:1:2", "master", "false",      "master_aknid",
                                          "1",    "id",      "2",      "access_key", "S"};
        words.insert(words.end(), c.fields.begin(), c.fields.end());
        link().str(words);
        LogCapture logs;
        ovra_db_auth_access_key_t got;
        ovra_db_auth_access_key_init(&got);
        EXPECT_EQ(ovra_db_auth_get_access_key(ctx_, "1", "2", &got), EINVAL) << c.message;
        EXPECT_TRUE(logs.contains("Internal error(ovra_db_auth_get_access_key): inconsistent "
                                  "access_key data for id='2'. " +
                                  std::string(c.message)))
            << c.message;
        // No half-read record may be returned: access_key is stored as "S", yet the refused read
        // leaves it null.
        EXPECT_EQ(got.access_key, nullptr);
        EXPECT_EQ(got.node_user, nullptr);
    }
    // A master key must name itself as master 1.
    link().str({"HSET", "akh:1:1", "master_aknid", "3"});
    ovra_db_auth_access_key_t got;
    ovra_db_auth_access_key_init(&got);
    EXPECT_EQ(ovra_db_auth_get_access_key(ctx_, "1", "1", &got), EINVAL);
    // A key without any field has no metadata.
    LogCapture logs;
    // Key 9 was never written. Redis does not keep hashes without fields, so a missing key and an
    // empty one look the same here.
    EXPECT_EQ(ovra_db_auth_get_access_key(ctx_, "1", "9", &got), EINVAL);
    EXPECT_TRUE(logs.contains("No metadata found for key='akh:1:9', storage_type='unset'"));
}

TEST_F(OvraDbAuth, DestroyingTheLastKeyOfATenantRemovesTheTenant) {
    ovra_db_auth_access_key_t a, b;
    master(&a, "A");
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &a), 0);
    ovra_db_auth_access_key_init(&b);
    b.master = 0;
    b.access_key = dup("B");
    b.tenant_id = dup(a.tenant_id);
    // B is created in A's tenant, so tenant 1 holds keys 1 and 2 and only the second destroy
    // empties it.
    ASSERT_EQ(ovra_db_auth_get_aknid_from_access_key_and_tenant_id(ctx_, "B", a.tenant_id, &b.id),
              0);
    b.path = dup("/x");
    b.file_id = dup("5");
    b.master_aknid = dup("1");
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &b), 0);

    // Destroying a key removes its name lookup (aku:B) as well as its record (akh:1:2). The tenant
    // stays listed because A still uses it.
    ASSERT_EQ(ovra_db_auth_destroy_access_key(ctx_, &b), 0);
    EXPECT_EQ(link().integer({"EXISTS", "aku:B"}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "akh:1:2"}), 0);
    EXPECT_EQ(link().str({"ZSCORE", "tnid:{zset}", "1"}), "1");
    ASSERT_EQ(ovra_db_auth_destroy_access_key(ctx_, &a), 0);
    // "(nil)" is the link's text for a nil reply: the tenant is no longer a member of the set.
    EXPECT_EQ(link().str({"ZSCORE", "tnid:{zset}", "1"}), "(nil)");
    EXPECT_EQ(link().integer({"EXISTS", "akh:1:1"}), 0);
    EXPECT_EQ(ovra_db_auth_aknid_exists(ctx_, "1", "1"), 0);
    ovra_db_auth_access_key_t bad;
    ovra_db_auth_access_key_init(&bad);
    // An initialised record that names no key is refused.
    EXPECT_EQ(ovra_db_auth_destroy_access_key(ctx_, &bad), EINVAL);
    // Destroying touches only the database; the strings held by the records still have to be
    // released.
    ovra_db_auth_free_access_key(&a);
    ovra_db_auth_free_access_key(&b);
}

TEST_F(OvraDbAuth, TokenVerificationKeyAndUri) {
    // No ids were created for "K" beforehand, yet the field appears under akh:1:1, so this call
    // creates the ids itself.
    ASSERT_EQ(ovra_db_auth_set_token_verification_key(ctx_, "K", "PEM"), 0);
    EXPECT_EQ(field("akh:1:1", "token_verification_key"), "PEM");
    link().str({"HSET", "akh:1:1", "uri", "file:////d"});
    char *uri = nullptr;
    ASSERT_EQ(ovra_db_auth_get_uri_from_access_key(ctx_, "1", "1", &uri), 0);
    EXPECT_EQ(take(uri), "file:////d");
    EXPECT_EQ(ovra_db_auth_aknid_exists(ctx_, "1", "1"), 1);
}

// A docroot holding only a restriction list (items end to end, then the terminator item).
struct Docroot {
    // The items already end in a zero byte each. The last one is added through std::string(1,
    // '\0') because appending a literal would drop its zero. As d points into list and is freed by
    // the destructor, a Docroot must not be copied.
    explicit Docroot(const std::string &items) : list(items + "\x1A" + std::string(1, '\0')) {
        d = static_cast<zv_uac_docroot_option_set_t *>(calloc(1, sizeof(*d)));
        // Empty items stand for no list at all, a null pointer, and not for a list with only the
        // terminator.
        d->file_restriction = items.empty() ? nullptr : list.data();
    }
    ~Docroot() { free(d); }
    std::string list;
    zv_uac_docroot_option_set_t *d;
};

TEST_F(OvraDbAuth, RestrictionCheck) {
    Docroot none("");
    Docroot some(std::string("!*secret*") + '\0' + "s3://bkt/*" + '\0');
    // The required flag matters only when there is no list: 1 then refuses and 0 passes. With a
    // list present the path is checked either way, as the last row shows.
    const struct {
        int required;
        const zv_uac_docroot_option_set_t *docroot;
        const char *path;
        int rc;
    } cases[] = {
        {1, none.d, "s3://bkt/a", EDOCROOTMISSINGRESTR},
        {0, none.d, "s3://bkt/a", 0},
        {1, some.d, "s3://bkt/a", 0},
        {1, some.d, "s3://bkt/secret/a", EDOCROOTFAILEDRESTR},
        {0, some.d, "s3://other/a", EDOCROOTFAILEDRESTR},
    };
    for (const auto &c : cases) {
        // Filled beforehand, so a successful check has to clear the buffer itself to pass.
        char msg[256] = "x";
        EXPECT_EQ(ovra_db_auth_check_restriction(c.required, c.docroot, c.path, "store", msg,
                                                 sizeof(msg)),
                  c.rc)
            << c.path;
        if (c.rc == 0) {
            EXPECT_STREQ(msg, "") << c.path;
        } else {
            EXPECT_EQ(std::string(msg).rfind("Invalid storage configuration(store): ", 0), 0u)
                << msg;
        }
    }
}

TEST_F(OvraDbAuth, ViewAndEditAccess) {
    // Viewing follows the admin flag alone. Editing needs the flag and one of the two admin user
    // ids: "someone" with the flag may only view, and ZEVORA_NODE_ADMIN without it may do neither.
    const struct {
        const char *user;
        int admin, view, edit;
    } cases[] = {
        {"ZEVORA_ACCESS_KEY_ADMIN", 1, 1, 1},
        {"ZEVORA_NODE_ADMIN", 1, 1, 1},
        {"someone", 1, 1, 0},
        {"ZEVORA_NODE_ADMIN", 0, 0, 0},
        {nullptr, 1, 1, 0},
    };
    for (const auto &c : cases) {
        ovra_db_fp_access_id_t id{};
        // The field is not const, but the id only borrows the literal here and must not be
        // released.
        id.user_id = const_cast<char *>(c.user);
        id.admin = c.admin;
        // Neither answer is -1, so a call that returns 0 without writing its result is noticed.
        int view = -1, edit = -1;
        EXPECT_EQ(ovra_db_auth_get_view_access(&id, &view), 0);
        EXPECT_EQ(ovra_db_auth_get_edit_access(&id, &edit), 0);
        EXPECT_EQ(view, c.view) << (c.user ? c.user : "null");
        EXPECT_EQ(edit, c.edit) << (c.user ? c.user : "null");
    }
    int flag = 0;
    EXPECT_EQ(ovra_db_auth_get_view_access(nullptr, &flag), EINVAL);
}

TEST(OvraDbAuthTypes, Names) {
    // The position is the type's number, so a type added in the middle would shift all those after
    // it. Numbers 0 and 5 give an empty string, whereas numbers outside 0 to 10 give null.
    const char *expected[] = {"",      "none",   "node_user",     "access_key", "bearer_token", "",
                              "local", "aws_s3", "cirrane_swift", "azure",      "azure_sas"};
    for (int i = 0; i < 11; ++i)
        EXPECT_STREQ(ovra_db_auth_get_auth_type_to_str(i), expected[i]) << i;
    EXPECT_EQ(ovra_db_auth_get_auth_type_to_str(11), nullptr);
    EXPECT_EQ(ovra_db_auth_get_auth_type_to_str(12), nullptr);
    EXPECT_EQ(ovra_db_auth_get_auth_type_to_str(-1), nullptr);
}

} // namespace
