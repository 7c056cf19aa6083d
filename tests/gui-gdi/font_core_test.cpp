// Font core: names, styles, scale factors, charsets, logical fonts and the section loader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "gui/devfont.h"
#include "gui/gdi.h"
#include "tests/gui-gdi/test_font_engine.h"

namespace {

TEST(DevFontName, SplitsSixFields) {
    DEVFONT_NAME_PARTS p;
    // The charset field holds a dash and a comma, so everything after the fifth dash is taken as
    // the charsets.
    ASSERT_EQ(0, fontParseDevFontName("kpf-font-rrnSnn-16-26-UTF-8,ISO8859-1", &p));
    EXPECT_STREQ("kpf", p.type);
    EXPECT_STREQ("font", p.family);
    EXPECT_STREQ("rrnSnn", p.style);
    EXPECT_EQ(16, p.width);
    EXPECT_EQ(26, p.height);
    EXPECT_STREQ("UTF-8,ISO8859-1", p.charsets);
}

TEST(DevFontName, RefusesMalformedNames) {
    // Refused names: empty, one field, no or empty charset, a style of 4 letters, a non-numeric
    // width, an empty height, an empty type or family, and a seven-digit height.
    const char* bad[] = {"",
                         "kpf",
                         "kpf-font-rrnnnn-16-16",      // no charset
                         "kpf-font-rrnnnn-16-16-",     // empty charset
                         "kpf-font-rrnn-16-16-UTF-8",  // style of 4 letters
                         "kpf-font-rrnnnn-x-16-UTF-8",
                         "kpf-font-rrnnnn-16--UTF-8",
                         "-font-rrnnnn-16-16-UTF-8",
                         "kpf--rrnnnn-16-16-UTF-8",
                         "kpf-font-rrnnnn-16-9999999-UTF-8"};
    for (const char* name : bad) {
        DEVFONT_NAME_PARTS p;
        EXPECT_EQ(-1, fontParseDevFontName(name, &p)) << name;
    }
    // Null arguments and a 200-letter family also give -1.
    EXPECT_EQ(-1, fontParseDevFontName(nullptr, nullptr));
    std::string longname = "kpf-" + std::string(200, 'f') + "-rrnnnn-1-1-UTF-8";
    DEVFONT_NAME_PARTS p;
    EXPECT_EQ(-1, fontParseDevFontName(longname.c_str(), &p));
}

TEST(DevFontName, StyleLetters) {
    // Letters count by position: weight, slant, flip, other, underline, struck out; so "biHnus" is
    // bold, italic, horizontal flip, no other, underline and struck out, an 'S' fourth sets
    // autoscale, and a string of 2 letters gives no flags.
    EXPECT_EQ(FS_WEIGHT_REGULAR | FS_SLANT_ROMAN | FS_OTHER_AUTOSCALE, fontConvertStyle("rrnSnn"));
    EXPECT_EQ(
        FS_WEIGHT_BOLD | FS_SLANT_ITALIC | FS_FLIP_HORZ | FS_UNDERLINE_LINE | FS_STRUCKOUT_LINE,
        fontConvertStyle("biHnus"));
    EXPECT_EQ(0u, fontConvertStyle("rr"));
}

TEST(ScaleFactor, NearestWholeFactor) {
    struct {
        int height, expect, want;
    } cases[] = {{13, 26, 2}, {26, 26, 1}, {16, 26, 2}, {10, 26, 3},
                 {12, 26, 2}, {20, 26, 1}, {30, 26, 1}, {1, 1000, 1000},
                 {0, 26, 1},  {-4, 26, 1}, {5, 0, 1},   {1, 2000000, 0xFFFF}};
    // The factor times height comes nearest expect: for 16 against 26, 32 is off by 6 and 16 by
    // 10, so 2; for 10, 30 is off by 4 and 20 by 6, so 3; a non-positive height or expect gives 1,
    // and a huge ratio is capped at 0xFFFF.
    for (auto& c : cases) {
        EXPECT_EQ(c.want, font_GetBestScaleFactor(c.height, c.expect))
            << c.height << " for " << c.expect;
    }
}

TEST(Charset, Utf8CharactersAndCodePoints) {
    CHARSETOPS* u = GetCharsetOps("utf-8");
    ASSERT_NE(nullptr, u);
    EXPECT_GT(u->bytes_per_char, 1);
    struct {
        const char* bytes;
        int len;
        int want_len;
        Glyph32 want_value;
    } cases[] = {{"A", 1, 1, 'A'},
                 {"\xC3\xA9", 2, 2, 0xE9},
                 {"\xE4\xB8\xAD", 3, 3, 0x4E2D},
                 {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
                 {"\xC3", 1, 0, '?'},              // cut short
                 {"\xC0\x80", 2, 0, '?'},          // overlong
                 {"\xED\xA0\x80", 3, 0, '?'},      // surrogate
                 {"\xF4\x90\x80\x80", 4, 0, '?'},  // past U+10FFFF
                 {"\x80", 1, 0, '?'},              // stray continuation byte
                 {"\xC3\x41", 2, 0, '?'}};
    for (auto& c : cases) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(c.bytes);
        // len_first_char gives the first character's byte length, or 0 when the bytes are cut
        // short, overlong, a surrogate, past U+10FFFF, or a stray or missing continuation;
        // char_glyph_value gives its code point, or '?' for those.
        EXPECT_EQ(c.want_len, u->len_first_char(b, c.len)) << c.bytes;
        EXPECT_EQ(c.want_value, u->char_glyph_value(nullptr, 0, b, c.len)) << c.bytes;
    }
    const unsigned char s[] = "a\xC3\xA9\x80z";
    // "a", the 2-byte é, the stray 0x80 and "z" count as 4 characters, so the stray byte counts as
    // one.
    EXPECT_EQ(4, u->nr_chars_in_str(s, 5));
    CHARSETOPS* l = GetCharsetOps("ISO8859-1");
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(1, l->bytes_per_char);
    EXPECT_EQ(0xE9u, l->char_glyph_value(nullptr, 0, s + 1, 1) == 0xC3 ? 0xE9u : 0u);
    // Unregistered charsets and a null name give no operations.
    EXPECT_EQ(nullptr, GetCharsetOps("GB2312"));
    EXPECT_EQ(nullptr, GetCharsetOps(nullptr));
}

// ---- Logical fonts with the tests' engine ----

class FontCore : public ::testing::Test {
  protected:
    // Both engine slots in the type table point at the tests' engine, so every load and unload
    // lands in tfe_calls; TearDown deletes all device fonts before restoring the saved engines.
    void SetUp() override {
        tfe_reset();
        saved_kpf_ = __mg_fontops_infos[0].fontops;
        saved_rbf_ = __mg_fontops_infos[1].fontops;
        __mg_fontops_infos[0].fontops = &tfe_ops;
        __mg_fontops_infos[1].fontops = &tfe_ops;
    }
    void TearDown() override {
        font_ResetDevFont();
        __mg_fontops_infos[0].fontops = saved_kpf_;
        __mg_fontops_infos[1].fontops = saved_rbf_;
        if (!cfg_.empty()) {
            unlink(cfg_.c_str());
        }
    }
    void Add(const char* name) {
        // The font data is loaded with the file name "f", and adding must return a positive count.
        ASSERT_GT(font_AddDevFont(name, &tfe_ops, tfe_ops.load_font_data(name, "f")), 0);
    }
    std::string cfg_;
    FONTOPS* saved_kpf_ = nullptr;
    FONTOPS* saved_rbf_ = nullptr;
};

TEST_F(FontCore, FontTypeTableNamesTheEngines) {
    // The real engines go back first, so the table itself is checked; slot 2 ends the table with
    // nulls.
    __mg_fontops_infos[0].fontops = saved_kpf_;
    __mg_fontops_infos[1].fontops = saved_rbf_;
    EXPECT_STREQ("kpf", __mg_fontops_infos[0].type);
    EXPECT_STREQ("rbf", __mg_fontops_infos[1].type);
    EXPECT_EQ(nullptr, __mg_fontops_infos[2].type);
    EXPECT_EQ(nullptr, __mg_fontops_infos[2].fontops);
    // The engine is found by the name's text before its first dash, so "kp" matches nothing.
    EXPECT_EQ(saved_kpf_, font_GetFontOpsByType("kpf-x-rrnnnn-1-1-UTF-8"));
    EXPECT_EQ(nullptr, font_GetFontOpsByType("ttf-x-rrnnnn-1-1-UTF-8"));
    EXPECT_EQ(nullptr, font_GetFontOpsByType("kp"));
}

TEST_F(FontCore, CreateLogFontScalesAndTakesHeightFromAscentAndDescent) {
    Add("kpf-font-rrnSnn-4-4-UTF-8");
    // The 'S' style letter allows scaling and 900 asks for rotation; the plain font below, without
    // 'S', stays at scale 1 and size 4.
    PLOGFONT f = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'S', 'n', 'n', 13, 900);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(3, f->mbc_scale);  // 3 x 4 = 12 is nearest to 13
    EXPECT_EQ(1, f->sbc_scale);
    EXPECT_EQ(12, f->size);     // ascent 9 + descent 3
    EXPECT_EQ(0, f->rotation);  // the engine cannot rotate
    EXPECT_EQ(FS_OTHER_AUTOSCALE, f->style & FS_OTHER_MASK);
    EXPECT_NE(nullptr, f->mbc_devfont);
    // A UTF-8 request fills only the multibyte slot.
    EXPECT_EQ(nullptr, f->sbc_devfont);
    DestroyLogFont(f);
    PLOGFONT plain = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'n', 'n', 'n', 13, 0);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(1, plain->mbc_scale);
    EXPECT_EQ(4, plain->size);
    DestroyLogFont(plain);
}

