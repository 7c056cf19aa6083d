// "rbf" raw-bitmap-font engine: 256 glyphs of a single-byte charset, each height rows of
// (width + 7) / 8 bytes (1 bit a pixel, leftmost pixel in bit 7), the size from the name.
#include <stdio.h>
#include <stdlib.h>

#include "gui/devfont.h"

namespace {

// One loaded font: the cell size parsed from the font name, the bytes in a glyph row, and the
// glyph table read from the file. It is held in the DEVFONT's data pointer and freed by
// rbf_unload_font_data.
struct RbfFont {
    int width;
    int height;
    // Bytes in one glyph row, (width + 7) / 8; a 12-pixel-wide font has a pitch of 2.
    int pitch;
    Uint8* bits;  // 256 x height x pitch bytes
};

RbfFont* Font(DEVFONT* df) {
    return static_cast<RbfFont*>(df->data);
}

// Integer fifth of the cell height, rounded down. A 16-row font gets descent 3 and ascent 13, and
// ascent plus descent always equals height.
int Descent(int height) {
    return height / 5;
}

int rbf_get_glyph_type(LOGFONT*, DEVFONT*) {
    return GLYPHBMP_TYPE_MONO;
}

int rbf_get_width(LOGFONT*, DEVFONT* df) {
    return Font(df)->width;
}

int rbf_get_height(LOGFONT*, DEVFONT* df) {
    return Font(df)->height;
}

// The requested size in the third argument is ignored. The font is never scaled, so the scale for
// the charset's width class is set to 1 and the fixed height is returned.
int rbf_get_font_size(LOGFONT* lf, DEVFONT* df, int) {
    if (df->charset_ops->bytes_per_char > 1) {
        lf->mbc_scale = 1;
    } else {
        lf->sbc_scale = 1;
    }
    return Font(df)->height;
}

int rbf_get_ascent(LOGFONT*, DEVFONT* df) {
    return Font(df)->height - Descent(Font(df)->height);
}

int rbf_get_descent(LOGFONT*, DEVFONT* df) {
    return Descent(Font(df)->height);
}

BOOL rbf_is_glyph_existed(LOGFONT*, DEVFONT*, Glyph32 glyph) {
    return glyph < 256 ? TRUE : FALSE;
}

// Every glyph advances by the cell width, which is added to *px when it is given; the y pointer is
// not touched.
int rbf_get_glyph_advance(LOGFONT*, DEVFONT* df, Glyph32, int* px, int*) {
    if (px != NULL) {
        *px += Font(df)->width;
    }
    return Font(df)->width;
}

// The y value is taken as the baseline and moved up by the ascent to the cell's top. The box is
// always the full cell.
int rbf_get_glyph_bbox(LOGFONT* lf, DEVFONT* df, Glyph32, int*, int* py, int* pw, int* ph) {
    if (py != NULL) {
        *py -= rbf_get_ascent(lf, df);
    }
    if (pw != NULL) {
        *pw = Font(df)->width;
    }
    if (ph != NULL) {
        *ph = Font(df)->height;
    }
    return Font(df)->width;
}

const void* rbf_get_glyph_monobitmap(LOGFONT*, DEVFONT* df, Glyph32 glyph, int* pitch,
                                     unsigned short* scale) {
    RbfFont* f = Font(df);
    if (scale != NULL) {
        *scale = 1;
    }
    // Codes past the table are drawn with the '?' glyph, even though rbf_is_glyph_existed reports
    // them as absent.
    if (glyph >= 256) {
        glyph = '?';
    }
    if (pitch != NULL) {
        *pitch = f->pitch;
    }
    // Glyphs are stored one after another, height x pitch bytes each. For an 8x16 font, glyph 'A'
    // (65) starts at 65 x 16 x 1 = 1040.
    return f->bits + (size_t)glyph * (size_t)f->height * (size_t)f->pitch;
}

BOOL rbf_is_rotatable(LOGFONT*, DEVFONT*, int) {
    return FALSE;
}

void* rbf_load_font_data(const char* font_name, const char* file_name) {
    DEVFONT_NAME_PARTS parts;
    // Width and height come only from the font name and must lie in 1 to 255. The file is read as
    // bare glyph data from its first byte.
    if (fontParseDevFontName(font_name, &parts) != 0 || parts.width < 1 || parts.width > 255 ||
        parts.height < 1 || parts.height > 255) {
        fprintf(stderr, "RBF: bad font name %s\n", font_name);
        return NULL;
    }
    RbfFont* f = static_cast<RbfFont*>(calloc(1, sizeof(RbfFont)));
    if (f == NULL) {
        return NULL;
    }
    f->width = parts.width;
    f->height = parts.height;
    f->pitch = (parts.width + 7) / 8;
    // For 8x16 this is 256 x 16 x 1 = 4096 bytes. A shorter file fails, and bytes past this size
    // are never read.
    size_t size = (size_t)256 * (size_t)f->height * (size_t)f->pitch;
    f->bits = static_cast<Uint8*>(malloc(size));
    FILE* file = fopen(file_name, "rb");
    if (f->bits == NULL || file == NULL || fread(f->bits, 1, size, file) != size) {
        fprintf(stderr, "RBF: cannot read %zu bytes of glyphs from %s\n", size, file_name);
        if (file != NULL) {
            fclose(file);
        }
        // Each failure frees both blocks; f->bits may be null here, which free accepts.
        free(f->bits);
        free(f);
        return NULL;
    }
    fclose(file);
    return f;
}

void rbf_unload_font_data(void* data) {
    RbfFont* f = static_cast<RbfFont*>(data);
    if (f != NULL) {
        free(f->bits);
        free(f);
    }
}

}  // namespace

// Positional table: the entries follow the field order of FONTOPS. rbf_get_width fills two slots
// with the same fixed width, and the null slots are operations this engine does not provide.
FONTOPS __mg_rbf_ops = {
    rbf_get_glyph_type,
    rbf_get_width,
    rbf_get_width,
    rbf_get_height,
    rbf_get_font_size,
    rbf_get_ascent,
    rbf_get_descent,
    rbf_is_glyph_existed,
    rbf_get_glyph_advance,
    rbf_get_glyph_bbox,
    rbf_get_glyph_monobitmap,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    rbf_is_rotatable,
    rbf_load_font_data,
    rbf_unload_font_data,
};
