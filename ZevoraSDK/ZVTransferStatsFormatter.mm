/*
 * ZVTransferStatsFormatter.mm - display texts for durations, rates and sizes.
 */
#import "ZVTransferStatsFormatter.h"

#include <cmath>

#include "zv_stats_convert.h"

namespace {

const double kMinute = 60.0;
const double kHour = 3600.0;
const double kDay = 86400.0;

// Nearest whole number, halves away from zero, clamped into int.
int rounded(double x) {
    return zv::stats_int_from_double(std::round(x));
}

int floored(double x) {
    return zv::stats_int_from_double(std::floor(x));
}

} // namespace

@implementation ZVTransferStatsFormatter

+ (NSString *)prettyTimeFromDouble:(double)seconds {
    if (seconds < 1.0)
        return [self fractionalSecondsFromDouble:seconds];
    if (seconds < kMinute)
        return [self secondsFromDouble:seconds];
    if (seconds < kHour)
        return [self minutesAndSecondsFromDouble:seconds];
    if (seconds < kDay)
        return [self hoursAndMinutesFromDouble:seconds];
    return [self daysAndHoursFromDouble:seconds];
}

+ (NSString *)fractionalSecondsFromDouble:(double)seconds {
    return [NSString stringWithFormat:@"%.2fs", seconds];
}

+ (NSString *)secondsFromDouble:(double)seconds {
    return [NSString stringWithFormat:@"%is", rounded(seconds)];
}

+ (NSString *)minutesAndSecondsFromDouble:(double)seconds {
    int minutes = floored(seconds / kMinute);
    int rest = rounded(seconds) % 60;
    return [NSString stringWithFormat:@"%im %is", minutes, rest];
}

+ (NSString *)hoursAndMinutesFromDouble:(double)seconds {
    double hours = std::floor(seconds / kHour);
    double minutes = std::floor((seconds - hours * kHour) / kMinute);
    return [NSString stringWithFormat:@"%ih %im", zv::stats_int_from_double(hours),
                                      zv::stats_int_from_double(minutes)];
}

+ (NSString *)daysAndHoursFromDouble:(double)seconds {
    uint64_t days = zv::stats_u64_from_double(seconds / kDay);
    double hours = std::floor((seconds - static_cast<double>(days) * kDay) / kHour);
    return [NSString stringWithFormat:@"%llud %ih", static_cast<unsigned long long>(days),
                                      zv::stats_int_from_double(hours)];
}

+ (NSString *)metricBitsFromULL:(uint64_t)value label:(NSString *)label {
    return [self largestMetricUnitFromULL:value
                                    label:label
                                     kilo:1000ULL
                                     mega:1000000ULL
                                     giga:1000000000ULL
                                     tera:1000000000000ULL];
}

+ (NSString *)metricBytesFromULL:(uint64_t)value label:(NSString *)label {
    return [self largestMetricUnitFromULL:value
                                    label:label
                                     kilo:1ULL << 10
                                     mega:1ULL << 20
                                     giga:1ULL << 30
                                     tera:1ULL << 40];
}

+ (NSString *)largestMetricUnitFromULL:(uint64_t)value
                                 label:(NSString *)label
                                  kilo:(uint64_t)kilo
                                  mega:(uint64_t)mega
                                  giga:(uint64_t)giga
                                  tera:(uint64_t)tera {
    if (value < kilo)
        return [self quantityFromULL:value label:label];
    if (value < mega)
        return [self kiloQuantityFromULL:value label:label kilo:kilo];
    if (value < giga)
        return [self megaQuantityFromULL:value label:label mega:mega];
    if (value < tera)
        return [self gigaQuantityFromULL:value label:label giga:giga];
    return [self teraQuantityFromULL:value label:label tera:tera];
}

+ (NSString *)quantityFromULL:(uint64_t)value label:(NSString *)label {
    return [NSString stringWithFormat:@"%llu %@", static_cast<unsigned long long>(value), label];
}

+ (NSString *)kiloQuantityFromULL:(uint64_t)value label:(NSString *)label kilo:(uint64_t)kilo {
    return [NSString stringWithFormat:@"%.2f K%@", static_cast<double>(value) / kilo, label];
}

+ (NSString *)megaQuantityFromULL:(uint64_t)value label:(NSString *)label mega:(uint64_t)mega {
    return [NSString stringWithFormat:@"%.2f M%@", static_cast<double>(value) / mega, label];
}

+ (NSString *)gigaQuantityFromULL:(uint64_t)value label:(NSString *)label giga:(uint64_t)giga {
    return [NSString stringWithFormat:@"%.2f G%@", static_cast<double>(value) / giga, label];
}

+ (NSString *)teraQuantityFromULL:(uint64_t)value label:(NSString *)label tera:(uint64_t)tera {
    return [NSString stringWithFormat:@"%.2f T%@", static_cast<double>(value) / tera, label];
}

@end
