// TLS contexts: protocol choice, cipher lists, certificate/chain/key loading,
// error code lists and the certificate-authority sources.
#include "http_socket_classes_tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "support/zv_log_fixture.h"

using uac_tls_detail::_compile_ssl_errors;

namespace {

// GoogleTest builds a new fixture for each test, so the root, the leaves and the directory are not
// shared between tests. Members are constructed before SetUp() runs, which is why ca_ is ready to
// issue there.
class TlsContext : public ::testing::Test {
protected:
    void SetUp() override {
        leaf_ = ca_.issue("localhost", "DNS:localhost");
        // Same issuer as leaf_ but a different key pair, which the mismatched key case below
        // depends on.
        other_ = ca_.issue("other", "DNS:other");
    }
    zvtest::TempDir dir_;
    zvtest::TestCA ca_{"Context Test Root"};
    zvtest::TestCert leaf_, other_;
};

// Numbers 3 and 4 set only a floor: OpenSSL reports a maximum of 0 when there is no upper limit.
// Number 5 pins both ends to TLS 1.2. Number 6 is refused.
TEST_F(TlsContext, ProtocolNumbersChooseVersions) {
    leaf_.write(dir_, "server");
    std::string cert = dir_.join("server.pem"), key = dir_.join("server.key");
    struct Case {
        unsigned int type;
        int min;
        int max;
    } cases[] = {
        {3, TLS1_VERSION, 0},
        {4, TLS1_1_VERSION, 0},
        {5, TLS1_2_VERSION, TLS1_2_VERSION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        // Emptied for each case, so a failure message cannot show text left by an earlier one.
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
        SSL_CTX *ctx = zv_ssl_build_ctx(cert.c_str(), key.c_str(), c.type, nullptr, err);
        ASSERT_NE(ctx, nullptr) << err;
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), c.min);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), c.max);
        zv_ssl_release_ctx(ctx);
    }
    // The refused call below passes no error buffer, so its message is checked through the log.
    zvtest::LogCapture logs;
    EXPECT_EQ(zv_ssl_build_ctx(cert.c_str(), key.c_str(), 6, nullptr, nullptr), nullptr);
    EXPECT_EQ(logs.count("ERR Unknown handshake type: 6"), 1u);
}

// Null, an empty string and "default" must build a context just as a real OpenSSL cipher
// expression does. Certificate and key are both null, which also shows that a context can be built
// without them.
TEST_F(TlsContext, CipherLists) {
    struct Case {
        const char *list;
        bool ok;
    } cases[] = {
        {nullptr, true},           {"", true}, {"default", true}, {"ECDHE+AESGCM", true},
        {"NO-SUCH-CIPHER", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list ? c.list : "<NULL>");
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
        SSL_CTX *ctx = zv_ssl_build_ctx(nullptr, nullptr, ZV_SSL_PROTOCOL_TLSV1_2, c.list, err);
        EXPECT_EQ(ctx != nullptr, c.ok);
        if (!c.ok) {
            EXPECT_STREQ(err, "Invalid SSL Cipher List: NO-SUCH-CIPHER");
        }
        // The refused list gets here with a null ctx, so the release function has to accept null.
        zv_ssl_release_ctx(ctx);
    }
}

