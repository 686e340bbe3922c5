// Fuzz target for the feed frame decoder: the input is what a peer sends on
// a framed feed; every channel is read until the data ends. Checks memory
// safety and that the channel store stays within its bound.
// Build: see fuzz/README.md.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zv_errors.h"
#include "zv_feed_channel.h"
#include "zv_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    zv_log_set(0);
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    if (write(fd[1], data, size) != static_cast<ssize_t>(size)) {
        close(fd[0]);
        close(fd[1]);
        return 0;
    }
    close(fd[1]);
    fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);

    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, fd[0], fd[0]);
    if (zv_feed_set_multi_channel(&feed) != 0) {
        close(fd[0]);
        return 0;
    }
    zv_feed_set_channel_limit(&feed, 32 * 1024);
    uint8_t buf[ZV_FEED_FRAME_BODY_MAX];
    size_t len = size % 2 ? sizeof(buf) : 17;
    for (int round = 0; round < 4096; ++round) {
        int channel = round % ZV_FEED_CHANNELS;
        size_t count = 0;
        int rc = zv_feed_channel_read_timeout(&feed, buf, len, &count, 200, channel);
        if (count > len || feed.channel_stored > 32 * 1024 + ZV_FEED_FRAME_BODY_MAX)
            abort();
        if (rc == 0 && count == 0 && channel == 0)
            break; // the data ended
        if (rc != 0 && rc != EWRONGCHANNEL && rc != ENOBUFS && rc != EINVAL)
            break;
    }
    zv_feed_fini(&feed);
    close(fd[0]);
    return 0;
}
