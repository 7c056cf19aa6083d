// Fuzz target: the kpf font engine over a UFL font, as a plain file (ufl_load_font_data) and in
// memory as after an unpack: header, sections, glyph lookups of the sections' codes, glyph
// bitmaps, and the engine's font operations.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "gui/devfont.h"
#include "guiport/font/kpf.h"

namespace {

// Glyph lookups per font: reads through the file cost a seek each.
const int kFileBudget = 512;
const int kMemoryBudget = 4096;
// Codes looked up in every font, whatever its sections.
const Uint16 kCodes[] = {0x0000, 0x0020, 0x003F, 0x0041, 0x4E00, 0xFFFF};

void glyph(UflFontFile* ufl, Uint16 code) {
    int width = ufl_lookup_glyph(ufl, code);
    if (width < 0 || width > 63 || ufl->CachedCode != code)
        abort();
    if (ufl_find_glyph(ufl, code) != width)
        abort();
    size_t pitch = (size_t)(width + 7) / 8;
    size_t len = pitch * ufl->pHeader->YSize;
    std::vector<Uint8> bitmap(len ? len : 1);
    Uint16 got_pitch = 0;
    int copied = ufl_copy_glyph_bitmap(ufl, bitmap.data(), &got_pitch);
    if (got_pitch != pitch || (copied && width == 0))
        abort();
}

void font_ops(UflFontFile* ufl) {
    DEVFONT devfont;
    memset(&devfont, 0, sizeof devfont);
    devfont.font_ops = &__mg_kpf_ops;
    devfont.charset_ops = GetCharsetOps("UTF-8");
    devfont.data = ufl;
    LOGFONT logfont;
    memset(&logfont, 0, sizeof logfont);
    logfont.style = FS_OTHER_AUTOSCALE;
    logfont.sbc_scale = logfont.mbc_scale = 1;
    for (int expect : {1, 16, 33}) {
        int size = ufl_get_font_size(&logfont, &devfont, expect);
        if (size < 0)
            abort();
    }
    (void)ufl_get_font_height(&logfont, &devfont);
    (void)ufl_get_font_ascent(&logfont, &devfont);
    (void)ufl_get_font_descent(&logfont, &devfont);
    (void)ufl_get_ave_width(&logfont, &devfont);
    for (Uint16 code : kCodes) {
        int x = 0, y = 0, w = 0, h = 0;
        (void)ufl_get_glyph_advance(&logfont, &devfont, code, &x, &y);
        (void)ufl_get_glyph_bbox(&logfont, &devfont, code | GLYPH_MBC_FLAG, &x, &y, &w, &h);
        int pitch = 0;
        unsigned short scale = 0;
        const void* bits = ufl_get_glyph_monobitmap(&logfont, &devfont, code, &pitch, &scale);
        if (bits != nullptr)
            fuzz_touch(bits, (size_t)pitch * ufl->pHeader->YSize);
    }
}

void exercise(UflFontFile* ufl, int budget) {
    const UflHeader* header = ufl->pHeader;
    if (header->Magic[0] == 'U' && header->pSection != nullptr) {
        // Every code of every section while the budget lasts; then each section's ends.
        for (int i = 0; i < header->nSection; i++) {
            const UflSection s = header->pSection[i];
            for (unsigned code = s.First; code <= s.Last && budget > 0; code++, budget--)
                glyph(ufl, (Uint16)code);
            glyph(ufl, s.First);
            glyph(ufl, s.Last);
            glyph(ufl, (Uint16)(s.Last + 1));
        }
    }
    for (Uint16 code : kCodes)
        glyph(ufl, code);
    font_ops(ufl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    void* loaded = ufl_load_font_data("kpf-font-rrnSnn-16-16-UTF-8", fuzz_input_path(data, size));
    if (loaded != nullptr) {
        exercise(static_cast<UflFontFile*>(loaded), kFileBudget);
        ufl_unload_font_data(loaded);
    }

    // In memory: the record as ufl_open leaves it after an unpack of these bytes.
    UflFontFile* ufl = static_cast<UflFontFile*>(calloc(1, sizeof(UflFontFile)));
    ufl->pHeader = static_cast<UflHeader*>(calloc(1, sizeof(UflHeader)));
    ufl->InMemory = 1;
    ufl->DataSize = (int)size;
    ufl->pData = static_cast<Uint8*>(malloc(size ? size : 1));
    memcpy(ufl->pData, data, size);
    if (ufl_read_header(ufl))
        exercise(ufl, kMemoryBudget);
    ufl_unload_font_data(ufl);
    return 0;
}
