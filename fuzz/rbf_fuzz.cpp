// Fuzz target: the raw-bitmap-font engine. The input is a device-font name, a newline, then the
// font file's bytes; every glyph of a loaded font is measured and its bitmap read.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "gui/devfont.h"

namespace {

const size_t kMaxName = LEN_UNIDEVFONT_NAME + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The name must end with a newline within the first kMaxName bytes; otherwise the input is
    // skipped.
    const uint8_t* nl =
        static_cast<const uint8_t*>(memchr(data, '\n', size < kMaxName ? size : kMaxName));
    if (nl == nullptr)
        return 0;
    const std::string name(reinterpret_cast<const char*>(data), (size_t)(nl - data));
    // Skips the name and its newline; the remaining bytes, possibly none, become the font file.
    const size_t skip = (size_t)(nl - data) + 1;
    const char* path = fuzz_input_path(data + skip, size - skip);

    FONTOPS* ops = &__mg_rbf_ops;
    // A null result means the engine refused this name or file, which ends the run without further
    // checks.
    void* font = ops->load_font_data(name.c_str(), path);
    if (font == nullptr)
        return 0;
    DEVFONT devfont;
    memset(&devfont, 0, sizeof devfont);
    devfont.font_ops = ops;
    devfont.charset_ops = GetCharsetOps("ISO8859-1");
    devfont.data = font;
    LOGFONT logfont;
    memset(&logfont, 0, sizeof logfont);
    logfont.sbc_scale = logfont.mbc_scale = 1;

    // The size asked for 16 must match the font's own height and be at least 1; that height also
    // sizes the bitmap reads below.
    int height = ops->get_font_size(&logfont, &devfont, 16);
    if (height != ops->get_font_height(&logfont, &devfont) || height < 1)
        abort();
    (void)ops->get_font_ascent(&logfont, &devfont);
    (void)ops->get_font_descent(&logfont, &devfont);
    (void)ops->get_ave_width(&logfont, &devfont);
    (void)ops->get_max_width(&logfont, &devfont);
    // Codes 0 to 259 cover every single-byte value and four beyond it.
    for (Glyph32 glyph = 0; glyph < 260; glyph++) {
        int x = 0, y = 0, w = 0, h = 0;
        (void)ops->is_glyph_existed(&logfont, &devfont, glyph);
        (void)ops->get_glyph_advance(&logfont, &devfont, glyph, &x, &y);
        (void)ops->get_glyph_bbox(&logfont, &devfont, glyph, &x, &y, &w, &h);
        int pitch = 0;
        unsigned short scale = 0;
        const void* bits = ops->get_glyph_monobitmap(&logfont, &devfont, glyph, &pitch, &scale);
        // Each of these codes, whether or not the glyph exists, must yield a bitmap with a pitch
        // of at least 1; touching pitch × height bytes lets the sanitizers flag a shorter bitmap.
        if (bits == nullptr || pitch < 1)
            abort();
        fuzz_touch(bits, (size_t)pitch * (size_t)height);
    }
    ops->unload_font_data(font);
    return 0;
}
