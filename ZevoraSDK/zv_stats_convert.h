/*
 * zv_stats_convert.h - conversions of statistics doubles to integers that
 * stay defined for every input.
 *
 * Rates, durations and remaining times arrive as doubles that may be
 * negative, huge, infinite or NaN (a remaining time divides by a rate that
 * can be 0). A plain C++ conversion of such a value to an integer is
 * undefined, so the classes convert through these: NaN becomes 0 and
 * values outside the target range become its nearest end. Values inside
 * the range convert as the plain conversion does (toward zero).
 *
 * Header only; for Objective-C++ and C++ files of this folder.
 */
#ifndef ZV_STATS_CONVERT_H
#define ZV_STATS_CONVERT_H

#include <climits>
#include <cmath>
#include <cstdint>

namespace zv {

/* |x| truncated toward zero into 0 .. UINT64_MAX; NaN gives 0. */
inline uint64_t stats_u64_from_double(double x) {
    if (std::isnan(x) || x <= 0.0)
        return 0;
    // 2^64 is exactly representable; everything at or above it saturates.
    if (x >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

/* |x| truncated toward zero into INT_MIN .. INT_MAX; NaN gives 0. */
inline int stats_int_from_double(double x) {
    if (std::isnan(x))
        return 0;
    if (x >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (x <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(x);
}

} // namespace zv

#endif /* ZV_STATS_CONVERT_H */
