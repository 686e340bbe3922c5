/* Temporary: the engine's handshakes until they are in this tree. */
#ifndef VREL_DS_HS_COMPAT_H
#define VREL_DS_HS_COMPAT_H
#include "vrel_session.h"
#include "zv_feed.h"
ZV_BEGIN_DECLS
int vrel_session_open(vrel_session_t *session, zv_feed_t *feed, int (*hook)(vrel_session_t *));
int vrel_session_accept(vrel_session_t *session, zv_feed_t *feed, int (*hook)(vrel_session_t *));
int vrel_session_close(vrel_session_t *session, int quiet, int code, const char *text, int fini);
ZV_END_DECLS
#endif
