/*
 * ZVVrelSessionParameters.h - what an application says about one session:
 * direction, remote host and login, ports, destination, rates and
 * policies, in-transit cipher, encryption at rest, token, cookie and tags.
 *
 * A plain value object: the transfer engine reads it property by property
 * when it builds the flat API's parameters record (vrelapi_params.h), and
 * sessions and parameter tests hold it. The numeric values of the
 * policies, the rate-control algorithm, the rate policy and the
 * pre-calculation mode are the engine's; this class only stores them.
 * Rates are bits per second in 64 bits, so 10 Gbit/s and more are kept
 * whole.
 *
 * A session made with these parameters leaves its sources as they are: the
 * engine's option word it gets asks for no removal or move of sent files
 * (vrelapi_params.h says what those do, and that a byte range, a share of a
 * split file and a receiver that discards never cost a source).
 *
 * Threads: no locking; set it up on one thread before a session uses it.
 * Memory: manual reference counting; texts are copied when set, the cookie
 * is retained.
 */
#ifndef ZVVRELSESSIONPARAMETERS_H
#define ZVVRELSESSIONPARAMETERS_H

#import <Foundation/Foundation.h>

#include <stdint.h>

#include "zv_defs.h"

ZV_EXPORT @interface ZVVrelSessionParameters : NSObject {
    NSInteger _direction;
    NSString *_host;
    int _sshPort;
    int _udpPort;
    NSString *_destinationPath;
    NSString *_user;
    NSString *_password;
    NSString *_privateKeyFilename;
    NSString *_privateKeyPassphrase;
    NSString *_token;
    BOOL _earEnabled;
    NSString *_earPassphrase;
    NSInteger _rateControlAlgorithm;
    NSInteger _encryptionCipher;
    int _datagramSize;
    BOOL _usePMTUDiscover;
    uint64_t _initialTargetRate;
    uint64_t _minTargetRate;
    uint64_t _bandwidthCap;
    NSInteger _ratePolicy;
    NSString *_cookie;
    NSString *_tags;
    NSInteger _createPolicy;
    NSInteger _resumePolicy;
    NSInteger _overwritePolicy;
    NSInteger _precalc;
}

/* 1 upload (send), 2 download (receive). */
@property(assign) NSInteger direction;
/* Remote host. */
@property(copy) NSString *host;
/* TCP port of the SSH service; 22. */
@property(assign) int sshPort;
/* The peer's data port; 33001. */
@property(assign) int udpPort;
/* Destination on the receiving side; "". */
@property(copy) NSString *destinationPath;
/* Login user: the account the server serves; a server refuses another account's name (73). */
@property(copy) NSString *user;
/* Login password; "". */
@property(copy) NSString *password;
/* Private key file for the SSH login; "". */
@property(copy) NSString *privateKeyFilename;
/* Pass phrase of that key; "". */
@property(copy) NSString *privateKeyPassphrase;
/* Transfer token; "". A server admits with it only the transfer it was made for (73). */
@property(copy) NSString *token;
/* Encryption at rest: encrypt on upload, decrypt on download; NO. */
@property(assign) BOOL earEnabled;
/* Pass phrase for encryption at rest; "" (a session with earEnabled needs one). */
@property(copy) NSString *earPassphrase;
/* Network rate-control module; 2. */
@property(assign) NSInteger rateControlAlgorithm;
/* In-transit cipher: 0 none, 1 AES-128 (default), 2 AES-192, 3 AES-256. */
@property(assign) NSInteger encryptionCipher;
/* Datagram size passed to the engine (bytes); 0: the probed path MTU. */
@property(assign) int datagramSize;
/* Stored only; not passed to the engine. NO. */
@property(assign) BOOL usePMTUDiscover;
/* Initial target rate of a session made with these parameters (bits per second); 0. */
@property(assign) uint64_t initialTargetRate;
/* Minimum rate (bits per second); 0. */
@property(assign) uint64_t minTargetRate;
/* Stored only; not passed to the engine (bits per second). 0. */
@property(assign) uint64_t bandwidthCap;
/* Rate policy passed to the engine: 0 fixed, 1 adaptive (default), 2 trickle. */
@property(assign) NSInteger ratePolicy;
/* Application cookie; its description text is passed on. "". */
@property(retain) NSString *cookie;
/* Transfer tags as a JSON object text; "{}". */
@property(copy) NSString *tags;
/* Create policy passed to the engine; 8. */
@property(assign) NSInteger createPolicy;
/* Resume policy passed to the engine; 4. */
@property(assign) NSInteger resumePolicy;
/* Overwrite policy passed to the engine; 1. */
@property(assign) NSInteger overwritePolicy;
/* Job-size pre-calculation mode passed to the engine; 2. */
@property(assign) NSInteger precalc;

/* An upload (1) with an empty host and user and the defaults above. */
- (id)init;

/* |direction|, |host| and |user| with the defaults above. */
- (id)initWithDirection:(NSInteger)direction host:(NSString *)host user:(NSString *)user;

/* Autoreleased parameters of direction 1, 2 or |direction|. */
+ (ZVVrelSessionParameters *)uploadSessionWithHost:(NSString *)host user:(NSString *)user;
+ (ZVVrelSessionParameters *)downloadSessionWithHost:(NSString *)host user:(NSString *)user;
+ (ZVVrelSessionParameters *)sessionWithDirection:(NSInteger)direction
                                             host:(NSString *)host
                                             user:(NSString *)user;

/* "user: '<user>', host: '<host>', sshPort: '<n>', udpPort: '<n>', destinationPath: '<path>'". */
- (NSString *)parametersDescription;

/* "<ZVVrelSessionParameters " + parametersDescription + ">". */
- (NSString *)description;

@end

#endif /* ZVVRELSESSIONPARAMETERS_H */
