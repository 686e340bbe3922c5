/*
 * ZVVrelSessionStats.mm - a snapshot of one session's progress.
 */
#import "ZVVrelSessionStats.h"

#import "ZVTransferStatsFormatter.h"

#include "zv_stats_convert.h"

namespace {

NSString *const kRateLabel = @"bps";
NSString *const kSizeLabel = @"B";

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

} // namespace

@implementation ZVVrelSessionStats

@synthesize bytesWritten = _bytesWritten;
@synthesize bytesTotal = _bytesTotal;
@synthesize bytesRemaining = _bytesRemaining;
@synthesize bytesTransferred = _bytesTransferred;
@synthesize microsecondsElapsed = _microsecondsElapsed;
@synthesize secondsElapsed = _secondsElapsed;
@synthesize progress = _progress;
@synthesize instantaneousBitsPerSecond = _instantaneousBitsPerSecond;
@synthesize averageBitsPerSecond = _averageBitsPerSecond;
@synthesize averageSecondsRemaining = _averageSecondsRemaining;
@synthesize effectiveRate = _effectiveRate;
@synthesize filesCompleted = _filesCompleted;
@synthesize filesFailed = _filesFailed;
@synthesize filesSkipped = _filesSkipped;

- (id)init {
    return [self initWithBytesWritten:0
                           bytesTotal:0
                       bytesRemaining:0
                     bytesTransferred:0
                  microsecondsElapsed:0
                       secondsElapsed:0.0
                             progress:0.0
           instantaneousBitsPerSecond:0.0
                 averageBitsPerSecond:0.0
              averageSecondsRemaining:0.0
                        effectiveRate:0.0
                       filesCompleted:0
                          filesFailed:0
                         filesSkipped:0];
}

- (id)initWithBytesWritten:(uint64_t)bytesWritten
                    bytesTotal:(uint64_t)bytesTotal
                bytesRemaining:(uint64_t)bytesRemaining
              bytesTransferred:(uint64_t)bytesTransferred
           microsecondsElapsed:(uint64_t)microsecondsElapsed
                secondsElapsed:(double)secondsElapsed
                      progress:(double)progress
    instantaneousBitsPerSecond:(double)instantaneousBitsPerSecond
          averageBitsPerSecond:(double)averageBitsPerSecond
       averageSecondsRemaining:(double)averageSecondsRemaining
                 effectiveRate:(double)effectiveRate
                filesCompleted:(uint64_t)filesCompleted
                   filesFailed:(uint64_t)filesFailed
                  filesSkipped:(uint64_t)filesSkipped {
    self = [super init];
    if (self != nil) {
        _bytesWritten = bytesWritten;
        _bytesTotal = bytesTotal;
        _bytesRemaining = bytesRemaining;
        _bytesTransferred = bytesTransferred;
        _microsecondsElapsed = microsecondsElapsed;
        _secondsElapsed = secondsElapsed;
        _progress = progress;
        _instantaneousBitsPerSecond = instantaneousBitsPerSecond;
        _averageBitsPerSecond = averageBitsPerSecond;
        _averageSecondsRemaining = averageSecondsRemaining;
        _effectiveRate = effectiveRate;
        _filesCompleted = filesCompleted;
        _filesFailed = filesFailed;
        _filesSkipped = filesSkipped;
    }
    return self;
}

- (NSString *)statsDescription {
    return
        [NSString stringWithFormat:@"bytes: %llu/%llu, progress: %.2f, s elapsed: %.2fs, avg s "
                                   @"remaining: %.2fs, avg bps: %.2f, eff rate: %.2f, files "
                                   @"completed/failed/skipped: %llu/%llu/%llu",
                                   ull(_bytesWritten), ull(_bytesTotal), _progress, _secondsElapsed,
                                   _averageSecondsRemaining, _averageBitsPerSecond, _effectiveRate,
                                   ull(_filesCompleted), ull(_filesFailed), ull(_filesSkipped)];
}

- (NSString *)description {
    return [NSString stringWithFormat:@"<ZVVrelSessionStats %@>", [self statsDescription]];
}

- (NSString *)formattedAverageRate {
    return
        [ZVTransferStatsFormatter metricBitsFromULL:zv::stats_u64_from_double(_averageBitsPerSecond)
                                              label:kRateLabel];
}

- (NSString *)formattedEffectiveRate {
    return [ZVTransferStatsFormatter metricBitsFromULL:zv::stats_u64_from_double(_effectiveRate)
                                                 label:kRateLabel];
}

- (NSString *)formattedTimeRemaining {
    return [ZVTransferStatsFormatter prettyTimeFromDouble:_averageSecondsRemaining];
}

- (NSString *)formattedTimeElapsed {
    return [ZVTransferStatsFormatter
        prettyTimeFromDouble:static_cast<double>(_microsecondsElapsed) / 1000000.0];
}

- (NSString *)formattedSizeTotal {
    return [ZVTransferStatsFormatter metricBytesFromULL:_bytesTotal label:kSizeLabel];
}

- (NSString *)formattedSizeRemaining {
    return [ZVTransferStatsFormatter metricBytesFromULL:_bytesRemaining label:kSizeLabel];
}

- (NSString *)formattedSizeTransferred {
    return [ZVTransferStatsFormatter metricBytesFromULL:_bytesWritten label:kSizeLabel];
}

@end
