// Device contexts and drawing on the 32-bit ARGB screen surface.
#include "gui/gdi.h"

#include <math.h>
#include <string.h>

#include <mutex>
#include <new>
#include <set>

#include "gui/gal.h"

namespace {

// Per-context drawing state. Every drawing call turns DC coordinates into screen coordinates by
// adding ox and oy, then clips against clip. For client DCs, clip is already intersected with the
// screen.
struct DC {
    long ox, oy;  // DC origin on the screen
    RECT clip;    // screen coordinates
    // Colours are stored as gal_pixel values and are written unchanged into the screen's 32-bit
    // pixels; the drawing routines here never blend them.
    gal_pixel pen, brush, text, bk;
    // BM_OPAQUE makes text fill each glyph cell with bk before the glyph bits are drawn.
    // BM_TRANSPARENT draws only the set bits.
    int bkmode;
    // Widths 0 and 1 both take LineEx's one-pixel stepping path.
    unsigned int pen_width;
    // SelectFont stores only the pointer. A null font makes the text calls return 0 without
    // drawing.
    PLOGFONT font;
};

// g_dcs holds every live client DC. ToDC and mg_ReleaseDC consult it under this lock, so a
// released or foreign handle maps to null instead of being dereferenced.
std::mutex g_dcs_lock;
std::set<DC*> g_dcs;
// The static screen DC is never in g_dcs. HDC_SCREEN maps to it, and mg_ReleaseDC ignores it.
DC g_screen_dc;

// Resets only the drawing attributes; origin and clip are left as they are.
void ResetAttributes(DC* dc) {
    dc->pen = 0xFF000000u;
    dc->text = 0xFF000000u;
    dc->brush = 0xFFFFFFFFu;
    dc->bk = 0xFFFFFFFFu;
    dc->bkmode = BM_OPAQUE;
    dc->pen_width = 1;
    dc->font = NULL;
}

// With no screen this returns the empty rectangle 0,0,0,0, so any intersection with it is empty.
RECT ScreenRect() {
    RECT r = {0, 0, 0, 0};
    if (__gal_screen != NULL) {
        r.right = __gal_screen->w;
        r.bottom = __gal_screen->h;
    }
    return r;
}

// Right and bottom are pulled up to left and top, so disjoint inputs give a zero-size rectangle,
// never a negative one. For example, a = {0,0,10,10} and b = {20,0,30,10} give left 20 and right
// 10, which becomes right 20.
RECT Intersect(const RECT& a, const RECT& b) {
    RECT r;
    r.left = a.left > b.left ? a.left : b.left;
    r.top = a.top > b.top ? a.top : b.top;
    r.right = a.right < b.right ? a.right : b.right;
    r.bottom = a.bottom < b.bottom ? a.bottom : b.bottom;
    if (r.right < r.left) {
        r.right = r.left;
    }
    if (r.bottom < r.top) {
        r.bottom = r.top;
    }
    return r;
}

// The DC behind a handle, or null for a handle that is no live DC.
DC* ToDC(HDC hdc) {
    if (hdc == HDC_SCREEN) {
        if (__gal_screen == NULL) {
            return NULL;
        }
        // The screen DC's clip is recomputed on each lookup, so it follows the current screen
        // size.
        g_screen_dc.clip = ScreenRect();
        return &g_screen_dc;
    }
    std::lock_guard<std::mutex> lk(g_dcs_lock);
    // A handle is the DC's address. The set lookup tests membership without dereferencing the
    // pointer.
    DC* dc = reinterpret_cast<DC*>(hdc);
    return g_dcs.count(dc) != 0 ? dc : NULL;
}

// A clipped screen rectangle to draw in: x0..x1, y0..y1 (exclusive ends).
struct Span {
    long x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Only clamps to the clip and never reorders the ends. A span wholly outside the clip ends up
// empty: with clip 0..100, x 120..130 gives x0 = 120 and x1 = 100.
Span ClipSpan(const DC* dc, long x0, long y0, long x1, long y1) {
    Span s{x0, y0, x1, y1};
    if (s.x0 < dc->clip.left) {
        s.x0 = dc->clip.left;
    }
    if (s.y0 < dc->clip.top) {
        s.y0 = dc->clip.top;
    }
    if (s.x1 > dc->clip.right) {
        s.x1 = dc->clip.right;
    }
    if (s.y1 > dc->clip.bottom) {
        s.y1 = dc->clip.bottom;
    }
    return s;
}

// No bounds check is done here. Callers pass only coordinates that lie inside a clipped span.
// pitch is the row length in bytes.
inline Uint32* PixelAt(long x, long y) {
    // Rows start on 4-byte boundaries (the engines make whole-pixel pitches).
    void* row = __gal_screen->pixels + (size_t)y * (size_t)__gal_screen->pitch;
    return static_cast<Uint32*>(row) + x;
}

// Runs draw with the screen locked and reports the span as changed.
template <typename F>
void Draw(const Span& bounds, F draw) {
    // Empty spans, and calls made with no screen, return without locking the screen at all.
    if (bounds.empty() || __gal_screen == NULL) {
        return;
    }
    GAL_LockScreen();
    draw();
    // The whole bounds is reported as dirty, not just the pixels written. A diagonal line
    // therefore reports its full bounding box.
    GAL_Rect dirty = {(Sint32)bounds.x0, (Sint32)bounds.y0, (Sint32)(bounds.x1 - bounds.x0),
                      (Sint32)(bounds.y1 - bounds.y0)};
    GAL_UnlockScreen(&dirty);
}

// Expects a span that is already clipped. Each row is written through a moving pointer because the
// pixels of a row are contiguous.
void FillSpan(const Span& s, gal_pixel color) {
    for (long y = s.y0; y < s.y1; ++y) {
        Uint32* p = PixelAt(s.x0, y);
        for (long x = s.x0; x < s.x1; ++x) {
            *p++ = color;
        }
    }
}

// ---- Text ----

struct GlyphRef {
    // The device font that draws the character, or null when the logical font has none for it.
    DEVFONT* devfont;
    Glyph32 glyph;  // with GLYPH_MBC_FLAG for the multi-byte device font
};

// When a multi-byte device font exists, its charset decides how bytes split into characters, even
// if a single-byte font is present too.
CHARSETOPS* LogFontCharset(PLOGFONT lf) {
    if (lf->mbc_devfont != NULL) {
        return lf->mbc_devfont->charset_ops;
    }
    return lf->sbc_devfont != NULL ? lf->sbc_devfont->charset_ops : NULL;
}

// Next character of text: its device font and glyph; returns the bytes used (at least 1).
int NextGlyph(PLOGFONT lf, const unsigned char* text, int len, GlyphRef* out) {
    CHARSETOPS* cs = LogFontCharset(lf);
    out->devfont = NULL;
    out->glyph = 0;
    // With no charset, the character gets a null devfont and consumes one byte. DrawLine then
    // skips it and LineWidth counts it as 0.
    if (cs == NULL) {
        return 1;
    }
    // A non-positive length, such as an invalid or truncated sequence, gives the charset's default
    // glyph. It still consumes one byte, so callers' loops always advance.
    int n = cs->len_first_char(text, len);
    Glyph32 value = n > 0 ? cs->char_glyph_value(NULL, 0, text, n) : cs->def_glyph_value;
    if (n <= 0) {
        n = 1;
    }
    // Values below 0x80 go to the single-byte font when one exists; all others go to the
    // multi-byte font with GLYPH_MBC_FLAG. With both fonts, 0x41 uses the single-byte font and
    // 0x100 the multi-byte one. With no multi-byte font, everything goes to the single-byte font,
    // which may be null.
    if (lf->mbc_devfont != NULL && !(value < 0x80 && lf->sbc_devfont != NULL)) {
        out->devfont = lf->mbc_devfont;
        out->glyph = value | GLYPH_MBC_FLAG;
    } else {
        out->devfont = lf->sbc_devfont;
        out->glyph = value;
    }
    return n;
}

// The larger ascent of the two device fonts, or 0 when neither reports one. DrawGlyph uses it as
// the default vertical offset of the bitmap.
int FontAscent(PLOGFONT lf) {
    int a = 0;
    DEVFONT* fonts[2] = {lf->sbc_devfont, lf->mbc_devfont};
    for (DEVFONT* df : fonts) {
        if (df != NULL && df->font_ops->get_font_ascent != NULL) {
            int v = df->font_ops->get_font_ascent(lf, df);
            a = v > a ? v : a;
        }
    }
    return a;
}

// Only the horizontal advance is used. A glyph without a device font or advance callback takes no
// width.
int GlyphAdvance(PLOGFONT lf, const GlyphRef& g) {
    if (g.devfont == NULL || g.devfont->font_ops->get_glyph_advance == NULL) {
        return 0;
    }
    int x = 0;
    int y = 0;
    g.devfont->font_ops->get_glyph_advance(lf, g.devfont, GLYPH_VALUE(g.glyph), &x, &y);
    return x;
}

// Sums in a long and clamps the result to the int maximum.
int LineWidth(PLOGFONT lf, const unsigned char* text, int len) {
    long w = 0;
    for (int i = 0; i < len;) {
        GlyphRef g;
        i += NextGlyph(lf, text + i, len - i, &g);
        w += GlyphAdvance(lf, g);
    }
    return w > 0x7FFFFFFF ? 0x7FFFFFFF : (int)w;
}

// Draws one glyph with its cell's top-left corner at (x, top) in screen coordinates.
void DrawGlyph(DC* dc, const RECT& clip, PLOGFONT lf, const GlyphRef& g, long x, long top,
               int advance) {
    DEVFONT* df = g.devfont;
    const FONTOPS* ops = df->font_ops;
    Glyph32 value = GLYPH_VALUE(g.glyph);
    long height = lf->size;
    // The opaque background fills the cell, advance wide and lf->size tall. It is clipped both to
    // the DC clip and to the caller's clip, which for DrawText is the text rectangle.
    if (dc->bkmode == BM_OPAQUE) {
        Span cell = ClipSpan(dc, x, top, x + advance, top + height);
        cell =
            Span{cell.x0 > clip.left ? cell.x0 : clip.left, cell.y0 > clip.top ? cell.y0 : clip.top,
                 cell.x1 < clip.right ? cell.x1 : clip.right,
                 cell.y1 < clip.bottom ? cell.y1 : clip.bottom};
        gal_pixel bk = dc->bk;
        Draw(cell, [&] { FillSpan(cell, bk); });
    }
    // Only monochrome bitmaps are drawn. A font missing the bbox or bitmap callbacks, or of
    // another bitmap type, gets only the background.
    if (ops->get_glyph_bbox == NULL || ops->get_glyph_monobitmap == NULL ||
        (ops->get_glyph_type != NULL && ops->get_glyph_type(lf, df) != GLYPHBMP_TYPE_MONO)) {
        return;
    }
    int bx = 0;
    // by starts at the ascent, so it keeps that value if get_glyph_bbox does not set it. The
    // bitmap's top is then top + by.
    int by = FontAscent(lf);
    int bw = 0;
    int bh = 0;
    ops->get_glyph_bbox(lf, df, value, &bx, &by, &bw, &bh);
    int pitch = 0;
    unsigned short scale = 1;
    const Uint8* bits =
        static_cast<const Uint8*>(ops->get_glyph_monobitmap(lf, df, value, &pitch, &scale));
    if (bits == NULL || pitch <= 0 || bw <= 0 || bh <= 0) {
        return;
    }
    // A scale of 0 is treated as 1, so the divisions below never divide by zero.
    if (scale == 0) {
        scale = 1;
    }
    long box_x = x + bx;
    long box_y = top + by;
    // Each bitmap bit covers scale by scale screen pixels, so bw pixels come from ceil(bw / scale)
    // bits. For example, bw 10 at scale 2 reads 5 columns.
    long cols = (bw + scale - 1) / scale;
    long rows = (bh + scale - 1) / scale;
    // Columns are capped at the bits one row holds, so reads stay within pitch bytes per row.
    if (cols > (long)pitch * 8) {
        cols = (long)pitch * 8;
    }
    Span span = ClipSpan(dc, box_x, box_y, box_x + bw, box_y + bh);
    span.x0 = span.x0 > clip.left ? span.x0 : clip.left;
    span.y0 = span.y0 > clip.top ? span.y0 : clip.top;
    span.x1 = span.x1 < clip.right ? span.x1 : clip.right;
    span.y1 = span.y1 < clip.bottom ? span.y1 : clip.bottom;
    gal_pixel color = dc->text;
    Draw(span, [&] {
        for (long py = span.y0; py < span.y1; ++py) {
            // Each screen pixel maps back to bitmap row (py - box_y) / scale. Rows past the bitmap
            // end the loop.
            long r = (py - box_y) / scale;
            if (r >= rows) {
                break;
            }
            const Uint8* row = bits + (size_t)r * (size_t)pitch;
            for (long px = span.x0; px < span.x1; ++px) {
                long c = (px - box_x) / scale;
                // Bits are read most significant first. Column 10 is byte 1 with mask 0x20.
                if (c < cols && (row[c >> 3] & (0x80 >> (c & 7))) != 0) {
                    *PixelAt(px, py) = color;
                }
            }
        }
    });
}

// Draws one line; (x, top) in screen coordinates, clipped to clip.
void DrawLine(DC* dc, const RECT& clip, const unsigned char* text, int len, long x, long top) {
    // Glyphs sit side by side, and x advances by each glyph's advance even when nothing of it is
    // drawn.
    PLOGFONT lf = dc->font;
    for (int i = 0; i < len;) {
        GlyphRef g;
        i += NextGlyph(lf, text + i, len - i, &g);
        // Characters without a device font take no space.
        if (g.devfont == NULL) {
            continue;
        }
        int advance = GlyphAdvance(lf, g);
        DrawGlyph(dc, clip, lf, g, x, top, advance);
        x += advance;
    }
}

}  // namespace

// The screen DC's origin is fixed at 0,0. Its clip is set on every ToDC lookup.
void mg_InitScreenDC(void) {
    ResetAttributes(&g_screen_dc);
    g_screen_dc.ox = 0;
    g_screen_dc.oy = 0;
}

// Resetting also drops the selected font pointer.
void mg_TermScreenDC(void) {
    ResetAttributes(&g_screen_dc);
}

HDC mg_CreateClientDC(const RECT* client_in_screen) {
    if (client_in_screen == NULL || __gal_screen == NULL) {
        return HDC_INVALID;
    }
    // An allocation failure returns HDC_INVALID instead of throwing.
    DC* dc = new (std::nothrow) DC;
    if (dc == NULL) {
        return HDC_INVALID;
    }
    ResetAttributes(dc);
    dc->ox = client_in_screen->left;
    dc->oy = client_in_screen->top;
    // The origin stays at the client corner even when the clip is cut down or empty. Drawing
    // through an empty clip does nothing.
    dc->clip = Intersect(*client_in_screen, ScreenRect());
    std::lock_guard<std::mutex> lk(g_dcs_lock);
    // The DC is registered before its handle is returned, so ToDC accepts the handle from the
    // start.
    g_dcs.insert(dc);
    return reinterpret_cast<HDC>(dc);
}

void mg_ReleaseDC(HDC hdc) {
    if (hdc == HDC_SCREEN || hdc == HDC_INVALID) {
        return;
    }
    DC* dc = reinterpret_cast<DC*>(hdc);
    {
        std::lock_guard<std::mutex> lk(g_dcs_lock);
        // A handle that is not in the set, such as one already released, is left alone. A second
        // release of the same handle does nothing.
        if (g_dcs.erase(dc) == 0) {
            return;
        }
    }
    // The delete runs after the lock is dropped. The DC is already out of the set, so no lookup
    // can return it.
    delete dc;
}

// Each setter returns the previous value. For an unknown handle it returns 0 and changes nothing,
// which looks the same as a previous value of 0.
#define DC_SETTER(type, name, field) \
    type name(HDC hdc, type value) { \
        DC* dc = ToDC(hdc);          \
        if (dc == NULL) {            \
            return 0;                \
        }                            \
        type old = dc->field;        \
        dc->field = value;           \
        return old;                  \
    }

DC_SETTER(gal_pixel, SetPenColor, pen)
DC_SETTER(gal_pixel, SetBrushColor, brush)
DC_SETTER(gal_pixel, SetTextColor, text)
DC_SETTER(gal_pixel, SetBkColor, bk)
DC_SETTER(unsigned int, SetPenWidth, pen_width)

int SetBkMode(HDC hdc, int bkmode) {
    DC* dc = ToDC(hdc);
    // Modes other than the two known ones are refused with -1, and the mode stays unchanged.
    if (dc == NULL || (bkmode != BM_OPAQUE && bkmode != BM_TRANSPARENT)) {
        return -1;
    }
    int old = dc->bkmode;
    dc->bkmode = bkmode;
    return old;
}

PLOGFONT SelectFont(HDC hdc, PLOGFONT font) {
    DC* dc = ToDC(hdc);
    if (dc == NULL) {
        return NULL;
    }
    PLOGFONT old = dc->font;
    dc->font = font;
    return old;
}

PLOGFONT GetCurFont(HDC hdc) {
    DC* dc = ToDC(hdc);
    return dc != NULL ? dc->font : NULL;
}

int GetFontHeight(HDC hdc) {
    DC* dc = ToDC(hdc);
    // The logical font's size doubles as the line height in DrawText.
    return dc != NULL && dc->font != NULL ? dc->font->size : 0;
}

gal_pixel GetPixel(HDC hdc, int x, int y) {
    DC* dc = ToDC(hdc);
    if (dc == NULL) {
        return 0;
    }
    // DC coordinates become screen coordinates by adding the origin; only the clip check decides
    // whether the pixel is read.
    long sx = dc->ox + x;
    long sy = dc->oy + y;
    Span s = ClipSpan(dc, sx, sy, sx + 1, sy + 1);
    if (s.empty()) {
        return 0;
    }
    GAL_LockScreen();
    gal_pixel p = *PixelAt(sx, sy);
    // A null dirty rectangle, because reading changes nothing.
    GAL_UnlockScreen(NULL);
    return p;
}

void SetPixel(HDC hdc, int x, int y, gal_pixel color) {
    DC* dc = ToDC(hdc);
    if (dc == NULL) {
        return;
    }
    long sx = dc->ox + x;
    long sy = dc->oy + y;
    Span s = ClipSpan(dc, sx, sy, sx + 1, sy + 1);
    // An empty span means Draw returns without writing, so points outside the clip are dropped.
    Draw(s, [&] { *PixelAt(sx, sy) = color; });
}

int FillBox(HDC hdc, int x, int y, int w, int h) {
    DC* dc = ToDC(hdc);
    if (dc == NULL) {
        return -1;
    }
    // Non-positive sizes are a success with nothing drawn. A bad DC is the only -1.
    if (w <= 0 || h <= 0) {
        return 0;
    }
    long sx = dc->ox + x;
    long sy = dc->oy + y;
    // The far corner is computed in long, so x + w cannot overflow int before clipping.
    Span s = ClipSpan(dc, sx, sy, sx + w, sy + h);
    gal_pixel color = dc->brush;
    Draw(s, [&] { FillSpan(s, color); });
    return 0;
}

void LineEx(HDC hdc, int x0, int y0, int x1, int y1) {
    DC* dc = ToDC(hdc);
    if (dc == NULL) {
        return;
    }
    long ax = dc->ox + x0;
    long ay = dc->oy + y0;
    long bx = dc->ox + x1;
    long by = dc->oy + y1;
    gal_pixel color = dc->pen;
    if (dc->pen_width <= 1) {
        // One pixel per step along the major axis; only the steps inside the clip are visited.
        long dx = bx - ax;
        long dy = by - ay;
        // Ties go to the x axis, so a 45-degree line steps along x.
        bool xmajor = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
        long lo = xmajor ? (ax < bx ? ax : bx) : (ay < by ? ay : by);
        long hi = xmajor ? (ax < bx ? bx : ax) : (ay < by ? by : ay);
        // The loop range on the major axis is cut to the clip's inclusive limits, so steps outside
        // the clip are never visited.
        long clo = xmajor ? dc->clip.left : dc->clip.top;
        long chi = xmajor ? dc->clip.right - 1 : dc->clip.bottom - 1;
        lo = lo > clo ? lo : clo;
        hi = hi < chi ? hi : chi;
        // The +1 turns the inclusive end points into the span's exclusive ends. This span is used
        // only for the dirty rectangle and the empty test.
        Span bounds = ClipSpan(dc, ax < bx ? ax : bx, ay < by ? ay : by, (ax < bx ? bx : ax) + 1,
                               (ay < by ? by : ay) + 1);
        Draw(bounds, [&] {
            for (long t = lo; t <= hi; ++t) {
                long px, py;
                if (xmajor) {
                    px = t;
                    // The minor coordinate is rounded half up. From (0,0) to (10,4), t = 5 gives
                    // floor(5 * 4 / 10 + 0.5) = 2.
                    py = dx == 0
                             ? ay
                             : ay + (long)floor(((double)(t - ax) * (double)dy) / (double)dx + 0.5);
                } else {
                    py = t;
                    px = dy == 0
                             ? ax
                             : ax + (long)floor(((double)(t - ay) * (double)dx) / (double)dy + 0.5);
                }
                // The minor axis was not cut to the clip, so each pixel is still checked against
                // it.
                if (px >= dc->clip.left && px < dc->clip.right && py >= dc->clip.top &&
                    py < dc->clip.bottom) {
                    *PixelAt(px, py) = color;
                }
            }
        });
        return;
    }
    // A band of the pen's width with flat ends: the pixels whose centres lie within it.
    double dx = (double)(bx - ax);
    double dy = (double)(by - ay);
    double len = sqrt(dx * dx + dy * dy);
    // A zero-length line draws nothing with a wide pen, whereas the width-1 path plots its single
    // point.
    if (len == 0.0) {
        return;
    }
    double half = dc->pen_width / 2.0;
    double ux = dx / len;
    double uy = dy / len;
    // The band runs from -half to +half along the normal that points right or down, so a
    // line covers the same pixels whichever way it is drawn.
    double nx = -uy;
    double ny = ux;
    if (nx < 0.0 || (nx == 0.0 && ny < 0.0)) {
        nx = -nx;
        ny = -ny;
    }
    // These are the band's half-width projected on each axis, used to widen the bounding span. A
    // horizontal line (uy 0) gets ex 0 and ey equal to half.
    double ex = fabs(uy) * half;
    double ey = fabs(ux) * half;
    Span s = ClipSpan(
        dc, (long)floor((ax < bx ? ax : bx) - ex), (long)floor((ay < by ? ay : by) - ey),
        (long)ceil((ax < bx ? bx : ax) + ex) + 1, (long)ceil((ay < by ? by : ay) + ey) + 1);
    Draw(s, [&] {
        for (long py = s.y0; py < s.y1; ++py) {
            for (long px = s.x0; px < s.x1; ++px) {
                double cx = (double)(px - ax);
                double cy = (double)(py - ay);
                double along = cx * ux + cy * uy;
                double across = cx * nx + cy * ny;
                // A pixel is drawn when its centre lies in [0, len) along the line and [-half,
                // half) across it. For width 3 on a horizontal line at y 5, half is 1.5, so rows
                // 4, 5 and 6 are drawn, and the columns run from x0 to x1 - 1.
                if (along >= 0.0 && along < len && across >= -half && across < half) {
                    *PixelAt(px, py) = color;
                }
            }
        }
    });
}

int GetTextExtentWidth(HDC hdc, const char* text, int count) {
    DC* dc = ToDC(hdc);
    if (dc == NULL || dc->font == NULL || text == NULL) {
        return 0;
    }
    // A negative count measures up to the terminator. Otherwise exactly count bytes are measured,
    // terminator or not.
    int len = count < 0 ? (int)strlen(text) : count;
    return LineWidth(dc->font, reinterpret_cast<const unsigned char*>(text), len);
}

int TextOut(HDC hdc, int x, int y, const char* text) {
    DC* dc = ToDC(hdc);
    if (dc == NULL || dc->font == NULL || text == NULL) {
        return 0;
    }
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    int len = (int)strlen(text);
    // Clipped only to the DC's clip. The returned width does not depend on how much of the text is
    // visible.
    DrawLine(dc, dc->clip, t, len, dc->ox + x, dc->oy + y);
    return LineWidth(dc->font, t, len);
}

int DrawText(HDC hdc, const char* text, int count, RECT* rect, UINT format) {
    DC* dc = ToDC(hdc);
    if (dc == NULL || text == NULL || rect == NULL) {
        return 0;
    }
    PLOGFONT lf = dc->font;
    if (lf == NULL) {
        return 0;
    }
    int len = count < 0 ? (int)strlen(text) : count;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    // The rectangle is moved into screen coordinates. clip is its intersection with the DC clip,
    // so text never leaves either.
    RECT box = {(int)(dc->ox + rect->left), (int)(dc->oy + rect->top), (int)(dc->ox + rect->right),
                (int)(dc->oy + rect->bottom)};
    RECT clip = Intersect(box, dc->clip);
    long top = box.top;
    int lines = 0;
    // start <= len makes empty text, or text ending in '\n', still produce a final empty line.
    // "a\n" counts as two lines.
    for (int start = 0; start <= len;) {
        int end = start;
        while (end < len && t[end] != '\n') {
            ++end;
        }
        int width = LineWidth(lf, t + start, end - start);
        long x = box.left;
        if ((format & DT_CENTER) != 0) {
            // A centred line starts at left + (box width - line width) / 2. A 40-wide line in a
            // 100-wide box starts 30 pixels in. Wider lines start left of the box and are clipped.
            x = box.left + ((long)(box.right - box.left) - width) / 2;
        }
        DrawLine(dc, clip, t + start, end - start, x, top);
        top += lf->size;
        ++lines;
        if (end >= len) {
            break;
        }
        start = end + 1;
    }
    // Counts every line, including lines clipped out of view, times the font size.
    return lines * lf->size;
}
