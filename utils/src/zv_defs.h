/*
 * zv_defs.h - declarations every runtime header shares: C linkage markers,
 * the export attribute and the soft argument assertions.
 */
#ifndef ZV_DEFS_H
#define ZV_DEFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZV_BEGIN_DECLS extern "C" {
#define ZV_END_DECLS }
#else
#define ZV_BEGIN_DECLS
#define ZV_END_DECLS
#endif

/*
 * Marks a declaration that the shared library exports. Only names with a
 * project prefix (and the data the interface names) are exported; the list
 * and its reasons are cmake/ZevoraSDK.map, and scripts/check-exports fails
 * on a mark that the map hides.
 */
#define ZV_EXPORT __attribute__((visibility("default")))

#if defined(__GNUC__)
#define ZV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZV_PRINTF(fmt, args)
#endif

ZV_BEGIN_DECLS

/*
 * Argument assertions are soft: a failed check never stops the call; each
 * function then does what its contract says for the bad argument. Records
 * one failed check.
 */
ZV_EXPORT void zv_assert_failed(void);

ZV_END_DECLS

/* Evaluates |cond|; when it is false, records the failure and goes on. */
#define ZV_ASSERT_ARG(cond)                                                                        \
    do {                                                                                           \
        if (!(cond))                                                                               \
            zv_assert_failed();                                                                    \
    } while (0)

#endif /* ZV_DEFS_H */
