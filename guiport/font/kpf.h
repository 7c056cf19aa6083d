// The kpf bitmap-font engine: UFL font files, plain or packed as the first entry of a 7z archive.
//
// A UFL font (little-endian): a 16-byte header ("UFL" or "MFL", size, section count, glyph
// height), for "UFL" a table of 8-byte sections {first code, last code, index offset}, per
// section one u32 index entry per code (bits 31-26 width, 25-0 row offset; width 0: no glyph)
// and the glyphs' 1-bit rows, (width + 7) / 8 bytes each, most significant bit leftmost.
#ifndef GUIPORT_FONT_KPF_H
#define GUIPORT_FONT_KPF_H

#include <stdio.h>

#include "gui/font.h"

// Capacity of the buffer a packed font is unpacked into.
#define UFL_PACKED_CAPACITY 0x300000

// Bytes a plain font's Size may claim past the end of its file (they read as zero); a larger claim
// refuses the font, so a header alone never decides a big allocation. As much as a packed buffer.
#define UFL_SIZE_MARGIN 0x300000

typedef struct _UflSection {
    Uint16 First;    // first code of the section
    Uint16 Last;     // last code, inclusive
    Uint32 OffAddr;  // offset of the section's glyph index
} UflSection;

// The 16 header bytes as read, then the section table in memory.
typedef struct _UflHeader {
    char Magic[4];  // "UFL" or "MFL"; byte 3 is free
    Uint32 Size;    // size of the whole font in bytes
    Uint8 nSection;
    Uint8 YSize;  // rows of every glyph
    Uint8 Reserved[6];
    UflSection* pSection;  // owned; null until read, always null for "MFL"
} UflHeader;

// One loaded font: the device font's data.
typedef struct _UflFontFile {
    Uint8* pData;  // the whole font, owned
    int DataSize;  // bytes in pData
    UflHeader* pHeader;
    int InMemory;        // 1: unpacked from a 7z archive; 0: plain file, read through pFile
    FILE* pFile;         // plain file, open for the font's life
    Uint32 CachedEntry;  // index entry of CachedCode (0: no glyph)
    Uint16 CachedCode;   // code looked up last
} UflFontFile;

// Font operations of the engine, added to the font-type table under "kpf" before main runs
// when the port is linked into a program.
extern FONTOPS __mg_kpf_ops;

// The operations in __mg_kpf_ops.
int ufl_get_glyph_type(LOGFONT* logfont, DEVFONT* devfont);
int ufl_get_ave_width(LOGFONT* logfont, DEVFONT* devfont);
int ufl_get_font_height(LOGFONT* logfont, DEVFONT* devfont);
int ufl_get_font_size(LOGFONT* logfont, DEVFONT* devfont, int expect);
int ufl_get_font_ascent(LOGFONT* logfont, DEVFONT* devfont);
int ufl_get_font_descent(LOGFONT* logfont, DEVFONT* devfont);
BOOL ufl_is_glyph_existed(LOGFONT* logfont, DEVFONT* devfont, Glyph32 glyph);
int ufl_get_glyph_advance(LOGFONT* logfont, DEVFONT* devfont, Glyph32 glyph, int* px, int* py);
int ufl_get_glyph_bbox(LOGFONT* logfont, DEVFONT* devfont, Glyph32 glyph, int* px, int* py,
                       int* pwidth, int* pheight);
const void* ufl_get_glyph_monobitmap(LOGFONT* logfont, DEVFONT* devfont, Glyph32 glyph, int* pitch,
                                     unsigned short* scale);
BOOL ufl_is_rotatable(LOGFONT* logfont, DEVFONT* devfont, int rot_desired);
void* ufl_load_font_data(const char* font_name, const char* file_name);
void ufl_unload_font_data(void* data);

// Loads the font file into the record: 1, or 0 on failure.
int ufl_open(const char* file_name, UflFontFile* ufl);
// Reads and checks the header and, for "UFL", the section table: 1, or 0 on failure.
int ufl_read_header(UflFontFile* ufl);
int ufl_read_sections(UflFontFile* ufl);
void ufl_dump_header(const UflHeader* header);
void ufl_free_sections(UflHeader* header);
void ufl_release_sections(UflFontFile* ufl);
// Width of the code's glyph (0: none), read from the index; refills the cache.
int ufl_lookup_glyph(UflFontFile* ufl, Uint16 code);
// As ufl_lookup_glyph, answered from the cache when code is CachedCode.
int ufl_find_glyph(UflFontFile* ufl, Uint16 code);
// Copies the rows of the cached glyph into dest (pitch x YSize bytes): 1, or 0 without one.
int ufl_copy_glyph_bitmap(UflFontFile* ufl, void* dest, Uint16* pitch);

#endif
