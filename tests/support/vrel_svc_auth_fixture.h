// Fixture of the session-authorisation suites: the node database on the
// private redis-server (OvraDbTest), a configuration whose server options
// name it and whose default user carries the transfer policy and token
// key, the engine record pointed at a local one, a server-side data-session
// record, and builders for what the node database holds: access keys (with
// local or cloud storage, secrets, node users, verification keys), sub
// keys, node files, permissions, node-user passwords, signed bearer tokens
// and Basic credentials.
//
//   class MyTest : public zvtest::SvcAuthTest {};
//   TEST_F(MyTest, X) {
//       configure("<authorization>...</authorization>");
//       std::string t = add_master("AK1", "secret");
//       def()->token = strdup(basic("AK1", "secret").c_str());
//   }
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "ovra_db_auth.h"
#include "ovra_db_auth_secret.h"
#include "ovra_db_auth_storage.h"
#include "ovra_db_auth_token.h"
#include "ovra_db_fp.h"
#include "ovra_db_fp_perm.h"
#include "support/ovra_db_fixture.h"
#include "uac.h"
#include "uac_cache.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_session.h"
#include "vrel_session_def.h"
#include "zv_encode.h"
#include "zv_rsa.h"
#include "zv_time.h"

namespace zvtest {

// The token key of the default user in configure().
constexpr const char *kTokenKey = "token-key-of-this-node";

// A test RSA key pair, made once per process.
struct SvcKeyPair {
    EVP_PKEY *key = nullptr;
    char pem[ZV_RSA_PEM_SIZE] = {0};
    SvcKeyPair() {
        const char *err = nullptr;
        EXPECT_EQ(zv_rsa_generate_key(&key, 2048, pem, &err), 0);
    }
    ~SvcKeyPair() { EVP_PKEY_free(key); }
    static SvcKeyPair &signer() {
        static SvcKeyPair k;
        return k;
    }
};

class SvcAuthTest : public OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        saved_engine_ = g_vrel;
        memset(&engine_, 0, sizeof(engine_));
        engine_.user = strdup("xfer");
        g_vrel = &engine_;
        session_ = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
        session_->sess.head.ds_flag = 1;
        session_->sess.server = 1;
        session_->sess.def = vrel_session_def_create();
        ASSERT_NE(session_->sess.def, nullptr);
        def()->direction = VREL_DIR_SEND;
        set(&def()->remoteuser, "alice");
        set(&def()->remotehost, "192.0.2.7");
        ASSERT_EQ(ovra_db_auth_open(&auth_), 0);
        keep(auth_);
        fp_ = fp();
        configure("");
    }
    void TearDown() override {
        conf_fini();
        vrel_auth_fini(&session_->sess.auth);
        free(session_->sess.head_token);
        vrel_session_def_cleanup(session_->sess.def);
        free(session_);
        free(engine_.docroot);
        free(engine_.user);
        free(engine_.module_creds);
        free(engine_.module_opts);
        g_vrel = saved_engine_;
        OvraDbTest::TearDown();
    }

    // Loads one configuration: server options naming the shared server plus
    // |server_extra|, and the default user's |user_xml| (inside <default>),
    // which always holds the token key unless |user_xml| sets its own.
    void configure(const std::string &user_xml, const std::string &server_extra = "",
                   int port = 0) {
        conf_fini();
        std::string user = user_xml;
        if (user.find("<token>") == std::string::npos)
            user += std::string("<authorization><token><encryption_key>") + kTokenKey +
                    "</encryption_key></token></authorization>";
        text_ = "<CONF version=\"2\"><server><db_host>127.0.0.1</db_host><db_port>" +
                std::to_string(port ? port : server().port()) +
                "</db_port><db_connection_timeout>1S</db_connection_timeout>" + server_extra +
                "</server><default>" + user + "</default></CONF>";
        ASSERT_EQ(zv_load_conf_file(text_.c_str(), nullptr), 0) << text_;
        ASSERT_EQ(conf_init(text_.c_str(), nullptr), 0);
        ASSERT_NE(conf_uos_peek(), nullptr);
    }

    vrel_session_t *sess() { return &session_->sess; }
    vrel_session_def_t *def() { return session_->sess.def; }
    vrel_auth_t *auth() { return &session_->sess.auth; }
    static void set(char **slot, const char *text) {
        free(*slot);
        *slot = text ? strdup(text) : nullptr;
    }
    void set_docroot(const char *text) { set(&engine_.docroot, text); }
    std::string docroot() const { return engine_.docroot ? engine_.docroot : "<null>"; }
    std::string creds() const { return engine_.module_creds ? engine_.module_creds : "<null>"; }

    static char *dup(const std::string &s) { return strdup(s.c_str()); }

    // A master key |name| with a local storage at |storage_path| (uri
    // file:///<path>), |secret| (may be empty), node user |node_user| and the
    // test verification key; returns its tenant.
    std::string add_master(const std::string &name, const std::string &secret,
                           const std::string &node_user = "nu1",
                           const std::string &storage_path = "/data", bool enabled = true) {
        ovra_db_auth_access_key_t rec;
        ovra_db_auth_access_key_init(&rec);
        EXPECT_EQ(ovra_db_auth_get_tenant_id_and_aknid_from_access_key(auth_, name.c_str(),
                                                                       &rec.tenant_id, &rec.id),
                  0);
        rec.access_key = dup(name);
        rec.file_id = dup("1");
        rec.node_user = dup(node_user);
        rec.system_user = dup("xfer");
        if (!secret.empty())
            rec.secret = dup(secret);
        rec.token_verification_key = dup(SvcKeyPair::signer().pem);
        if (enabled) {
            EXPECT_EQ(ovra_db_auth_access_key_storage_init(&rec, OVRA_DB_AUTH_STORAGE_TYPE_LOCAL),
                      0);
            rec.storage->path = dup(storage_path);
        }
        EXPECT_EQ(ovra_db_auth_set_access_key(auth_, &rec), 0);
        std::string tenant = rec.tenant_id;
        ovra_db_auth_free_access_key(&rec);
        return tenant;
    }

    // A master key |name| with an aws_s3 storage whose credentials are |id| and |secret_key|.
    std::string add_s3_master(const std::string &name, const std::string &secret,
                              const std::string &id, const std::string &secret_key) {
        ovra_db_auth_access_key_t rec;
        ovra_db_auth_access_key_init(&rec);
        EXPECT_EQ(ovra_db_auth_get_tenant_id_and_aknid_from_access_key(auth_, name.c_str(),
                                                                       &rec.tenant_id, &rec.id),
                  0);
        rec.access_key = dup(name);
        rec.file_id = dup("1");
        rec.node_user = dup("nu1");
        rec.system_user = dup("xfer");
        rec.secret = dup(secret);
        EXPECT_EQ(ovra_db_auth_access_key_storage_init(&rec, OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3), 0);
        rec.storage->path = dup("/bucketdir");
        rec.storage->u.aws_s3.endpoint = dup("s3.example");
        rec.storage->u.aws_s3.bucket = dup("bkt");
        rec.storage->u.aws_s3.access_key_id = dup(id);
        rec.storage->u.aws_s3.secret_access_key = dup(secret_key);
        EXPECT_EQ(ovra_db_auth_set_access_key(auth_, &rec), 0);
        std::string tenant = rec.tenant_id;
        ovra_db_auth_free_access_key(&rec);
        return tenant;
    }

    // A sub key |name| of the master |master| (tenant |tenant|) confined to |path|.
    void add_sub(const std::string &name, const std::string &master, const std::string &tenant,
                 const std::string &path, const std::string &secret) {
        char *master_id = nullptr;
        ASSERT_EQ(ovra_db_auth_get_aknid_from_access_key(auth_, master.c_str(), &master_id), 0);
        ovra_db_auth_access_key_t sub;
        ovra_db_auth_access_key_init(&sub);
        sub.master = 0;
        sub.access_key = dup(name);
        sub.tenant_id = dup(tenant);
        ASSERT_EQ(ovra_db_auth_get_aknid_from_access_key_and_tenant_id(auth_, name.c_str(),
                                                                       tenant.c_str(), &sub.id),
                  0);
        sub.path = dup(path);
        sub.file_id = dup("99");
        sub.master_aknid = master_id;
        sub.secret = dup(secret);
        ASSERT_EQ(ovra_db_auth_set_access_key(auth_, &sub), 0);
        ovra_db_auth_free_access_key(&sub);
    }

    // The password record of the node user |user|.
    void add_node_user(const std::string &user, const std::string &password) {
        char salted[OVRA_DB_AUTH_SALTED_SIZE];
        ASSERT_EQ(ovra_db_auth_generate_sha512_secret(password.c_str(), salted, sizeof(salted)), 0);
        link().str({"SET", "nu:" + user, salted});
    }

    // A node file at the rooted |path| of |tenant| (folders on the way made); its id.
    std::string add_file(const std::string &tenant, const std::string &path) {
        char *id = nullptr;
        char *parent = nullptr;
        EXPECT_EQ(
            ovra_db_fp_get_fnid_from_file_path(fp_, tenant.c_str(), path.c_str(), &id, &parent), 0);
        const std::string name = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(ovra_db_fp_set_file_summary(fp_, tenant.c_str(), id, parent, name.c_str(), 0,
                                              OVRA_DB_FP_FILE_TYPE_FILE, 0, nullptr, nullptr, 0),
                  0);
        std::string out = id ? id : "";
        free(id);
        free(parent);
        return out;
    }

    // A folder at the rooted |path| of |tenant|; its id.
    std::string add_folder(const std::string &tenant, const std::string &path) {
        char *id = nullptr;
        EXPECT_EQ(
            ovra_db_fp_get_fnid_from_file_path_with_set(fp_, tenant.c_str(), path.c_str(), &id), 0);
        std::string out = id ? id : "";
        free(id);
        return out;
    }

    // Gives |subject| (user or group) |level| on |file|.
    void grant(const std::string &tenant, const std::string &file, const std::string &subject,
               int type, int level) {
        char *pnid = nullptr;
        char *ugnid = nullptr;
        ASSERT_EQ(ovra_db_fp_create_permission(fp_, tenant.c_str(), file.c_str(), subject.c_str(),
                                               type, level, nullptr, "admin", &pnid, &ugnid),
                  0);
        free(pnid);
        free(ugnid);
    }

    // "Basic " and the Base64 of |bytes| ("name:password").
    static std::string basic(const std::string &bytes, const std::string &scheme = "Basic ") {
        std::vector<char> b64(4 * (bytes.size() / 3 + 2) + 1);
        EXPECT_EQ(zv_str_buf_to_base64(bytes.data(), bytes.size(), b64.data(), b64.size()), 0);
        return scheme + b64.data();
    }

    static std::string iso(int64_t secs) {
        char buf[64];
        EXPECT_EQ(zv_time_strftime_sec(buf, sizeof(buf), OVRA_DB_AUTH_EXPIRES_FORMAT, &secs), 0);
        return buf;
    }

    // "Bearer " and a token for |access_key| signed with the test key.
    static std::string bearer(const std::string &access_key, const std::string &user,
                              const std::vector<std::string> &groups,
                              const std::string &role = "user") {
        std::string g = "[";
        for (size_t i = 0; i < groups.size(); i++)
            g += (i ? ",\"" : "\"") + groups[i] + "\"";
        g += "]";
        const std::string json = R"({"user_id": ")" + user + R"(", "group_ids": )" + g +
                                 R"(, "scope": "node.)" + access_key + ":" + role +
                                 R"(:all", "expires_at": ")" + iso(time(nullptr) + 3600) + R"("})";
        char *pub = nullptr;
        char *sig = nullptr;
        const char *err = nullptr;
        EXPECT_EQ(zv_rsa_sign(json.c_str(), SvcKeyPair::signer().key, &pub, &sig, 2048,
                              EVP_sha512(), &err),
                  0);
        const std::string payload =
            json + "\n" + OVRA_DB_AUTH_SIGNATURE_SEPARATOR + "\n" + (sig ? sig : "");
        free(pub);
        free(sig);
        uLongf n = compressBound(payload.size());
        std::vector<unsigned char> z(n);
        EXPECT_EQ(
            compress(z.data(), &n, reinterpret_cast<const Bytef *>(payload.data()), payload.size()),
            Z_OK);
        std::vector<char> b64(4 * (n / 3 + 2) + 1);
        EXPECT_EQ(zv_str_buf_to_base64(z.data(), n, b64.data(), b64.size()), 0);
        return std::string("Bearer ") + b64.data();
    }

    vrel_ds_session_t *session_ = nullptr;
    vrel_t engine_;
    vrel_t *saved_engine_ = nullptr;
    zv_db_ctx_t *auth_ = nullptr;
    zv_db_ctx_t *fp_ = nullptr;
    std::string text_;
};

} // namespace zvtest
