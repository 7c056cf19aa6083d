// Drawing on the dummy engine: boxes, lines, text, clipping and bad handles.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "gui/devfont.h"
#include "gui/gal.h"
#include "gui/gdi.h"
#include "guiport/display/sync.h"
#include "tests/gui-gdi/test_font_engine.h"

namespace {

// Both colours differ from 0, the value every screen pixel holds right after SetUp, so counting
// either colour with Cover finds only what the test itself drew.
const gal_pixel kRed = 0xFFFF0000u;
const gal_pixel kGrey = 0xFFD3D3D3u;

// Reads the 32-bit pixel at (x, y): the row starts pitch bytes per row into pixels and is then
// indexed as Uint32, so this only fits 32bpp modes; callers must keep x and y inside the screen,
// since nothing here checks them.
gal_pixel At(int x, int y) {
    return static_cast<const Uint32*>(
        static_cast<const void*>(__gal_screen->pixels + y * __gal_screen->pitch))[x];
}

// Pixels of the screen that hold color, with their bounding box.
struct Coverage {
    // Number of screen pixels equal to the colour asked for.
    int count = 0;
    // Half-open bounding box of those pixels (right and bottom exclusive), or all zeros when count
    // is 0.
    RECT box = {0, 0, 0, 0};
};
Coverage Cover(gal_pixel color) {
    Coverage c;
    // Sentinels: the mins start huge and the maxes start at -1, so the first matching pixel sets
    // all four edges.
    c.box = {1 << 30, 1 << 30, -1, -1};
    for (int y = 0; y < __gal_screen->h; ++y) {
        for (int x = 0; x < __gal_screen->w; ++x) {
            if (At(x, y) == color) {
                ++c.count;
                c.box.left = std::min(c.box.left, x);
                c.box.top = std::min(c.box.top, y);
                // Right and bottom take x + 1 and y + 1 so the box is half-open: a single pixel at
                // (7, 7) gives {7, 7, 8, 8}.
                c.box.right = std::max(c.box.right, x + 1);
                c.box.bottom = std::max(c.box.bottom, y + 1);
            }
        }
    }
    // With no match the sentinels would remain, so the box is reset to zeros and tests can compare
    // an empty result against {0, 0, 0, 0}.
    if (c.count == 0) {
        c.box = {0, 0, 0, 0};
    }
    return c;
}

// Every test gets a new configuration file selecting the dummy engine at 640 x 160 and 32bpp, a
// started GAL, and hdc_, a client DC covering the whole screen; TearDown undoes these steps in
// reverse order.
class DummyScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        // UseConfig writes the text to a temporary file and points ETCFILEPATH at it, so it has to
        // run before mg_InitGAL; the returned path is unlinked in TearDown.
        cfg_ = UseConfig("[system]\ngal_engine=dummy\n[dummy]\ndefaultmode=640x160-32bpp\n");
        ASSERT_EQ(0, mg_InitGAL());
        ASSERT_NE(nullptr, __gal_screen);
        RECT whole = {0, 0, 640, 160};
        hdc_ = mg_CreateClientDC(&whole);
        ASSERT_NE(HDC_INVALID, hdc_);
    }
    void TearDown() override {
        mg_ReleaseDC(hdc_);
        mg_TermGAL();
        unlink(cfg_.c_str());
    }
    std::string cfg_;
    HDC hdc_ = HDC_INVALID;
};

TEST_F(DummyScreen, ScreenHasTheConfiguredMode) {
    EXPECT_EQ(640, __gal_screen->w);
    EXPECT_EQ(160, __gal_screen->h);
    // A pitch of exactly w * 4 means rows carry no padding, which matches the file size
    // SaveScreenWritesRawRows expects.
    EXPECT_EQ(640 * 4, __gal_screen->pitch);
    // The screen starts out all zero, and the Cover-based checks depend on this.
    EXPECT_EQ(0u, At(0, 0));
}

TEST_F(DummyScreen, FillBoxStaysInsideTheClientArea) {
    // Clipped to the screen, only x 600 to 639 (40 columns) and y 150 to 159 (10 rows) remain,
    // which is the 400 pixels expected below.
    RECT client = {600, 150, 700, 200};  // reaches past the screen's right and bottom edges
    HDC dc = mg_CreateClientDC(&client);
    SetBrushColor(dc, kRed);
    // FillBox still returns 0 when clipping removes most of the box, and the box's negative origin
    // is clipped away as well.
    EXPECT_EQ(0, FillBox(dc, -10, -10, 500, 500));
    Coverage c = Cover(kRed);
    EXPECT_EQ(40 * 10, c.count);
    EXPECT_EQ(600, c.box.left);
    EXPECT_EQ(150, c.box.top);
    EXPECT_EQ(640, c.box.right);
    EXPECT_EQ(160, c.box.bottom);
    mg_ReleaseDC(dc);
}

