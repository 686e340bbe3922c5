/*
 * vrel_auth.cpp - the authentication record's release.
 */
#include "vrel_auth.h"

#include <stdlib.h>

int vrel_auth_fini(vrel_auth_t *auth) {
    if (auth == nullptr)
        return 0;
    char **owned[] = {&auth->remote_user, &auth->remote_host, &auth->system_user, &auth->token};
    for (char **t : owned) {
        free(*t);
        *t = nullptr;
    }
    auth->access_key = nullptr;
    return 0;
}
