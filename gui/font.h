// Font core records: logical fonts, device fonts, font-engine operations and charsets.
// Font engines (the raw-bitmap engine here, the device's kpf engine in guiport/font) fill a
// FONTOPS record and are found through the font-type table __mg_fontops_infos.
#ifndef GUI_FONT_H
#define GUI_FONT_H

#include "gui/common.h"

#define LEN_LOGFONT_NAME_FIELD 31
#define LEN_UNIDEVFONT_NAME 127
#define LEN_DEVFONT_NAME LEN_UNIDEVFONT_NAME

// Style bits of a logical font and of a device font. The style text of a font name has six
// letters: weight, slant, flip, other, underline, struck-out (e.g. "rrnSnn").
#define FS_WEIGHT_MASK 0x0000000FUL
#define FS_WEIGHT_ANY 0x00000000UL
#define FS_WEIGHT_REGULAR 0x00000001UL  // 'r'
#define FS_WEIGHT_BOLD 0x00000002UL     // 'b'
#define FS_WEIGHT_LIGHT 0x00000003UL    // 'l'

#define FS_SLANT_MASK 0x000000F0UL
#define FS_SLANT_ANY 0x00000000UL
#define FS_SLANT_ROMAN 0x00000010UL   // 'r'
#define FS_SLANT_ITALIC 0x00000020UL  // 'i'

#define FS_FLIP_MASK 0x00000F00UL
#define FS_FLIP_NIL 0x00000000UL       // 'n'
#define FS_FLIP_HORZ 0x00000100UL      // 'H'
#define FS_FLIP_VERT 0x00000200UL      // 'V'
#define FS_FLIP_HORZVERT 0x00000300UL  // 'T'

#define FS_OTHER_MASK 0x000F0000UL
#define FS_OTHER_NIL 0x00000000UL        // 'n'
#define FS_OTHER_AUTOSCALE 0x00010000UL  // 'S': the engine chooses a whole scale factor

#define FS_UNDERLINE_MASK 0x00F00000UL
#define FS_UNDERLINE_NONE 0x00000000UL  // 'n'
#define FS_UNDERLINE_LINE 0x00100000UL  // 'u'

#define FS_STRUCKOUT_MASK 0x0F000000UL
#define FS_STRUCKOUT_NONE 0x00000000UL  // 'n'
#define FS_STRUCKOUT_LINE 0x01000000UL  // 's'

// Glyph types an engine reports from get_glyph_type.
#define GLYPHBMP_TYPE_MONO 0
#define GLYPHBMP_TYPE_GREY 1
#define GLYPHBMP_TYPE_PRERENDER 2

// The top bit of a Glyph32 selects the multi-byte device font of a logical font; engines get
// the value with that bit cleared.
#define GLYPH_MBC_FLAG 0x80000000U
#define GLYPH_VALUE(g) ((Glyph32)(g) & ~GLYPH_MBC_FLAG)

struct _LOGFONT;
struct _DEVFONT;

typedef struct _CHARSETOPS {
    int nr_chars;             // number of characters of the charset
    int bytes_per_char;       // more than 1: a multi-byte charset (uses mbc_scale)
    int bytes_maxlen_char;    // longest character in bytes
    const char* name;         // e.g. "UTF-8", "ISO8859-1"
    Glyph32 def_glyph_value;  // glyph of a byte sequence that is no character
    // Length in bytes of the first character of mstr, 0 when it is not a whole character.
    int (*len_first_char)(const unsigned char* mstr, int mstrlen);
    // Glyph value (code point) of the character at cur_mchar.
    Glyph32 (*char_glyph_value)(const unsigned char* pre_mchar, int pre_len,
                                const unsigned char* cur_mchar, int cur_len);
    // Number of characters in mstr.
    int (*nr_chars_in_str)(const unsigned char* mstr, int mstrlen);
    // 0 when the charset name given names this charset.
    int (*is_this_charset)(const unsigned char* charset);
} CHARSETOPS;

