/*
 * ZVPersistentVrelSession.h - a session that starts without paths and
 * takes source/destination pairs while it runs (upload or download). The
 * engine recognises it by its exact class. Its delegates get
 * sessionWillStartData: once the session has started and its work queues
 * exist; paths can be added from then on until the session ends.
 *
 * Memory: manual reference counting; the factory returns an autoreleased object.
 */
#ifndef ZVPERSISTENTVRELSESSION_H
#define ZVPERSISTENTVRELSESSION_H

#import "ZVAbstractVrelSession.h"

ZV_EXPORT @interface ZVPersistentVrelSession : ZVAbstractVrelSession

+ (ZVPersistentVrelSession *)sessionWithParameters:(ZVVrelSessionParameters *)parameters;

/* Adds a pair while this session is the engine's running session; otherwise logged and ignored. */
- (void)addPathWithSource:(NSString *)source destination:(NSString *)destination;

@end

#endif /* ZVPERSISTENTVRELSESSION_H */
