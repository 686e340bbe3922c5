/*
 * ZVPersistentVrelSession.mm - a session that takes paths while it runs.
 */
#import "ZVPersistentVrelSession.h"

#import "ZVTransferEngine.h"

@implementation ZVPersistentVrelSession

+ (ZVPersistentVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters {
    return [[[self alloc] initWithParameters:parameters] autorelease];
}

- (void)addPathWithSource:(NSString *)source destination:(NSString *)destination {
    [[ZVTransferEngine sharedTransferEngine] persistentSession:self
                                             addPathWithSource:source
                                                   destination:destination];
}

@end