TEST_F(FontCore, CreateLogFontPrefersTypeFamilyThenSize) {
    Add("rbf-other-rrnnnn-4-4-UTF-8");
    Add("kpf-font-rrnnnn-4-4-UTF-8");
    Add("kpf-other-rrnnnn-4-4-UTF-8");
    // Of three fonts of the same size and charset, the one matching both type and family is taken.
    PLOGFONT f = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0);
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("kpf-font-rrnnnn-4-4-UTF-8", f->mbc_devfont->name);
    DestroyLogFont(f);
    // No font of that family: still a font of the charset.
    f = CreateLogFont("kpf", "nosuch", "UTF-8", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, strncmp(f->mbc_devfont->name, "kpf-", 4));
    DestroyLogFont(f);
}

TEST_F(FontCore, CreateLogFontFailsWithoutAFontOfTheCharset) {
    // No font at all, then only an ISO8859-1 font, both give null for UTF-8, and an unknown
    // charset is reported on stderr by name.
    EXPECT_EQ(nullptr, CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0));
    Add("kpf-font-rrnnnn-4-4-ISO8859-1");
    EXPECT_EQ(nullptr, CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, CreateLogFont("kpf", "font", "KOI8-R", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("KOI8-R"));
    PLOGFONT f = CreateLogFont("kpf", "font", "ISO8859-1", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0);
    ASSERT_NE(nullptr, f);
    // An ISO8859-1 request fills the single-byte slot; destroying null is accepted.
    EXPECT_NE(nullptr, f->sbc_devfont);
    DestroyLogFont(f);
    DestroyLogFont(nullptr);
}

