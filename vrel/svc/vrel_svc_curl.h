/*
 * vrel_svc_curl.h - the curl handles of the session services (the external
 * storage-root lookup of vrel_svc_authz.h, the file validator of
 * vrel_validator.h).
 */
#ifndef VREL_SVC_CURL_H
#define VREL_SVC_CURL_H

#include <curl/curl.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * A new curl easy handle (curl_easy_init) whose connection sockets are
 * close-on-exec from their creation, so that a program the hosting
 * application starts never holds them. NULL when curl cannot make a
 * handle; the caller frees it with curl_easy_cleanup. What curl opens by
 * itself for the length of a transfer (the name resolver's and the
 * wake-up socket pairs, certificate files) is opened without the flag,
 * and there is no way to ask for it.
 */
CURL *vrel_svc_curl_easy(void);

ZV_END_DECLS

#endif /* VREL_SVC_CURL_H */
