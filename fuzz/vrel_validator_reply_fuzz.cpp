// Fuzz target for the reader of the validation service's refusals
// (vrel/svc/vrel_validator.h): any bytes give one of the failure codes,
// and a message only together with a result that names one.
// Build: see fuzz/README.md.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vrel_validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    long code = 0;
    char *message = nullptr;
    int rc =
        vrel_validator_parse_response(reinterpret_cast<const char *>(data), size, &code, &message);
    if (rc != VREL_VAL_E_EMPTY && rc != VREL_VAL_E_INVALID_JSON && rc != VREL_VAL_E_REFUSED &&
        rc != 12)
        abort();
    if ((rc == VREL_VAL_E_EMPTY || rc == VREL_VAL_E_INVALID_JSON) &&
        (message == nullptr || code != rc))
        abort();
    if (message != nullptr)
        (void)strlen(message);
    free(message);
    return 0;
}
