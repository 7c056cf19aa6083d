// The kpf bitmap-font engine. Every offset and size a font claims is checked against the bytes
// of the font before use: what lies outside reads as no glyph or gives no bitmap. The size a plain
// font claims is checked against its file before its buffer is allocated.
#include "guiport/font/kpf.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/devfont.h"
#include "guiport/font/un7z.h"

namespace {

// Advance and box width used for any code whose table entry gives width 0 (including codes outside
// every section); it is not multiplied by the scale.
const int kMissingAdvance = 9;
const Uint16 kQuestionMark = 0x3F;

// Table fields are little-endian: bytes 01 02 03 04 give 0x04030201.
Uint32 get_u32(const Uint8* p) {
    return (Uint32)p[0] | (Uint32)p[1] << 8 | (Uint32)p[2] << 16 | (Uint32)p[3] << 24;
}

Uint16 get_u16(const Uint8* p) {
    return (Uint16)(p[0] | p[1] << 8);
}

UflFontFile* font_of(DEVFONT* devfont) {
    return devfont ? (UflFontFile*)devfont->data : nullptr;
}

int ysize_of(const UflFontFile* ufl) {
    return ufl && ufl->pHeader ? ufl->pHeader->YSize : 0;
}

// Copies len bytes from offset off of the font in memory; bytes past DataSize read as zero.
void copy_from_data(const UflFontFile* ufl, Uint64 off, Uint8* dest, size_t len) {
    memset(dest, 0, len);
    Uint64 size = ufl->pData && ufl->DataSize > 0 ? (Uint64)ufl->DataSize : 0;
    if (off >= size)
        return;
    Uint64 n = size - off < len ? size - off : len;
    memcpy(dest, ufl->pData + off, (size_t)n);
}

// Whether len bytes from off lie wholly within the font.
bool within_font(const UflFontFile* ufl, Uint64 off, Uint64 len) {
    return ufl->DataSize >= 0 && off <= (Uint64)ufl->DataSize && len <= (Uint64)ufl->DataSize - off;
}

// Reads len bytes at off through pFile: true only when all of them were read.
bool read_file_at(FILE* file, Uint64 off, void* dest, size_t len) {
    if (!file || off > (Uint64)LONG_MAX || fseek(file, (long)off, SEEK_SET) != 0)
        return false;
    return fread(dest, 1, len, file) == len;
}

// Whether a plain font may claim size bytes: DataSize (an int) holds it, and it lies at most
// UFL_SIZE_MARGIN past the end of the file (a file that is not regular counts as empty).
bool size_fits_file(FILE* file, Uint32 size) {
    // Example: a 1000-byte regular file accepts any Size up to 1000 + UFL_SIZE_MARGIN; a pipe or
    // empty file accepts only up to the margin itself.
    if (size > (Uint32)INT_MAX)
        return false;
    Uint64 length = 0;
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        length = (Uint64)st.st_size;
    return (Uint64)size <= length + UFL_SIZE_MARGIN;
}

// Fonts whose charset uses more than one byte per character scale by mbc_scale, others by
// sbc_scale; with no LOGFONT the glyphs are drawn unscaled.
unsigned short scale_of(LOGFONT* logfont, DEVFONT* devfont) {
    if (!logfont)
        return 1;
    if (devfont && devfont->charset_ops && devfont->charset_ops->bytes_per_char > 1)
        return logfont->mbc_scale;
    return logfont->sbc_scale;
}

// Descent grows in steps with the scaled height: 16 gives 2, 24 gives 3, 48 gives 6, below 10
// gives 0.
int descent_of(int height) {
    if (height >= 40)
        return 6;
    if (height >= 20)
        return 3;
    if (height >= 15)
        return 2;
    if (height >= 10)
        return 1;
    return 0;
}

// Only the low 16 bits of the glyph value index the font, so values above 0xFFFF share a code with
// their low half.
Uint16 code_of(Glyph32 glyph) {
    return (Uint16)(GLYPH_VALUE(glyph) & 0xFFFF);
}

}  // namespace

