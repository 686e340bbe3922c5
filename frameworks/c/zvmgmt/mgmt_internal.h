/*
 * mgmt_internal.h - helpers shared by the management modules (not exported).
 */
#ifndef MGMT_INTERNAL_H
#define MGMT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zv_platform.h"

namespace zvmgmt {

// Scratch buffers for what would be large locals, taken from the runtime's
// autostack and released together when the object leaves scope.
class Scratch {
public:
    Scratch() = default;
    ~Scratch() { zv_autostack_release_all(slots_, kSlots, &state_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    // A buffer of |size| bytes for source |line| of |function|, or NULL.
    char *get(const char *function, int line, uint64_t size) {
        return static_cast<char *>(
            zv_autostack_allocate(__FILE__, function, line, size, slots_, kSlots, &state_));
    }

private:
    static const int kSlots = 2;
    zv_autostack_slot_t slots_[kSlots] = {};
    int state_ = ZV_AUTOSTACK_UNSET;
};

} // namespace zvmgmt

#define ZVMGMT_SCRATCH(scratch, size) (scratch).get(__func__, __LINE__, (size))

#endif /* MGMT_INTERNAL_H */
