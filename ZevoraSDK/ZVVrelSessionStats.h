/*
 * ZVVrelSessionStats.h - a snapshot of one session's progress.
 *
 * The transfer engine makes a new one from every session-state record the
 * flat API hands it (vrelapi session callback) and stores it in the
 * session's stats; once a run ends it sets the effective rate. Byte and
 * file counters are unsigned 64-bit, rates are bits per second as doubles,
 * so rates of 10 Gbit/s and more stay whole.
 *
 * The formatted texts go through ZVTransferStatsFormatter: rates in powers
 * of 1,000 with the label "bps", sizes in powers of 1,024 with the label
 * "B", durations in their short forms.
 *
 * Threads: a plain value object without locks. The engine replaces the
 * whole object rather than changing one in place, so a reader that holds
 * (retains) a snapshot sees consistent figures.
 * Memory: manual reference counting; texts come back autoreleased.
 */
#ifndef ZVVRELSESSIONSTATS_H
#define ZVVRELSESSIONSTATS_H

#import <Foundation/Foundation.h>

#include <stdint.h>

#include "zv_defs.h"

ZV_EXPORT @interface ZVVrelSessionStats : NSObject {
    uint64_t _bytesWritten;
    uint64_t _bytesTotal;
    uint64_t _bytesRemaining;
    uint64_t _bytesTransferred;
    uint64_t _microsecondsElapsed;
    double _secondsElapsed;
    double _progress;
    double _instantaneousBitsPerSecond;
    double _averageBitsPerSecond;
    double _averageSecondsRemaining;
    double _effectiveRate;
    uint64_t _filesCompleted;
    uint64_t _filesFailed;
    uint64_t _filesSkipped;
}

/* File bytes: the bytes of files written (received) or read (sent). */
@property(assign) uint64_t bytesWritten;
/* The job size. */
@property(assign) uint64_t bytesTotal;
/* Bytes still to go. */
@property(assign) uint64_t bytesRemaining;
/* Bytes moved over the network, retransmissions included. */
@property(assign) uint64_t bytesTransferred;
/* Time since the session started, in microseconds. */
@property(assign) uint64_t microsecondsElapsed;
/* The same in seconds. */
@property(assign) double secondsElapsed;
/* File bytes / bytes total. */
@property(assign) double progress;
/* Rate of the last interval (bits per second). */
@property(assign) double instantaneousBitsPerSecond;
/* Average rate (bits per second). */
@property(assign) double averageBitsPerSecond;
/* Seconds left at the average rate. */
@property(assign) double averageSecondsRemaining;
/* 0 during a run; the effective rate in bits per second once it ends. */
@property(assign) double effectiveRate;
/* Files completed, failed and skipped. */
@property(assign) uint64_t filesCompleted;
@property(assign) uint64_t filesFailed;
@property(assign) uint64_t filesSkipped;

/* Every figure 0. */
- (id)init;

/* Sets all fourteen figures. */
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
                  filesSkipped:(uint64_t)filesSkipped;

/*
 * "bytes: <written>/<total>, progress: %.2f, s elapsed: %.2fs, avg s
 * remaining: %.2fs, avg bps: %.2f, eff rate: %.2f, files
 * completed/failed/skipped: <c>/<f>/<s>".
 */
- (NSString *)statsDescription;

/* "<ZVVrelSessionStats " + statsDescription + ">". */
- (NSString *)description;

/* averageBitsPerSecond, truncated to whole bits, as a rate ("1.50 Mbps"). */
- (NSString *)formattedAverageRate;
/* effectiveRate likewise. */
- (NSString *)formattedEffectiveRate;
/* averageSecondsRemaining as a duration ("1m 1s"). */
- (NSString *)formattedTimeRemaining;
/* microsecondsElapsed as a duration. */
- (NSString *)formattedTimeElapsed;
/* bytesTotal as a size ("1.50 KB"). */
- (NSString *)formattedSizeTotal;
/* bytesRemaining as a size. */
- (NSString *)formattedSizeRemaining;
/* bytesWritten (the file bytes, not bytesTransferred) as a size. */
- (NSString *)formattedSizeTransferred;

@end

#endif /* ZVVRELSESSIONSTATS_H */
