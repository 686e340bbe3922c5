/*
 * vrel_session_types.cpp - the accessors of the session record's shared fields.
 */
#include "vrel_session_types.h"

#include <string.h>

#include <atomic>

#include "zv_thread.h"

uint16_t vrel_session_state_get(const vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    uint16_t state = std::atomic_ref<uint16_t>(const_cast<uint16_t &>(session->state)).load();
    int32_t code = std::atomic_ref<int32_t>(const_cast<int32_t &>(session->error.code)).load();
    return code != 0 ? static_cast<uint16_t>(VREL_SESSION_FAILED) : state;
}

void vrel_session_state_set(vrel_session_t *session, uint16_t state) {
    if (session != nullptr)
        std::atomic_ref<uint16_t>(session->state).store(state);
}

void vrel_session_set_peer_udp(vrel_session_t *s, const zv_sock_addr_t *addr, uint32_t addr_len,
                               uint16_t port) {
    if (s == nullptr || addr == nullptr)
        return;
    zv::mutex_guard g(&s->rate_lock);
    s->peer_addr = *addr;
    s->peer_addr_len = addr_len;
    s->peer_port = port;
}

void vrel_session_get_peer_udp(const vrel_session_t *s, zv_sock_addr_t *addr, uint16_t *port) {
    if (s == nullptr) {
        if (addr != nullptr)
            memset(addr, 0, sizeof(*addr));
        if (port != nullptr)
            *port = 0;
        return;
    }
    zv::mutex_guard g(const_cast<zv_mutex_t *>(&s->rate_lock));
    if (addr != nullptr)
        *addr = s->peer_addr;
    if (port != nullptr)
        *port = s->peer_port;
}
