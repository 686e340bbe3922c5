// Fuzz target: the local-file provider's configuration. The input is a
// docroot parameter and a configuration text, separated by the first NUL
// byte (no NUL: the whole input is the configuration text).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "pvcl_direct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nul = in.find('\0');
    std::string docroot = nul == std::string::npos ? std::string() : in.substr(0, nul);
    std::string text = nul == std::string::npos ? in : in.substr(nul + 1);
    pvcl_init_params_t params = {};
    params.docroot = docroot.c_str();
    pvcl_direct_config_t cfg;
    pvcl_direct_config_init(&cfg);
    // Owner names would reach the user database: keep them out.
    if (text.find("user=") == std::string::npos && text.find("group=") == std::string::npos &&
        docroot.find("user=") == std::string::npos && docroot.find("group=") == std::string::npos)
        pvcl_direct_config_read(&cfg, &params, text.data(), text.size());
    pvcl_direct_config_fini(&cfg);
    return 0;
}
