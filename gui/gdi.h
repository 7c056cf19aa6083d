// Drawing (GDI) on the 32-bit ARGB screen: device contexts, colours, pens, boxes, lines, text,
// and the logical-font calls of the font core.
#ifndef GUI_GDI_H
#define GUI_GDI_H

#include "gui/common.h"
#include "gui/font.h"

// Background modes of text output.
#define BM_OPAQUE 0
#define BM_TRANSPARENT 1

// DrawText formats: left-aligned (DT_LEFT) or centred (DT_CENTER), starting at the top.
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001

// Pixel value of an opaque colour.
#define MakeRGB(r, g, b) \
    ((gal_pixel)(0xFF000000u | ((Uint32)(Uint8)(r) << 16) | ((Uint32)(Uint8)(g) << 8) | (Uint8)(b)))

// Names of the font types, families and charsets in CreateLogFont.
#define FONT_TYPE_NAME_BITMAP_RAW "rbf"
#define FONT_CHARSET_UTF8 "UTF-8"
#define FONT_CHARSET_ISO8859_1 "ISO8859-1"

// Style letters of CreateLogFont (weight, slant, flip, other, underline, struck-out).
#define FONT_WEIGHT_REGULAR 'r'
#define FONT_SLANT_ROMAN 'r'
#define FONT_FLIP_NIL 'n'
#define FONT_OTHER_AUTOSCALE 'S'
#define FONT_OTHER_NIL 'n'
#define FONT_UNDERLINE_NONE 'n'
#define FONT_STRUCKOUT_NONE 'n'

// ---- GDI start-up and shutdown (called by InitGUI and TerminateGUI) ----
BOOL mg_InitGDI(void);
void mg_TermGDI(void);
// The screen DC (HDC_SCREEN) exists between these two calls; mg_TermGDI also drops it.
void mg_InitScreenDC(void);
void mg_TermScreenDC(void);

// ---- Device contexts ----
// A DC whose origin is the client area's top-left corner on the screen and whose clip is that
// rectangle intersected with the screen. HDC_INVALID when no screen is up.
HDC mg_CreateClientDC(const RECT* client_in_screen);
// Releases a DC made by mg_CreateClientDC (HDC_SCREEN and HDC_INVALID are ignored).
void mg_ReleaseDC(HDC hdc);

// Default attributes of a new DC: pen and text colour opaque black, background colour opaque
// white, brush opaque white, pen width 1, BM_OPAQUE, no font.
gal_pixel SetPenColor(HDC hdc, gal_pixel color);
gal_pixel SetBrushColor(HDC hdc, gal_pixel color);
gal_pixel SetTextColor(HDC hdc, gal_pixel color);
gal_pixel SetBkColor(HDC hdc, gal_pixel color);
int SetBkMode(HDC hdc, int bkmode);
unsigned int SetPenWidth(HDC hdc, unsigned int width);
// Returns the previously selected font; a null font makes text output draw nothing.
PLOGFONT SelectFont(HDC hdc, PLOGFONT font);
PLOGFONT GetCurFont(HDC hdc);

// The pixel at (x, y) in DC coordinates; 0 outside the clip.
gal_pixel GetPixel(HDC hdc, int x, int y);
void SetPixel(HDC hdc, int x, int y, gal_pixel color);

// Fills w x h pixels from (x, y) with the brush colour. 0, or -1 for a bad DC.
int FillBox(HDC hdc, int x, int y, int w, int h);

// A line in the pen colour. Pen width 1: every pixel from (x0, y0) to (x1, y1), both ends
// included. Wider pens: the band of that width centred on the line, with flat ends at the two
// points, so a horizontal line from x0 to x1 covers x1 - x0 pixels of each row.
void LineEx(HDC hdc, int x0, int y0, int x1, int y1);

// Draws count bytes of text (-1: up to the terminator) in the DC's font into rect (DC
// coordinates), clipped to it, one line per '\n', from the rectangle's top; DT_CENTER centres
// each line across the rectangle. Returns the height of the text drawn.
int DrawText(HDC hdc, const char* text, int count, RECT* rect, UINT format);
// Draws one line of text with its top-left corner at (x, y); returns its width.
int TextOut(HDC hdc, int x, int y, const char* text);
// Width of count bytes of text in the DC's font (-1: up to the terminator).
int GetTextExtentWidth(HDC hdc, const char* text, int count);

// ---- Logical fonts ----
// Chooses device fonts for the arguments (type "*" or NULL: any type; family "*" or NULL: any
// family); null when no device font of the charset exists.
PLOGFONT CreateLogFont(const char* type, const char* family, const char* charset, char weight,
                       char slant, char flip, char other, char underline, char struckout, int size,
                       int rotation);
void DestroyLogFont(PLOGFONT log_font);
int GetFontHeight(HDC hdc);

#endif
