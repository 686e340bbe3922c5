/*
 * ZVLogBackendNSLog.mm - log backend writing through NSLog.
 */
#import "ZVLogBackendNSLog.h"

@implementation ZVLogBackendNSLog

- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)message {
    (void)component;
    (void)level;
    NSLog(@"%@", message);
}

@end
