// The frame-buffer and shadow engines on a file-backed fake frame buffer, inside the sandbox:
// initialisation requests, the sync step's flush and pan, and 32-bit ARGB only.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fakedev.h"
#include "gui/gal.h"
#include "gui/gdi.h"
#include "gui/minigui.h"
#include "gui/window.h"
#include "guiport/display/sync.h"
#include "sandbox.h"
#include "tests/gui-gdi/test_font_engine.h"

namespace {

// Builds a mode whose virtual size equals the visible one, with 32-bit pixels holding blue in bits
// 0-7, green 8-15, red 16-23 and alpha 24-31, that is 0xAARRGGBB words; each field is {offset,
// length, msb_right}.
struct fb_var_screeninfo Argb(unsigned w, unsigned h) {
    struct fb_var_screeninfo v;
    memset(&v, 0, sizeof v);
    v.xres = v.xres_virtual = w;
    v.yres = v.yres_virtual = h;
    v.bits_per_pixel = 32;
    v.red = {16, 8, 0};
    v.green = {8, 8, 0};
    v.blue = {0, 8, 0};
    v.transp = {24, 8, 0};
    return v;
}

class FbconTest : public ::testing::Test {
  protected:
    // When SetUp returns early, ready_ stays false and TearDown does nothing, so a skipped test
    // never shuts down a GAL it did not start.
    void SetUp() override {
        OTA_REQUIRE_SANDBOX();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for the sandbox's device files";
        }
        fakedev_reset();
        fb_ = ota_test::ScratchDir() + "/fb0";
        // fb_sync is taken from FB_SYNC at init, so it is cleared here and tests that need it set
        // it before Start; FRAMEBUFFER points the engine at the scratch file instead of a real
        // device.
        unsetenv("FB_SYNC");
        setenv("FRAMEBUFFER", fb_.c_str(), 1);
        ready_ = true;
    }
    void TearDown() override {
        if (!ready_) {
            return;
        }
        // The GAL is shut down first, while the fake device is still registered, and only then is
        // the fake state reset and the file removed.
        mg_TermGAL();
        unsetenv("FB_SYNC");
        unsetenv("FRAMEBUFFER");
        fakedev_reset();
        unlink(fb_.c_str());
        if (!cfg_.empty()) {
            unlink(cfg_.c_str());
        }
    }
    // Registers the fake frame buffer and starts the engine named.
    int Start(const struct fb_var_screeninfo& v, const char* cfg) {
        // The fix info declares packed true-colour pixels; the log is cleared last, so it holds
        // only the requests made by mg_InitGAL.
        struct fb_fix_screeninfo f;
        memset(&f, 0, sizeof f);
        f.type = FB_TYPE_PACKED_PIXELS;
        f.visual = FB_VISUAL_TRUECOLOR;
        EXPECT_EQ(0, fakedev_add_fb(fb_.c_str(), &v, &f));
        cfg_ = UseConfig(cfg);
        fakedev_log_clear();
        return mg_InitGAL();
    }
    // The default size matches the defaultmode line in the config.
    int StartFbcon(unsigned w = 480, unsigned h = 272) {
        return Start(Argb(w, h),
                     "[system]\ngal_engine=fbcon\n[fbcon]\ndefaultmode=480x272-32bpp\n");
    }
    // Keeps only the request codes, in the order issued, dropping their arguments.
    std::vector<uint32_t> Requests() {
        std::vector<uint32_t> r;
        for (const fakedev_call& c : fakedev_log()) {
            r.push_back(c.request);
        }
        return r;
    }
    bool ready_ = false;
    std::string fb_;
    std::string cfg_;
};

TEST_F(FbconTest, InitAsksForTheCachedMappingBeforeMapping) {
    // Init makes exactly three requests, with cache enabling between the two screen-info reads and
    // its argument 1; pitch is 480 x 4 = 1920 bytes. Without FB_SYNC fb_sync is 0, yet SyncRect is
    // still FB_SyncRect.
    ASSERT_EQ(0, StartFbcon());
    std::vector<uint32_t> want = {FBIOGET_FSCREENINFO, FBIO_ENABLE_CACHE, FBIOGET_VSCREENINFO};
    EXPECT_EQ(want, Requests());
    std::vector<fakedev_call> log = fakedev_log();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(1u, log[1].words[0]);
    EXPECT_EQ(480, __gal_screen->w);
    EXPECT_EQ(272, __gal_screen->h);
    EXPECT_EQ(480 * 4, __gal_screen->pitch);
    EXPECT_EQ(0, current_video->hidden->fb_sync);
    EXPECT_EQ(FB_SyncRect, current_video->SyncRect);
}