TEST_F(TlsContext, CertificateChainAndKeyFiles) {
    // Chain files hold the leaf first, then the issuer.
    std::string chain_text = leaf_.cert_pem + ca_.cert_pem();
    // The files written and the names asked for are kept apart on purpose: "chain alone" asks for
    // s.pem while only s.chain and the key exist, and the context must still build.
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        const char *cert;
        const char *key;
        const char *error; // NULL when the context builds
        int extra_chain;   // issuer certificates sent along
    } cases[] = {
        {"pem only",
         {{"s.pem", leaf_.cert_pem}, {"s.key", leaf_.key_pem}},
         "s.pem",
         "s.key",
         nullptr,
         0},
        {"pem and chain",
         {{"s.pem", leaf_.cert_pem}, {"s.chain", chain_text}, {"s.key", leaf_.key_pem}},
         "s.pem",
         "s.key",
         nullptr,
         1},
        {"chain alone",
         {{"s.chain", chain_text}, {"s.key", leaf_.key_pem}},
         "s.pem",
         "s.key",
         nullptr,
         1},
        {".cert name",
         {{"s.cert", leaf_.cert_pem}, {"s.chain", chain_text}, {"s.key", leaf_.key_pem}},
         "s.cert",
         "s.key",
         nullptr,
         1},
        {"other name gets .chain appended",
         {{"s.crt", leaf_.cert_pem}, {"s.crt.chain", chain_text}, {"s.key", leaf_.key_pem}},
         "s.crt",
         "s.key",
         nullptr,
         1},
        {"missing certificate",
         {{"s.key", leaf_.key_pem}},
         "s.pem",
         "s.key",
         "SSL context construction errstr=\"SSL_CTX_use_certificate_file failed\"",
         0},
        {"broken certificate",
         {{"s.pem", "not a certificate"}, {"s.key", leaf_.key_pem}},
         "s.pem",
         "s.key",
         "SSL context construction errstr=\"SSL_CTX_use_certificate_file failed\"",
         0},
        {"broken chain",
         {{"s.pem", leaf_.cert_pem}, {"s.chain", "junk"}, {"s.key", leaf_.key_pem}},
         "s.pem",
         "s.key",
         "SSL context construction errstr=\"SSL_CTX_use_certificate_chain_file failed\"",
         0},
        {"missing key",
         {{"s.pem", leaf_.cert_pem}},
         "s.pem",
         "s.key",
         "SSL context construction errstr=\"SSL_CTX_use_PrivateKey_file failed\"",
         0},
        // OpenSSL already tests the pair while loading the key.
        {"key of another certificate",
         {{"s.pem", leaf_.cert_pem}, {"s.key", other_.key_pem}},
         "s.pem",
         "s.key",
         "SSL context construction errstr=\"SSL_CTX_use_PrivateKey_file failed\"",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case. With a shared one, the s.pem of an earlier case would
        // satisfy "missing certificate", and a leftover s.chain would change the chain count.
        zvtest::TempDir dir;
        for (const auto &f : c.files)
            dir.write(f.first, f.second);
        std::string cert = dir.join(c.cert), key = dir.join(c.key);
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
        SSL_CTX *ctx =
            zv_ssl_build_ctx(cert.c_str(), key.c_str(), ZV_SSL_PROTOCOL_TLSV1_2, nullptr, err);
        if (c.error) {
            EXPECT_EQ(ctx, nullptr);
            // rfind() with position 0 can match only at the start, so this is a prefix test; the
            // text after the prefix may vary.
            EXPECT_EQ(std::string(err).rfind(c.error, 0), 0u) << err;
            // The certificate path has to be named even when the key is at fault, as in "missing
            // key".
            EXPECT_NE(std::string(err).find(cert), std::string::npos) << err;
            continue;
        }
        ASSERT_NE(ctx, nullptr) << err;
        // The get0 calls lend pointers that belong to the context, so neither own nor chain is
        // freed here.
        X509 *own = SSL_CTX_get0_certificate(ctx);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(zvtest::TestCA::pem_of(own), leaf_.cert_pem);
        STACK_OF(X509) *chain = nullptr;
        SSL_CTX_get0_chain_certs(ctx, &chain);
        // The leaf is not part of this stack: a chain file with leaf and issuer counts as 1.
        // Without extra certificates the pointer may stay null, which counts as 0.
        EXPECT_EQ(chain ? sk_X509_num(chain) : 0, c.extra_chain);
        zv_ssl_release_ctx(ctx);
    }
}

