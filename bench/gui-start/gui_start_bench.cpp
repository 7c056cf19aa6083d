// Time from InitGUI to the first synced paint of a 580 x 154 window on a 1280 x 720 fbcon frame
// buffer (a fake one inside the sandbox), against a reference run that only opens, maps and
// fills the same window area. Prints medians over several rounds and their ratio.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fakedev.h"
#include "gui/gdi.h"
#include "gui/minigui.h"
#include "gui/window.h"
#include "sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
// Time at the end of the first paint; RunGui subtracts its own start time from it.
Clock::time_point g_synced;

int BenchProc(HWND hwnd, int message, WPARAM wParam, LPARAM lParam) {
    if (message == MSG_PAINT) {
        HDC hdc = BeginPaint(hwnd);
        SetPenColor(hdc, 0xFF363636u);
        SetPenWidth(hdc, 10);
        LineEx(hdc, 0, 72, 500, 72);
        EndPaint(hwnd, hdc);
        g_synced = Clock::now();
        PostQuitMessage(hwnd);
        return 0;
    }
    return DefaultMainWinProc(hwnd, message, wParam, lParam);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts a copy and returns the middle element; with 21 values that is index 10. The vector must
// not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// InitGUI, the window, its first paint with the sync step; returns milliseconds to the sync.
double RunGui() {
    const char* argv[] = {"gui-start-bench", nullptr};
    Clock::time_point start = Clock::now();
    // Any failure here exits the whole process instead of skipping a round.
    if (InitGUI(1, argv) != 0) {
        fprintf(stderr, "gui-start-bench: InitGUI failed\n");
        exit(1);
    }
    MAINWINCREATE mc;
    memset(&mc, 0, sizeof mc);
    mc.dwStyle = WS_VISIBLE;
    mc.dwExStyle = 0x6030;
    mc.spCaption = "OTA Update";
    mc.hHosting = HWND_DESKTOP;
    mc.MainWindowProc = BenchProc;
    // The window is 580 x 154, from x 350 to 930 and y 83 to 237, centred across the 1280-pixel
    // width: (1280 - 580) / 2 = 350.
    mc.lx = 350;
    mc.ty = 83;
    mc.rx = 930;
    mc.by = 237;
    mc.iBkColor = 0xFF000000u;
    HWND hwnd = CreateMainWindow(&mc);
    if (hwnd == HWND_INVALID) {
        fprintf(stderr, "gui-start-bench: no window\n");
        exit(1);
    }
    // Showing and invalidating the window queues a MSG_PAINT for the loop below.
    ShowWindow(hwnd, SW_SHOWNORMAL);
    InvalidateRect(hwnd, NULL, TRUE);
    MSG msg;
    while (GetMessage(&msg, hwnd)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    // The time is taken before teardown, so destroying the window and TerminateGUI are not
    // counted.
    double ms = Ms(g_synced - start);
    DestroyMainWindow(hwnd);
    MainWindowThreadCleanup(hwnd);
    TerminateGUI(0);
    return ms;
}

// The least the same job needs: open, read the mode, map, fill the window area, pan.
double RunReference(const std::string& fb) {
    Clock::time_point start = Clock::now();
    int fd = open(fb.c_str(), O_RDWR);
    struct fb_var_screeninfo v;
    if (fd < 0 || ioctl(fd, FBIOGET_VSCREENINFO, &v) != 0) {
        fprintf(stderr, "gui-start-bench: reference cannot open %s\n", fb.c_str());
        exit(1);
    }
    // Four bytes a pixel, matching the 32 bpp frame buffer that main makes: 1280 * 720 * 4 =
    // 3686400 bytes.
    size_t len = (size_t)v.xres * v.yres * 4;
    void* mem = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        exit(1);
    }
    uint32_t* px = static_cast<uint32_t*>(mem);
    // Rows 83 to 236 and columns 350 to 929 are exactly the window's rectangle, filled with its
    // opaque black background.
    for (int y = 83; y < 237; ++y) {
        std::fill(px + (size_t)y * v.xres + 350, px + (size_t)y * v.xres + 930, 0xFF000000u);
    }
    // Panning ends the timed work; unmapping and closing fall outside the measured time.
    ioctl(fd, FBIOPAN_DISPLAY, &v);
    double ms = Ms(Clock::now() - start);
    munmap(mem, len);
    close(fd);
    return ms;
}

}  // namespace

