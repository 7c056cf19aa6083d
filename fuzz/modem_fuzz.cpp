// Fuzz target: the modem's reply parsing (parseZflagValue, hasFinalResult), over the whole
// input and over its first half, each in a buffer of exactly those bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "modem/update_4g_module_internal.h"

namespace {

const size_t kCapacities[] = {0, 1, 2, 24, 128};

void parse(const uint8_t* data, size_t size) {
    std::vector<unsigned char> reply(size ? size : 1);  // never a null pointer
    if (size)
        memcpy(reply.data(), data, size);
    const int length = (int)size;
    for (size_t capacity : kCapacities) {
        std::string value = "unchanged";
        if (parseZflagValue(reply.data(), length, capacity, &value)) {
            // With a capacity of 0 no value fits.
            if (capacity == 0 || value.size() > capacity - 1 ||
                value.find("\r\n") != std::string::npos)
                abort();
        } else if (value != "unchanged") {
            abort();
        }
    }
    (void)hasFinalResult(reply.data(), length);
    // A length of 0 finds nothing, whatever the bytes hold.
    std::string value;
    if (parseZflagValue(reply.data(), 0, 128, &value) || hasFinalResult(reply.data(), 0))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    parse(data, size);
    parse(data, size / 2);
    return 0;
}