TEST_F(DummyScreen, FillBoxUsesClientCoordinates) {
    RECT client = {100, 20, 200, 60};
    HDC dc = mg_CreateClientDC(&client);
    SetBrushColor(dc, kRed);
    // Coordinates are relative to the client origin: (5, 6) lands at (105, 26), and 7 x 8 gives 56
    // pixels.
    FillBox(dc, 5, 6, 7, 8);
    Coverage c = Cover(kRed);
    EXPECT_EQ(7 * 8, c.count);
    EXPECT_EQ(105, c.box.left);
    EXPECT_EQ(26, c.box.top);
    EXPECT_EQ(0, FillBox(dc, 0, 0, 0, 10));   // empty: nothing drawn
    EXPECT_EQ(0, FillBox(dc, 0, 0, -5, 10));  // negative: nothing drawn
    // The count is unchanged, which confirms the zero-width and negative-width boxes drew nothing.
    EXPECT_EQ(7 * 8, Cover(kRed).count);
    mg_ReleaseDC(dc);
}

// One line-drawing case: name becomes the test's name suffix, width is the pen width, the
// endpoints are passed to LineEx, and count and box are the expected Cover result (zeros when
// nothing is drawn).
struct LineCase {
    const char* name;
    unsigned width;
    int x0, y0, x1, y1;
    int count;
    RECT box;
};

class LineTest : public DummyScreen, public ::testing::WithParamInterface<LineCase> {};

// Each parameter runs on its own fresh DummyScreen, so Cover sees only this line's pixels.
TEST_P(LineTest, CoversThePenBand) {
    const LineCase& c = GetParam();
    SetPenColor(hdc_, kGrey);
    SetPenWidth(hdc_, c.width);
    LineEx(hdc_, c.x0, c.y0, c.x1, c.y1);
    Coverage got = Cover(kGrey);
    EXPECT_EQ(c.count, got.count);
    EXPECT_EQ(c.box.left, got.box.left);
    EXPECT_EQ(c.box.top, got.box.top);
    EXPECT_EQ(c.box.right, got.box.right);
    EXPECT_EQ(c.box.bottom, got.box.bottom);
}

// The cases pin down how the band is placed: a width-10 horizontal pen at y 72 covers rows 67 to
// 76, and its end column is left out (x 0 to 500 gives right 500); a width-1 pen includes both
// ends (3 to 12 is 10 pixels); width 4 at x 20 covers 18 to 21; a zero-length width-10 line draws
// nothing while a width-1 point draws one pixel; and a line entirely above the screen draws
// nothing despite its huge coordinates.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTest,
    ::testing::Values(
        // The progress bar: y = 72, x 0 to 500, pen width 10.
        LineCase{"bar", 10, 0, 72, 500, 72, 500 * 10, {0, 67, 500, 77}},
        LineCase{"bar_fill_7pct", 10, 0, 72, 35, 72, 35 * 10, {0, 67, 35, 77}},
        LineCase{"bar_fill_0pct", 10, 0, 72, 0, 72, 0, {0, 0, 0, 0}},
        LineCase{"one_pixel_both_ends", 1, 3, 5, 12, 5, 10, {3, 5, 13, 6}},
        LineCase{"one_pixel_diagonal", 1, 0, 0, 4, 4, 5, {0, 0, 5, 5}},
        LineCase{"one_pixel_backwards", 1, 12, 9, 3, 9, 10, {3, 9, 13, 10}},
        LineCase{"one_pixel_point", 1, 7, 7, 7, 7, 1, {7, 7, 8, 8}},
        LineCase{"vertical_width_4", 4, 20, 0, 20, 8, 32, {18, 0, 22, 8}},
        LineCase{"clipped_at_screen_edge", 10, 600, 100, 900, 100, 40 * 10, {600, 95, 640, 105}},
        LineCase{"far_outside", 1, -100000, -5, 100000, -5, 0, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<LineCase>& tp) { return std::string(tp.param.name); });

