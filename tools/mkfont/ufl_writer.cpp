/*
 * Reads Unifont .hex lines into a code-to-glyph map, groups the codes into at most 255 sections,
 * and serializes them as a little-endian UFL font. The layout is a 16-byte header ("UFL1", total
 * size at 4, section count at 8, height at 9), then an 8-byte entry per section (first, last,
 * index offset), then each section's index of 4 bytes per code from first to last, then the glyph
 * rows appended in order. An index entry holds the width in its top 6 bits and the rows' offset in
 * the low 26; codes without a glyph keep 0. The tool calls parse_range, read_unifont_hex,
 * choose_sections, then build_ufl.
 */
#include "tools/mkfont/ufl_writer.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

namespace mkfont {

namespace {

// The largest offset that fits the 26 low bits of an index entry.
const uint32_t kMaxOffset = 0x3FFFFFF;

// Writes in place in little-endian order; the caller must have sized the vector. put_u32 writes
// two such halves.
void put_u16(std::vector<uint8_t>* out, size_t at, uint32_t v) {
    (*out)[at] = (uint8_t)(v & 0xFF);
    (*out)[at + 1] = (uint8_t)((v >> 8) & 0xFF);
}

void put_u32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
    put_u16(out, at, v & 0xFFFF);
    put_u16(out, at + 2, v >> 16);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A prefix is stripped only when digits follow it. At most 6 digits are accepted, so the value
// stays below 0x1000000.
bool parse_hex(const std::string& text, uint32_t* value) {
    std::string t = text;
    if (t.size() > 2 && (t.compare(0, 2, "U+") == 0 || t.compare(0, 2, "u+") == 0 ||
                         t.compare(0, 2, "0x") == 0 || t.compare(0, 2, "0X") == 0))
        t = t.substr(2);
    if (t.empty() || t.size() > 6)
        return false;
    uint32_t v = 0;
    for (char c : t) {
        int d = hex_digit(c);
        if (d < 0)
            return false;
        v = v * 16 + (uint32_t)d;
    }
    *value = v;
    return true;
}

}  // namespace

bool build_ufl(int ysize, const std::vector<Section>& sections, std::vector<uint8_t>* font,
               std::string* error) {
    if (ysize < 0 || ysize > 255) {
        *error = "glyph height must be 0 to 255";
        return false;
    }
    if (sections.size() > 255) {
        *error = "more than 255 sections";
        return false;
    }
    // With 3 sections the table ends at 16 + 3*8 = 40.
    size_t table_end = 16 + sections.size() * 8;
    size_t index_end = table_end;
    for (const Section& s : sections) {
        if (s.last < s.first) {
            *error = "section ends before it starts";
            return false;
        }
        // A section 0x20-0x7E takes 95 entries, or 380 bytes.
        index_end += ((size_t)s.last - s.first + 1) * 4;
    }
    // Zero-filled, so index entries for missing codes and the unused header bytes 10-15 stay 0.
    std::vector<uint8_t> out(index_end, 0);
    out[0] = 'U';
    out[1] = 'F';
    out[2] = 'L';
    out[3] = '1';
    out[8] = (uint8_t)sections.size();
    out[9] = (uint8_t)ysize;
    size_t index_at = table_end;
    for (size_t i = 0; i < sections.size(); i++) {
        const Section& s = sections[i];
        size_t entry_at = 16 + i * 8;
        put_u16(&out, entry_at, s.first);
        put_u16(&out, entry_at + 2, s.last);
        put_u32(&out, entry_at + 4, (uint32_t)index_at);
        for (const auto& kv : s.glyphs) {
            const Glyph& g = kv.second;
            if (kv.first < s.first || kv.first > s.last) {
                *error = "glyph outside its section";
                return false;
            }
            // For example, width 16 at ysize 16 needs 2*16 = 32 row bytes.
            if (g.width < 1 || g.width > 63 ||
                g.rows.size() != (size_t)((g.width + 7) / 8) * (size_t)ysize) {
                *error = "bad glyph for code " + std::to_string(kv.first);
                return false;
            }
            // Only the start of the rows must fit in 26 bits; the glyph itself may run past
            // kMaxOffset.
            size_t rows_at = out.size();
            if (rows_at > kMaxOffset) {
                *error = "font too large for 26-bit glyph offsets";
                return false;
            }
            out.insert(out.end(), g.rows.begin(), g.rows.end());
            // Width 8 with rows at 0x1A0 gives (8 << 26) | 0x1A0 = 0x200001A0.
            put_u32(&out, index_at + ((size_t)kv.first - s.first) * 4,
                    ((uint32_t)g.width << 26) | (uint32_t)rows_at);
        }
        index_at += ((size_t)s.last - s.first + 1) * 4;
    }
    // The total size is known only after every glyph's rows have been appended.
    put_u32(&out, 4, (uint32_t)out.size());
    // Swapping in at the end leaves *font untouched on every error path.
    font->swap(out);
    return true;
}

std::vector<Section> choose_sections(const std::map<uint16_t, Glyph>& glyphs, int max_gap) {
    std::vector<CodeRange> runs;
    for (const auto& kv : glyphs) {
        // A difference of max_gap + 1 means max_gap missing codes. With gap 16, 0x41 and 0x52
        // share a run, while 0x41 and 0x53 start a new one.
        if (!runs.empty() && kv.first - runs.back().last <= (uint32_t)max_gap + 1)
            runs.back().last = kv.first;
        else
            runs.push_back(CodeRange{kv.first, kv.first});
    }
    // Each pass joins the adjacent pair with the smallest gap (the earliest on ties), pulling the
    // missing codes between them into the section.
    while (runs.size() > 255) {
        size_t best = 0;
        for (size_t i = 1; i + 1 < runs.size(); i++) {
            if (runs[i + 1].first - runs[i].last < runs[best + 1].first - runs[best].last)
                best = i;
        }
        runs[best].last = runs[best + 1].last;
        runs.erase(runs.begin() + (long)best + 1);
    }
    std::vector<Section> sections;
    for (const CodeRange& r : runs) {
        Section s;
        s.first = (uint16_t)r.first;
        s.last = (uint16_t)r.last;
        for (auto it = glyphs.lower_bound(s.first); it != glyphs.end() && it->first <= s.last; ++it)
            s.glyphs.insert(*it);
        sections.push_back(std::move(s));
    }
    return sections;
}

bool parse_range(const std::string& text, CodeRange* range) {
    size_t dash = text.find('-');
    CodeRange r;
    if (dash == std::string::npos) {
        if (!parse_hex(text, &r.first))
            return false;
        r.last = r.first;
    } else if (!parse_hex(text.substr(0, dash), &r.first) ||
               !parse_hex(text.substr(dash + 1), &r.last)) {
        return false;
    }
    // A single code sets first = last. Codes above 0xFFFF and reversed ranges are rejected.
    if (r.last < r.first || r.last > 0xFFFF)
        return false;
    *range = r;
    return true;
}

bool read_unifont_hex(const std::string& path, const std::vector<CodeRange>& ranges,
                      std::map<uint16_t, Glyph>* glyphs, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        // Lines ending in CRLF are read the same as LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        uint32_t code = 0;
        std::string bits = colon == std::string::npos ? "" : line.substr(colon + 1);
        // 32 hex digits are 16 rows of 8 pixels; 64 are 16 rows of 16 pixels, two bytes per row.
        if (colon == std::string::npos || !parse_hex(line.substr(0, colon), &code) ||
            (bits.size() != 32 && bits.size() != 64)) {
            *error = path + ":" + std::to_string(number) + ": not a glyph line";
            return false;
        }
        // Codes past 0xFFFF are skipped silently, but only after the line's format has been
        // checked.
        if (code > 0xFFFF)
            continue;
        bool wanted = ranges.empty();
        for (const CodeRange& r : ranges)
            wanted = wanted || (code >= r.first && code <= r.last);
        if (!wanted)
            continue;
        Glyph g;
        g.width = bits.size() == 32 ? 8 : 16;
        for (size_t i = 0; i < bits.size(); i += 2) {
            int hi = hex_digit(bits[i]);
            int lo = hex_digit(bits[i + 1]);
            if (hi < 0 || lo < 0) {
                *error = path + ":" + std::to_string(number) + ": bad hex digits";
                return false;
            }
            g.rows.push_back((uint8_t)(hi * 16 + lo));
        }
        (*glyphs)[(uint16_t)code] = std::move(g);
    }
    return true;
}

}  // namespace mkfont