void ufl_dump_header(const UflHeader* header) {
    fprintf(stderr, "Magic: %c %c %c %c\n", header->Magic[0], header->Magic[1], header->Magic[2],
            header->Magic[3]);
    fprintf(stderr, "nSection: %d\n", header->nSection);
    fprintf(stderr, "pSection: %p\n", (void*)header->pSection);
    fprintf(stderr, "Size: %ld\n", (long)header->Size);
    fprintf(stderr, "YSize: %d\n", header->YSize);
}

// Resetting the pointer keeps the second free of pSection in ufl_unload_font_data harmless.
void ufl_free_sections(UflHeader* header) {
    if (!header)
        return;
    free(header->pSection);
    header->pSection = nullptr;
}

// Only 'U' fonts ever get a section table; 'M' fonts return from the header read before it.
void ufl_release_sections(UflFontFile* ufl) {
    if (ufl && ufl->pHeader && ufl->pHeader->Magic[0] == 'U')
        ufl_free_sections(ufl->pHeader);
}

int ufl_read_sections(UflFontFile* ufl) {
    UflHeader* header = ufl->pHeader;
    ufl_free_sections(header);
    // nSection comes from a single header byte, so at most 255 records of 8 bytes (2040 bytes) are
    // read.
    size_t count = header->nSection;
    size_t bytes = count * 8;
    // At least one element is allocated so a zero count still yields a non-null table, which
    // ufl_lookup_glyph then skips through nSection == 0.
    header->pSection = (UflSection*)calloc(count ? count : 1, sizeof(UflSection));
    Uint8* raw = (Uint8*)calloc(bytes ? bytes : 1, 1);
    if (!header->pSection || !raw) {
        free(raw);
        ufl_free_sections(header);
        puts("Malloc fail!");
        return 0;
    }
    if (ufl->InMemory) {
        // The table starts at byte 16, right after the header.
        copy_from_data(ufl, 16, raw, bytes);
    } else if (bytes && ufl->pFile) {
        // Stands right after the header; a short read leaves zeros.
        size_t got = fread(raw, 1, bytes, ufl->pFile);
        (void)got;
    }
    // Each 8-byte record: u16 First, u16 Last (inclusive code range), u32 OffAddr of that range's
    // entry table.
    for (size_t i = 0; i < count; i++) {
        header->pSection[i].First = get_u16(raw + i * 8);
        header->pSection[i].Last = get_u16(raw + i * 8 + 2);
        header->pSection[i].OffAddr = get_u32(raw + i * 8 + 4);
    }
    free(raw);
    ufl_dump_header(header);
    return 1;
}

int ufl_read_header(UflFontFile* ufl) {
    if (!ufl || !ufl->pHeader)
        return 0;
    // Zero-filled so a short read leaves zeros, which then fail the magic check.
    Uint8 raw[16] = {0};
    if (ufl->InMemory) {
        copy_from_data(ufl, 0, raw, sizeof raw);
    } else if (ufl->pFile) {
        size_t got = fread(raw, 1, sizeof raw, ufl->pFile);
        (void)got;
    }
    UflHeader* header = ufl->pHeader;
    // Header layout: magic at 0, u32 Size at 4, section count at 8, glyph height at 9, six
    // reserved bytes at 10; the fields are stored even when the magic is then refused.
    memcpy(header->Magic, raw, 4);
    header->Size = get_u32(raw + 4);
    header->nSection = raw[8];
    header->YSize = raw[9];
    memcpy(header->Reserved, raw + 10, 6);
    if ((raw[0] != 'U' && raw[0] != 'M') || raw[1] != 'F' || raw[2] != 'L') {
        puts("Cann't support file format!");
        return 0;
    }
    if (raw[0] == 'M')
        return 1;
    return ufl_read_sections(ufl);
}