// Every call on a bogus, invalid or already released handle must fail without drawing: FillBox
// returns -1, DrawText returns 0, and LineEx and mg_ReleaseDC leave the screen untouched.
TEST_F(DummyScreen, BadHandlesAreRefused) {
    HDC bogus = (HDC)0x1234;
    EXPECT_EQ(-1, FillBox(bogus, 0, 0, 10, 10));
    EXPECT_EQ(-1, FillBox(HDC_INVALID, 0, 0, 10, 10));
    LineEx(bogus, 0, 0, 10, 10);
    EXPECT_EQ(0, DrawText(bogus, "A", -1, nullptr, DT_CENTER));
    mg_ReleaseDC(bogus);
    RECT r = {0, 0, 10, 10};
    HDC dc = mg_CreateClientDC(&r);
    mg_ReleaseDC(dc);
    mg_ReleaseDC(dc);  // a second release is ignored
    // After release the handle is stale, and FillBox refuses it like any unknown value.
    EXPECT_EQ(-1, FillBox(dc, 0, 0, 1, 1));
    // The conditional is 0 only when all 640 * 160 pixels are still zero, which proves none of the
    // refused calls above painted anything.
    EXPECT_EQ(0, Cover(0u).count == 640 * 160 ? 0 : 1);
}

TEST_F(DummyScreen, ScreenDcDrawsInScreenCoordinates) {
    // HDC_SCREEN draws in screen coordinates with no client offset; the 100 x 100 box at (630,
    // 150) is clipped to 10 x 10, which is 100 pixels.
    SetBrushColor(HDC_SCREEN, kRed);
    FillBox(HDC_SCREEN, 630, 150, 100, 100);
    EXPECT_EQ(10 * 10, Cover(kRed).count);
}

// The dump is the bare pixel rows: the file is exactly w * h * 4 bytes, and the first two words
// are pixels (0, 0) and (1, 0), the second of which was filled red through hdc_, whose origin is
// the screen's.
TEST_F(DummyScreen, SaveScreenWritesRawRows) {
    SetBrushColor(hdc_, kRed);
    FillBox(hdc_, 1, 0, 1, 1);
    char path[] = "/tmp/gui-gdi-frame-XXXXXX";
    // mkstemp only reserves a unique name; the descriptor is closed at once, and GAL_SaveScreen
    // writes the file again by its path.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(0, GAL_SaveScreen(path));
    FILE* f = fopen(path, "rb");
    ASSERT_NE(nullptr, f);
    // Filled with 1s, so a short read cannot pass as the zeros expected at px[0].
    Uint32 px[2] = {1, 1};
    ASSERT_EQ(2u, fread(px, 4, 2, f));
    fseek(f, 0, SEEK_END);
    EXPECT_EQ(640L * 160 * 4, ftell(f));
    fclose(f);
    unlink(path);
    EXPECT_EQ(0u, px[0]);
    EXPECT_EQ(kRed, px[1]);
    EXPECT_EQ(-1, GAL_SaveScreen("/nonexistent-dir/frame"));
}

TEST_F(DummyScreen, DummyEngineHasNoSync) {
    GAL_Rect r = {0, 0, 10, 10};
    GAL_SyncRect(&r);  // nothing to do, nothing breaks
    // The dummy engine leaves SyncRect null, so GAL_SyncRect above must cope with a device that
    // has no sync.
    EXPECT_EQ(nullptr, current_video->SyncRect);
}

// ---- Text ----

class TextTest : public DummyScreen {
  protected:
    // Resets the test engine's log and ids, puts tfe_ops into font-ops slot 0, and registers one
    // device font whose data comes from tfe_ops' own loader; the file name "f" does not contain
    // "missing", so the load succeeds.
    void SetUp() override {
        DummyScreen::SetUp();
        tfe_reset();
        // Keeps the previous ops so TearDown can restore them after font_ResetDevFont has dropped
        // the device font that uses tfe_ops.
        saved_ = __mg_fontops_infos[0].fontops;
        __mg_fontops_infos[0].fontops = &tfe_ops;
        ASSERT_EQ(1, font_AddDevFont("kpf-font-rrncnn-4-4-UTF-8", &tfe_ops,
                                     tfe_ops.load_font_data("kpf-font-rrncnn-4-4-UTF-8", "f")));
    }
    void TearDown() override {
        font_ResetDevFont();
        __mg_fontops_infos[0].fontops = saved_;
        DummyScreen::TearDown();
    }
    FONTOPS* saved_ = nullptr;
};

TEST_F(TextTest, DrawTextCentresAtTheTopOfTheRectangle) {
    // Without the 'S' that the scaling test passes, the engine's size() sets scale 1, so glyphs
    // are 4 x 4 with advance 5.
    PLOGFONT f = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0);
    ASSERT_NE(nullptr, f);
    SelectFont(hdc_, f);
    SetTextColor(hdc_, kGrey);
    SetBkMode(hdc_, BM_TRANSPARENT);
    RECT r = {100, 10, 200, 40};
    // "A": 4 x 4 solid, advance 5; centred: left = 100 + (100 - 5) / 2 = 147.
    EXPECT_EQ(4, DrawText(hdc_, "A", -1, &r, DT_CENTER));
    Coverage c = Cover(kGrey);
    EXPECT_EQ(16, c.count);
    EXPECT_EQ(147, c.box.left);
    // DT_CENTER centres only horizontally: the glyph's top row lands on the rectangle's top, y 10.
    EXPECT_EQ(10, c.box.top);
    EXPECT_EQ(151, c.box.right);
    EXPECT_EQ(14, c.box.bottom);
    DestroyLogFont(f);
}

