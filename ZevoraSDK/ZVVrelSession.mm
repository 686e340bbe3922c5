/*
 * ZVVrelSession.mm - a session over a fixed set of paths.
 */
#import "ZVVrelSession.h"

@implementation ZVVrelSession

@synthesize sources = _sources;
@synthesize destinations = _destinations;

- (id)initWithParameters:(ZVVrelSessionParameters *)parameters
                 sources:(NSArray *)sources
            destinations:(NSArray *)destinations {
    self = [super initWithParameters:parameters];
    if (self != nil) {
        _sources = sources != nil ? [sources copy] : [[NSArray alloc] init];
        _destinations = destinations != nil ? [destinations copy] : [[NSArray alloc] init];
    }
    return self;
}

- (id)initWithParameters:(ZVVrelSessionParameters *)parameters {
    (void)parameters;
    [self release];
    [NSException
         raise:@"Invalid ZVVrelSession init"
        format:@"Cannot init ZVVrelSession without sources, use initWithParameters:sources:"];
    return nil;
}

- (void)dealloc {
    [_sources release];
    [_destinations release];
    [super dealloc];
}

+ (ZVVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters
                                 sources:(NSArray *)sources {
    return [self sessionWithParameters:parameters sources:sources destinations:[NSArray array]];
}

+ (ZVVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters
                                 sources:(NSArray *)sources
                            destinations:(NSArray *)destinations {
    return [[[self alloc] initWithParameters:parameters sources:sources
                                destinations:destinations] autorelease];
}

+ (ZVVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters
                                    path:(NSString *)path {
    if (path == nil)
        [NSException raise:@"RuntimeError"
                    format:@"sessionWithParameters:path: cannot be called with a nil path"];
    return [self sessionWithParameters:parameters sources:[NSArray arrayWithObject:path]];
}

+ (ZVVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters
                                    path:(NSString *)path
                             destination:(NSString *)destination {
    if (path == nil)
        [NSException raise:@"RuntimeError"
                    format:@"sessionWithParameters:path: cannot be called with a nil path"];
    NSArray *destinations =
        destination != nil ? [NSArray arrayWithObject:destination] : [NSArray array];
    return [self sessionWithParameters:parameters
                               sources:[NSArray arrayWithObject:path]
                          destinations:destinations];
}

@end
