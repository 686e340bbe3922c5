/*
 * vrel_ident.cpp - the engine's identity texts.
 */
#include "vrel_ident.h"

#include <errno.h>

#include "zv_str.h"

// Hands out the engine's fixed version and operating-system texts by copying them into the
// caller's buffer; a null buffer returns 0 even with size 0.
int vrel_getver(char *buf, size_t size) {
    if (buf == nullptr)
        return 0;
    if (size == 0)
        return EINVAL;
    return zv_str_to(buf, VREL_VERSION_TEXT, size, nullptr);
}

int vrel_getos(char *buf, size_t size) {
    if (buf == nullptr)
        return 0;
    if (size == 0)
        return EINVAL;
    return zv_str_to(buf, VREL_OS_TEXT, size, nullptr);
}