TEST_F(TextTest, LeftAlignedTextWithScaleAndMissingGlyph) {
    // Asked for size 8 with automatic scaling: scale 2, glyphs 8 x 8.
    PLOGFONT f = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'S', 'n', 'n', 8, 0);
    ASSERT_NE(nullptr, f);
    // font_GetBestScaleFactor(4, 8) gives 2, and it lands in mbc_scale, so the UTF-8 charset takes
    // the multibyte branch of the engine's Scale; f->size is 4 * 2.
    EXPECT_EQ(2, f->mbc_scale);
    EXPECT_EQ(8, f->size);
    SelectFont(hdc_, f);
    SetTextColor(hdc_, kGrey);
    SetBkMode(hdc_, BM_TRANSPARENT);
    RECT r = {0, 100, 640, 160};
    // 'B' (left column, 2 pixels wide when scaled), then 'x' (missing: the top row of '?'
    // scaled into its box), then 'A' solid after advance 10 + 5.
    DrawText(hdc_,
             "Bx\xC3\xA9"
             "A",
             -1, &r, DT_LEFT);
    // Row 100 is the rectangle's top; 'B' scaled by 2 fills x 0 to 1 over rows 100 to 107, and its
    // advance of 4 * 2 + 2 = 10 starts the next glyph at x 10.
    EXPECT_EQ(kGrey, At(0, 100));
    EXPECT_EQ(kGrey, At(1, 107));
    EXPECT_EQ(0u, At(2, 100));
    EXPECT_EQ(kGrey, At(10, 100));  // '?' top row at x 10, rows 100-101
    EXPECT_EQ(kGrey, At(17, 101));
    // The '?' top row scaled by 2 covers only rows 100 and 101.
    EXPECT_EQ(0u, At(10, 102));
    // U+00E9 is missing too: advance 5 from 15; 'A' from x 20.
    EXPECT_EQ(kGrey, At(20, 100));
    EXPECT_EQ(kGrey, At(27, 107));
    EXPECT_EQ(0u, At(28, 100));
    // Counts A's 8 x 8 block at x 20 to 27, rows 100 to 107, to confirm that all 64 pixels are
    // solid.
    EXPECT_EQ(8 * 8, [] {
        int n = 0;
        for (int y = 100; y < 108; ++y)
            for (int x = 20; x < 28; ++x)
                n += At(x, y) == kGrey;
        return n;
    }());
    DestroyLogFont(f);
}

// SetBkMode is not called, so the default mode is opaque: the red background fills the part of the
// 3 x 3 rectangle that the 'B' column leaves empty, and the glyph's fourth row and column are
// clipped.
TEST_F(TextTest, OpaqueBackgroundAndClipToRectangle) {
    PLOGFONT f = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0);
    SelectFont(hdc_, f);
    SetTextColor(hdc_, kGrey);
    SetBkColor(hdc_, kRed);
    RECT r = {0, 0, 3, 3};  // smaller than one glyph
    DrawText(hdc_, "B", -1, &r, DT_LEFT);
    EXPECT_EQ(kGrey, At(0, 0));
    EXPECT_EQ(kRed, At(1, 0));  // opaque background inside the rectangle
    EXPECT_EQ(0u, At(3, 0));    // clipped
    EXPECT_EQ(0u, At(0, 3));
    DestroyLogFont(f);
}

// Here a device font is registered but no logical font is selected into hdc_; DrawText is expected
// to return 0 and paint nothing, even with an opaque background.
TEST_F(TextTest, NoFontDrawsNothing) {
    RECT r = {0, 0, 100, 100};
    SetBkMode(hdc_, BM_OPAQUE);
    EXPECT_EQ(0, DrawText(hdc_, "AAAA", -1, &r, DT_CENTER));
    EXPECT_EQ(640 * 160, Cover(0u).count);
}

