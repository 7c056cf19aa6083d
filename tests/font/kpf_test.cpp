// The kpf engine through its FONTOPS slots, with fonts made by the font maker's writer (and
// hand-patched bytes where a case needs a broken font), loaded as plain files and from 7z.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "gui/devfont.h"
#include "guiport/font/kpf.h"
#include "tests/font/font_test_support.h"
#include "tests/font/scale_factor_double.h"
#include "tools/mkfont/ufl_writer.h"

using fonttest::CapturedOutput;
using fonttest::TempDir;

namespace {

// Two minimal charset tables for devfont_. In FontSizeAndScale the multi-byte one makes
// get_font_size set mbc_scale instead of sbc_scale.
CHARSETOPS g_single_byte = {256, 1, 1, "ISO8859-1", 0, nullptr, nullptr, nullptr, nullptr};
CHARSETOPS g_multi_byte = {0x110000, 3, 4, "UTF-8", 0, nullptr, nullptr, nullptr, nullptr};

// Bytes are seed + 7i, wrapping at 256, over pitch × ysize bytes: width 12 and 16 rows give 32
// bytes 1, 8, 15, …
mkfont::Glyph make_glyph(int width, int ysize, uint8_t seed) {
    mkfont::Glyph g;
    g.width = width;
    size_t pitch = (size_t)(width + 7) / 8;
    for (size_t i = 0; i < pitch * (size_t)ysize; i++)
        g.rows.push_back((uint8_t)(seed + i * 7));
    return g;
}

// EXPECT, not ASSERT: a failed build is recorded and whatever font holds is returned.
std::vector<uint8_t> build(int ysize, const std::vector<mkfont::Section>& sections) {
    std::vector<uint8_t> font;
    std::string error;
    EXPECT_TRUE(mkfont::build_ufl(ysize, sections, &font, &error)) << error;
    return font;
}

// Writes little-endian over bytes that must already exist at at..at+3.
void put_u32(std::vector<uint8_t>* f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        (*f)[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_u32(const std::vector<uint8_t>& f, size_t at) {
    return (uint32_t)f[at] | (uint32_t)f[at + 1] << 8 | (uint32_t)f[at + 2] << 16 |
           (uint32_t)f[at + 3] << 24;
}

// Offset of the index entry of code in section number s of a font made by build().
size_t entry_offset(const std::vector<uint8_t>& f, int s, uint16_t code) {
    // Section records start after the 16-byte header, 8 bytes each: first code (u16) at +0, index
    // offset (u32) at +4, then 4 bytes per code. For first 0x20, 'A' sits at offset + 33 × 4.
    uint16_t first = (uint16_t)(f[16 + s * 8] | f[17 + s * 8] << 8);
    return get_u32(f, 16 + (size_t)s * 8 + 4) + (size_t)(code - first) * 4;
}

// A header alone: magic, size, section count, height.
std::vector<uint8_t> header_only(const char* magic, uint8_t nsection, uint8_t ysize) {
    // Size (offset 4) is 16, the file's own length; every other byte after the set fields is zero.
    std::vector<uint8_t> f(16, 0);
    memcpy(f.data(), magic, 4);
    put_u32(&f, 4, 16);
    f[8] = nsection;
    f[9] = ysize;
    return f;
}

// The basic test font: 16 rows; 'A' 12 wide, 'B' 8 wide, '?' 5 wide, 'a' absent.
std::vector<uint8_t> basic_font(bool with_question_mark = true) {
    mkfont::Section s;
    s.first = 0x20;
    s.last = 0x7E;
    // The widths give pitches 2, 1 and 1, so a wrong pitch shows in the bitmap checks.
    s.glyphs['A'] = make_glyph(12, 16, 1);
    s.glyphs['B'] = make_glyph(8, 16, 2);
    if (with_question_mark)
        s.glyphs['?'] = make_glyph(5, 16, 3);
    return build(16, {s});
}

enum Mode { kFileMode, kMemoryMode };

class KpfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // Scales start at 1, so metrics are unscaled unless a test sets them.
        logfont_.sbc_scale = 1;
        logfont_.mbc_scale = 1;
        devfont_.font_ops = &__mg_kpf_ops;
        devfont_.charset_ops = &g_single_byte;
        // Each test sees only its own calls to the recorded scale-factor double.
        fonttest::scale_factor_calls.clear();
    }
    void TearDown() override {
        // Frees whatever the last load left in devfont_.
        if (devfont_.data)
            __mg_kpf_ops.unload_font_data(devfont_.data);
    }
    // Writes the font and, in memory mode, packs it as font.7z; returns the name to load.
    std::string place(const std::vector<uint8_t>& font, Mode mode) {
        std::string plain = dir_.file("font.ufl");
        EXPECT_TRUE(fonttest::write_file(plain, font));
        if (mode == kFileMode)
            return plain;
        // Without the old archive, "a" builds a fresh font.7z instead of updating the previous
        // one.
        unlink(dir_.file("font.7z").c_str());
        EXPECT_TRUE(fonttest::run_7zz(dir_.path(), "a -t7z font.7z font.ufl"));
        return dir_.file("font.7z");
    }
    // Loads into devfont_; out and err receive what the load printed.
    UflFontFile* load(const std::string& file) {
        CapturedOutput cap;
        // The font name is the same for every load; only the file decides the result.
        devfont_.data = __mg_kpf_ops.load_font_data("kpf-font-rrncnn-16-16-UTF-8", file.c_str());
        out_ = cap.out();
        err_ = cap.err();
        return (UflFontFile*)devfont_.data;
    }
    UflFontFile* load(const std::vector<uint8_t>& font, Mode mode) {
        return load(place(font, mode));
    }
    int advance(Glyph32 g) {
        int x = 100;
        // The advance is added to *x; starting at 100 lets the check see both the return value and
        // the moved pen.
        int a = __mg_kpf_ops.get_glyph_advance(&logfont_, &devfont_, g, &x, nullptr);
        EXPECT_EQ(100 + a, x);
        return a;
    }
    TempDir dir_;
    LOGFONT logfont_ = {};
    DEVFONT devfont_ = {};
    std::string out_;
    std::string err_;
};

class KpfModeTest : public KpfTest, public ::testing::WithParamInterface<Mode> {
  protected:
    void SetUp() override {
        KpfTest::SetUp();
        // Memory mode needs 7zz to pack the font.
        if (GetParam() == kMemoryMode && !fonttest::have_7zz())
            GTEST_SKIP() << "7zz (Debian package 7zip) is not installed: no packed fonts";
    }
};

TEST_P(KpfModeTest, LoadsAndDumpsHeader) {
    std::vector<uint8_t> font = basic_font();
    UflFontFile* ufl = load(font, GetParam());
    ASSERT_NE(nullptr, ufl);
    EXPECT_EQ(GetParam() == kMemoryMode ? 1 : 0, ufl->InMemory);
    // Both modes hold the whole font in pData, byte for byte as built.
    EXPECT_EQ((int)font.size(), ufl->DataSize);
    EXPECT_EQ(0, memcmp(font.data(), ufl->pData, font.size()));
    // Only a plain file keeps its stream open.
    EXPECT_EQ(GetParam() == kFileMode, ufl->pFile != nullptr);
    char pointer[32];
    // The engine's dump prints the section table pointer with %p, so the expected text formats
    // that same pointer.
    snprintf(pointer, sizeof pointer, "%p", (void*)ufl->pHeader->pSection);
    std::string dump = "Magic: U F L 1\nnSection: 1\npSection: " + std::string(pointer) +
                       "\nSize: " + std::to_string(font.size()) + "\nYSize: 16\n";
    if (GetParam() == kFileMode) {
        EXPECT_EQ("", out_);
        EXPECT_EQ(dump, err_);
    } else {
        // An archive load prints 7zz's messages on standard output and a "fileOff" line with the
        // unpacked size before the dump.
        EXPECT_EQ("Extracting font.ufl\n\nEverything is Ok\n", out_);
        EXPECT_EQ("fileOff---------->:" + std::to_string(font.size()) + "\n" + dump, err_);
    }
    // Nothing is cached right after a load.
    EXPECT_EQ(0, ufl->CachedCode);
    EXPECT_EQ(0u, ufl->CachedEntry);
}

TEST_P(KpfModeTest, PresentGlyphAtScale) {
    std::vector<uint8_t> font = basic_font();
    ASSERT_NE(nullptr, load(font, GetParam()));
    logfont_.sbc_scale = 2;
    // 12 columns at scale 2.
    EXPECT_EQ(24, advance('A'));
    int y = 50, w = -1, h = -1;
    EXPECT_EQ(24, __mg_kpf_ops.get_glyph_bbox(&logfont_, &devfont_, 'A', nullptr, &y, &w, &h));
    EXPECT_EQ(24, w);
    EXPECT_EQ(32, h);
    // The scaled height 32 has descent 3 (see DescentSteps), so the ascent is 29 and y moves up
    // from 50 to 21.
    EXPECT_EQ(50 - (32 - 3), y);
    int pitch = -1;
    unsigned short scale = 0;
    const uint8_t* rows = (const uint8_t*)__mg_kpf_ops.get_glyph_monobitmap(&logfont_, &devfont_,
                                                                            'A', &pitch, &scale);
    ASSERT_NE(nullptr, rows);
    // The bitmap is unscaled (pitch 2 for 12 columns); the scale of 2 is reported for the caller
    // to apply.
    EXPECT_EQ(2, pitch);
    EXPECT_EQ(2, scale);
    mkfont::Glyph a = make_glyph(12, 16, 1);
    EXPECT_EQ(0, memcmp(a.rows.data(), rows, a.rows.size()));
    // The multi-byte flag selects the device font only; the code is the low 16 bits.
    EXPECT_EQ(24, advance('A' | GLYPH_MBC_FLAG));
    // TRUE even for 'a', which the font lacks.
    EXPECT_EQ(TRUE, __mg_kpf_ops.is_glyph_existed(&logfont_, &devfont_, 'a'));
}

TEST_P(KpfModeTest, MissingGlyphWithAndWithoutQuestionMark) {
    for (bool with_q : {true, false}) {
        SCOPED_TRACE(with_q ? "with '?'" : "without '?'");
        if (devfont_.data)
            __mg_kpf_ops.unload_font_data(devfont_.data);
        ASSERT_NE(nullptr, load(basic_font(with_q), GetParam()));
        logfont_.sbc_scale = 2;
        // A missing glyph advances 9 unscaled, whether or not '?' exists and despite its width of
        // 5.
        EXPECT_EQ(9, advance('a'));
        int y = 50, w = -1, h = -1;
        EXPECT_EQ(9, __mg_kpf_ops.get_glyph_bbox(&logfont_, &devfont_, 'a', nullptr, &y, &w, &h));
        EXPECT_EQ(9, w);
        EXPECT_EQ(16, h);
        // The box is 9 × 16, but its top still uses the scaled ascent of 29.
        EXPECT_EQ(50 - 29, y);
        int pitch = -1;
        unsigned short scale = 0;
        const uint8_t* rows = (const uint8_t*)__mg_kpf_ops.get_glyph_monobitmap(
            &logfont_, &devfont_, 'a', &pitch, &scale);
        EXPECT_EQ(2, scale);
        if (with_q) {
            ASSERT_NE(nullptr, rows);
            // With '?' present its bitmap stands in: pitch 1 for 5 columns.
            EXPECT_EQ(1, pitch);
            mkfont::Glyph q = make_glyph(5, 16, 3);
            EXPECT_EQ(0, memcmp(q.rows.data(), rows, q.rows.size()));
        } else {
            // Without '?' there is no bitmap and the pitch is 0.
            EXPECT_EQ(nullptr, rows);
            EXPECT_EQ(0, pitch);
        }
        // A code outside every section is missing the same way.
        EXPECT_EQ(9, advance(0x4E2D));
    }
}

TEST_P(KpfModeTest, OneEntryCacheFollowsLastLookup) {
    std::vector<uint8_t> font = basic_font();
    UflFontFile* ufl = load(font, GetParam());
    ASSERT_NE(nullptr, ufl);
    logfont_.sbc_scale = 2;
    // The width reported is the cached glyph's width times the scale: 0 before any lookup.
    EXPECT_EQ(0, __mg_kpf_ops.get_ave_width(&logfont_, &devfont_));
    EXPECT_EQ(12, ufl_find_glyph(ufl, 'A'));
    EXPECT_EQ(24, __mg_kpf_ops.get_ave_width(&logfont_, &devfont_));
    EXPECT_EQ(24, __mg_kpf_ops.get_max_width(&logfont_, &devfont_));
    // A missing code is cached too, with width 0, so the average width falls back to 0.
    EXPECT_EQ(0, ufl_find_glyph(ufl, 'a'));
    EXPECT_EQ('a', ufl->CachedCode);
    EXPECT_EQ(0, __mg_kpf_ops.get_ave_width(&logfont_, &devfont_));
    EXPECT_EQ(12, ufl_find_glyph(ufl, 'A'));

    // Change the index behind the engine's back: a cached code is answered without a read,
    // any other code is read afresh.
    size_t a_at = entry_offset(font, 0, 'A');
    size_t b_at = entry_offset(font, 0, 'B');
    // An entry keeps the width in its top 6 bits and the row offset in the low 26; only the widths
    // change here, to 20 and 7.
    uint32_t new_a = (20u << 26) | (get_u32(font, a_at) & 0x3FFFFFF);
    uint32_t new_b = (7u << 26) | (get_u32(font, b_at) & 0x3FFFFFF);
    if (GetParam() == kMemoryMode) {
        memcpy(ufl->pData + a_at, &new_a, 4);  // little-endian host
        memcpy(ufl->pData + b_at, &new_b, 4);
    } else {
        int fd = open(dir_.file("font.ufl").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(4, pwrite(fd, &new_a, 4, (off_t)a_at));
        ASSERT_EQ(4, pwrite(fd, &new_b, 4, (off_t)b_at));
        close(fd);
        fflush(ufl->pFile);  // drop what stdio read ahead
    }
    EXPECT_EQ(12, ufl_find_glyph(ufl, 'A'));  // cached
    EXPECT_EQ(7, ufl_find_glyph(ufl, 'B'));
    EXPECT_EQ(20, ufl_find_glyph(ufl, 'A'));
    // ufl_lookup_glyph agrees with the 20 just read.
    EXPECT_EQ(20, ufl_lookup_glyph(ufl, 'A'));
}

TEST_P(KpfModeTest, CopyGlyphBitmap) {
    UflFontFile* ufl = load(basic_font(), GetParam());
    ASSERT_NE(nullptr, ufl);
    std::vector<uint8_t> dest(64, 0xEE);
    Uint16 pitch = 99;
    EXPECT_EQ(0, ufl_copy_glyph_bitmap(ufl, dest.data(), &pitch));  // nothing cached yet
    EXPECT_EQ(0, pitch);
    ufl_find_glyph(ufl, 'A');
    // A hit copies pitch × YSize = 2 × 16 = 32 bytes and returns 1; byte 32 stays 0xEE.
    EXPECT_EQ(1, ufl_copy_glyph_bitmap(ufl, dest.data(), &pitch));
    EXPECT_EQ(2, pitch);
    mkfont::Glyph a = make_glyph(12, 16, 1);
    EXPECT_EQ(0, memcmp(a.rows.data(), dest.data(), 32));
    EXPECT_EQ(0xEE, dest[32]);
    ufl_find_glyph(ufl, 'a');
    // The cached missing code copies nothing and reports pitch 0.
    EXPECT_EQ(0, ufl_copy_glyph_bitmap(ufl, dest.data(), &pitch));
    EXPECT_EQ(0, pitch);
}

TEST_P(KpfModeTest, OverlappingSectionsServeFromTheFirst) {
    mkfont::Section first;
    first.first = 'A';
    first.last = 'E';
    first.glyphs['C'] = make_glyph(5, 8, 1);
    mkfont::Section second;
    second.first = 'C';
    second.last = 'P';
    second.glyphs['C'] = make_glyph(7, 8, 2);
    second.glyphs['D'] = make_glyph(6, 8, 3);
    second.glyphs['M'] = make_glyph(9, 8, 4);
    UflFontFile* ufl = load(build(8, {first, second}), GetParam());
    ASSERT_NE(nullptr, ufl);
    // The first section's 5-wide 'C' wins over the second's 7-wide one.
    EXPECT_EQ(5, ufl_find_glyph(ufl, 'C'));
    EXPECT_EQ(0, ufl_find_glyph(ufl, 'D'));  // inside the first section, which lacks it
    // 'M' lies past the first section's last code 'E', so the second section serves it.
    EXPECT_EQ(9, ufl_find_glyph(ufl, 'M'));
    EXPECT_EQ(0, ufl_find_glyph(ufl, 'Q'));
}

TEST_P(KpfModeTest, MflFontHasMetricsButNoGlyph) {
    // An MFL header claiming 3 sections gets no section table and prints no header dump.
    UflFontFile* ufl = load(header_only("MFLx", 3, 16), GetParam());
    ASSERT_NE(nullptr, ufl);
    EXPECT_EQ(nullptr, ufl->pHeader->pSection);
    EXPECT_EQ(std::string::npos, err_.find("Magic"));
    EXPECT_EQ(16, __mg_kpf_ops.get_font_height(&logfont_, &devfont_));
    // 16 rows have descent 2, so the ascent is 14.
    EXPECT_EQ(14, __mg_kpf_ops.get_font_ascent(&logfont_, &devfont_));
    EXPECT_EQ(9, advance('A'));
    int pitch = -1;
    EXPECT_EQ(nullptr,
              __mg_kpf_ops.get_glyph_monobitmap(&logfont_, &devfont_, '?', &pitch, nullptr));
    EXPECT_EQ(0, pitch);
}

TEST_P(KpfModeTest, HostileIndexAndRowsStayInsideTheFont) {
    mkfont::Section s;
    s.first = 0x41;
    s.last = 0x46;
    for (uint16_t c = 0x41; c <= 0x46; c++)
        s.glyphs[c] = make_glyph(8, 16, (uint8_t)c);
    std::vector<uint8_t> font = build(16, {s});
    uint32_t size = (uint32_t)font.size();
    // 16 rows of pitch 1 need 16 bytes; starting at size − 15, the last row ends one byte past the
    // font.
    put_u32(&font, entry_offset(font, 0, 'A'), (8u << 26) | (size - 16 * 1 + 1));  // rows past end
    // The largest 26-bit offset.
    put_u32(&font, entry_offset(font, 0, 'B'), (8u << 26) | 0x3FFFFFF);
    // Width 0 counts as missing even with an offset, so the advance is 9.
    put_u32(&font, entry_offset(font, 0, 'C'), (0u << 26) | 40);  // width 0, offset set
    // Width 63 gives pitch 8, so 8 × 16 = 128 bytes end exactly at size.
    put_u32(&font, entry_offset(font, 0, 'D'), (63u << 26) | (size - 16 * 8));  // exactly fits
    UflFontFile* ufl = load(font, GetParam());
    ASSERT_NE(nullptr, ufl);
    int pitch = -1;
    EXPECT_EQ(8, advance('A'));  // its advance stays its own
    EXPECT_EQ(nullptr,
              __mg_kpf_ops.get_glyph_monobitmap(&logfont_, &devfont_, 'A', &pitch, nullptr));
    EXPECT_EQ(nullptr,
              __mg_kpf_ops.get_glyph_monobitmap(&logfont_, &devfont_, 'B', &pitch, nullptr));
    EXPECT_EQ(9, advance('C'));
    const uint8_t* d = (const uint8_t*)__mg_kpf_ops.get_glyph_monobitmap(&logfont_, &devfont_, 'D',
                                                                         &pitch, nullptr);
    // The bitmap points straight into pData, at the last 128 bytes.
    EXPECT_EQ(ufl->pData + size - 128, d);
    EXPECT_EQ(8, pitch);
    Uint16 p16 = 0;
    std::vector<uint8_t> dest(8 * 16);
    ufl_find_glyph(ufl, 'A');
    // Copying refuses 'A', whose rows pass the end of the font.
    EXPECT_EQ(0, ufl_copy_glyph_bitmap(ufl, dest.data(), &p16));
}

TEST_P(KpfModeTest, SectionIndexOutsideTheFontIsMissing) {
    mkfont::Section s;
    s.first = 0x41;
    s.last = 0x42;
    s.glyphs['A'] = make_glyph(8, 16, 1);
    s.glyphs['B'] = make_glyph(8, 16, 1);
    std::vector<uint8_t> font = build(16, {s});
    // size − 4 puts 'A' in the last 4 bytes and 'B' just past them. Adding an entry to the other
    // two in 32 bits would wrap to the font's start, yet 'B' must still be missing.
    const uint32_t offsets[] = {(uint32_t)font.size() - 4, 0xFFFFFFFCu, 0xFFFFFFFFu};
    for (uint32_t off : offsets) {
        SCOPED_TRACE(off);
        if (devfont_.data)
            __mg_kpf_ops.unload_font_data(devfont_.data);
        // Byte 20 holds section 0's index offset (16 + 4).
        put_u32(&font, 16 + 4, off);
        UflFontFile* ufl = load(font, GetParam());
        ASSERT_NE(nullptr, ufl);
        EXPECT_EQ(0, ufl_find_glyph(ufl, 'B'));  // entry at off + 4: past the end
        // The missing advance of 9 applies.
        EXPECT_EQ(9, advance('B'));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, KpfModeTest, ::testing::Values(kFileMode, kMemoryMode),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                             // Test names end in File or Memory.
                             return std::string(i.param == kFileMode ? "File" : "Memory");
                         });

TEST_F(KpfTest, HeaderCheck) {
    struct Case {
        const char* magic;
        bool loads;
    };
    // "UFL" with any fourth byte and "MFL" with any fourth byte load; any other first three bytes
    // are refused. header_only copies exactly four bytes, NULs included.
    const Case cases[] = {{"UFL1", true},  {"UFL\0", true},     {"UFL\xff", true},
                          {"MFL7", true},  {"UFM1", false},     {"uFL1", false},
                          {"XFL1", false}, {"\0\0\0\0", false}, {"UEL1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magic);
        UflFontFile* ufl = load(header_only(c.magic, 0, 16), kFileMode);
        EXPECT_EQ(c.loads, ufl != nullptr);
        EXPECT_EQ(c.loads ? "" : "Cann't support file format!\n", out_);
        if (ufl) {
            // Only a 'U' magic prints the header dump.
            EXPECT_EQ(c.magic[0] == 'U', err_.find("nSection: 0\n") != std::string::npos);
            EXPECT_EQ(9, advance('A'));
            __mg_kpf_ops.unload_font_data(ufl);
        }
        // The font was unloaded or never loaded; clearing the pointer keeps TearDown from
        // unloading it again.
        devfont_.data = nullptr;
    }
}

TEST_F(KpfTest, FileNamesAndModes) {
    if (!fonttest::have_7zz())
        GTEST_SKIP() << "7zz (Debian package 7zip) is not installed: no packed fonts";
    std::vector<uint8_t> font = basic_font();
    ASSERT_TRUE(fonttest::write_file(dir_.file("font.ufl"), font));
    ASSERT_TRUE(fonttest::run_7zz(dir_.path(), "a -t7z font.7z font.ufl"));
    // A folder named fonts.7z puts ".7z" inside a path without ending it.
    ASSERT_EQ(0, mkdir(dir_.file("fonts.7z").c_str(), 0755));
    struct Case {
        std::string name;
        bool packed;  // a copy of the archive (true) or of the plain font (false)
        int in_memory;
    };
    // Only a name ending in lowercase ".7z" is unpacked. ".7Z", ".7z.bak", no dot and a ".7z"
    // folder are all read as plain files, so those cases copy the plain font.
    const Case cases[] = {{"a.7z", true, 1},   {"a.7Z", false, 0},           {"a.7z.bak", false, 0},
                          {"nodot", false, 0}, {"fonts.7z/plain", false, 0}, {"a.ufl", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(fonttest::read_file(dir_.file(c.packed ? "font.7z" : "font.ufl"), &bytes));
        ASSERT_TRUE(fonttest::write_file(dir_.file(c.name), bytes));
        UflFontFile* ufl = load(dir_.file(c.name));
        ASSERT_NE(nullptr, ufl);
        EXPECT_EQ(c.in_memory, ufl->InMemory);
        EXPECT_EQ((int)font.size(), ufl->DataSize);
        __mg_kpf_ops.unload_font_data(ufl);
        devfont_.data = nullptr;
    }
    // A plain font packed under a name without ".7z" is read as a plain file: not a UFL.
    ASSERT_TRUE(fonttest::run_7zz(dir_.path(), "a -t7z packed.bin font.ufl"));
    EXPECT_EQ(nullptr, load(dir_.file("packed.bin")));
    EXPECT_EQ("Cann't support file format!\n", out_);
}

TEST_F(KpfTest, LoadFailures) {
    std::string missing = dir_.file("missing.ufl");
    EXPECT_EQ(nullptr, load(missing));
    EXPECT_EQ("Cann't open : " + missing + "\n", out_);
    if (fonttest::have_7zz()) {
        // An archive that cannot be unpacked leaves a zero buffer: the header check refuses it.
        ASSERT_TRUE(fonttest::write_file(dir_.file("bad.7z"), {'n', 'o', 't', '7', 'z'}));
        EXPECT_EQ(nullptr, load(dir_.file("bad.7z")));
        // 7zz's error text comes first, then the refusal of the zero buffer.
        EXPECT_EQ("\nERROR #17\nCann't support file format!\n", out_);
    }
}

// The header dump without its "pSection: %p" line, whose table may be freed already.
std::string dump_without_pointer(const std::string& err) {
    size_t at = err.find("pSection: ");
    if (at == std::string::npos)
        return err;
    size_t end = err.find('\n', at);
    // With no newline after the pointer, everything from it to the end is dropped.
    return err.substr(0, at) + (end == std::string::npos ? "" : err.substr(end + 1));
}

std::string dump_of(const char* magic, int nsection, uint32_t size, int ysize) {
    // The four magic characters print separated by spaces.
    return std::string("Magic: ") + magic[0] + " " + magic[1] + " " + magic[2] + " " + magic[3] +
           "\nnSection: " + std::to_string(nsection) +
           // printed as a long, as the engine does: negative above 2^31 on the 32-bit device
           "\nSize: " + std::to_string(static_cast<long>(size)) +
           "\nYSize: " + std::to_string(ysize) + "\n";
}

// Peak virtual size of the process (VmPeak) in KiB, or -1.
long peak_vm_kib() {
    // Reads the process status file that Linux provides.
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmPeak: %ld", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

// No load may map more than this: a header alone never decides a big buffer.
const long kMostVmGrowthKib = 64 * 1024;

TEST_F(KpfTest, SizeClaimIsBoundedByTheFile) {
    const std::vector<uint8_t> font = basic_font();
    const uint32_t len = (uint32_t)font.size();
    struct Case {
        const char* name;
        const char* header;  // magic of a 16-byte header alone, or null: the basic font
        uint32_t size;       // the Size the header claims
        bool loads;
    };
    // A claimed Size is accepted up to UFL_SIZE_MARGIN bytes past the file and refused beyond it,
    // in every case without a large allocation.
    const Case cases[] = {
        {"one byte short of the file", nullptr, len - 1, true},
        {"the file's length", nullptr, len, true},
        {"1000 bytes past the file", nullptr, len + 1000, true},
        {"the margin past the file", nullptr, len + UFL_SIZE_MARGIN, true},
        {"one byte past the margin", nullptr, len + UFL_SIZE_MARGIN + 1, false},
        {"header: zero", "UFL1", 0, true},
        {"header: the margin past it", "UFL1", 16 + UFL_SIZE_MARGIN, true},
        {"header: one byte past the margin", "UFL1", 16 + UFL_SIZE_MARGIN + 1, false},
        {"header: 0x7fffffff", "UFL1", 0x7fffffffu, false},
        {"header: 0x80000000", "UFL1", 0x80000000u, false},
        {"header: 0xffffffff", "UFL1", 0xffffffffu, false},
        {"MFL header: the margin past it", "MFL1", 16 + UFL_SIZE_MARGIN, true},
        {"MFL header: 0x7fffffff", "MFL1", 0x7fffffffu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.header ? header_only(c.header, 0, 16) : font;
        // Offset 4 holds the Size claim.
        put_u32(&bytes, 4, c.size);
        long vm_before = peak_vm_kib();
        ASSERT_GE(vm_before, 0);
        UflFontFile* ufl = load(bytes, kFileMode);
        EXPECT_LT(peak_vm_kib() - vm_before, kMostVmGrowthKib);
        EXPECT_EQ(c.loads, ufl != nullptr);
        // A refused claim prints what a failed allocation would: nothing after the header dump.
        EXPECT_EQ("", out_);
        // The basic font dumps 1 section and a UFL header dumps 0; an MFL header prints nothing.
        std::string dump = !c.header            ? dump_of("UFL1", 1, c.size, 16)
                           : c.header[0] == 'U' ? dump_of(c.header, 0, c.size, 16)
                                                : "";
        EXPECT_EQ(dump, dump_without_pointer(err_));
        if (!ufl)
            continue;
        ASSERT_EQ((int)c.size, ufl->DataSize);
        // Only bytes present in both the file and the claim are compared.
        size_t have = c.size < bytes.size() ? c.size : bytes.size();
        EXPECT_EQ(0, memcmp(bytes.data(), ufl->pData, have));
        if (c.size > bytes.size()) {
            EXPECT_EQ(0, ufl->pData[c.size - 1]);  // past the file: zero
        }
        if (!c.header) {
            // 'A' is found in every accepted font.
            EXPECT_EQ(12, ufl_find_glyph(ufl, 'A'));
            // 'B' has the last rows of the file: outside a font one byte short of it.
            EXPECT_EQ(c.size >= len, __mg_kpf_ops.get_glyph_monobitmap(
                                         &logfont_, &devfont_, 'B', nullptr, nullptr) != nullptr);
        }
        __mg_kpf_ops.unload_font_data(ufl);
        devfont_.data = nullptr;
    }
}

// A 16-byte font claiming almost 2 GiB: a plain file is refused at once, a packed one loads
// (there Size is only printed) with the bytes unpacked.
TEST_P(KpfModeTest, HugeSizeClaimAllocatesNothingBig) {
    std::vector<uint8_t> bytes = header_only("UFL1", 0, 16);
    put_u32(&bytes, 4, 0x7fffffffu);
    std::string file = place(bytes, GetParam());
    long vm_before = peak_vm_kib();
    ASSERT_GE(vm_before, 0);
    auto start = std::chrono::steady_clock::now();
    UflFontFile* ufl = load(file);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(peak_vm_kib() - vm_before, kMostVmGrowthKib);
    // The time bound also catches filling a huge buffer.
    EXPECT_LT(took, std::chrono::seconds(2));
    // Both modes print the claimed size in the dump.
    EXPECT_NE(std::string::npos, err_.find("Size: 2147483647\n"));
    if (GetParam() == kFileMode) {
        EXPECT_EQ(nullptr, ufl);
        EXPECT_EQ("", out_);
    } else {
        ASSERT_NE(nullptr, ufl);
        // A packed font takes its size from the unpacked bytes: 16.
        EXPECT_EQ(16, ufl->DataSize);
        EXPECT_EQ(9, advance('A'));
    }
}

TEST_F(KpfTest, DescentSteps) {
    // Pairs at each step edge: the descent rises from 0 to 1 at 10, to 2 at 15, to 3 at 20 and to
    // 6 at 40, and stays 6 up to 255.
    const int heights[] = {0, 9, 10, 14, 15, 19, 20, 39, 40, 255};
    const int descents[] = {0, 0, 1, 1, 2, 2, 3, 3, 6, 6};
    for (size_t i = 0; i < sizeof heights / sizeof heights[0]; i++) {
        SCOPED_TRACE(heights[i]);
        // An MFL header alone is enough for the metrics.
        UflFontFile* ufl = load(header_only("MFL1", 0, (uint8_t)heights[i]), kFileMode);
        ASSERT_NE(nullptr, ufl);
        EXPECT_EQ(heights[i], __mg_kpf_ops.get_font_height(&logfont_, &devfont_));
        EXPECT_EQ(descents[i], __mg_kpf_ops.get_font_descent(&logfont_, &devfont_));
        EXPECT_EQ(heights[i] - descents[i], __mg_kpf_ops.get_font_ascent(&logfont_, &devfont_));
        __mg_kpf_ops.unload_font_data(ufl);
        devfont_.data = nullptr;
    }
    // The steps apply to the scaled height: 10 rows at scale 2 are 20.
    ASSERT_NE(nullptr, load(header_only("MFL1", 0, 10), kFileMode));
    // Scale 2 makes 20 rows, so descent 3 and ascent 17.
    logfont_.sbc_scale = 2;
    EXPECT_EQ(3, __mg_kpf_ops.get_font_descent(&logfont_, &devfont_));
    EXPECT_EQ(17, __mg_kpf_ops.get_font_ascent(&logfont_, &devfont_));
}

TEST_F(KpfTest, FontSizeAndScale) {
    struct Case {
        int ysize;
        DWORD style;
        CHARSETOPS* charset;
        int expect;
        int scale;
        bool asks_core;
    };
    // Each case gives the header height, the style, the charset, the size asked for, the scale
    // expected and whether the core's scale factor is consulted. Without FS_OTHER_AUTOSCALE, or at
    // height 0, the scale stays 1 and the core is not asked.
    const Case cases[] = {
        {13, FS_OTHER_AUTOSCALE, &g_single_byte, 26, 2, true},
        {26, FS_OTHER_AUTOSCALE, &g_single_byte, 26, 1, true},
        {16, FS_OTHER_AUTOSCALE, &g_multi_byte, 26, 2, true},
        {13, FS_WEIGHT_REGULAR | FS_SLANT_ROMAN, &g_single_byte, 26, 1, false},
        {0, FS_OTHER_AUTOSCALE, &g_single_byte, 26, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ysize);
        fonttest::scale_factor_calls.clear();
        ASSERT_NE(nullptr, load(header_only("MFL1", 0, (uint8_t)c.ysize), kFileMode));
        devfont_.charset_ops = c.charset;
        logfont_.style = c.style;
        // 7 marks the scale of the other charset kind, which must stay untouched.
        logfont_.sbc_scale = 7;
        logfont_.mbc_scale = 7;
        // The returned size is ysize × scale: 13 × 2 = 26.
        EXPECT_EQ(c.ysize * c.scale, __mg_kpf_ops.get_font_size(&logfont_, &devfont_, c.expect));
        bool multi = c.charset == &g_multi_byte;
        EXPECT_EQ(c.scale, multi ? logfont_.mbc_scale : logfont_.sbc_scale);
        EXPECT_EQ(7, multi ? logfont_.sbc_scale : logfont_.mbc_scale);
        EXPECT_EQ(c.ysize * c.scale, __mg_kpf_ops.get_font_height(&logfont_, &devfont_));
        if (c.asks_core) {
            ASSERT_EQ(1u, fonttest::scale_factor_calls.size());
            // The double received the font height and the size asked for.
            EXPECT_EQ(std::make_pair(c.ysize, c.expect), fonttest::scale_factor_calls[0]);
        } else {
            EXPECT_TRUE(fonttest::scale_factor_calls.empty());
        }
        __mg_kpf_ops.unload_font_data(devfont_.data);
        devfont_.data = nullptr;
    }
}

TEST_F(KpfTest, OperationTable) {
    EXPECT_EQ(GLYPHBMP_TYPE_MONO, __mg_kpf_ops.get_glyph_type(&logfont_, &devfont_));
    // One function serves both the average and the maximum width.
    EXPECT_EQ(__mg_kpf_ops.get_ave_width, __mg_kpf_ops.get_max_width);
    EXPECT_EQ(nullptr, __mg_kpf_ops.get_glyph_greybitmap);
    EXPECT_EQ(nullptr, __mg_kpf_ops.get_glyph_prbitmap);
    EXPECT_EQ(nullptr, __mg_kpf_ops.start_str_output);
    EXPECT_EQ(nullptr, __mg_kpf_ops.new_instance);
    EXPECT_EQ(nullptr, __mg_kpf_ops.delete_instance);
    // No rotation is supported, which matches the upright font in the GUI test.
    EXPECT_EQ(FALSE, __mg_kpf_ops.is_rotatable(&logfont_, &devfont_, 900));
    EXPECT_EQ(&ufl_load_font_data, __mg_kpf_ops.load_font_data);
    EXPECT_EQ(&ufl_unload_font_data, __mg_kpf_ops.unload_font_data);
}

int open_descriptors() {
    // The count includes ".", ".." and the descriptor opendir holds, which are the same on every
    // call, so only differences matter.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

TEST_F(KpfTest, UnloadClosesThePlainFile) {
    int before = open_descriptors();
    ASSERT_GE(before, 0);
    UflFontFile* ufl = load(basic_font(), kFileMode);
    ASSERT_NE(nullptr, ufl);
    // A plain load keeps exactly one file open.
    EXPECT_EQ(before + 1, open_descriptors());
    __mg_kpf_ops.unload_font_data(ufl);
    devfont_.data = nullptr;
    EXPECT_EQ(before, open_descriptors());
}

// Fonts of random bytes behind a valid magic: every operation on every code stays inside the
// font (the sanitizer builds catch any read past it).
TEST_F(KpfTest, RandomFontsNeverReadOutside) {
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        // Sizes run from 337 bytes (seed 1) to 1780 bytes (seed 40).
        std::vector<uint8_t> font = fonttest::pseudo_random_bytes(300 + seed * 37, seed);
        memcpy(font.data(), "UFL1", 4);
        // The claimed Size is the file length minus 0, 50 or 100, by seed % 3.
        put_u32(&font, 4, (uint32_t)font.size() - (seed % 3) * 50);
        font[8] = (uint8_t)(seed * 7);
        // The section count is seed × 7, wrapping at 256, and the height is 0 to 39.
        font[9] = (uint8_t)(seed % 40);
        // Every other section's index offset is forced below 400, so lookups hit real bytes; the
        // loop stops where the section table would pass the end of the file.
        for (int s = 0; s < font[8] && 16 + s * 8 + 8 <= (int)font.size(); s += 2)
            put_u32(&font, 16 + (size_t)s * 8 + 4, (uint32_t)(seed * 13 + (uint32_t)s) % 400);
        // Keeps every load's header dump out of the test log.
        CapturedOutput quiet;
        ASSERT_NE(nullptr, load(font, kFileMode));
        logfont_.sbc_scale = (unsigned short)(1 + seed % 3);
        // Every code below 512, then every 97th code up to 0xFFFF.
        for (uint32_t code = 0; code < 0x10000; code += (code < 512 ? 1 : 97)) {
            int x = 0, y = 0, w = 0, h = 0, pitch = 0;
            __mg_kpf_ops.get_glyph_bbox(&logfont_, &devfont_, code, &x, &y, &w, &h);
            __mg_kpf_ops.get_glyph_advance(&logfont_, &devfont_, code, &x, &y);
            const uint8_t* rows = (const uint8_t*)__mg_kpf_ops.get_glyph_monobitmap(
                &logfont_, &devfont_, code, &pitch, nullptr);
            UflFontFile* ufl = (UflFontFile*)devfont_.data;
            if (rows) {
                ASSERT_GE(rows, ufl->pData);
                // The bitmap's pitch × YSize bytes must lie inside pData..pData + DataSize.
                ASSERT_LE(rows + (size_t)pitch * ufl->pHeader->YSize, ufl->pData + ufl->DataSize);
            }
            // Room for pitch 8 (63 columns) times 255 rows, the most a header byte can claim.
            uint8_t dest[8 * 255];
            Uint16 p16 = 0;
            ufl_copy_glyph_bitmap(ufl, dest, &p16);
        }
        __mg_kpf_ops.unload_font_data(devfont_.data);
        devfont_.data = nullptr;
    }
}

}  // namespace