typedef struct _FONTOPS {
    int (*get_glyph_type)(struct _LOGFONT* logfont, struct _DEVFONT* devfont);
    int (*get_ave_width)(struct _LOGFONT* logfont, struct _DEVFONT* devfont);
    int (*get_max_width)(struct _LOGFONT* logfont, struct _DEVFONT* devfont);
    int (*get_font_height)(struct _LOGFONT* logfont, struct _DEVFONT* devfont);
    int (*get_font_size)(struct _LOGFONT* logfont, struct _DEVFONT* devfont, int expect);
    int (*get_font_ascent)(struct _LOGFONT* logfont, struct _DEVFONT* devfont);
    int (*get_font_descent)(struct _LOGFONT* logfont, struct _DEVFONT* devfont);
    BOOL (*is_glyph_existed)(struct _LOGFONT* logfont, struct _DEVFONT* devfont, Glyph32 glyph);
    int (*get_glyph_advance)(struct _LOGFONT* logfont, struct _DEVFONT* devfont, Glyph32 glyph,
                             int* px, int* py);
    int (*get_glyph_bbox)(struct _LOGFONT* logfont, struct _DEVFONT* devfont, Glyph32 glyph,
                          int* px, int* py, int* pwidth, int* pheight);
    const void* (*get_glyph_monobitmap)(struct _LOGFONT* logfont, struct _DEVFONT* devfont,
                                        Glyph32 glyph, int* pitch, unsigned short* scale);
    const void* (*get_glyph_greybitmap)(struct _LOGFONT* logfont, struct _DEVFONT* devfont,
                                        Glyph32 glyph, int* pitch, unsigned short* scale);
    const void* (*get_glyph_prbitmap)(struct _LOGFONT* logfont, struct _DEVFONT* devfont,
                                      Glyph32 glyph, unsigned short* scale);
    void (*start_str_output)(struct _LOGFONT* logfont, struct _DEVFONT* devfont);
    struct _DEVFONT* (*new_instance)(struct _LOGFONT* logfont, struct _DEVFONT* devfont,
                                     BOOL need_sbc_font);
    void (*delete_instance)(struct _DEVFONT* devfont);
    BOOL (*is_rotatable)(struct _LOGFONT* logfont, struct _DEVFONT* devfont, int rot_desired);
    void* (*load_font_data)(const char* font_name, const char* file_name);
    void (*unload_font_data)(void* data);
} FONTOPS;

typedef struct _DEVFONT {
    // "type-family-style-width-height-charsets", e.g. "kpf-font-rrncnn-16-16-UTF-8".
    char name[LEN_UNIDEVFONT_NAME + 1];
    DWORD style;
    FONTOPS* font_ops;
    CHARSETOPS* charset_ops;
    struct _DEVFONT* next;
    void* data;        // the engine's record (e.g. a UflFontFile)
    BOOL need_unload;  // this device font loaded data and hands it back to unload_font_data
} DEVFONT;

typedef struct _LOGFONT {
    char type[LEN_LOGFONT_NAME_FIELD + 1];
    char family[LEN_LOGFONT_NAME_FIELD + 1];
    char charset[LEN_LOGFONT_NAME_FIELD + 1];
    DWORD style;
    int size;
    int rotation;  // tenths of a degree
    unsigned short sbc_scale;
    unsigned short mbc_scale;
    DEVFONT* sbc_devfont;
    DEVFONT* mbc_devfont;
} LOGFONT;
typedef LOGFONT* PLOGFONT;

// One entry of the font-type table: the first three characters of a device-font name select it.
typedef struct _FONTOPS_INFO {
    const char* type;
    FONTOPS* fontops;
} FONTOPS_INFO;

// Room in the font-type table, its terminator not counted.
#define MAX_FONT_TYPES 8

// The font-type table, ended by {NULL, NULL}: the library's own {"rbf", &__mg_rbf_ops} after
// the types that ports added.
extern FONTOPS_INFO __mg_fontops_infos[MAX_FONT_TYPES + 1];

// Adds a font type ahead of those in the table (a font port calls it when it is linked into a
// program, before main). type must name three characters at least and outlive the table's use.
// 0; -1 for a bad argument, a full table or a type already there.
int font_AddFontOps(const char* type, FONTOPS* ops);

#endif