TEST_F(TextTest, MultipleLinesAndCount) {
    PLOGFONT f = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'n', 'n', 'n', 4, 0);
    SelectFont(hdc_, f);
    SetTextColor(hdc_, kGrey);
    SetBkMode(hdc_, BM_TRANSPARENT);
    RECT r = {0, 0, 100, 100};
    // A count of 3 stops after "A\nA": two 4-pixel lines give height 8 and two 16-pixel glyphs;
    // the second 'A' starts at (0, 4), and (5, 4) stays empty because the rest of the string is
    // not drawn.
    EXPECT_EQ(8, DrawText(hdc_, "A\nAAAA", 3, &r, DT_LEFT));  // count 3: "A\nA"
    EXPECT_EQ(32, Cover(kGrey).count);
    EXPECT_EQ(kGrey, At(0, 4));
    EXPECT_EQ(0u, At(5, 4));
    DestroyLogFont(f);
}

// ---- Shadow engine over a memory screen ----

TEST(ShadowEngine, CopiesWhatWasDrawnToTheRealScreen) {
    // A 64 x 32 shadow surface over a 48 x 48 dummy real screen; this test runs its own init, term
    // and cleanup instead of using the fixture.
    std::string cfg = UseConfig(
        "[system]\ngal_engine=shadow\n[shadow]\ndefaultmode=64x32-32bpp\nreal_engine=dummy\n"
        "[dummy]\ndefaultmode=48x48-32bpp\n");
    ASSERT_EQ(0, mg_InitGAL());
    GAL_VideoDevice* real = SHADOW_GetRealDevice(current_video);
    ASSERT_NE(nullptr, real);
    SetBrushColor(HDC_SCREEN, kRed);
    // The fill covers x 40 to 63 and y 10 to 14 on the shadow surface; after the flush, the real
    // screen shows only x 40 to 47, its last columns.
    FillBox(HDC_SCREEN, 40, 10, 30, 5);
    SHADOW_FlushPending(current_video);
    const GAL_Surface* s = real->screen;
    // Same addressing as At, but on the real device's surface rather than __gal_screen.
    auto px = [s](int x, int y) {
        return static_cast<const Uint32*>(static_cast<const void*>(s->pixels + y * s->pitch))[x];
    };
    EXPECT_EQ(kRed, px(40, 10));
    EXPECT_EQ(kRed, px(47, 14));
    EXPECT_EQ(0u, px(39, 10));
    EXPECT_EQ(0u, px(40, 15));
    GAL_Rect r = {0, 0, 10, 10};
    GAL_SyncRect(&r);  // the dummy real engine has no sync: nothing happens
    mg_TermGAL();
    unlink(cfg.c_str());
}

struct BadConfig {
    const char* name;
    const char* text;
};

// Each bad configuration must make mg_InitGAL return -1, print a line containing "GAL" to standard
// error, and leave both __gal_screen and current_video null.
class GalConfig : public ::testing::TestWithParam<BadConfig> {};

TEST_P(GalConfig, IsRefusedWithALine) {
    std::string cfg = UseConfig(GetParam().text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, mg_InitGAL());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("GAL")) << err;
    EXPECT_EQ(nullptr, __gal_screen);
    EXPECT_EQ(nullptr, current_video);
    unlink(cfg.c_str());
}

// The cases cover a missing or unknown engine name, a mode that is absent, unparsable, 16bpp, zero
// wide or huge, and a shadow engine without a real engine or with shadow as its own real engine.
INSTANTIATE_TEST_SUITE_P(
    Bad, GalConfig,
    ::testing::Values(
        BadConfig{"no_engine", "[system]\nfoo=1\n"},
        BadConfig{"unknown_engine", "[system]\ngal_engine=vnc\n"},
        BadConfig{"no_mode", "[system]\ngal_engine=dummy\n[dummy]\nx=1\n"},
        BadConfig{"16bpp", "[system]\ngal_engine=dummy\n[dummy]\ndefaultmode=64x32-16bpp\n"},
        BadConfig{"garbage_mode", "[system]\ngal_engine=dummy\n[dummy]\ndefaultmode=big\n"},
        BadConfig{"zero_width", "[system]\ngal_engine=dummy\n[dummy]\ndefaultmode=0x32-32bpp\n"},
        BadConfig{"huge", "[system]\ngal_engine=dummy\n[dummy]\ndefaultmode=99999x32-32bpp\n"},
        BadConfig{"shadow_no_real",
                  "[system]\ngal_engine=shadow\n[shadow]\ndefaultmode=64x32-32bpp\n"},
        BadConfig{"shadow_of_shadow",
                  "[system]\ngal_engine=shadow\n[shadow]\ndefaultmode=64x32-32bpp\nreal_engine="
                  "shadow\n"}),
    [](const ::testing::TestParamInfo<BadConfig>& tp) { return std::string(tp.param.name); });

}  // namespace