TEST_F(FbconTest, DrawingLandsInTheFrameBufferFile) {
    ASSERT_EQ(0, StartFbcon());
    // FillBox at client (0, 0) lands at screen (350, 83), so the pixel sits at byte (83 x 480 +
    // 350) x 4 = 160760 of the file, which shows the mapping writes through to the file.
    RECT client = {350, 83, 480, 237};
    HDC dc = mg_CreateClientDC(&client);
    SetBrushColor(dc, 0xFF112233u);
    FillBox(dc, 0, 0, 1, 1);
    mg_ReleaseDC(dc);
    FILE* f = fopen(fb_.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    fseek(f, (83L * 480 + 350) * 4, SEEK_SET);
    Uint32 px = 0;
    ASSERT_EQ(1u, fread(&px, 4, 1, f));
    fclose(f);
    EXPECT_EQ(0xFF112233u, px);
}

TEST_F(FbconTest, NoRequestWithoutFbSync) {
    ASSERT_EQ(0, StartFbcon());
    fakedev_log_clear();
    GAL_Rect r = {10, 20, 100, 50};
    // With fb_sync off the sync step issues no request at all.
    GAL_SyncRect(&r);
    EXPECT_TRUE(fakedev_log().empty()) << fakedev_log_text();
}

TEST_F(FbconTest, EmptyFbSyncFlushesTheWholeFrameThenPans) {
    // An empty FB_SYNC still turns fb_sync on.
    setenv("FB_SYNC", "", 1);
    ASSERT_EQ(0, StartFbcon());
    EXPECT_EQ(1, current_video->hidden->fb_sync);
    fakedev_log_clear();
    GAL_Rect r = {10, 20, 100, 50};
    GAL_SyncRect(&r);
    std::vector<fakedev_call> log = fakedev_log();
    ASSERT_EQ(3u, log.size()) << fakedev_log_text();
    EXPECT_EQ(FBIOGET_VSCREENINFO, log[0].request);
    EXPECT_EQ((uint32_t)FBIO_CACHE_SYNC, log[1].request);
    // The flush starts at the mapping and spans the whole mode, while the pan carries the
    // rectangle's x, y, w and h as given.
    EXPECT_EQ((uint32_t)(uintptr_t)current_video->hidden->mapped_mem, log[1].words[0]);
    EXPECT_EQ(522240u, log[1].words[1] - log[1].words[0]);  // 480 x 272 x 4, whatever the rect
    EXPECT_EQ(FBIOPAN_DISPLAY, log[2].request);
    EXPECT_EQ(10u, log[2].words[0]);
    EXPECT_EQ(20u, log[2].words[1]);
    EXPECT_EQ(100u, log[2].words[2]);
    EXPECT_EQ(50u, log[2].words[3]);
    EXPECT_EQ(0u, log[2].yoffset);
}

// One sync rectangle and whether a cache flush is expected for it; name becomes the test name's
// suffix.
struct EdgeCase {
    const char* name;
    GAL_Rect rect;
    bool flushed;
};

class FbconEdges : public FbconTest, public ::testing::WithParamInterface<EdgeCase> {};

// Each sync reads the mode and ends with a pan carrying the rectangle, and flushes only for the
// cases marked flushed.
TEST_P(FbconEdges, FlushOnlyInsideTheModeButAlwaysPan) {
    setenv("FB_SYNC", "1", 1);
    ASSERT_EQ(0, StartFbcon());
    fakedev_log_clear();
    GAL_SyncRect(&GetParam().rect);
    std::vector<uint32_t> want = {FBIOGET_VSCREENINFO};
    if (GetParam().flushed) {
        want.push_back(FBIO_CACHE_SYNC);
    }
    want.push_back(FBIOPAN_DISPLAY);
    EXPECT_EQ(want, Requests()) << fakedev_log_text();
    std::vector<fakedev_call> log = fakedev_log();
    const fakedev_call& pan = log.back();
    EXPECT_EQ((uint32_t)GetParam().rect.x, pan.words[0]);
    EXPECT_EQ((uint32_t)GetParam().rect.h, pan.words[3]);
}

// Against 480 x 272: 380 + 100 = 480 and 172 + 100 = 272 still flush, while 481 or 273 do not; x +
// w = -5 does not flush but -10 + 20 = 10 does, and the window at 350 with width 580 ends at 930,
// past 480, so it is not flushed.
INSTANTIATE_TEST_SUITE_P(
    Edges, FbconEdges,
    ::testing::Values(EdgeCase{"whole_screen", {0, 0, 480, 272}, true},
                      EdgeCase{"ends_at_right_and_bottom", {380, 172, 100, 100}, true},
                      EdgeCase{"one_more_right", {381, 172, 100, 100}, false},
                      EdgeCase{"one_more_bottom", {380, 173, 100, 100}, false},
                      EdgeCase{"negative_end", {-10, 0, 5, 5}, false},
                      EdgeCase{"negative_origin_positive_end", {-10, 0, 20, 5}, true},
                      EdgeCase{"progress_window_off_screen", {350, 83, 580, 154}, false}),
    [](const ::testing::TestParamInfo<EdgeCase>& tp) { return std::string(tp.param.name); });

TEST_F(FbconTest, PanCarriesYoffsetZeroWhateverTheDriverReports) {
    setenv("FB_SYNC", "1", 1);
    // The driver reports a doubled virtual height with yoffset 272, yet the pan still asks for
    // yoffset 0, so the reported offset is not carried over.
    struct fb_var_screeninfo v = Argb(480, 272);
    v.yres_virtual = 544;
    v.yoffset = 272;
    ASSERT_EQ(0, Start(v, "[system]\ngal_engine=fbcon\n"));
    fakedev_log_clear();
    GAL_Rect r = {0, 0, 10, 10};
    GAL_SyncRect(&r);
    std::vector<fakedev_call> log = fakedev_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(FBIOPAN_DISPLAY, log.back().request);
    EXPECT_EQ(0u, log.back().yoffset);
}

TEST_F(FbconTest, FailedSyncRequestsChangeNothing) {
    setenv("FB_SYNC", "1", 1);
    ASSERT_EQ(0, StartFbcon());
    // The mode cannot be read: no flush, no pan.
    fakedev_fail(fb_.c_str(), FBIOGET_VSCREENINFO, EIO, 1);
    fakedev_log_clear();
    GAL_Rect r = {0, 0, 10, 10};
    GAL_SyncRect(&r);
    EXPECT_EQ(std::vector<uint32_t>{FBIOGET_VSCREENINFO}, Requests());
    // A failed flush still pans.
    fakedev_fail(fb_.c_str(), FBIO_CACHE_SYNC, EIO, 1);
    fakedev_log_clear();
    GAL_SyncRect(&r);
    std::vector<uint32_t> want = {FBIOGET_VSCREENINFO, FBIO_CACHE_SYNC, FBIOPAN_DISPLAY};
    EXPECT_EQ(want, Requests());
}

TEST_F(FbconTest, FailedCachedMappingIsReportedAndInitGoesOn) {
    setenv("FB_SYNC", "1", 1);
    struct fb_fix_screeninfo f;
    memset(&f, 0, sizeof f);
    f.type = FB_TYPE_PACKED_PIXELS;
    struct fb_var_screeninfo v = Argb(480, 272);
    // The device is added and made to fail cache enabling with EINVAL before init; init still
    // returns 0, prints the message checked below, and keeps fb_sync on.
    ASSERT_EQ(0, fakedev_add_fb(fb_.c_str(), &v, &f));
    fakedev_fail(fb_.c_str(), FBIO_ENABLE_CACHE, EINVAL, 1);
    cfg_ = UseConfig("[system]\ngal_engine=fbcon\n");
    ota_test::Output o = ota_test::Capture([] { EXPECT_EQ(0, mg_InitGAL()); });
    EXPECT_EQ("enable FBIO_ENABLE_CACHE filed\n", o.err);
    EXPECT_EQ(1, current_video->hidden->fb_sync);
}

// A mode made from the ARGB layout with only bits per pixel and the red offset changed.
struct RefusedMode {
    const char* name;
    unsigned bpp;
    unsigned red_offset;
};

class FbconRefuses : public FbconTest, public ::testing::WithParamInterface<RefusedMode> {};

// Any such mode makes init return -1, print the message and leave __gal_screen null.
TEST_P(FbconRefuses, OtherPixelFormats) {
    struct fb_var_screeninfo v = Argb(480, 272);
    v.bits_per_pixel = GetParam().bpp;
    v.red.offset = GetParam().red_offset;
    int rc = 0;
    ota_test::Output o = ota_test::Capture([&] { rc = Start(v, "[system]\ngal_engine=fbcon\n"); });
    EXPECT_EQ(-1, rc);
    EXPECT_NE(std::string::npos, o.err.find("only 32-bit ARGB is supported")) << o.err;
    EXPECT_EQ(nullptr, __gal_screen);
}

// 16-bit, 24-bit and a 32-bit layout with red at bit 0 are all refused.
INSTANTIATE_TEST_SUITE_P(Formats, FbconRefuses,
                         ::testing::Values(RefusedMode{"rgb565", 16, 11},
                                           RefusedMode{"rgb888", 24, 16},
                                           RefusedMode{"abgr", 32, 0}),
                         [](const ::testing::TestParamInfo<RefusedMode>& tp) {
                             return std::string(tp.param.name);
                         });

TEST_F(FbconTest, DefaultDeviceIsDevFb0) {
    unsetenv("FRAMEBUFFER");
    struct fb_fix_screeninfo f;
    memset(&f, 0, sizeof f);
    f.type = FB_TYPE_PACKED_PIXELS;
    struct fb_var_screeninfo v = Argb(320, 240);
    ASSERT_EQ(0, fakedev_add_fb(fb_.c_str(), &v, &f));
    // With FRAMEBUFFER unset the engine opens /dev/fb0, so the scratch file is bind-mounted over
    // it; after unbinding, the second init fails and its message names /dev/fb0.
    ASSERT_TRUE(ota_test::BindOver(fb_, "/dev/fb0"));
    cfg_ = UseConfig("[system]\ngal_engine=fbcon\n");
    ASSERT_EQ(0, mg_InitGAL());
    EXPECT_EQ(320, __gal_screen->w);
    mg_TermGAL();
    ota_test::Unbind("/dev/fb0");
    int rc = 0;
    ota_test::Output o = ota_test::Capture([&] { rc = mg_InitGAL(); });
    EXPECT_EQ(-1, rc);
    EXPECT_NE(std::string::npos, o.err.find("/dev/fb0")) << o.err;
}

TEST_F(FbconTest, ShadowHandsTheRectangleUnchangedAfterCopying) {
    setenv("FB_SYNC", "1", 1);
    // The shadow engine draws into its own buffer and uses fbcon as the real device, so the sync
    // step is SHADOW_SyncRect.
    ASSERT_EQ(0, Start(Argb(480, 272),
                       "[system]\ngal_engine=shadow\n[shadow]\ndefaultmode=480x272-32bpp\n"
                       "real_engine=fbcon\n"));
    EXPECT_EQ(SHADOW_SyncRect, current_video->SyncRect);
    GAL_VideoDevice* real = SHADOW_GetRealDevice(current_video);
    ASSERT_NE(nullptr, real);
    SetBrushColor(HDC_SCREEN, 0xFFABCDEFu);
    FillBox(HDC_SCREEN, 5, 6, 2, 2);
    fakedev_log_clear();
    // The rectangle reaches left of 0 and right past 480, and the pan below still carries it
    // unchanged, -3 arriving as (uint32_t)-3.
    GAL_Rect r = {-3, 7, 500, 9};
    GAL_SyncRect(&r);
    // What was drawn is in the real frame buffer by the time the driver is told.
    const Uint32* fbpx = static_cast<const Uint32*>(static_cast<const void*>(real->screen->pixels));
    // Column 5 of row 6 is the top-left pixel of the 2 x 2 fill.
    EXPECT_EQ(0xFFABCDEFu, fbpx[6 * 480 + 5]);
    std::vector<fakedev_call> log = fakedev_log();
    ASSERT_FALSE(log.empty());
    const fakedev_call& pan = log.back();
    EXPECT_EQ(FBIOPAN_DISPLAY, pan.request);
    EXPECT_EQ((uint32_t)-3, pan.words[0]);
    EXPECT_EQ(7u, pan.words[1]);
    EXPECT_EQ(500u, pan.words[2]);
    EXPECT_EQ(9u, pan.words[3]);
}

}  // namespace

