// Fuzz target: the 7z font unpacker (extract_first_7z_entry) over an archive file, into a
// large and a small buffer, and the UTF-16 to UTF-8 conversion of entry names.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "guiport/font/un7z.h"

namespace {

// The buffer of a whole font; an entry that fills a small one goes on past its end.
const int kCapacity = 64 * 1024;
const int kSmallCapacity = 16;
const unsigned char kFill = 0xA5;

// The size word after the unpack, -1 on failure.
int unpack(const char* path, int capacity) {
    std::vector<unsigned char> dest((size_t)capacity, kFill);
    int size_word = capacity;
    int rc = extract_first_7z_entry(path, dest.data(), &size_word);
    if (rc == 0) {
        if (size_word < 0 || size_word > capacity)
            abort();
        return size_word;
    }
    for (unsigned char c : dest)
        if (c != kFill)
            abort();  // dest is left untouched on every failure
    return -1;
}

void utf16(const uint8_t* data, size_t size) {
    std::vector<uint16_t> units(size / 2);
    if (!units.empty())
        memcpy(units.data(), data, units.size() * 2);
    size_t len = 0;
    bool whole = Utf16_To_Utf8(nullptr, &len, units.data(), units.size());
    std::vector<unsigned char> out(len ? len : 1);
    size_t written = 0;
    if (Utf16_To_Utf8(out.data(), &written, units.data(), units.size()) != whole || written != len)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = fuzz_input_path(data, size);
    if (unpack(path, kCapacity) > kSmallCapacity)
        unpack(path, kSmallCapacity);
    utf16(data, size);
    return 0;
}
