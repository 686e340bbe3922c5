/*
 * Turns a user's settings struct into arguments for the authtoken library, so callers never pick
 * out keys, realm or user value themselves. Two functions check a finished token, two start
 * building a chunked one, and one starts taking a chunked token apart. No state is kept here; the
 * library's result is returned unchanged. A null settings pointer is caught before any field is
 * read.
 */
#include "uac_token_approval.h"

#include <errno.h>

#include "zv_str.h"

namespace {

// Shared by both chunked starters, which differ only in access_key (0 or 1). With null settings it
// returns EINVAL and leaves *out unwritten.
int start_chunked(const char *user, const zv_uac_user_option_set_t *set, int action,
                  const char *file_root, int access_key, authtoken_chunked_token_t **out) {
    if (!set)
        return EINVAL;
    const int type = set->token_encryption_type;
    bool key_file = type == ZV_UAC_TOKEN_KEYFILE_TYPE;
    /*
     * The configured AES size is the key size: a stronger configured key must
     * not quietly become a 16-byte one. Any other value that loads ("0", "8")
     * seals with 16 bytes, as the user settings log it as invalid but still
     * use it.
     */
    int key_size = key_file ? -1 : (type == 24 || type == 32) ? type : 16;
    // Key and size must be chosen together: type 32 passes the configured key with size 32, type 8
    // the same key with 16, and the keyfile type passes the keyfile setting with -1.
    const char *key = key_file ? set->token_encryption_keyfile : set->token_encryption_key;
    return authtoken_start_chunked_token_ex(user, key_size, key, "", (uint32_t)set->user_value,
                                            set->token_life_seconds, action, access_key, file_root,
                                            out);
}

} // namespace

extern "C" {

int zv_uac_approve_token(const char *token, const char *path_list, const char *user,
                         const zv_uac_user_option_set_t *set, int action) {
    // Missing settings give 0 here, not the EINVAL used by the start functions, so callers must
    // not treat the two results alike.
    if (!set)
        return 0;
    return authtoken_approve_token(token, path_list, user, set->token_encryption_key,
                                   set->token_filename_hash, set->token_encryption_type, set->realm,
                                   (uint32_t)set->user_value, action);
}

int zv_uac_approve_token_ex(const char *token, const char *const *paths, const char *user,
                            const zv_uac_user_option_set_t *set, int action) {
    if (!set)
        return 0;
    return authtoken_approve_token_ex(token, paths, user, set->token_encryption_key,
                                      set->token_filename_hash, set->token_encryption_type,
                                      set->realm, (uint32_t)set->user_value, action);
}

int uac_start_chunked_token(const char *user, const zv_uac_user_option_set_t *set, int action,
                            const char *file_root, authtoken_chunked_token_t **out) {
    return start_chunked(user, set, action, file_root, 0, out);
}

int uac_start_chunked_token_ak(const char *user, const zv_uac_user_option_set_t *set, int action,
                               const char *file_root, authtoken_chunked_token_t **out) {
    return start_chunked(user, set, action, file_root, 1, out);
}

int uac_start_dechunking_token(const char *user, const zv_uac_user_option_set_t *set, int action,
                               const char *file_root, const char *token,
                               authtoken_dechunker_t **holder, char *reason) {
    if (!set) {
        // The reason buffer is optional, but if given it must hold AUTHTOKEN_REASON_SIZE bytes.
        if (reason)
            zv_str_ncpy(reason, "No user settings provided", AUTHTOKEN_REASON_SIZE);
        return EINVAL;
    }
    // Unlike start_chunked, this passes both key and keyfile and leaves the choice to the library.
    return authtoken_start_dechunking_token(
        user, set->token_encryption_key, set->token_encryption_keyfile, "",
        (uint32_t)set->user_value, action, file_root, token, holder, reason);
}

} // extern "C"
