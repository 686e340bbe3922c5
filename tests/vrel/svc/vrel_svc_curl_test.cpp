// The session services' curl handles make their connection sockets close-on-exec.
#include "vrel_svc_curl.h"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "support/loopback_port.h"

namespace {

TEST(SvcCurl, TheConnectionSocketIsCloseOnExec) {
    // A silent port: the kernel completes the connection, which is all a connect-only transfer
    // waits for.
    zvtest::LoopbackPort server(zvtest::LoopbackPort::silent);
    ASSERT_GT(server.port, 0);
    CURL *curl = vrel_svc_curl_easy();
    ASSERT_NE(nullptr, curl);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
    ASSERT_EQ(CURLE_OK, curl_easy_perform(curl));
    curl_socket_t fd = CURL_SOCKET_BAD;
    ASSERT_EQ(CURLE_OK, curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd));
    ASSERT_NE(CURL_SOCKET_BAD, fd);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    curl_easy_cleanup(curl);
}

} // namespace
