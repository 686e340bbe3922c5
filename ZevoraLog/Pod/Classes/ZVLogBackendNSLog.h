/*
 * ZVLogBackendNSLog.h - log backend writing to the system log through NSLog
 * (standard error on this platform). No state; any thread may use it.
 */
#ifndef ZVLOGBACKENDNSLOG_H
#define ZVLOGBACKENDNSLOG_H

#import <Foundation/Foundation.h>

#import "ZVLog.h"

ZV_EXPORT @interface ZVLogBackendNSLog : NSObject<ZVLogBackend>

/* Writes |message| as it stands through NSLog. */
- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)message;

@end

#endif /* ZVLOGBACKENDNSLOG_H */