int ufl_open(const char* file_name, UflFontFile* ufl) {
    const char* dot = strrchr(file_name, '.');
    // Only a name ending exactly in ".7z" after its last dot, in lower case, is unpacked into
    // memory; anything else is opened as a plain file.
    if (dot && strcmp(dot + 1, "7z") == 0) {
        ufl->InMemory = 1;
        // On entry DataSize holds UFL_PACKED_CAPACITY, set by ufl_load_font_data, so this is the
        // largest buffer the unpacker may fill; it then replaces DataSize with the unpacked
        // length.
        ufl->pData = (Uint8*)calloc((size_t)ufl->DataSize, 1);
        if (!ufl->pData)
            return 0;
        extract_first_7z_entry(file_name, ufl->pData, &ufl->DataSize);
        if (ufl->DataSize < 0 || ufl->DataSize > UFL_PACKED_CAPACITY)
            ufl->DataSize = 0;
        // The buffer past the unpacked bytes is still zero: the header reads see zeros there.
        if (!ufl_read_header(ufl))
            return 0;
        // Shrinks the buffer to the unpacked length once the header has been accepted; a zero
        // length keeps one byte.
        Uint8* shrunk = (Uint8*)realloc(ufl->pData, (size_t)(ufl->DataSize ? ufl->DataSize : 1));
        if (!shrunk)
            return 0;
        ufl->pData = shrunk;
        return 1;
    }

    // The stream stays open for the life of the font: glyph tables of plain fonts are read through
    // it, since InMemory stays 0.
    ufl->pFile = fopen(file_name, "rb");
    if (!ufl->pFile) {
        printf("Cann't open : %s\n", file_name);
        return 0;
    }
    if (!ufl_read_header(ufl))
        return 0;
    // Refused like a buffer that cannot be allocated: nothing printed.
    if (!size_fits_file(ufl->pFile, ufl->pHeader->Size))
        return 0;
    // The whole file, header included, is also copied into pData, so offsets inside the font are
    // file offsets and ufl_get_glyph_monobitmap can point straight into the buffer.
    ufl->DataSize = (int)ufl->pHeader->Size;
    ufl->pData = (Uint8*)calloc(ufl->DataSize ? (size_t)ufl->DataSize : 1, 1);
    if (!ufl->pData)
        return 0;
    int fd = open(file_name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A file shorter than Size leaves the rest of the buffer zero.
        size_t have = 0;
        while (have < (size_t)ufl->DataSize) {
            ssize_t got = read(fd, ufl->pData + have, (size_t)ufl->DataSize - have);
            if (got <= 0)
                break;
            have += (size_t)got;
        }
        close(fd);
    }
    return 1;
}

// Returns the UflFontFile used as the DEVFONT's data; on any failure the partly filled record is
// freed through ufl_unload_font_data, which copes with each field still null.
void* ufl_load_font_data(const char* font_name, const char* file_name) {
    (void)font_name;
    if (!file_name)
        return nullptr;
    UflFontFile* ufl = (UflFontFile*)calloc(1, sizeof(UflFontFile));
    if (!ufl)
        return nullptr;
    ufl->pHeader = (UflHeader*)calloc(1, sizeof(UflHeader));
    if (!ufl->pHeader) {
        free(ufl);
        return nullptr;
    }
    ufl->InMemory = 0;
    ufl->DataSize = UFL_PACKED_CAPACITY;
    if (ufl_open(file_name, ufl))
        return ufl;
    ufl_unload_font_data(ufl);
    return nullptr;
}

void ufl_unload_font_data(void* data) {
    UflFontFile* ufl = (UflFontFile*)data;
    if (!ufl)
        return;
    ufl_release_sections(ufl);
    if (ufl->pHeader)
        free(ufl->pHeader->pSection);
    free(ufl->pHeader);
    free(ufl->pData);
    if (ufl->pFile)
        fclose(ufl->pFile);
    free(ufl);
}