TEST_F(FontCore, OneDeviceFontPerCharsetSharingTheData) {
    // A name with two charsets yields two device fonts sharing one data pointer, and only one of
    // them is marked to unload it.
    Add("kpf-font-rrnnnn-4-4-UTF-8,ISO8859-1");
    int count = 0;
    int unloaders = 0;
    struct Ctx {
        int* count;
        int* unloaders;
        void* data;
    } ctx{&count, &unloaders, nullptr};
    font_ForEachDevFont(
        [](DEVFONT* df, void* p) {
            Ctx* c = static_cast<Ctx*>(p);
            ++*c->count;
            *c->unloaders += df->need_unload ? 1 : 0;
            if (c->data == nullptr) {
                c->data = df->data;
            }
            EXPECT_EQ(c->data, df->data);
        },
        &ctx);
    EXPECT_EQ(2, count);
    EXPECT_EQ(1, unloaders);
    // Deleting by name unloads the shared data once, the call after the initial load.
    font_DelDevFont("kpf-font-rrnnnn-4-4-UTF-8,ISO8859-1");
    ASSERT_EQ(2u, tfe_calls.size());
    EXPECT_EQ("unload 1", tfe_calls[1]);
    // A name whose only charset is unknown adds no device font.
    EXPECT_EQ(0, font_AddDevFont("kpf-font-rrnnnn-4-4-KOI8-R", &tfe_ops, &ctx));
}

// ---- The section loader and the GDI start-up ----

struct SectionCase {
    // A [kpf] section, the loader's expected result and how many loads it should attempt.
    const char* name;
    const char* cfg;
    BOOL ok;
    int loads;
};

