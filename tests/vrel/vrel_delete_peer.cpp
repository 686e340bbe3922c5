// Remote-delete peer: the sink end of a run in a process of its own. It takes the control
// connection as an inherited descriptor, reads the protocol header and the setup request,
// answers with a setup response and serves the source until the termination, then reports its
// counters as "key=value" lines on standard output. Log lines go to standard error.
//
//   vrel_delete_peer FD DOCROOT [IO_TIMEOUT_MS]
//
// DOCROOT "-" runs the sink without a docroot of its own. Exit status 0 when the run ended with
// the termination exchange, 1 otherwise, 2 for bad arguments.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vrel_delete.h"
#include "zv_feed.h"
#include "zv_log.h"

int main(int argc, char **argv) {
    if (argc < 3)
        return 2;
    int fd = atoi(argv[1]);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    zv_log_init(ZV_LOGTYPE_FILE, "-");

    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, fd, fd);
    vrel_delete_ctx_t ctx;
    if (vrel_delete_ctx_init(&ctx) != 0)
        return 2;
    ctx.feed = &feed;
    if (strcmp(argv[2], "-") != 0)
        vrel_delete_set_docroot(&ctx, argv[2]);
    if (argc > 3)
        ctx.io_timeout_ms = atoi(argv[3]);

    int rc = vrel_delete_recv_proto(&ctx);
    int setup = rc == 0 ? vrel_delete_recv_setup_req(&ctx) : rc;
    if (rc == 0)
        rc = vrel_delete_send_setup_rsp(&ctx, setup, setup != 0 ? "setup refused" : nullptr);
    if (rc == 0 && setup == 0)
        rc = vrel_delete_sink(&ctx);

    printf("setup=%d\nsink=%d\nscan_req_rcvd=%d\ndel_rsp_sent=%d\ndstdir=%s\ndry_run=%d\n", setup,
           rc, ctx.scan_req_rcvd, ctx.del_rsp_sent, ctx.dstdir ? ctx.dstdir : "", ctx.dry_run);
    fflush(stdout);
    vrel_delete_ctx_fini(&ctx);
    zv_feed_fini(&feed);
    zv_log_cleanup();
    return rc == 0 && setup == 0 ? 0 : 1;
}