int ufl_lookup_glyph(UflFontFile* ufl, Uint16 code) {
    // The cache is set before the search, so a code that has no entry is remembered with width 0
    // and is not searched again until another code is looked up.
    ufl->CachedEntry = 0;
    ufl->CachedCode = code;
    const UflHeader* header = ufl->pHeader;
    if (!header || !header->pSection || header->nSection == 0)
        return 0;
    const UflSection* section = nullptr;
    // Sections are scanned in order and the first one whose range holds the code wins.
    for (int i = 0; i < header->nSection; i++) {
        if (header->pSection[i].First <= code && code <= header->pSection[i].Last) {
            section = &header->pSection[i];
            break;
        }
    }
    if (!section)
        return 0;
    // Example: First 0x20, OffAddr 0x100, code 0x41 gives entry 0x100 + 0x21 * 4 = 0x184.
    Uint64 off = (Uint64)section->OffAddr + (Uint64)(code - section->First) * 4;
    if (!within_font(ufl, off, 4))
        return 0;
    Uint8 raw[4] = {0};
    if (ufl->InMemory) {
        memcpy(raw, ufl->pData + off, 4);
    } else if (!read_file_at(ufl->pFile, off, raw, 4)) {
        return 0;
    }
    ufl->CachedEntry = get_u32(raw);
    // An entry packs the glyph width in its top 6 bits (0 to 63) and the bitmap offset in its low
    // 26 bits.
    return (int)(ufl->CachedEntry >> 26);
}

// One-entry cache: advance, box and bitmap requests for the same glyph read its entry once. A
// fresh font has CachedCode 0 and CachedEntry 0, so code 0 reports width 0 without a lookup.
int ufl_find_glyph(UflFontFile* ufl, Uint16 code) {
    if (code == ufl->CachedCode)
        return (int)(ufl->CachedEntry >> 26);
    return ufl_lookup_glyph(ufl, code);
}

// Works on whatever entry is cached, so ufl_find_glyph or ufl_lookup_glyph for the wanted code
// must come first; pitch is written even when no bitmap is copied.
int ufl_copy_glyph_bitmap(UflFontFile* ufl, void* dest, Uint16* pitch) {
    int width = (int)(ufl->CachedEntry >> 26);
    // Rows are whole bytes: width 12 gives 2 bytes per row, and with YSize 16 the bitmap is 32
    // bytes.
    Uint16 row_bytes = (Uint16)((width + 7) / 8);
    if (pitch)
        *pitch = row_bytes;
    if (width == 0 || !dest)
        return 0;
    Uint64 off = ufl->CachedEntry & 0x3FFFFFF;
    Uint64 len = (Uint64)row_bytes * (Uint64)ysize_of(ufl);
    if (!within_font(ufl, off, len))
        return 0;
    if (ufl->InMemory) {
        memcpy(dest, ufl->pData + off, (size_t)len);
        return 1;
    }
    return read_file_at(ufl->pFile, off, dest, (size_t)len) ? 1 : 0;
}

int ufl_get_glyph_type(LOGFONT* logfont, DEVFONT* devfont) {
    (void)logfont;
    (void)devfont;
    return GLYPHBMP_TYPE_MONO;
}

// Gives the width of the last glyph looked up, not an average, times the scale; 0 before any
// lookup. It fills both the second and third slots of the ops table.
int ufl_get_ave_width(LOGFONT* logfont, DEVFONT* devfont) {
    UflFontFile* ufl = font_of(devfont);
    if (!ufl)
        return 0;
    return (int)(ufl->CachedEntry >> 26) * scale_of(logfont, devfont);
}

int ufl_get_font_height(LOGFONT* logfont, DEVFONT* devfont) {
    return ysize_of(font_of(devfont)) * scale_of(logfont, devfont);
}

// Without FS_OTHER_AUTOSCALE the stored scale is reset to 1; either way it goes to the same mbc or
// sbc field that scale_of later reads, so heights and advances follow it.
int ufl_get_font_size(LOGFONT* logfont, DEVFONT* devfont, int expect) {
    int ysize = ysize_of(font_of(devfont));
    unsigned short scale = 1;
    if (logfont && (logfont->style & FS_OTHER_AUTOSCALE) && ysize > 0)
        scale = font_GetBestScaleFactor(ysize, expect);
    if (logfont) {
        if (devfont && devfont->charset_ops && devfont->charset_ops->bytes_per_char > 1)
            logfont->mbc_scale = scale;
        else
            logfont->sbc_scale = scale;
    }
    return ysize * scale;
}

int ufl_get_font_descent(LOGFONT* logfont, DEVFONT* devfont) {
    return descent_of(ufl_get_font_height(logfont, devfont));
}

// Example: YSize 16 at scale 1 gives descent 2 and ascent 14.
int ufl_get_font_ascent(LOGFONT* logfont, DEVFONT* devfont) {
    int height = ufl_get_font_height(logfont, devfont);
    return height - descent_of(height);
}

