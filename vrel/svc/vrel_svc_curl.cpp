/*
 * vrel_svc_curl.cpp - curl handles whose sockets are close-on-exec.
 */
#include "vrel_svc_curl.h"

#include <sys/socket.h>

namespace {

// curl's own socket() call takes no close-on-exec flag: make the socket here instead.
curl_socket_t open_socket(void *, curlsocktype, struct curl_sockaddr *address) {
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

} // namespace

CURL *vrel_svc_curl_easy(void) {
    CURL *curl = curl_easy_init();
    if (curl != nullptr)
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    return curl;
}
