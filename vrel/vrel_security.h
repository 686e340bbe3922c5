/*
 * vrel_security.h - a session's keys and the keyed digest of its control
 * datagrams.
 *
 * Each session record holds one vrel_security_t. The client makes every key
 * at random and sends them to the server in its OpenSession request; the
 * server takes them as its own (its receive reference is the client's
 * transmit counter and the other way round), so each direction starts from
 * one random number that both ends know. The two ends then agree on the
 * control-message HMAC: none without a transit cipher, none when the peer
 * proposes none, else the larger of the two proposals (1 HMAC-MD5,
 * 2 HMAC-SHA-1, 3 HMAC-SHA-256; this system proposes 2 in FIPS mode, else 1).
 *
 * Every signed datagram ends with a trailer: the HMAC over the bytes before
 * it with the 8-byte MAC key, or 16 zero bytes when no HMAC is in use.
 * Numbered datagrams are accepted within a window of 1,000,000 sequence
 * numbers ahead of the last accepted one (vrel_msg_check_seqno).
 *
 * There is no built-in key: all key material comes from the random
 * generator, and a generator that cannot deliver refuses the session
 * (create_security_keys returns an error and leaves no key set).
 *
 * Threads: the context is written by the thread that drives the control
 * channel before the data thread starts; afterwards only the session's data
 * thread advances the sequence numbers. No lock guards it.
 */
#ifndef VREL_SECURITY_H
#define VREL_SECURITY_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Cipher codes (TLV 33). */
#define VREL_CIPHER_AES128 0xA128
#define VREL_CIPHER_AES192 0xA192
#define VREL_CIPHER_AES256 0xA256

/* Control-HMAC algorithms (TLV 39). */
#define VREL_HMAC_NONE 0
#define VREL_HMAC_MD5 1
#define VREL_HMAC_SHA1 2
#define VREL_HMAC_SHA256 3

/* Sizes (bytes). */
#define VREL_KEY_MAX 32
#define VREL_MAC_KEY_LEN 8
#define VREL_AES_BLOCK 16
/* Trailer length when no HMAC is in use (zero bytes). */
#define VREL_HMAC_NONE_TRAILER 16
/* Largest trailer (HMAC-SHA-256). */
#define VREL_HMAC_MAX_TRAILER 32
/* How far ahead of the last accepted sequence number a datagram may be. */
#define VREL_SEQNO_WINDOW 1000000u

/* FIPS marker values. */
#define VREL_FIPS_OFF 1
#define VREL_FIPS_ON 2

struct evp_md_st;
struct evp_cipher_ctx_st;

/* A session's security context. */
typedef struct vrel_security {
    int32_t cipher;                     /* cipher code: 0xA128, 0xA192 or 0xA256 (0: refused) */
    int32_t key_len;                    /* 16, 24 or 32 bytes, from the cipher code */
    int32_t block_size;                 /* 16 (AES block, bytes) */
    int32_t hmac;                       /* this side's proposal; after negotiation the
                                           algorithm in use (VREL_HMAC_*) */
    int32_t peer_hmac;                  /* the peer's proposal (TLV 39) */
    int32_t mac_key_len;                /* 8 (bytes) */
    uint8_t mac_key[VREL_MAC_KEY_LEN];  /* control-HMAC key (TLV 40) */
    const struct evp_md_st *digest;     /* MD5, SHA-1 or SHA-256; NULL without HMAC */
    int32_t digest_len;                 /* trailer length: 16 (none, MD5), 20, 32 bytes */
    uint32_t tx_seq;                    /* sequence number of encrypted data datagrams sent */
    uint64_t tx_last_block;             /* block of the last data datagram encrypted */
    uint32_t rx_seq;                    /* last accepted sequence number of encrypted data
                                           datagrams received */
    uint8_t data_key[VREL_KEY_MAX];     /* first key_len bytes used */
    uint8_t hdr_key[VREL_KEY_MAX];      /* first key_len bytes used */
    struct evp_cipher_ctx_st *data_ctx; /* AES-ECB encryption, no padding, data key (owned) */
    struct evp_cipher_ctx_st *hdr_ctx;  /* the same with the header key (owned) */
    int32_t fips;                       /* 2 when the library ran in FIPS mode at set-up,
                                           else 1; 0 before */
} vrel_security_t;

/*
 * Source of key material: fills |n| bytes at |out|; 0, or non-zero when it
 * cannot.
 */
typedef int (*vrel_security_rand_f)(uint8_t *out, size_t n);

/*
 * Replaces the source of key material (the cryptographic library's
 * generator, RAND_bytes) with |fn| (NULL: back to that generator), for an
 * embedder with a generator of its own. Install it before sessions start.
 */
ZV_EXPORT void vrel_security_set_rand_source(vrel_security_rand_f fn);

/*
 * Stirs the time of day into the random generator (seconds shifted left 24
 * bits XORed into the microseconds, 4 bytes, entropy 2.0). Engine start and
 * key generation call it. Returns 0.
 */
int init_security(void);

