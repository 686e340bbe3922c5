/* Temporary: the engine's handshakes until they are in this tree. */
#include "vrel_ds_hs_compat.h"
int vrel_session_open(vrel_session_t *session, zv_feed_t *feed, int (*hook)(vrel_session_t *)) {
    session->feed = feed;
    session->open_marker = 64;
    // The hook runs last, so it sees the feed and marker already set; its failure undoes neither,
    // and a null hook counts as success.
    return hook != nullptr ? hook(session) : 0;
}
int vrel_session_accept(vrel_session_t *session, zv_feed_t *feed, int (*hook)(vrel_session_t *)) {
    session->server = 1;
    session->feed = feed;
    return hook != nullptr ? hook(session) : 0;
}
// Only the session argument matters: it is released and 0 returned.
int vrel_session_close(vrel_session_t *session, int, int, const char *, int) {
    vrel_session_release(session);
    return 0;
}