TEST(TlsErrors, CompiledCodeList) {
    char buf[ZV_SSL_ERRORS_TEXT_SIZE];
    // The OpenSSL error queue belongs to the thread and outlives a test, so leftovers would
    // otherwise turn up in the "none" check.
    ERR_clear_error();
    EXPECT_STREQ(_compile_ssl_errors(buf), "none");
    struct Case {
        std::vector<int> reasons;
        const char *text_shape; // codes replaced by #
    } cases[] = {
        {{1}, "#"},
        {{1, 2}, "# and#"},
        {{1, 2, 3}, "#, # and#"},
    };
    for (const auto &c : cases) {
        std::vector<unsigned long> codes;
        for (int r : c.reasons) {
            ERR_raise(ERR_LIB_SSL, r);
            // Rebuilds the value that ERR_raise() queues, with the library number above bit 23 and
            // the reason below. ERR_LIB_SSL is 20, so reason 1 becomes 20 * 8388608 + 1 =
            // 167772161.
            codes.push_back(ERR_PACK(ERR_LIB_SSL, 0, r));
        }
        std::string expected = c.text_shape;
        // Each pass replaces the first # still left, so the codes fill the shape from left to
        // right, oldest error first.
        for (unsigned long code : codes)
            expected.replace(expected.find('#'), 1, std::to_string((long)code));
        EXPECT_EQ(std::string(_compile_ssl_errors(buf)), expected);
        EXPECT_EQ(ERR_peek_error(), 0u); // the queue was emptied
    }
}

// A zlib stream of table records made from |ders|.
std::vector<unsigned char> make_table(const std::vector<std::string> &ders, size_t *inflated) {
    std::string raw;
    for (const auto &d : ders) {
        // A record is a two-byte length, high byte first, followed by the data: 300 bytes are
        // announced as 0x01 0x2C. A record longer than 65535 bytes cannot be expressed.
        raw.push_back((char)(d.size() >> 8));
        raw.push_back((char)(d.size() & 0xff));
        raw += d;
    }
    *inflated = raw.size();
    // zlen goes in as the capacity of the buffer, the worst case for this input, and comes back as
    // the size really used; the resize then cuts off the unused tail.
    uLongf zlen = compressBound(raw.size());
    std::vector<unsigned char> z(zlen);
    compress2(z.data(), &zlen, reinterpret_cast<const Bytef *>(raw.data()), raw.size(), 9);
    z.resize(zlen);
    return z;
}

std::string der_of(X509 *cert) {
    unsigned char *der = nullptr;
    // With a null output pointer i2d_X509() allocates the buffer itself, so it must go back
    // through OPENSSL_free(). The copy uses the length n because DER may contain zero bytes.
    int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char *>(der), (size_t)n);
    OPENSSL_free(der);
    return out;
}

