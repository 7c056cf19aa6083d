// Font core: charsets, device fonts and the font-section loader. Engines and tests use these;
// the program itself only uses the logical-font calls of gui/gdi.h.
#ifndef GUI_DEVFONT_H
#define GUI_DEVFONT_H

#include "gui/common.h"
#include "gui/font.h"

// The raw-bitmap-font engine ("rbf"): files of 256 fixed-size glyphs of 1-bit rows, the glyph
// size taken from the device-font name (width and height fields).
extern FONTOPS __mg_rbf_ops;

// The charset named (case-insensitive: "UTF-8", "ISO8859-1"); null when unknown.
CHARSETOPS* GetCharsetOps(const char* charset_name);

// The whole factor n >= 1 for which n x height comes nearest to expect (ties: the smaller).
unsigned short font_GetBestScaleFactor(int height, int expect);

// Splits a device-font name "type-family-style-width-height-charsets" into its fields
// (charsets: comma-separated list). Returns 0, or -1 when the name is not of that form.
typedef struct _DEVFONT_NAME_PARTS {
    char type[LEN_LOGFONT_NAME_FIELD + 1];
    char family[LEN_LOGFONT_NAME_FIELD + 1];
    char style[7];
    int width;
    int height;
    char charsets[LEN_UNIDEVFONT_NAME + 1];
} DEVFONT_NAME_PARTS;
int fontParseDevFontName(const char* name, DEVFONT_NAME_PARTS* parts);
// Style bits of six style letters (weight, slant, flip, other, underline, struck-out).
DWORD fontConvertStyle(const char* style_letters);

// Registers data loaded by font_ops as device fonts of the name, one per charset listed; the
// first carries need_unload. Returns the number registered (0 when the name is bad or names
// no known charset; then nothing is registered and the data stays the caller's).
int font_AddDevFont(const char* name, FONTOPS* font_ops, void* data);
// Removes every device font of that name, handing the loaded data to unload_font_data once.
void font_DelDevFont(const char* name);
// Removes every device font (unloading their data).
void font_ResetDevFont(void);
// The FONTOPS registered for the first three characters of a device-font name, or null.
FONTOPS* font_GetFontOpsByType(const char* name);
// Calls fn for every registered device font, in registration order.
void font_ForEachDevFont(void (*fn)(DEVFONT* devfont, void* ctx), void* ctx);

// Loads the fonts listed in a configuration section (font_number, name%d, fontfile%d).
// TRUE when font_number is 0 or at least one font loaded.
BOOL font_InitSpecificalFonts(const char* section);
void font_TermSpecificalFonts(const char* section);

// Built-in fonts and system fonts: this build has none of either.
BOOL font_InitIncoreFonts(void);
void font_TermIncoreFonts(void);
BOOL mg_InitSysFont(void);
void mg_TermSysFont(void);
BOOL InitTextBitmapBuffer(void);
void TermTextBitmapBuffer(void);

#endif
