// Fuzz target: the input engine's key-layout tokenizer, over the whole input and fed in pieces
// whose sizes come from the input's first byte; both must give the same table.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "guiport/input/veltokeytslib_internal.h"

namespace {

bool SameTable(const KeyLayoutEntry* a, const KeyLayoutEntry* b) {
    for (int i = 0; i < VELTOKEYTSLIB_NR_KEYS; i++) {
        if (a[i].code != b[i].code || a[i].scancode != b[i].scancode ||
            strcmp(a[i].name, b[i].name) != 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16)
        return 0;
    const size_t piece = 1 + data[0] % 13;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;

    KeyLayoutEntry defaults[VELTOKEYTSLIB_NR_KEYS];
    KeyLayoutEntry whole[VELTOKEYTSLIB_NR_KEYS];
    KeyLayoutEntry pieces[VELTOKEYTSLIB_NR_KEYS];
    veltokeytslib_default_table(defaults);
    veltokeytslib_default_table(whole);
    veltokeytslib_default_table(pieces);

    int applied = veltokeytslib_parse_layout(text, len, whole, VELTOKEYTSLIB_NR_KEYS);

    KeyLayoutParser p;
    veltokeytslib_layout_begin(&p, pieces, VELTOKEYTSLIB_NR_KEYS);
    for (size_t at = 0; at < len; at += piece)
        veltokeytslib_layout_feed(&p, text + at, len - at < piece ? len - at : piece);
    int applied_pieces = veltokeytslib_layout_end(&p);

    if (applied != applied_pieces || !SameTable(whole, pieces))
        abort();
    // A triple only ever sets a code: names and scancodes stay the table's.
    for (int i = 0; i < VELTOKEYTSLIB_NR_KEYS; i++) {
        if (whole[i].name != defaults[i].name || whole[i].scancode != defaults[i].scancode)
            abort();
    }
    if (applied < 0 || (size_t)applied > len / 5 + 1)
        abort();
    return 0;
}
