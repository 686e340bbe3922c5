/*
 * mgmt_internal.h - helpers shared by the management modules (not exported).
 */
#ifndef MGMT_INTERNAL_H
#define MGMT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "mgmtmess.h"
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

/*
 * Writes |msg| in the order of its command's field list into |buf| (|size|
 * bytes, kept terminated): the header line with the record's version, the
 * Type line, every listed field that is not empty, the closing empty line.
 * Fields outside the list are not written. The channel's
 * zv_mgmt_send_message sends what it writes.
 * Returns 0 with |*len| set to the text length; EINVAL for a command
 * outside 0 to 19 ("Invalid command %d") or without a field list
 * ("Unsupported command %d"); ERANGE when the text does not fit
 * ("Management message would be too long, %d" logged, "Management message
 * would be too long" as the text). A refusal logs its line and leaves its
 * text in |why| (|why_size| bytes); |*len| is then untouched.
 */
int write_listed(const zv_mgmt_msg_t *msg, char *buf, size_t size, size_t *len, char *why,
                 size_t why_size);

} // namespace zvmgmt

#define ZVMGMT_SCRATCH(scratch, size) (scratch).get(__func__, __LINE__, (size))

#endif /* MGMT_INTERNAL_H */
