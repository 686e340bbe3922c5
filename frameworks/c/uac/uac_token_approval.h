/*
 * uac_token_approval.h - transfer tokens bound to a user's token settings.
 *
 * These functions take the token settings of a user option set
 * (parse_config_options_user.h: user_value (low 32 bits), realm,
 * token_encryption_type, token_encryption_key, token_encryption_keyfile,
 * token_life_seconds, token_filename_hash) and pass them to the transfer
 * token functions (authtoken.h, authtoken_chunked.h). Results and reason
 * texts of those functions are handed back unchanged.
 *
 * Actions: 0 download, 1 upload, 2 sync-pull, 3 sync-push, 4 sync-bidi.
 *
 * They only read the user set; the caller keeps it alive for the call.
 */
#ifndef UAC_TOKEN_APPROVAL_H
#define UAC_TOKEN_APPROVAL_H

#include "authtoken.h"
#include "authtoken_chunked.h"
#include "parse_config_options_user.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* token_encryption_type value that selects the key file instead of the key text. */
#define ZV_UAC_TOKEN_KEYFILE_TYPE (-1)

/*
 * Approves the single token |token| for the comma-separated |path_list|
 * ('|' takes the next character literally), |user| and |action| with the
 * token settings of |set| (key, file-name hash, encryption type as key
 * size, realm, user value). Returns non-zero when approved, 0 when refused
 * (reasons logged by the token layer) or |set| is NULL.
 */
ZV_EXPORT int zv_uac_approve_token(const char *token, const char *path_list, const char *user,
                                   const zv_uac_user_option_set_t *set, int action);

/* As zv_uac_approve_token with the paths as a NULL-terminated array. */
ZV_EXPORT int zv_uac_approve_token_ex(const char *token, const char *const *paths, const char *user,
                                      const zv_uac_user_option_set_t *set, int action);

/*
 * Starts a chunked (master) token for |user|, |action| and the source root
 * |file_root| (may be NULL), with the user value and token_life_seconds of
 * |set|, and stores the builder at |*out|. With token_encryption_type -1
 * the head is sealed with the key file token_encryption_keyfile (key size
 * -1); otherwise the key text token_encryption_key is used with the key
 * size the encryption type states (16, 24 or 32 bytes), never a smaller one,
 * and with 16 bytes for any other type value (such as 0 or 8);
 * uac_start_dechunking_token opens heads of any of these sizes.
 * Returns the result of authtoken_start_chunked_token_ex; EINVAL for a NULL
 * |set| (|*out| untouched then).
 */
ZV_EXPORT int uac_start_chunked_token(const char *user, const zv_uac_user_option_set_t *set,
                                      int action, const char *file_root,
                                      authtoken_chunked_token_t **out);

/* As uac_start_chunked_token for the access-key kind. */
ZV_EXPORT int uac_start_chunked_token_ak(const char *user, const zv_uac_user_option_set_t *set,
                                         int action, const char *file_root,
                                         authtoken_chunked_token_t **out);

/*
 * Opens the head token |token| for |user|, |action| and |file_root| with
 * the key text, key file and user value of |set|, and stores the
 * dechunking handle at |*holder|. |reason| (AUTHTOKEN_REASON_SIZE bytes,
 * may be NULL) receives why a head was refused.
 * Returns the result of authtoken_start_dechunking_token; EINVAL for a NULL
 * |set|.
 */
ZV_EXPORT int uac_start_dechunking_token(const char *user, const zv_uac_user_option_set_t *set,
                                         int action, const char *file_root, const char *token,
                                         authtoken_dechunker_t **holder, char *reason);

ZV_END_DECLS

#endif /* UAC_TOKEN_APPROVAL_H */