// ---- A whole paint through InitGUI: EndPaint hands the client area to the sync step ----

namespace {

// Draws one 10-pixel-wide line along client row 72 from x 0 to 250, ends the paint, which hands
// the client area to the sync step, and posts quit so the message loop below ends after one paint.
int PaintOnceProc(HWND hwnd, int message, WPARAM wParam, LPARAM lParam) {
    if (message == MSG_PAINT) {
        HDC hdc = BeginPaint(hwnd);
        SetPenColor(hdc, 0xFFD3D3D3u);
        SetPenWidth(hdc, 10);
        LineEx(hdc, 0, 72, 250, 72);
        EndPaint(hwnd, hdc);
        PostQuitMessage(hwnd);
        return 0;
    }
    return DefaultMainWinProc(hwnd, message, wParam, lParam);
}

}  // namespace

// A screen size for the fake device and whether the window's paint is expected to flush.
struct PaintCase {
    const char* name;
    unsigned xres, yres;
    bool flushed;
};

class FbconPaint : public FbconTest, public ::testing::WithParamInterface<PaintCase> {};

// The config asks for 1280 x 720 but the fake device reports the case's size; the window spans
// 350..930 by 83..237, which fits the 1280 x 720 screen but not the 480 x 272 one.
TEST_P(FbconPaint, ProgressWindowPaintIsSynced) {
    setenv("FB_SYNC", "1", 1);
    struct fb_fix_screeninfo f;
    memset(&f, 0, sizeof f);
    f.type = FB_TYPE_PACKED_PIXELS;
    struct fb_var_screeninfo v = Argb(GetParam().xres, GetParam().yres);
    ASSERT_EQ(0, fakedev_add_fb(fb_.c_str(), &v, &f));
    cfg_ = UseConfig(
        "[system]\ngal_engine=fbcon\nial_engine=dummy\nmtype=none\nmdev0=/dev/null\nmdev1=/dev/"
        "null\nmdev2=/dev/null\n"
        "[fbcon]\ndefaultmode=1280x720-32bpp\n[event]\ntimeoutusec=300000\nrepeatusec=50000\n"
        "[mouse]\ndblclicktime=300\n[resinfo]\nrespath=/usr/share/minigui/res/\n"
        "[kpf]\nfont_number=0\n[rawbitmapfonts]\nfont_number=0\n");
    // InitGUI finds the same config through MG_CFG_FILE.
    setenv("MG_CFG_FILE", cfg_.c_str(), 1);
    const char* argv[] = {"gui_fbcon_test", nullptr};
    ASSERT_EQ(0, InitGUI(1, argv));
    MAINWINCREATE mc;
    memset(&mc, 0, sizeof mc);
    mc.dwStyle = WS_VISIBLE;
    mc.dwExStyle = WS_EX_TOPMOST;
    mc.spCaption = "OTA Update";
    mc.hHosting = HWND_DESKTOP;
    mc.MainWindowProc = PaintOnceProc;
    mc.lx = 350;
    mc.ty = 83;
    mc.rx = 930;
    mc.by = 237;
    mc.iBkColor = 0xFF000000u;
    HWND hwnd = CreateMainWindow(&mc);
    ASSERT_NE(HWND_INVALID, hwnd);
    fakedev_log_clear();
    ShowWindow(hwnd, SW_SHOWNORMAL);
    InvalidateRect(hwnd, NULL, TRUE);
    MSG msg;
    while (GetMessage(&msg, hwnd)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    // The log is copied before the window is destroyed, so it ends with the paint's requests.
    std::vector<fakedev_call> log = fakedev_log();
    DestroyMainWindow(hwnd);
    MainWindowThreadCleanup(hwnd);
    // Screen pixels: the erased background and the bar, inside the frame-buffer file.
    const Uint32* px = static_cast<const Uint32*>(static_cast<const void*>(__gal_screen->pixels));
    unsigned w = GetParam().xres;
    EXPECT_EQ(0xFFD3D3D3u, px[(83 + 72) * w + 350]);
    EXPECT_EQ(0xFF000000u, px[(83 + 60) * w + 351]);
    TerminateGUI(0);
    unsetenv("MG_CFG_FILE");
    // The last pan carries the whole client area in screen coordinates.
    ASSERT_FALSE(log.empty());
    const fakedev_call& pan = log.back();
    EXPECT_EQ(FBIOPAN_DISPLAY, pan.request) << fakedev_log_text();
    // With only WS_VISIBLE the expected client area is the whole window: 930 - 350 = 580 wide and
    // 237 - 83 = 154 high.
    EXPECT_EQ(350u, pan.words[0]);
    EXPECT_EQ(83u, pan.words[1]);
    EXPECT_EQ(580u, pan.words[2]);
    EXPECT_EQ(154u, pan.words[3]);
    ASSERT_GE(log.size(), 2u);
    // The request before the pan is a cache flush only when the area fits the screen, as with the
    // edge case of the same window.
    EXPECT_EQ(GetParam().flushed, log[log.size() - 2].request == FBIO_CACHE_SYNC)
        << fakedev_log_text();
}

INSTANTIATE_TEST_SUITE_P(Screens, FbconPaint,
                         ::testing::Values(PaintCase{"hd_720", 1280, 720, true},
                                           PaintCase{"small_480x272", 480, 272, false}),
                         [](const ::testing::TestParamInfo<PaintCase>& tp) {
                             return std::string(tp.param.name);
                         });
