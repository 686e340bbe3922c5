/*
 * mgmtport.h - management endpoints and the port files that name them.
 *
 * A port-file directory holds one file per management program that wants
 * the engine to connect to it. A file whose name ends in ".port" (with at
 * least one character before the suffix) names a required endpoint, one
 * ending in ".optport" an optional endpoint. Only the first 255 bytes are
 * read; they hold, in this order: an optional host name followed by ':', an
 * optional letter S or s (the endpoint is filtered), and the decimal port 1
 * to 65535, ended by the end of the file, a blank, a CR or a LF. Examples:
 * "7000\n", "S7001", "localhost:s7002 ".
 *
 * A host named in a port file must be local (zvmgmt.h, Addresses): a port
 * file that names another host is unusable. Only regular files are read.
 *
 * Threads: no shared state; any thread may call these functions.
 */
#ifndef MGMTPORT_H
#define MGMTPORT_H

#include <netinet/in.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most endpoints of one context (the same as ZV_MGMT_MAX_CHANNELS). */
#define ZV_MGMT_MAX_PORTS 32
/* Bytes of a port file that are read. */
#define ZV_MGMT_PORT_FILE_MAX 255

/*
 * One endpoint to connect. A list for zv_mgmt_create_context ends with an
 * entry whose port is 0.
 */
typedef struct zv_mgmt_port {
    char *host;       /* heap text, or NULL for 127.0.0.1 */
    uint16_t port;    /* TCP port 1 to 65535 */
    int optional;     /* an optional endpoint: its failures drop it */
    int filtered;     /* a filtered endpoint: also receives filtered messages */
    int allow_remote; /* |host| may be a remote host; never set for port files */
} zv_mgmt_port_t;

/*
 * Adds the endpoints of the port files in |dir| to |endpoints| after the
 * |*count| entries already there, and updates |*count|. Two passes, each
 * over the file names in sorted order: first the ".port" files (required),
 * then the ".optport" files (optional). An endpoint equal to one already in
 * the array (same port, and the same host or both without host) is not
 * added; a required one makes the earlier entry required. The host texts of
 * added entries are heap copies (zv_mgmt_free_ports).
 *
 * An unusable file - too many endpoints (32), a path of 2048 bytes or more,
 * an open or read failure, not a regular file, a spec that fills 255 bytes,
 * an invalid port, a host that is not local - is logged; in the required
 * pass it also goes to standard error and fails the call with -2, in the
 * optional pass it is skipped (and reaching 32 endpoints ends the pass).
 *
 * Returns 0; -1 when the directory cannot be opened ("Cannot open
 * management port files directory %s (%d)", or only a debug line when it
 * does not exist); -2 as above; -2 for NULL arguments or a |*count| outside
 * 0 to 32.
 */
ZV_EXPORT int zv_mgmt_read_port_files(const char *dir, zv_mgmt_port_t endpoints[ZV_MGMT_MAX_PORTS],
                                      int *count);

/*
 * Frees the host texts of the first |count| entries of |endpoints| and sets
 * them to NULL.
 */
ZV_EXPORT void zv_mgmt_free_ports(zv_mgmt_port_t *endpoints, int count);

/*
 * Resolves |host| (NULL or empty: 127.0.0.1) to an IPv4 address with |port|
 * in |addr|. With |local_only| set, a host that resolves to an address that
 * is not local (127.0.0.0/8, 0.0.0.0 or an address of this host's
 * interfaces) is refused with EADDRNOTAVAIL. Returns 0, the resolver's error
 * (zv_sock_map_gai_error), or the error of the interface list.
 */
ZV_EXPORT int zv_mgmt_resolve(const char *host, uint16_t port, int local_only,
                              struct sockaddr_in *addr);

ZV_END_DECLS

#endif /* MGMTPORT_H */
