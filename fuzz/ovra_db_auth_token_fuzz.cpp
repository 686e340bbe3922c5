// Fuzz target: bearer tokens, which any client presents. The first byte
// chooses the form: the rest as the token text itself, or the rest as a
// payload that is compressed and Base64-encoded here, so that the claims
// and signature readers are reached too. A refused token hands nothing
// out; an accepted one has its identity and scope within their limits.
// Build: see fuzz/README.md.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "ovra_db_auth_token.h"
#include "zv_encode.h"
#include "zv_log.h"
#include "zv_log_internal.h"

namespace {

std::string packed(const uint8_t *data, size_t size) {
    uLongf n = compressBound(size);
    std::vector<unsigned char> z(n);
    if (compress(z.data(), &n, data, size) != Z_OK)
        return std::string();
    std::vector<char> b64(4 * (n / 3 + 2) + 1);
    if (zv_str_buf_to_base64(z.data(), n, b64.data(), b64.size()) != 0)
        return std::string();
    return b64.data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1u << 15)
        return 0;
    g_log_enabled = 0; // refusals are logged; the fuzzer does not need them
    std::string token = (data[0] & 1)
                            ? packed(data + 1, size - 1)
                            : std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    token.resize(strnlen(token.c_str(), token.size()));

    char *json = nullptr;
    ovra_db_fp_access_id_t id{};
    ovra_db_auth_scope_t scope{};
    int64_t expiry = 0;
    unsigned char sig[OVRA_DB_AUTH_SIG_SIZE];
    size_t sig_len = 0;
    const int rc = ovra_db_auth_get_info_from_token(token.c_str(), token.size(), &json, &id, &scope,
                                                    &expiry, sig, &sig_len);
    if (rc != 0) {
        if (json || id.user_id || id.group_ids || scope.node || scope.resource)
            __builtin_trap();
        return 0;
    }
    if (!json || !id.user_id || strlen(id.user_id) > OVRA_DB_AUTH_ID_MAX || !scope.node ||
        !scope.access_key || !scope.role || !scope.resource || sig_len > sizeof(sig))
        __builtin_trap();
    for (uint64_t i = 0; i < id.group_count; ++i)
        if (!id.group_ids[i] || strlen(id.group_ids[i]) > OVRA_DB_AUTH_ID_MAX)
            __builtin_trap();
    ovra_db_auth_access_key_t key{};
    key.access_key = scope.access_key;
    char *message = nullptr;
    (void)ovra_db_auth_validate_bearer_token(&key, expiry, &scope, json, strlen(json), sig, sig_len,
                                             &message);
    free(message);
    free(json);
    ovra_db_fp_free_access_id(&id);
    ovra_db_auth_free_scope(&scope);
    return 0;
}