TEST_F(TlsContext, AuthorityTableAddsDecodableRecords) {
    size_t inflated = 0;
    // The bad record sits in the middle to show that it is skipped and the one after it is still
    // read. The repeated certificate counts as well, hence 2 added.
    auto table = make_table({der_of(ca_.cert()), "not DER at all", der_of(ca_.cert())}, &inflated);
    SSL_CTX *ctx = zv_ssl_build_ctx(nullptr, nullptr, ZV_SSL_PROTOCOL_TLSV1_2, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    zvtest::LogCapture logs;
    // Starts at a value no successful call reports, so a count that was not written is noticed.
    int added = -1;
    EXPECT_EQ(zv_ssl_ctx_add_cert_table(ctx, table.data(), table.size(), inflated, &added), 0);
    EXPECT_EQ(added, 2);
    EXPECT_EQ(logs.count("Unable to decode cert 1"), 1u);
    EXPECT_EQ(logs.count("Unable to decode cert 0"), 0u);

    // Wrong inflated size and a broken stream are refused.
    EXPECT_EQ(zv_ssl_ctx_add_cert_table(ctx, table.data(), table.size(), inflated - 1, &added),
              EINVAL);
    // The first byte names compression method 1 while zlib streams use 8, so decompression fails
    // at the header. The count must then read 0, not the 2 of the first call.
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(zv_ssl_ctx_add_cert_table(ctx, junk, sizeof(junk), 100, &added), EINVAL);
    EXPECT_EQ(added, 0);
    EXPECT_GE(logs.count("ERR Unable to decompress cert table"), 2u);
    zv_ssl_release_ctx(ctx);
}

TEST_F(TlsContext, AuthoritySourcesSwitchVerificationOn) {
    leaf_.write(dir_, "leaf");
    dir_.write("ca/ca.pem", ca_.cert_pem());
    char hashed[32];
    // OpenSSL finds authorities in a directory by file name: eight hex digits of the subject hash,
    // then .0 for the first certificate with that hash. A hash of 0x1a2b gives hashed/00001a2b.0.
    snprintf(hashed, sizeof(hashed), "hashed/%08lx.0", X509_subject_name_hash(ca_.cert()));
    dir_.write(hashed, ca_.cert_pem());
    // Writing a file is what creates the directory. As OpenSSL searches it only while verifying,
    // setting it succeeds although no certificate can be found in it.
    dir_.write("empty/.keep", "");
    struct Case {
        const char *name;
        std::string source;
        int result;
        bool trusts_test_ca;
    } cases[] = {
        {"system store (NULL)", "", 0, false},
        {"built-in table", "-", 0, false},
        {"hashed directory", dir_.join("hashed"), 0, true},
        {"bundle file", dir_.join("ca/ca.pem"), 0, true},
        {"directory without the CA", dir_.join("empty"), 0, false},
        {"missing path", dir_.join("nowhere"), EINVAL, false},
        {"file that holds no certificate", dir_.join("leaf.key"), EINVAL, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CTX *ctx =
            zv_ssl_build_ctx(nullptr, nullptr, ZV_SSL_PROTOCOL_TLSV1_2, nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
        // std::string cannot hold a null pointer, so the empty source stands for it.
        const char *source = c.source.empty() ? nullptr : c.source.c_str();
        EXPECT_EQ(zv_http_set_ssl_ctx_ca(ctx, source, err), c.result);
        if (c.result != 0) {
            EXPECT_EQ(std::string(err).rfind("SSL Certificate Authority:", 0), 0u) << err;
            // A refused source does not consume the context; it still has to be released here.
            zv_ssl_release_ctx(ctx);
            continue;
        }
        // The mode is a set of flags, so only the peer bit is compared. It must be on even for the
        // directory without the CA, where no peer can be verified.
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
        // Does the store accept a leaf of the test CA?
        X509_STORE_CTX *vctx = X509_STORE_CTX_new();
        BIO *bio = BIO_new_mem_buf(leaf_.cert_pem.data(), (int)leaf_.cert_pem.size());
        X509 *leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        // No intermediates are passed: the root signs the leaf directly, so the outcome depends on
        // the store alone. The verify context borrows store and leaf, so it is freed before them.
        X509_STORE_CTX_init(vctx, SSL_CTX_get_cert_store(ctx), leaf, nullptr);
        // X509_verify_cert() may also return a negative value on error, so only 1 counts as
        // accepted.
        EXPECT_EQ(X509_verify_cert(vctx) == 1, c.trusts_test_ca);
        X509_STORE_CTX_free(vctx);
        X509_free(leaf);
        BIO_free(bio);
        zv_ssl_release_ctx(ctx);
    }
    EXPECT_EQ(zv_http_set_ssl_ctx_ca(nullptr, "-", nullptr), EINVAL);
}

TEST_F(TlsContext, BuiltInTableHoldsPublicRoots) {
    SSL_CTX *ctx = zv_ssl_build_ctx(nullptr, nullptr, ZV_SSL_PROTOCOL_TLSV1_2, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(zv_http_set_ssl_ctx_ca(ctx, "-", nullptr), 0);
    int certs = 0;
    STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    // A store can hold revocation lists next to certificates, so objects are counted by type.
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
        certs += X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509;
    // A lower bound, so roots may be added to or dropped from the table without touching this
    // test.
    EXPECT_GT(certs, 50);
    zv_ssl_release_ctx(ctx);
}

} // namespace
