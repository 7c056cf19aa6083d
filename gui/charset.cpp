// Charsets of the font core: UTF-8 (multi-byte, code points as glyph values) and ISO8859-1.
#include <string.h>
#include <strings.h>

#include "gui/devfont.h"

namespace {

// Returns the byte length (1 to 4) of a well-formed first character, or 0 for a null or empty
// input, a bad lead byte, a truncated sequence, a bad continuation byte, an overlong form, a
// surrogate or a value past U+10FFFF. Example: C3 A9 gives n=2, v=0xC3&0x1F=3, then
// (3<<6)|0x29=0xE9, which is at least 0x80, so 2. C0 80 decodes to 0, below min 0x80, so 0.
int utf8_len_first_char(const unsigned char* s, int len) {
    if (s == NULL || len <= 0) {
        return 0;
    }
    unsigned char c = s[0];
    int n;
    Glyph32 min;
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so the loop never reads past len.
    if (len < n) {
        return 0;
    }
    // 0x7F>>n keeps the payload bits of the lead byte: 0x1F for n=2, 0x0F for n=3, 0x07 for n=4.
    Glyph32 v = c & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Validates through utf8_len_first_char and then decodes again without checks; the
// previous-character arguments are ignored. A sequence that is no character gives '?', the same
// value as def_glyph_value in utf8_ops.
Glyph32 utf8_char_glyph_value(const unsigned char*, int, const unsigned char* cur, int len) {
    int n = utf8_len_first_char(cur, len);
    if (n == 0) {
        return '?';
    }
    if (n == 1) {
        return cur[0];
    }
    Glyph32 v = cur[0] & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
        v = (v << 6) | (cur[i] & 0x3F);
    }
    return v;
}

int utf8_nr_chars_in_str(const unsigned char* s, int len) {
    int count = 0;
    // count rises once per step, stray bytes included. Example: 41 E9 42 counts 3, because E9
    // needs 3 bytes, only 2 remain, and it is stepped over alone.
    for (int i = 0; i < len; ++count) {
        int n = utf8_len_first_char(s + i, len - i);
        i += n > 0 ? n : 1;  // a stray byte counts as one character
    }
    return count;
}

// Follows the CHARSETOPS rule of 0 for a match and 1 otherwise; names compare case-insensitively.
int utf8_is_this_charset(const unsigned char* name) {
    const char* n = reinterpret_cast<const char*>(name);
    return n != NULL && (strcasecmp(n, "UTF-8") == 0 || strcasecmp(n, "UTF8") == 0) ? 0 : 1;
}

int latin1_len_first_char(const unsigned char*, int len) {
    return len > 0 ? 1 : 0;
}

Glyph32 latin1_char_glyph_value(const unsigned char*, int, const unsigned char* cur, int len) {
    return len > 0 ? cur[0] : '?';
}

// A negative len counts as 0 characters.
int latin1_nr_chars_in_str(const unsigned char*, int len) {
    return len > 0 ? len : 0;
}

int latin1_is_this_charset(const unsigned char* name) {
    const char* n = reinterpret_cast<const char*>(name);
    return n != NULL && (strcasecmp(n, "ISO8859-1") == 0 || strcasecmp(n, "ISO-8859-1") == 0) ? 0
                                                                                              : 1;
}

// bytes_per_char of 4 (more than 1) sends CreateLogFont down its multi-byte path.
CHARSETOPS utf8_ops = {0x110000,
                       4,
                       4,
                       "UTF-8",
                       '?',
                       utf8_len_first_char,
                       utf8_char_glyph_value,
                       utf8_nr_chars_in_str,
                       utf8_is_this_charset};

CHARSETOPS latin1_ops = {256,
                         1,
                         1,
                         "ISO8859-1",
                         '?',
                         latin1_len_first_char,
                         latin1_char_glyph_value,
                         latin1_nr_chars_in_str,
                         latin1_is_this_charset};

}  // namespace

// Returns the addresses of this file's static records, so every caller shares them; UTF-8 is tried
// first.
CHARSETOPS* GetCharsetOps(const char* charset_name) {
    if (charset_name == NULL) {
        return NULL;
    }
    const unsigned char* n = reinterpret_cast<const unsigned char*>(charset_name);
    if (utf8_ops.is_this_charset(n) == 0) {
        return &utf8_ops;
    }
    if (latin1_ops.is_this_charset(n) == 0) {
        return &latin1_ops;
    }
    return NULL;
}