/*
 * Makes the session's keys: stirs the generator (init_security), sets the
 * key length from the cipher code (24 for 0xA192, 32 for 0xA256, else 16)
 * and draws, in this order, the data key, the header key, the MAC key, the
 * transmit sequence counter and the receive sequence reference.
 * Returns 0; EIO when the random generator fails ("Random generator failed
 * to produce session keys" logged): every key, counter and the MAC key are
 * then wiped to zero so that no session can run on partial keys; EINVAL for
 * a NULL |sec|.
 */
int create_security_keys(vrel_security_t *sec);

/*
 * Sets the key length and block size from the cipher code and (re)builds
 * both AES-ECB encryption contexts without padding (data key and header
 * key). Failures log "Failed to initialize AES EVP cipher context" or
 * "Failed to initialize header AES EVP cipher context" and leave that
 * context NULL. The MAC key length becomes 8. Returns 0, or EIO when a
 * context could not be built (the session may go on: only transit
 * encryption needs them); EINVAL for NULL.
 */
int build_security_key_schedules(vrel_security_t *sec);

/*
 * Fits the keys of |sec| to the agreed transit cipher |cipher_code| before
 * any data datagram, on both ends alike: the cipher code is set, and when
 * the cipher needs a longer key than |sec| holds (the server substituted a
 * longer cipher for the client's), the server (|extend| non-zero) draws the
 * missing data-key bytes from the generator, while the client takes them
 * from the server's answer beforehand; on both ends the header key keeps
 * its bytes and is zero-extended from |made_len| (the length the client
 * made its keys with). Then both schedules are rebuilt
 * (build_security_key_schedules).
 * Returns 0 when the key length equals the cipher's and both contexts
 * exist; EKEYREJECTED when the lengths differ (a client holding a key of
 * another length than the agreed cipher's: the ends would run unequal
 * keys); EIO when the generator or a context fails; EINVAL for a NULL
 * |sec| or an unknown cipher code.
 */
ZV_EXPORT int vrel_security_fit_keys(vrel_security_t *sec, int32_t cipher_code, int32_t made_len,
                                     int extend);

/* Releases both AES contexts (NULL contexts are skipped). */
void cleanup_security_key_contexts(vrel_security_t *sec);

/*
 * Zeroes every key, counter and the MAC key of |sec| and releases its
 * contexts; the cipher code and the HMAC choice are kept. Session release
 * calls it so that no key stays in freed memory.
 */
ZV_EXPORT void vrel_security_wipe(vrel_security_t *sec);

/*
 * The control-HMAC proposal of this side: 2 (HMAC-SHA-1) when the
 * cryptographic library runs in FIPS mode, else 1 (HMAC-MD5).
 */
ZV_EXPORT int32_t vrel_security_hmac_proposal(void);

/*
 * Decides the control-HMAC algorithm from this side's proposal
 * (|sec|->hmac), the peer's (|sec|->peer_hmac) and the session's transit
 * cipher |cipher| (0 none, 1 to 3 AES): 0 without a cipher or when the peer
 * proposed 0, else the larger proposal (signed). A result above 3 logs
 * "Unsupported peer control HMAC algorithm (%d). Disabling control HMAC."
 * and becomes 0. Sets the digest and its length (16 for none and MD5, 20,
 * 32), logs "Negotiate control-message checksums: local %u, remote %d,
 * %scrypto, use %d" at debug level 1 and stores the result in |sec|->hmac.
 * Returns the algorithm in use (0 for a NULL |sec|).
 */
int32_t negotiate_control_hmac(vrel_security_t *sec, int cipher);

/*
 * The keyed digest alone: HMAC of |len| bytes at |data| with the MAC key,
 * into |out| (at least 32 bytes), its length into |*out_len|. Returns 0;
 * -1 without an HMAC in use or when the library fails.
 */
ZV_EXPORT int vrel_msg_hash(const vrel_security_t *sec, const void *data, size_t len, uint8_t *out,
                            uint32_t *out_len);

/*
 * Writes the trailer behind the |len|-byte message in |buf| (which must
 * have room for 32 more bytes): the HMAC when one is in use, else 16 zero
 * bytes. Returns the trailer's length (16, 20 or 32).
 */
ZV_EXPORT int vrel_msg_add_hash(const vrel_security_t *sec, uint8_t *buf, size_t len);

/*
 * Checks the trailer behind the |len|-byte message |msg| (the trailer's
 * digest-length bytes must follow it). Returns 0 when no HMAC is in use
 * (the trailer is not looked at) or when it matches (compared in constant
 * time); -1 otherwise, with "bad %s message signature, message discarded"
 * (|name|) at debug level 1.
 */
ZV_EXPORT int vrel_msg_check_hash(const vrel_security_t *sec, const uint8_t *msg, size_t len,
                                  const char *name);

/*
 * 0 when the received sequence number |seqno| lies in the window: (|seqno|
 * - |last|) modulo 2^32 is at most 1,000,000 (a repeat of |last| included,
 * also across the wrap); -1 otherwise (any older number).
 */
ZV_EXPORT int vrel_msg_check_seqno(uint32_t seqno, uint32_t last);

ZV_END_DECLS

#endif /* VREL_SECURITY_H */
