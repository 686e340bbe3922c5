/*
 * ZVVrelSessionParameters.mm - the parameters of one session.
 */
#import "ZVVrelSessionParameters.h"

#include "vrel_session_def.h"

namespace {
const NSInteger kUpload = 1;
const NSInteger kDownload = 2;
} // namespace

@implementation ZVVrelSessionParameters

@synthesize direction = _direction;
@synthesize host = _host;
@synthesize sshPort = _sshPort;
@synthesize udpPort = _udpPort;
@synthesize destinationPath = _destinationPath;
@synthesize user = _user;
@synthesize password = _password;
@synthesize privateKeyFilename = _privateKeyFilename;
@synthesize privateKeyPassphrase = _privateKeyPassphrase;
@synthesize token = _token;
@synthesize earEnabled = _earEnabled;
@synthesize earPassphrase = _earPassphrase;
@synthesize rateControlAlgorithm = _rateControlAlgorithm;
@synthesize encryptionCipher = _encryptionCipher;
@synthesize datagramSize = _datagramSize;
@synthesize usePMTUDiscover = _usePMTUDiscover;
@synthesize initialTargetRate = _initialTargetRate;
@synthesize minTargetRate = _minTargetRate;
@synthesize bandwidthCap = _bandwidthCap;
@synthesize ratePolicy = _ratePolicy;
@synthesize cookie = _cookie;
@synthesize tags = _tags;
@synthesize createPolicy = _createPolicy;
@synthesize resumePolicy = _resumePolicy;
@synthesize overwritePolicy = _overwritePolicy;
@synthesize precalc = _precalc;

- (id)init {
    return [self initWithDirection:kUpload host:@"" user:@""];
}

- (id)initWithDirection:(NSInteger)direction host:(NSString *)host user:(NSString *)user {
    self = [super init];
    if (self != nil) {
        _direction = direction;
        _host = [host copy];
        _sshPort = 22;
        _udpPort = 33001;
        _destinationPath = @"";
        _user = [user copy];
        _password = @"";
        _privateKeyFilename = @"";
        _privateKeyPassphrase = @"";
        _token = @"";
        _earEnabled = NO;
        _earPassphrase = @"";
        _rateControlAlgorithm = 2;
        _encryptionCipher = 1;
        _datagramSize = 0;
        _usePMTUDiscover = NO;
        _initialTargetRate = 0;
        _minTargetRate = 0;
        _bandwidthCap = 0;
        _ratePolicy = 1;
        _cookie = @"";
        _tags = @"{}";
        _createPolicy = 8;
        _resumePolicy = 4;
        _overwritePolicy = 1;
        _precalc = VREL_PRECALC_YES;
    }
    return self;
}

+ (ZVVrelSessionParameters *)uploadSessionWithHost:(NSString *)host user:(NSString *)user {
    return [self sessionWithDirection:kUpload host:host user:user];
}

+ (ZVVrelSessionParameters *)downloadSessionWithHost:(NSString *)host user:(NSString *)user {
    return [self sessionWithDirection:kDownload host:host user:user];
}

+ (ZVVrelSessionParameters *)sessionWithDirection:(NSInteger)direction
                                             host:(NSString *)host
                                             user:(NSString *)user {
    return [[[self alloc] initWithDirection:direction host:host user:user] autorelease];
}

- (void)dealloc {
    [_host release];
    [_destinationPath release];
    [_user release];
    [_password release];
    [_privateKeyFilename release];
    [_privateKeyPassphrase release];
    [_token release];
    [_earPassphrase release];
    [_cookie release];
    [_tags release];
    [super dealloc];
}

- (NSString *)parametersDescription {
    return [NSString
        stringWithFormat:@"user: '%@', host: '%@', sshPort: '%d', udpPort: '%d', destinationPath: "
                         @"'%@'",
                         _user, _host, _sshPort, _udpPort, _destinationPath];
}

- (NSString *)description {
    return
        [NSString stringWithFormat:@"<ZVVrelSessionParameters %@>", [self parametersDescription]];
}

@end
