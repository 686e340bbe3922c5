// Fuzz target: what a client hands to session authorisation before any
// secret is checked: the credential text that chooses the auth type and the
// session tags that name the node file and access key. The first byte
// chooses the auth type of the record (0 to 8); the rest is split at its
// first zero byte into the tags and the credential. The classifier gives a
// known type; the tags reader takes a file id only for the node credential
// types and an access key only for bearer tokens, and refuses a bearer
// session without both.
// Build: see fuzz/README.md.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vrel_auth.h"
#include "vrel_session_def.h"
#include "vrel_svc_authz.h"
#include "vrel_svc_identity.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_log_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1u << 14)
        return 0;
    g_log_enabled = 0;
    g_debug_enabled = 0;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t cut = rest.find('\0');
    const std::string tags = rest.substr(0, cut);
    const std::string credential = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    vrel_session_def_t def{};
    def.metatags = strdup(tags.c_str());
    const uint32_t type = vrel_svc_detail::_get_auth_type(credential.c_str(), &def);
    if (type > VREL_AUTH_ACCESS_KEY_TOKEN_OPS || type == VREL_AUTH_CLIENT_FULL_ACCESS ||
        type == VREL_AUTH_CLIENT_NODE_USER)
        __builtin_trap();

    vrel_auth_t auth{};
    auth.type = data[0] % VREL_AUTH_TYPES;
    char reason[VREL_SVC_REASON_SIZE] = "";
    const int rc = vrel_svc_detail::_vrel_ds_sr_retrieve_node_info_from_tags(&def, &auth, reason);
    const bool node_type = auth.type == VREL_AUTH_TOKEN_BASIC ||
                           auth.type == VREL_AUTH_BEARER_TOKEN ||
                           auth.type == VREL_AUTH_ACCESS_KEY_TOKEN_OPS;
    if (def.node_file_id != nullptr && !node_type)
        __builtin_trap();
    if (def.nodeuser != nullptr && auth.type != VREL_AUTH_BEARER_TOKEN)
        __builtin_trap();
    if (auth.type == VREL_AUTH_BEARER_TOKEN && rc == 0 &&
        (def.node_file_id == nullptr || def.nodeuser == nullptr || def.nodeuser[0] == '\0'))
        __builtin_trap();
    if (rc != 0 && rc != EINVAL && rc != ENOTPRESENT && rc != ENOMEM)
        __builtin_trap();
    free(def.metatags);
    free(def.node_file_id);
    free(def.nodeuser);
    return 0;
}
