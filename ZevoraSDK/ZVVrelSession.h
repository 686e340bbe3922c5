/*
 * ZVVrelSession.h - a session over a fixed set of source paths, each
 * optionally with its own destination.
 *
 * |destinations| is empty (every source goes to the parameters'
 * destination path) or holds one destination per source at the same index.
 * A session whose arrays differ in length, or that holds a path that is not
 * a text, is refused by the engine at start (lastError code EINVAL, end
 * state 1) before anything reaches the flat API.
 *
 * Memory: manual reference counting; factories return autoreleased objects.
 */
#ifndef ZVVRELSESSION_H
#define ZVVRELSESSION_H

#import "ZVAbstractVrelSession.h"

ZV_EXPORT @interface ZVVrelSession : ZVAbstractVrelSession {
    NSArray *_sources;
    NSArray *_destinations;
}

/* Source paths, in order. */
@property(readonly, retain) NSArray *sources;
/* Empty, or one destination per source. */
@property(readonly, retain) NSArray *destinations;

/* Keeps the arrays (nil is kept as an empty array). */
- (id)initWithParameters:(ZVVrelSessionParameters *)parameters
                 sources:(NSArray *)sources
            destinations:(NSArray *)destinations;
/*
 * Raises "Invalid ZVVrelSession init" ("Cannot init ZVVrelSession without
 * sources, use initWithParameters:sources:") and returns nil.
 */
- (id)initWithParameters:(ZVVrelSessionParameters *)parameters;

+ (ZVVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters
                                 sources:(NSArray *)sources;
+ (ZVVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters
                                 sources:(NSArray *)sources
                            destinations:(NSArray *)destinations;
/* One source; raises "RuntimeError" for a nil |path|. */
+ (ZVVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters
                                    path:(NSString *)path;
/* One source with its destination; raises "RuntimeError" for a nil |path|. */
+ (ZVVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters
                                    path:(NSString *)path
                             destination:(NSString *)destination;

@end

#endif /* ZVVRELSESSION_H */
