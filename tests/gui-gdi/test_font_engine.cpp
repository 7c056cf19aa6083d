/*
 * Provides a FONTOPS table over three fixed 1-bit glyphs, so text tests can predict every pixel
 * that is drawn. Each metric is the 4-pixel side times the logical font's scale, read from
 * mbc_scale when the device font's charset uses more than one byte per character and from
 * sbc_scale otherwise. size() is the only place that sets that scale. Codes without a bitmap
 * report a 5-pixel advance but render the '?' bitmap. load and unload log each call in tfe_calls
 * and hand out records numbered from 1 after tfe_reset, and UseConfig points ETCFILEPATH at a new
 * temporary file holding the given text.
 */
#include "tests/gui-gdi/test_font_engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gui/devfont.h"
#include "gui/minigui.h"

std::vector<std::string> tfe_calls;

namespace {

const int kSide = 4;
// Last id handed out; it is pre-incremented, so the first load after tfe_reset gets id 1.
int g_next_id = 0;

struct TfeFont {
    int id;
};

unsigned short Scale(LOGFONT* lf, DEVFONT* df) {
    return df->charset_ops->bytes_per_char > 1 ? lf->mbc_scale : lf->sbc_scale;
}

// One byte per glyph row (mono reports pitch 1), four rows each.
const unsigned char kSolid[kSide] = {0xF0, 0xF0, 0xF0, 0xF0};
const unsigned char kLeft[kSide] = {0x80, 0x80, 0x80, 0x80};
const unsigned char kTop[kSide] = {0xF0, 0x00, 0x00, 0x00};

const unsigned char* Bits(Glyph32 g) {
    switch (g) {
        case 'A':
            return kSolid;
        case 'B':
            return kLeft;
        case '?':
            return kTop;
        default:
            return NULL;
    }
}

int type(LOGFONT*, DEVFONT*) {
    return GLYPHBMP_TYPE_MONO;
}
int width(LOGFONT* lf, DEVFONT* df) {
    return kSide * Scale(lf, df);
}
int height(LOGFONT* lf, DEVFONT* df) {
    return kSide * Scale(lf, df);
}
// With FS_OTHER_AUTOSCALE the scale is font_GetBestScaleFactor(4, expect), otherwise 1; it is
// stored in the field Scale reads and returned as 4 * scale, for example expect 8 gives scale 2
// and size 8.
int size(LOGFONT* lf, DEVFONT* df, int expect) {
    unsigned short s =
        (lf->style & FS_OTHER_AUTOSCALE) ? font_GetBestScaleFactor(kSide, expect) : 1;
    if (df->charset_ops->bytes_per_char > 1) {
        lf->mbc_scale = s;
    } else {
        lf->sbc_scale = s;
    }
    return kSide * s;
}
// The descent is one scaled pixel and the ascent the rest: 3 and 1 at scale 1, 6 and 2 at scale 2.
int descent(LOGFONT* lf, DEVFONT* df) {
    return Scale(lf, df);
}
int ascent(LOGFONT* lf, DEVFONT* df) {
    return height(lf, df) - descent(lf, df);
}
BOOL existed(LOGFONT*, DEVFONT*, Glyph32 g) {
    return Bits(g) != NULL;
}
int advance(LOGFONT* lf, DEVFONT* df, Glyph32 g, int* px, int*) {
    // A known glyph advances its scaled side plus one scaled pixel (4 + 1 = 5, or 8 + 2 = 10); a
    // missing one always advances 5 whatever the scale, and px must not be null.
    int a = Bits(g) != NULL ? kSide * Scale(lf, df) + Scale(lf, df) : 5;
    *px += a;
    return a;
}
int bbox(LOGFONT* lf, DEVFONT* df, Glyph32, int*, int* py, int* pw, int* ph) {
    if (py != NULL) {
        *py -= ascent(lf, df);
    }
    if (pw != NULL) {
        *pw = kSide * Scale(lf, df);
    }
    if (ph != NULL) {
        *ph = kSide * Scale(lf, df);
    }
    return kSide * Scale(lf, df);
}
const void* mono(LOGFONT* lf, DEVFONT* df, Glyph32 g, int* pitch, unsigned short* scale) {
    // A missing code falls back to the '?' bitmap, so it draws that glyph's top row even though
    // existed() reports it as absent.
    const unsigned char* b = Bits(g) != NULL ? Bits(g) : Bits('?');
    if (pitch != NULL) {
        *pitch = 1;
    }
    if (scale != NULL) {
        *scale = Scale(lf, df);
    }
    return b;
}
BOOL rotatable(LOGFONT*, DEVFONT*, int) {
    return FALSE;
}
void* load(const char* name, const char* file) {
    tfe_calls.push_back(std::string("load ") + name + " " + file);
    // Any file name containing "missing" fails before an id is used, so a failed load does not
    // shift later ids.
    if (strstr(file, "missing") != NULL) {
        return NULL;
    }
    TfeFont* f = new TfeFont{++g_next_id};
    return f;
}
void unload(void* data) {
    TfeFont* f = static_cast<TfeFont*>(data);
    tfe_calls.push_back("unload " + std::to_string(f->id));
    delete f;
}

}  // namespace

// Positional initialisation: each function fills the FONTOPS field at the same position, so this
// order must follow the struct's declaration; width fills two slots, and the NULL entries leave
// those operations unset.
FONTOPS tfe_ops = {type, width, width, height, size, ascent, descent,   existed, advance, bbox,
                   mono, NULL,  NULL,  NULL,   NULL, NULL,   rotatable, load,    unload};

void tfe_reset() {
    tfe_calls.clear();
    g_next_id = 0;
}

std::string UseConfig(const std::string& text) {
    char path[] = "/tmp/gui-gdi-cfg-XXXXXX";
    int fd = mkstemp(path);
    // On failure the function returns an empty string and leaves ETCFILEPATH as it was; a partly
    // written file is left behind.
    if (fd < 0) {
        return "";
    }
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        close(fd);
        return "";
    }
    close(fd);
    // snprintf bounds the copy to ETCFILEPATH's size; the caller owns the returned path and must
    // unlink it.
    snprintf(ETCFILEPATH, sizeof ETCFILEPATH, "%s", path);
    return path;
}
