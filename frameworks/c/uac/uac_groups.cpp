/*
 * uac_groups.cpp - the process-wide group table and enumerator chain.
 */
#include "uac_groups.h"

#include <stdlib.h>

zv_uac_group_enumerator_t *master_groups_object_list = nullptr;
zv_uac_master_group_set_t *master_group_set = nullptr;

void zv_uac_release_group_enumerators(void) {
    zv_uac_group_enumerator_t *e = master_groups_object_list;
    master_groups_object_list = nullptr;
    while (e) {
        // The successor is read first, because the release callback may free the record that holds
        // it.
        zv_uac_group_enumerator_t *next = e->next;
        if (e->release)
            e->release(e);
        e = next;
    }
    // free() accepts null, so this also works when no table was built.
    free(master_group_set);
    master_group_set = nullptr;
}
