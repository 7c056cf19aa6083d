// Writer of UFL bitmap fonts and reader of GNU Unifont .hex files, for the font maker and tests.
#ifndef TOOLS_MKFONT_UFL_WRITER_H
#define TOOLS_MKFONT_UFL_WRITER_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace mkfont {

// One glyph: width in pixels (1 to 63) and ysize rows of (width + 7) / 8 bytes, MSB first.
struct Glyph {
    int width = 0;
    std::vector<uint8_t> rows;
};

// One section of the font: codes first..last; codes without a glyph get the entry 0.
struct Section {
    uint16_t first = 0;
    uint16_t last = 0;
    std::map<uint16_t, Glyph> glyphs;
};

struct CodeRange {
    uint32_t first = 0;
    uint32_t last = 0;
};

// Builds a "UFL" font of the given glyph height. Returns false with a message on bad input.
bool build_ufl(int ysize, const std::vector<Section>& sections, std::vector<uint8_t>* font,
               std::string* error);

// Splits the glyphs into sections over the runs of codes present: gaps of at most max_gap
// missing codes stay inside a section, and runs are joined until there are at most 255.
std::vector<Section> choose_sections(const std::map<uint16_t, Glyph>& glyphs, int max_gap);

// Reads the glyphs of a .hex file ("CODE:HEX" lines, 16 rows of 8 or 16 pixels) whose codes lie
// in one of the ranges (all codes when ranges is empty); codes above 0xFFFF are skipped.
bool read_unifont_hex(const std::string& path, const std::vector<CodeRange>& ranges,
                      std::map<uint16_t, Glyph>* glyphs, std::string* error);

// Parses "FIRST-LAST" or "CODE" in hexadecimal (an optional "U+" or "0x" prefix).
bool parse_range(const std::string& text, CodeRange* range);

}  // namespace mkfont

#endif
