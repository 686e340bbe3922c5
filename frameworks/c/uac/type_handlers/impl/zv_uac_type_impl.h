/*
 * zv_uac_type_impl.h - all option value types in one include: the shared
 * support (type table, format texts, name checks), numbers, lookups and
 * booleans, time, bit rates, strings and string lists, capacity schedules
 * and the type-number dispatch.
 */
#ifndef ZV_UAC_TYPE_IMPL_H
#define ZV_UAC_TYPE_IMPL_H

#include "zv_uac_type_impl_support.h"
#include "zv_uac_type_impl_numeric.h"
#include "zv_uac_type_impl_time.h"
#include "zv_uac_type_impl_bps.h"
#include "zv_uac_type_impl_string.h"
#include "zv_uac_type_impl_cron.h"
#include "zv_uac_type_impl_generic.h"

#endif /* ZV_UAC_TYPE_IMPL_H */
