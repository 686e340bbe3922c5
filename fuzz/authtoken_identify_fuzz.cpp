// Fuzz target for transfer-token identification: arbitrary text is taken
// apart as a single, master, head or subchunk token, in the short form and
// in the long form that also opens the head with a pass phrase. Nothing may
// be read outside the text or the record, and a refusal always says why.
// Build: see fuzz/README.md.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "authtoken.h"
#include "zv_log.h"
#include "zv_log_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 16)
        return 0;
    // Tokens are texts: the input up to its first NUL.
    std::string token(reinterpret_cast<const char *>(data), size);
    token.resize(strnlen(token.c_str(), token.size()));
    g_log_enabled = 0; // refusals are logged; the fuzzer does not need them

    authtoken_info_t info{};
    info.form = AUTHTOKEN_INFO_SHORT;
    if (authtoken_identify(token.c_str(), &info) != 0 && info.reason[0] == '\0')
        __builtin_trap();

    info = authtoken_info_t{};
    info.form = AUTHTOKEN_INFO_LONG;
    info.pass_phrase = "fuzz-pass-phrase";
    if (authtoken_identify(token.c_str(), &info) == 0 &&
        info.extra_length > sizeof(info.extra_data))
        __builtin_trap();
    return 0;
}
