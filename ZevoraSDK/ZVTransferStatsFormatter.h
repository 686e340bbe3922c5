/*
 * ZVTransferStatsFormatter.h - short display texts for durations, rates and
 * sizes, as the statistics object (ZVVrelSessionStats.h) shows them.
 *
 * Class operations only; the class keeps no state, so any thread may call
 * them at any time. Every result is an autoreleased NSString.
 *
 * Durations (seconds, double) pick their form by the first range that
 * holds: below 1 "0.50s"; below 60 "42s"; below 3,600 "1m 1s"; below
 * 86,400 "1h 1m"; otherwise "1d 1h". Negative values are below 1 and show
 * as fractional seconds ("-1.00s").
 *
 * Quantities (unsigned 64-bit) pick the largest unit whose threshold they
 * reach and show the value divided by it with two decimals, the unit
 * letter joined to the label: rates use powers of 1,000 ("1.50 Kbps"),
 * sizes powers of 1,024 ("1.50 KB" is 1,536 bytes); below the first
 * threshold the plain value shows ("999 bps").
 *
 * Doubles that do not fit the integer a form needs (NaN, infinities,
 * values beyond its range) are clamped to that range, NaN to 0, so every
 * input gives a text.
 */
#ifndef ZVTRANSFERSTATSFORMATTER_H
#define ZVTRANSFERSTATSFORMATTER_H

#import <Foundation/Foundation.h>

#include <stdint.h>

#include "zv_defs.h"

ZV_EXPORT @interface ZVTransferStatsFormatter : NSObject

/* |seconds| in the form its range picks (see above). */
+ (NSString *)prettyTimeFromDouble:(double)seconds;

/* "%.2fs": "0.50s". */
+ (NSString *)fractionalSecondsFromDouble:(double)seconds;

/* Whole seconds, rounded to the nearest (halves away from zero): "60s" for 59.6. */
+ (NSString *)secondsFromDouble:(double)seconds;

/*
 * "<m>m <s>s": minutes = floor(|seconds| / 60), seconds = |seconds| rounded
 * to the nearest whole second, remainder 60 ("1m 1s" for 61).
 */
+ (NSString *)minutesAndSecondsFromDouble:(double)seconds;

/* "<h>h <m>m": whole hours, then whole minutes of the rest ("1h 1m" for 3,661). */
+ (NSString *)hoursAndMinutesFromDouble:(double)seconds;

/* "<d>d <h>h": whole days (64-bit), then whole hours of the rest ("1d 1h" for 90,061). */
+ (NSString *)daysAndHoursFromDouble:(double)seconds;

/* |value| in units of 1,000 (K, M, G, T) followed by |label|: rates, "1.50 Kbps". */
+ (NSString *)metricBitsFromULL:(uint64_t)value label:(NSString *)label;

/* |value| in units of 1,024 (K, M, G, T) followed by |label|: sizes, "1.50 KB". */
+ (NSString *)metricBytesFromULL:(uint64_t)value label:(NSString *)label;

/*
 * |value| below |kilo|: the plain quantity; below |mega|: in kilo; below
 * |giga|: in mega; below |tera|: in giga; otherwise in tera. The
 * thresholds are also the divisors.
 */
+ (NSString *)largestMetricUnitFromULL:(uint64_t)value
                                 label:(NSString *)label
                                  kilo:(uint64_t)kilo
                                  mega:(uint64_t)mega
                                  giga:(uint64_t)giga
                                  tera:(uint64_t)tera;

/* "<value> <label>": "999 bps". */
+ (NSString *)quantityFromULL:(uint64_t)value label:(NSString *)label;

/* "%.2f K<label>", "%.2f M<label>", "%.2f G<label>", "%.2f T<label>" of |value| / divisor. */
+ (NSString *)kiloQuantityFromULL:(uint64_t)value label:(NSString *)label kilo:(uint64_t)kilo;
+ (NSString *)megaQuantityFromULL:(uint64_t)value label:(NSString *)label mega:(uint64_t)mega;
+ (NSString *)gigaQuantityFromULL:(uint64_t)value label:(NSString *)label giga:(uint64_t)giga;
+ (NSString *)teraQuantityFromULL:(uint64_t)value label:(NSString *)label tera:(uint64_t)tera;

@end

#endif /* ZVTRANSFERSTATSFORMATTER_H */