class SectionLoader : public FontCore, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionLoader, LoadsTheListedFonts) {
    cfg_ = UseConfig(GetParam().cfg);
    testing::internal::CaptureStderr();
    // stderr is captured only to keep the loader's messages out of the output.
    BOOL ok = font_InitSpecificalFonts("kpf");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetParam().ok, ok);
    int loads = 0;
    for (auto& c : tfe_calls) {
        // Counts the engine calls that begin with "load ".
        loads += c.rfind("load ", 0) == 0;
    }
    EXPECT_EQ(GetParam().loads, loads);
    font_TermSpecificalFonts("kpf");
}

// A missing section or font_number, a non-numeric or negative count give FALSE and zero gives
// TRUE; entries with an unknown type or charset, no file or no name are skipped unloaded, and the
// result is TRUE when any listed font loads, as one_of_two against none_loads shows.
INSTANTIATE_TEST_SUITE_P(
    Sections, SectionLoader,
    ::testing::Values(
        SectionCase{"no_section", "[system]\nx=1\n", FALSE, 0},
        SectionCase{"no_number", "[kpf]\nname0=kpf-a-rrnnnn-4-4-UTF-8\n", FALSE, 0},
        SectionCase{"bad_number", "[kpf]\nfont_number=two\n", FALSE, 0},
        SectionCase{"negative", "[kpf]\nfont_number=-1\n", FALSE, 0},
        SectionCase{"zero", "[kpf]\nfont_number=0\n", TRUE, 0},
        SectionCase{"one",
                    "[kpf]\nfont_number=1\nname0=kpf-a-rrnnnn-4-4-UTF-8\nfontfile0=/f/a.ufl\n",
                    TRUE, 1},
        SectionCase{
            "none_loads",
            "[kpf]\nfont_number=1\nname0=kpf-a-rrnnnn-4-4-UTF-8\nfontfile0=/f/missing.ufl\n", FALSE,
            1},
        SectionCase{"skips_bad_entries",
                    "[kpf]\nfont_number=5\n"
                    "name0=ttf-a-rrnnnn-4-4-UTF-8\nfontfile0=/f/a\n"   // unknown type
                    "name1=kpf-a-rrnnnn-4-4-KOI8-R\nfontfile1=/f/a\n"  // unknown charset
                    "name2=kpf-a-rrnnnn-4-4-UTF-8\n"                   // no file
                    "fontfile3=/f/b\n"                                 // no name
                    "name4=kpf-b-rrnnnn-4-4-UTF-8\nfontfile4=/f/missing\n",
                    FALSE, 1},
        SectionCase{"one_of_two",
                    "[kpf]\nfont_number=2\nname0=kpf-a-rrnnnn-4-4-UTF-8\nfontfile0=/f/missing\n"
                    "name1=kpf-b-rrnnnn-4-4-UTF-8\nfontfile1=/f/b\n",
                    TRUE, 2}),
    [](const ::testing::TestParamInfo<SectionCase>& tp) { return std::string(tp.param.name); });

TEST_F(FontCore, InitAndTermGdiInTheirOrder) {
    cfg_ = UseConfig(
        "[kpf]\nfont_number=1\nname0=kpf-k-rrnnnn-4-4-UTF-8\nfontfile0=/f/k\n"
        "[rawbitmapfonts]\nfont_number=1\nname0=rbf-r-rrnnnn-4-4-ISO8859-1\nfontfile0=/f/r\n");
    // GDI start loads the [kpf] fonts before the [rawbitmapfonts] ones, and shutdown unloads them
    // in reverse order.
    ASSERT_TRUE(mg_InitGDI());
    mg_TermGDI();
    std::vector<std::string> want = {"load kpf-k-rrnnnn-4-4-UTF-8 /f/k",
                                     "load rbf-r-rrnnnn-4-4-ISO8859-1 /f/r", "unload 2",
                                     "unload 1"};
    EXPECT_EQ(want, tfe_calls);
}

TEST_F(FontCore, FailedGdiStartLeavesNoFontBehind) {
    cfg_ = UseConfig(
        "[kpf]\nfont_number=1\nname0=kpf-k-rrnnnn-4-4-UTF-8\nfontfile0=/f/k\n"
        "[rawbitmapfonts]\nfont_number=-1\n");
    testing::internal::CaptureStderr();
    // The negative count in the second section makes start-up fail, and the font already loaded
    // from the first section is unloaded before it returns.
    EXPECT_FALSE(mg_InitGDI());
    testing::internal::GetCapturedStderr();
    std::vector<std::string> want = {"load kpf-k-rrnnnn-4-4-UTF-8 /f/k", "unload 1"};
    EXPECT_EQ(want, tfe_calls);
}

}  // namespace