int main() {
    std::string why;
    // The frame buffer device is faked inside the sandbox, so the bench cannot run without it.
    if (!ota_test::EnterSandbox(&why)) {
        fprintf(stderr, "gui-start-bench: needs the sandbox: %s\n", why.c_str());
        return 1;
    }
    std::string fb = ota_test::ScratchDir() + "/fb0";
    struct fb_var_screeninfo v;
    memset(&v, 0, sizeof v);
    v.xres = v.xres_virtual = 1280;
    v.yres = v.yres_virtual = 720;
    v.bits_per_pixel = 32;
    // Each bitfield is offset, length and msb_right: alpha in the top byte, then red, green and
    // blue, so 0xFF363636 is an opaque dark grey.
    v.red = {16, 8, 0};
    v.green = {8, 8, 0};
    v.blue = {0, 8, 0};
    v.transp = {24, 8, 0};
    struct fb_fix_screeninfo f;
    memset(&f, 0, sizeof f);
    f.type = FB_TYPE_PACKED_PIXELS;
    if (fakedev_add_fb(fb.c_str(), &v, &f) != 0) {
        fprintf(stderr, "gui-start-bench: cannot make the frame buffer\n");
        return 1;
    }
    std::string cfg = ota_test::ScratchDir() + "/MiniGUI.cfg";
    FILE* c = fopen(cfg.c_str(), "w");
    if (c == NULL) {
        return 1;
    }
    // The fbcon engine draws to the frame buffer named by FRAMEBUFFER below, while the dummy input
    // engine and the /dev/null mouse devices need no real input.
    fputs(
        "[system]\ngal_engine=fbcon\nial_engine=dummy\nmtype=none\nmdev0=/dev/null\n"
        "mdev1=/dev/null\nmdev2=/dev/null\n[fbcon]\ndefaultmode=1280x720-32bpp\n"
        "[event]\ntimeoutusec=300000\nrepeatusec=50000\n[mouse]\ndblclicktime=300\n"
        "[resinfo]\nrespath=/usr/share/minigui/res/\n[kpf]\nfont_number=0\n"
        "[rawbitmapfonts]\nfont_number=0\n",
        c);
    fclose(c);
    // All three variables must be set before the first InitGUI in the loop below.
    setenv("MG_CFG_FILE", cfg.c_str(), 1);
    setenv("FRAMEBUFFER", fb.c_str(), 1);
    setenv("FB_SYNC", "1", 1);

    // An odd count leaves a single middle value for Median.
    const int rounds = 21;
    std::vector<double> gui;
    std::vector<double> ref;
    for (int i = 0; i < rounds; ++i) {
        // Each round runs the reference first and then a full GUI session, so the two series
        // alternate through the run.
        ref.push_back(RunReference(fb));
        gui.push_back(RunGui());
    }
    double g = Median(gui);
    double r = Median(ref);
    printf("InitGUI to first synced paint  %.3f ms (median of %d; goal < 50 ms)\n", g, rounds);
    printf("reference (open, map, fill)    %.3f ms\n", r);
    // The ratio prints as 0 when the reference median is 0.
    printf("ratio gui/reference: %.1f\n", r > 0 ? g / r : 0.0);
    printf("goal met: %s (InitGUI to first synced paint < 50 ms)\n", g < 50.0 ? "yes" : "no");
    // Exit status 2 marks a missed goal, apart from the 1 used for setup failures.
    return g < 50.0 ? 0 : 2;
}
