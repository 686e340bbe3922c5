/*
 * vrel_protover.h - protocol module versions and the scale-down of
 * features for an older peer.
 *
 * The protocol is cut into four modules with versions of their own,
 * major << 16 | minor: OpenSession (the control handshake), UdpSession (UDP
 * set-up and probing), BandWMeas (bandwidth measurement) and DataSession
 * (the data phase). The ends exchange them in the OpenSession PDUs (TLVs 1,
 * 48, 54, 64; a peer that sends no 54 or 64 counts as 2.0 of that module).
 * A session goes ahead only when every module has the same major version on
 * both ends; a peer with an older minor version is served by switching off,
 * in the definition and in the session's peer feature word, what that
 * minor version lacks.
 *
 * Peer feature word (|peer_features|), bits given by the peer's DataSession
 * version:
 *   0x2    2.1  the sender marks each file it announces with an extra flag
 *   0x10   2.3  a download whose receiver encrypts at rest
 *   0x20   2.4  sender progress reports
 *   0x40   2.5  chunked file paths
 *   0x80   2.5  file-pair lists
 *   0x100  2.6  the data-session file-done message
 *   0x400  2.7  an alternative datagram size
 *   0x800  2.7  out-of-order data-session responses
 *   0x200  2.8 and later (any version outside 2.0 to 2.7): inline file
 *          checksums
 *   0x1000 2.3, or a peer whose version text reads 2.7.x.y with x of 6 or
 *          more: sending the low contiguous byte
 * From 2.3 on the session's |peer_policy_change| flag is set too (the peer
 * can change policies while the transfer runs).
 *
 * All of it runs on the thread that drives the handshake.
 */
#ifndef VREL_PROTOVER_H
#define VREL_PROTOVER_H

#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Peer feature bits. */
#define VREL_PEER_FILE_FLAG 0x2u
#define VREL_PEER_DOWNLOAD_ENCRYPT 0x10u
#define VREL_PEER_SENDER_PROGRESS 0x20u
#define VREL_PEER_CHUNKED_PATHS 0x40u
#define VREL_PEER_FILE_PAIRS 0x80u
#define VREL_PEER_FILE_DONE 0x100u
#define VREL_PEER_INLINE_CSUM 0x200u
#define VREL_PEER_ALT_DGRAM_SIZE 0x400u
#define VREL_PEER_OOO_RESPONSES 0x800u
#define VREL_PEER_LOW_CONTIG 0x1000u

/* Major and minor of a module version. */
#define VREL_VERSION_MAJOR(v) ((uint32_t)(v) >> 16)
#define VREL_VERSION_MINOR(v) ((uint32_t)(v)&0xFFFFu)

/*
 * At debug level 1: "%5s proto module vers %11s = 0x%x [0x%x 0x%d] = [%d
 * %d]" with |label| ("Local" or "Peer"), |module|, the version, its major,
 * its minor, its major and its minor.
 */
void proto_version_print(uint32_t version, const char *module, const char *label);

/* At debug level 1 the local, then the peer's versions of the four modules. */
void proto_versions_print_all(const vrel_session_t *session);

/* 0 when |a| and |b| have the same major version, else -1. */
int proto_versions_compat(uint32_t a, uint32_t b);

/*
 * Prints the versions (debug level 1) and checks every module's major:
 * "Incompatible version for OpenSession module local %x != peer %x", and
 * the same for "UdpSession", "BandWidth Measurement" and "DataSession",
 * one line per mismatch after all four were checked. Returns 0 when all
 * match, else -1 (the caller records engine error 5); -1 for NULL.
 */
int proto_versions_compare(const vrel_session_t *session);

/*
 * For a peer of DataSession 2.8 or older while the definition asks to
 * preserve extended attributes (option bit 0x2000000) or ACLs (0x10000000):
 * logs "Peer doesn't support preserving extended attributes and ACLs",
 * clears both bits and returns 1. Otherwise 0.
 */
int proto_xattrs_modes_peer_override(vrel_session_t *session);

/*
 * Serves an older peer: logs differing minor versions; for OpenSession
 * 2.0 switches off symbolic-link copying of a sender, settles the resume
 * checksum form, and on a server that capped an OpenSession 2.0 or 2.1
 * peer saves the capped rates as a request for after the first
 * negotiation; for DataSession 2.0 to 2.7 switches off, step by step, what
 * each older version lacks (block-number rollover, owner and mode
 * preservation, access and change times, file ids and size estimates,
 * changing every policy on the fly); then sets the peer feature word and
 * the policy-change flag, and denies inline checksums to a peer without
 * them (a DataSession 2.7 peer's announced mode becomes 0xFF).
 */
void proto_versions_scaledown(vrel_session_t *session);

/*
 * Whether session block |block| has been received, through the block-I/O
 * table's have_block operation; 0 without one.
 */
ZV_EXPORT int vrel_session_is_block_rcvd(vrel_session_t *session, uint64_t block);

ZV_END_DECLS

#endif /* VREL_PROTOVER_H */
