/*
 * uac_warning.cpp - configuration warning lists.
 */
#include "uac_warning.h"

#include <stdlib.h>

#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_uac_memory_heap.h"

void zv_uac_vinsert_warning_ex(zv_uac_warning_t **list, int code, int severity, const char *fmt,
                               va_list ap) {
    if (!list)
        return;
    // The text is built on the stack first, so it can still be logged when the list element cannot
    // be allocated. The element's buffer has the same size, so the later copy cuts nothing
    // further.
    char text[ZV_UAC_WARNING_TEXT_MAX + 1];
    text[0] = '\0';
    if (fmt)
        zv_str_vprintf_to(text, sizeof(text), nullptr, fmt, ap);
    else
        zv_platform_errstr(code, text, sizeof(text));

    auto *w = static_cast<zv_uac_warning_t *>(
        ZV_UAC_MALLOC(sizeof(zv_uac_warning_t), "Warning list element.  Warning list truncated"));
    if (w) {
        w->code = code;
        w->severity = severity;
        zv_str_ncpy(w->text, text, sizeof(w->text));
        // Linked only after being filled; the new element becomes the head and the old head its
        // successor.
        w->next = *list;
        *list = w;
    }
    zv_err("zevora.conf parsing error: %s", text);
}

void zv_uac_insert_warning_ex(zv_uac_warning_t **list, int code, int severity, const char *fmt,
                              ...) {
    va_list ap;
    va_start(ap, fmt);
    zv_uac_vinsert_warning_ex(list, code, severity, fmt, ap);
    va_end(ap);
}

void zv_uac_insert_warning(zv_uac_warning_t **list, int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zv_uac_vinsert_warning_ex(list, code, 1, fmt, ap);
    va_end(ap);
}

int zv_uac_max_warning_severity(const zv_uac_warning_t *list) {
    // Starting below zero keeps an empty list distinct from one whose warnings have severity 0.
    int max = -1;
    for (; list; list = list->next)
        if (list->severity > max)
            max = list->severity;
    return max;
}

void zv_uac_release_warning(zv_uac_warning_t **list) {
    if (!list)
        return;
    // The head is cleared before the elements are freed, so the caller's pointer never refers to
    // freed memory.
    zv_uac_warning_t *w = *list;
    *list = nullptr;
    while (w) {
        // Read before the free, since the link lies inside the element.
        zv_uac_warning_t *next = w->next;
        free(w);
        w = next;
    }
}
