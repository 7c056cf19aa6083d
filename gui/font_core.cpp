// Font core: the font-type table, device fonts, logical fonts, the font-section loader and
// the GDI start-up and shutdown.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "gui/devfont.h"
#include "gui/gdi.h"
#include "gui/minigui.h"

namespace {

// Guards both g_devfonts and g_logfonts.
std::mutex g_fonts_lock;
// Order matters: BestDevFont keeps the earliest of equal scores, because it replaces only on a
// strictly higher score.
std::vector<DEVFONT*> g_devfonts;  // in registration order
// DestroyLogFont deletes only pointers found here.
std::set<PLOGFONT> g_logfonts;

// Truncates to cap-1 bytes and always terminates; cap must be at least 1.
void CopyField(char* dst, size_t cap, const char* begin, size_t n) {
    if (n >= cap) {
        n = cap - 1;
    }
    memcpy(dst, begin, n);
    dst[n] = '\0';
}

bool ParsePositive(const char* begin, const char* end, int* out) {
    // At most six digits keeps v at 999999 or below, so it cannot overflow; an empty field or a
    // non-digit fails, and 0 is accepted.
    if (begin == end || end - begin > 6) {
        return false;
    }
    int v = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

// A null, empty or "*" wanted field matches anything; otherwise the comparison ignores case.
bool FieldIs(const char* field, const char* wanted) {
    return wanted == NULL || wanted[0] == '\0' || strcmp(wanted, "*") == 0 ||
           strcasecmp(field, wanted) == 0;
}

// Without an engine get_font_size, the height field of the name is used:
// "rbf-fixed-rrncnn-8-16-ISO8859-1" gives 16.
int FontSize(PLOGFONT lf, DEVFONT* df, int expect) {
    if (df->font_ops->get_font_size != NULL) {
        return df->font_ops->get_font_size(lf, df, expect);
    }
    DEVFONT_NAME_PARTS parts;
    return fontParseDevFontName(df->name, &parts) == 0 ? parts.height : 0;
}

// The best device font of the charset for the logical font: type and family matches first,
// then the size nearest to the one asked for.
DEVFONT* BestDevFont(PLOGFONT lf, const char* type, const char* family, CHARSETOPS* cs,
                     bool need_family) {
    DEVFONT* best = NULL;
    long best_score = -1;
    for (DEVFONT* df : g_devfonts) {
        if (df->charset_ops != cs) {
            continue;
        }
        DEVFONT_NAME_PARTS parts;
        if (fontParseDevFontName(df->name, &parts) != 0) {
            continue;
        }
        bool type_ok = FieldIs(parts.type, type);
        bool family_ok = FieldIs(parts.family, family);
        // With need_family, type and family must both match; without it, any font of the charset
        // can win.
        if (need_family && !(type_ok && family_ok)) {
            continue;
        }
        long diff = labs((long)FontSize(lf, df, lf->size) - lf->size);
        if (diff > 0xFFFF) {
            diff = 0xFFFF;
        }
        // diff is capped at 0xFFFF, so the size term stays below 0x20000. A type match therefore
        // outranks any family and size, and a family match outranks any size. Asking 16:
        // type+family at size 14 scores 0x6FFFD, type only at size 16 scores 0x4FFFF. best_score
        // starts at -1, so a font scoring 0 can still be chosen.
        long score = (type_ok ? 0x40000L : 0) + (family_ok ? 0x20000L : 0) + (0xFFFF - diff);
        if (score > best_score) {
            best = df;
            best_score = score;
        }
    }
    return best;
}

}  // namespace

// ---- Names and styles ----

int fontParseDevFontName(const char* name, DEVFONT_NAME_PARTS* parts) {
    // Needs five dashes. The charsets field is everything after the fifth dash, so it may itself
    // contain dashes. Type and family must be non-empty and style exactly six characters. Example:
    // "kpf-font-rrncnn-16-16-UTF-8" gives kpf, font, rrncnn, 16, 16, "UTF-8". The length check
    // keeps charsets within its field; type and family are truncated to 31 characters.
    if (name == NULL || parts == NULL || strlen(name) > LEN_UNIDEVFONT_NAME) {
        return -1;
    }
    const char* dash[5];
    const char* p = name;
    for (int i = 0; i < 5; ++i) {
        dash[i] = strchr(p, '-');
        if (dash[i] == NULL) {
            return -1;
        }
        p = dash[i] + 1;
    }
    const char* charsets = dash[4] + 1;
    if (dash[0] == name || dash[1] == dash[0] + 1 || dash[2] - dash[1] - 1 != 6 ||
        *charsets == '\0') {
        return -1;
    }
    if (!ParsePositive(dash[2] + 1, dash[3], &parts->width) ||
        !ParsePositive(dash[3] + 1, dash[4], &parts->height)) {
        return -1;
    }
    CopyField(parts->type, sizeof parts->type, name, (size_t)(dash[0] - name));
    CopyField(parts->family, sizeof parts->family, dash[0] + 1, (size_t)(dash[1] - dash[0] - 1));
    CopyField(parts->style, sizeof parts->style, dash[1] + 1, 6);
    CopyField(parts->charsets, sizeof parts->charsets, charsets, strlen(charsets));
    return 0;
}

// Fewer than six letters give 0; an unknown letter leaves its field at its zero value. Example:
// "rrnSnn" gives 0x1|0x10|0x10000 = 0x10011.
DWORD fontConvertStyle(const char* s) {
    if (s == NULL || strlen(s) < 6) {
        return 0;
    }
    DWORD style = 0;
    switch (s[0]) {
        case 'r':
            style |= FS_WEIGHT_REGULAR;
            break;
        case 'b':
            style |= FS_WEIGHT_BOLD;
            break;
        case 'l':
            style |= FS_WEIGHT_LIGHT;
            break;
        default:
            break;
    }
    switch (s[1]) {
        case 'r':
            style |= FS_SLANT_ROMAN;
            break;
        case 'i':
            style |= FS_SLANT_ITALIC;
            break;
        default:
            break;
    }
    switch (s[2]) {
        case 'H':
            style |= FS_FLIP_HORZ;
            break;
        case 'V':
            style |= FS_FLIP_VERT;
            break;
        case 'T':
            style |= FS_FLIP_HORZVERT;
            break;
        default:
            break;
    }
    if (s[3] == 'S') {
        style |= FS_OTHER_AUTOSCALE;
    }
    if (s[4] == 'u') {
        style |= FS_UNDERLINE_LINE;
    }
    if (s[5] == 's') {
        style |= FS_STRUCKOUT_LINE;
    }
    return style;
}

// ---- Device fonts ----

int font_AddDevFont(const char* name, FONTOPS* font_ops, void* data) {
    DEVFONT_NAME_PARTS parts;
    if (font_ops == NULL || fontParseDevFontName(name, &parts) != 0) {
        return 0;
    }
    std::vector<DEVFONT*> made;
    char* save = NULL;
    // strtok_r cuts up the local copy in parts, not the caller's name.
    for (char* cs = strtok_r(parts.charsets, ",", &save); cs != NULL;
         cs = strtok_r(NULL, ",", &save)) {
        CHARSETOPS* ops = GetCharsetOps(cs);
        if (ops == NULL) {
            // An unknown first charset ends the loop with nothing made, so 0 is returned and the
            // caller keeps the data; later unknown charsets are only reported.
            if (made.empty()) {
                break;  // the first charset must be known
            }
            fprintf(stderr, "FONT: unknown charset %s in %s\n", cs, name);
            continue;
        }
        DEVFONT* df = new (std::nothrow) DEVFONT;
        // On allocation failure the loop stops, and the fonts made so far are still registered.
        if (df == NULL) {
            break;
        }
        memset(df, 0, sizeof *df);
        CopyField(df->name, sizeof df->name, name, strlen(name));
        df->style = fontConvertStyle(parts.style);
        df->font_ops = font_ops;
        df->charset_ops = ops;
        // Every device font of the name shares data; only the first carries need_unload, so
        // font_DelDevFont unloads it once.
        df->data = data;
        df->need_unload = made.empty();
        made.push_back(df);
    }
    if (made.empty()) {
        return 0;
    }
    // The fonts are built outside the lock and appended together, so other threads see all of them
    // or none.
    std::lock_guard<std::mutex> lk(g_fonts_lock);
    for (DEVFONT* df : made) {
        g_devfonts.push_back(df);
    }
    return (int)made.size();
}

void font_DelDevFont(const char* name) {
    std::vector<DEVFONT*> gone;
    {
        std::lock_guard<std::mutex> lk(g_fonts_lock);
        for (auto it = g_devfonts.begin(); it != g_devfonts.end();) {
            // A null name matches every font; font_ResetDevFont relies on this.
            if (name == NULL || strcmp((*it)->name, name) == 0) {
                gone.push_back(*it);
                it = g_devfonts.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Unloading and deletion happen after the lock is released, so engine unload callbacks run
    // without it.
    for (DEVFONT* df : gone) {
        if (df->need_unload && df->font_ops->unload_font_data != NULL) {
            df->font_ops->unload_font_data(df->data);
        }
        delete df;
    }
}

void font_ResetDevFont(void) {
    font_DelDevFont(NULL);
}

void font_ForEachDevFont(void (*fn)(DEVFONT* devfont, void* ctx), void* ctx) {
    // fn runs over a snapshot without the lock held; fonts registered during the walk are not
    // visited.
    std::vector<DEVFONT*> copy;
    {
        std::lock_guard<std::mutex> lk(g_fonts_lock);
        copy = g_devfonts;
    }
    for (DEVFONT* df : copy) {
        fn(df, ctx);
    }
}

// ---- The font-section loader ----

BOOL font_InitSpecificalFonts(const char* section) {
    int number = 0;
    // A missing or unreadable font_number fails the section, and so fails mg_InitGDI.
    if (GetMgEtcIntValue(section, "font_number", &number) != ETC_OK) {
        fprintf(stderr, "FONT: cannot read [%s] font_number\n", section);
        return FALSE;
    }
    if (number < 0) {
        fprintf(stderr, "FONT: [%s] font_number is negative\n", section);
        return FALSE;
    }
    if (number == 0) {
        return TRUE;
    }
    int loaded = 0;
    for (int i = 0; i < number; ++i) {
        char key[32];
        char name[LEN_UNIDEVFONT_NAME + 1];
        char file[PATH_MAX + 1];
        snprintf(key, sizeof key, "name%d", i);
        // A missing name or file entry skips that index; the other indices still load.
        if (GetMgEtcValue(section, key, name, sizeof name) != ETC_OK) {
            continue;
        }
        snprintf(key, sizeof key, "fontfile%d", i);
        if (GetMgEtcValue(section, key, file, sizeof file) != ETC_OK) {
            continue;
        }
        FONTOPS* ops = font_GetFontOpsByType(name);
        DEVFONT_NAME_PARTS parts;
        // The engine is chosen by the first three characters of the name.
        if (ops == NULL || ops->load_font_data == NULL || fontParseDevFontName(name, &parts) != 0) {
            fprintf(stderr, "FONT: [%s] %s: unknown font type or bad name\n", section, name);
            continue;
        }
        // Only the first charset is checked, since font_AddDevFont rejects a name whose first
        // charset is unknown; checking here avoids loading data that could not be registered.
        char* comma = strchr(parts.charsets, ',');
        if (comma != NULL) {
            *comma = '\0';
        }
        if (GetCharsetOps(parts.charsets) == NULL) {
            fprintf(stderr, "FONT: [%s] %s: unknown charset %s\n", section, name, parts.charsets);
            continue;
        }
        void* data = NULL;
        const char* respath = mg_GetSysResPath();
        // A relative file is tried first under an absolute resource path, e.g. "/res" and
        // "font/a.bin" give "/res/font/a.bin". When the joined path is too long or loading fails,
        // the file is loaded as given.
        if (respath != NULL && respath[0] == '/' && file[0] != '/') {
            char joined[PATH_MAX + 1];
            int n = snprintf(joined, sizeof joined, "%s/%s", respath, file);
            if (n > 0 && n < (int)sizeof joined) {
                data = ops->load_font_data(name, joined);
            }
        }
        if (data == NULL) {
            data = ops->load_font_data(name, file);
        }
        if (data == NULL) {
            continue;
        }
        // On success the data belongs to the first device font; otherwise it goes straight back to
        // the engine.
        if (font_AddDevFont(name, ops, data) > 0) {
            ++loaded;
        } else if (ops->unload_font_data != NULL) {
            ops->unload_font_data(data);
        }
    }
    return loaded > 0 ? TRUE : FALSE;
}

// Each name removes the device fonts of all its charsets.
void font_TermSpecificalFonts(const char* section) {
    int number = 0;
    if (GetMgEtcIntValue(section, "font_number", &number) != ETC_OK) {
        return;
    }
    for (int i = 0; i < number; ++i) {
        char key[32];
        char name[LEN_UNIDEVFONT_NAME + 1];
        snprintf(key, sizeof key, "name%d", i);
        if (GetMgEtcValue(section, key, name, sizeof name) == ETC_OK) {
            font_DelDevFont(name);
        }
    }
}

BOOL font_InitIncoreFonts(void) {
    return TRUE;
}
void font_TermIncoreFonts(void) {}
BOOL mg_InitSysFont(void) {
    return TRUE;
}
void mg_TermSysFont(void) {}
BOOL InitTextBitmapBuffer(void) {
    return TRUE;
}
void TermTextBitmapBuffer(void) {}

BOOL mg_InitGDI(void) {
    // Evaluation stops at the first failure; "kpf" loads before "rawbitmapfonts", and both
    // sections need a readable font_number.
    BOOL ok = InitTextBitmapBuffer() && font_InitSpecificalFonts("kpf") &&
              font_InitSpecificalFonts("rawbitmapfonts") && font_InitIncoreFonts() &&
              mg_InitSysFont();
    if (!ok) {
        // Nothing loaded so far stays behind a failed start-up.
        font_ResetDevFont();
        TermTextBitmapBuffer();
        return FALSE;
    }
    // The screen DC is set up only after all fonts loaded.
    mg_InitScreenDC();
    return TRUE;
}

// Tears down in the reverse order of mg_InitGDI; font_ResetDevFont then removes any device fonts
// not named in either section.
void mg_TermGDI(void) {
    mg_TermScreenDC();
    mg_TermSysFont();
    font_TermSpecificalFonts("rawbitmapfonts");
    font_TermSpecificalFonts("kpf");
    font_TermIncoreFonts();
    font_ResetDevFont();
    TermTextBitmapBuffer();
}

// ---- Logical fonts ----

PLOGFONT CreateLogFont(const char* type, const char* family, const char* charset, char weight,
                       char slant, char flip, char other, char underline, char struckout, int size,
                       int rotation) {
    // A null or unknown charset fails before anything is allocated. The charset's own name is
    // stored, so "utf8" becomes "UTF-8".
    CHARSETOPS* cs = GetCharsetOps(charset);
    if (cs == NULL) {
        fprintf(stderr, "FONT: unknown charset %s\n", charset != NULL ? charset : "(null)");
        return NULL;
    }
    PLOGFONT lf = new (std::nothrow) LOGFONT;
    if (lf == NULL) {
        return NULL;
    }
    memset(lf, 0, sizeof *lf);
    // A null type or family is stored as "*", while BestDevFont receives the original argument,
    // which FieldIs also treats as a wildcard.
    CopyField(lf->type, sizeof lf->type, type != NULL ? type : "*",
              strlen(type != NULL ? type : "*"));
    CopyField(lf->family, sizeof lf->family, family != NULL ? family : "*",
              strlen(family != NULL ? family : "*"));
    CopyField(lf->charset, sizeof lf->charset, cs->name, strlen(cs->name));
    char letters[7] = {weight, slant, flip, other, underline, struckout, '\0'};
    lf->style = fontConvertStyle(letters);
    lf->size = size;
    lf->rotation = rotation;
    lf->sbc_scale = 1;
    lf->mbc_scale = 1;

    // The lock is held across the engine calls made by BestDevFont and FontSize.
    std::lock_guard<std::mutex> lk(g_fonts_lock);
    // For a multi-byte charset the single-byte font is optional; creation fails only without a
    // multi-byte font.
    if (cs->bytes_per_char > 1) {
        lf->mbc_devfont = BestDevFont(lf, type, family, cs, false);
        // ASCII from a single-byte font of the same type and family, when there is one.
        lf->sbc_devfont = BestDevFont(lf, type, family, GetCharsetOps("ISO8859-1"), true);
        if (lf->mbc_devfont == NULL) {
            delete lf;
            return NULL;
        }
    } else {
        lf->sbc_devfont = BestDevFont(lf, type, family, cs, false);
        if (lf->sbc_devfont == NULL) {
            delete lf;
            return NULL;
        }
    }
    // Once more for the chosen fonts, so the scales left in the font are theirs.
    int requested = size;
    int ascent = 0;
    int descent = 0;
    DEVFONT* chosen[2] = {lf->sbc_devfont, lf->mbc_devfont};
    for (DEVFONT* df : chosen) {
        if (df == NULL) {
            continue;
        }
        // The return value is discarded; the call is made for what the engine records in lf.
        FontSize(lf, df, requested);
        const FONTOPS* ops = df->font_ops;
        int a = ops->get_font_ascent != NULL ? ops->get_font_ascent(lf, df) : 0;
        int d = ops->get_font_descent != NULL ? ops->get_font_descent(lf, df) : 0;
        ascent = a > ascent ? a : ascent;
        descent = d > descent ? d : descent;
        // Rotation is cleared when any chosen font cannot rotate to it, and later fonts then see
        // 0.
        if (lf->rotation != 0 &&
            (ops->is_rotatable == NULL || !ops->is_rotatable(lf, df, lf->rotation))) {
            lf->rotation = 0;
        }
    }
    // size becomes the largest ascent plus the largest descent, not the size asked for: ascents 12
    // and 13 with descents 4 and 3 give 17.
    lf->size = ascent + descent;
    g_logfonts.insert(lf);
    return lf;
}

void DestroyLogFont(PLOGFONT log_font) {
    if (log_font == NULL) {
        return;
    }
    {
        std::lock_guard<std::mutex> lk(g_fonts_lock);
        // A pointer not found, such as one destroyed already, is reported and not freed.
        if (g_logfonts.erase(log_font) == 0) {
            fprintf(stderr, "FONT: DestroyLogFont of a font that is not live\n");
            return;
        }
    }
    delete log_font;
}