BOOL ufl_is_glyph_existed(LOGFONT* logfont, DEVFONT* devfont, Glyph32 glyph) {
    (void)logfont;
    (void)devfont;
    (void)glyph;
    // Every glyph counts as present; missing ones are drawn through the fixed advance and the
    // question-mark bitmap instead.
    return TRUE;
}

int ufl_get_glyph_advance(LOGFONT* logfont, DEVFONT* devfont, Glyph32 glyph, int* px, int* py) {
    (void)py;
    UflFontFile* ufl = font_of(devfont);
    int width = ufl ? ufl_find_glyph(ufl, code_of(glyph)) : 0;
    int advance = width > 0 ? width * scale_of(logfont, devfont) : kMissingAdvance;
    // The advance is added to the pen position; the vertical position is left as it is.
    if (px)
        *px += advance;
    return advance;
}

int ufl_get_glyph_bbox(LOGFONT* logfont, DEVFONT* devfont, Glyph32 glyph, int* px, int* py,
                       int* pwidth, int* pheight) {
    (void)px;
    UflFontFile* ufl = font_of(devfont);
    int width = ufl ? ufl_find_glyph(ufl, code_of(glyph)) : 0;
    int scale = scale_of(logfont, devfont);
    // A missing glyph gets a box kMissingAdvance wide and YSize tall, neither scaled.
    int box_width = kMissingAdvance;
    int box_height = ysize_of(ufl);
    if (width > 0) {
        box_width = width * scale;
        box_height *= scale;
    }
    if (py)
        *py -= ufl_get_font_ascent(logfont, devfont);
    if (pwidth)
        *pwidth = box_width;
    if (pheight)
        *pheight = box_height;
    return box_width;
}

const void* ufl_get_glyph_monobitmap(LOGFONT* logfont, DEVFONT* devfont, Glyph32 glyph, int* pitch,
                                     unsigned short* scale) {
    UflFontFile* ufl = font_of(devfont);
    unsigned short s = scale_of(logfont, devfont);
    if (scale)
        *scale = s;
    int width = ufl ? ufl_find_glyph(ufl, code_of(glyph)) : 0;
    // Falls back to the '?' glyph; after this the cache holds '?', so the next request for the
    // first code searches again.
    if (width == 0 && ufl)
        width = ufl_find_glyph(ufl, kQuestionMark);
    // Pitch describes unscaled rows; the caller applies the scale reported above.
    if (pitch)
        *pitch = (width + 7) / 8;
    if (width == 0)
        return nullptr;
    Uint64 off = ufl->CachedEntry & 0x3FFFFFF;
    Uint64 len = (Uint64)((width + 7) / 8) * (Uint64)ysize_of(ufl);
    if (!ufl->pData || !within_font(ufl, off, len))
        return nullptr;
    // Points into the font's own buffer, valid until ufl_unload_font_data frees it.
    return ufl->pData + off;
}

BOOL ufl_is_rotatable(LOGFONT* logfont, DEVFONT* devfont, int rot_desired) {
    (void)logfont;
    (void)devfont;
    (void)rot_desired;
    return FALSE;
}

// The empty slots are left null; rotation is refused and the glyph type is always mono.
FONTOPS __mg_kpf_ops = {
    ufl_get_glyph_type,
    ufl_get_ave_width,
    ufl_get_ave_width,
    ufl_get_font_height,
    ufl_get_font_size,
    ufl_get_font_ascent,
    ufl_get_font_descent,
    ufl_is_glyph_existed,
    ufl_get_glyph_advance,
    ufl_get_glyph_bbox,
    ufl_get_glyph_monobitmap,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    ufl_is_rotatable,
    ufl_load_font_data,
    ufl_unload_font_data,
};

namespace {

// Adds the "kpf" font type to the library's table when the port is linked into a program.
struct InstallKpf {
    // Runs during static initialisation, before main, registering the engine under the type name
    // "kpf".
    InstallKpf() { font_AddFontOps("kpf", &__mg_kpf_ops); }
} install_kpf;

}  // namespace
