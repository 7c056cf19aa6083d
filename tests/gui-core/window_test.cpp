// Windows, messages, timers and painting on the dummy video engine, with the library's threads
// running; and input from a scripted engine through the event and desktop threads.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include "gui/gal.h"
#include "gui/gdi.h"
#include "gui/ial.h"
#include "gui/minigui.h"
#include "gui/window.h"
#include "gui_core_util.h"

namespace {

using gui_test::CfgFile;
using gui_test::EnvVar;

// One call seen by TestProc. All four fields take part in ==, so whole logs can be compared as
// vectors.
struct Entry {
    HWND hwnd;
    int message;
    WPARAM wparam;
    LPARAM lparam;
    bool operator==(const Entry& o) const {
        return hwnd == o.hwnd && message == o.message && wparam == o.wparam && lparam == o.lparam;
    }
};

// The watchdog timer's ticks are left out of the log so that message order checks do not depend on
// when it fires.
constexpr int kWatchdog = gui_test::kWatchdogTimer;
constexpr gal_pixel kBk = 0xFF112233, kGreen = 0xFF00FF00, kRed = 0xFFAA0000;

// What the test window procedure saw (GUI thread only) and how it answers.
std::vector<Entry> g_log;
// Per-test hook. Returning INT32_MIN means not handled, and the message falls through to
// DefaultMainWinProc. Any other value is returned as the procedure's result.
std::function<int(HWND, int, WPARAM, LPARAM)> g_on;

// The message is logged before the hook runs, so even messages the hook answers appear in g_log.
int TestProc(HWND h, int message, WPARAM w, LPARAM l) {
    if (!(message == MSG_TIMER && w == kWatchdog))
        g_log.push_back(Entry{h, message, w, l});
    if (g_on) {
        int r = g_on(h, message, w, l);
        if (r != INT32_MIN)
            return r;
    }
    return DefaultMainWinProc(h, message, w, l);
}

int Count(int message) {
    int n = 0;
    for (const Entry& e : g_log)
        n += e.message == message;
    return n;
}

// SetUp lets a subclass edit the configuration through Configure before it is written and named in
// MG_CFG_FILE. TearDown runs BeforeStop before TerminateGUI and drops the variable only after the
// stop.
class GuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_log.clear();
        g_on = nullptr;
        Configure(&cfg_);
        env_ = std::make_unique<EnvVar>("MG_CFG_FILE", cfg_.Write().c_str());
        ASSERT_EQ(InitGUI(0, (const char**)nullptr), 0);
    }
    void TearDown() override {
        BeforeStop();
        TerminateGUI(0);
        g_on = nullptr;
        env_.reset();
    }
    virtual void Configure(CfgFile*) {}
    virtual void BeforeStop() {}

    // Creates a visible main window hosted by the desktop with TestProc. r and b are the right and
    // bottom edges, so Create(100, 20, 300, 120) covers 200 x 100 pixels.
    HWND Create(int l, int t, int r, int b, DWORD ex_style = WS_EX_NONE) {
        MAINWINCREATE mc = {};
        mc.dwStyle = WS_VISIBLE;
        mc.dwExStyle = ex_style;
        mc.spCaption = "test";
        mc.hHosting = HWND_DESKTOP;
        mc.MainWindowProc = TestProc;
        mc.lx = l;
        mc.ty = t;
        mc.rx = r;
        mc.by = b;
        mc.iBkColor = kBk;
        return CreateMainWindow(&mc);
    }

    bool Pump(HWND h, const std::function<bool()>& done) { return gui_test::PumpUntil(h, done); }

    // Pixels of the screen surface (copied: rows need not be aligned for a 32-bit access).
    Uint8* At(int x, int y) { return __gal_screen->pixels + y * __gal_screen->pitch + x * 4; }
    gal_pixel Pixel(int x, int y) {
        gal_pixel v;
        memcpy(&v, At(x, y), sizeof v);
        return v;
    }
    void SetPixel(int x, int y, gal_pixel v) { memcpy(At(x, y), &v, sizeof v); }

    CfgFile cfg_;
    std::unique_ptr<EnvVar> env_;
};

// MSG_CREATE reaches the procedure inside CreateMainWindow, with lParam pointing at the caller's
// create structure. A procedure answering MSG_CREATE with -1 refuses the window, as do a null
// procedure, a negative right edge and a null structure.
TEST_F(GuiTest, CreateSendsCreateBeforeReturningAndRefusals) {
    MAINWINCREATE mc = {};
    mc.MainWindowProc = TestProc;
    mc.rx = 50;
    mc.by = 40;
    g_on = [&](HWND, int message, WPARAM, LPARAM l) {
        if (message == MSG_CREATE) {
            EXPECT_EQ(l, (LPARAM)&mc);
        }
        return INT32_MIN;
    };
    HWND h = CreateMainWindow(&mc);
    ASSERT_NE(h, HWND_INVALID);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].message, MSG_CREATE);
    EXPECT_EQ(g_log[0].hwnd, h);
    EXPECT_FALSE(IsWindowVisible(h));  // no WS_VISIBLE

    g_on = [](HWND, int message, WPARAM, LPARAM) { return message == MSG_CREATE ? -1 : 0; };
    HWND refused = CreateMainWindow(&mc);
    EXPECT_EQ(refused, HWND_INVALID);
    EXPECT_FALSE(IsWindow(refused));

    MAINWINCREATE bad = mc;
    bad.MainWindowProc = nullptr;
    EXPECT_EQ(CreateMainWindow(&bad), HWND_INVALID);
    bad = mc;
    bad.rx = -1;
    EXPECT_EQ(CreateMainWindow(&bad), HWND_INVALID);
    EXPECT_EQ(CreateMainWindow(nullptr), HWND_INVALID);
    EXPECT_FALSE(ShowWindow(HWND_INVALID, SW_SHOWNORMAL));
    MainWindowThreadCleanup(HWND_INVALID);  // nothing happens
    EXPECT_TRUE(DestroyMainWindow(h));
    MainWindowThreadCleanup(h);
}

// A 1 ms timer is set from MSG_CREATE. Each tick invalidates the window with erasing, so the
// expected log is create, first paint, then TIMER, PAINT, ERASEBKGND per tick. Three ticks give
// four paints.
TEST_F(GuiTest, OrderOfCreateTimerTicksAndPaints) {
    int ticks = 0;
    g_on = [&](HWND h, int message, WPARAM, LPARAM) {
        if (message == MSG_CREATE) {
            EXPECT_TRUE(SetTimer(h, 1, 1));
        }
        if (message == MSG_TIMER) {
            ticks++;
            InvalidateRect(h, nullptr, TRUE);
        }
        return INT32_MIN;
    };
    HWND h = Create(10, 10, 60, 40);
    ASSERT_NE(h, HWND_INVALID);
    ASSERT_TRUE(Pump(h, [&] { return ticks == 3 && Count(MSG_PAINT) == 4; }));
    std::vector<int> seen;
    for (const Entry& e : g_log)
        seen.push_back(e.message);
    const std::vector<int> expect = {
        MSG_CREATE, MSG_PAINT, MSG_ERASEBKGND, MSG_TIMER, MSG_PAINT, MSG_ERASEBKGND,
        MSG_TIMER,  MSG_PAINT, MSG_ERASEBKGND, MSG_TIMER, MSG_PAINT, MSG_ERASEBKGND};
    EXPECT_EQ(seen, expect);
    for (const Entry& e : g_log) {
        if (e.message == MSG_TIMER) {
            EXPECT_EQ(e.wparam, 1u);
        }
    }
}

// The screen is first filled green so pixels outside the window, such as x 300 or y 120 (the
// exclusive edges), stay green. The red box at client (10, 10), size 5, covers screen 110..114 by
// 30..34.
TEST_F(GuiTest, PaintErasesOnlyWhenAskedAndOnlyTheInvalidArea) {
    for (int y = 0; y < __gal_screen->h; y++)
        for (int x = 0; x < __gal_screen->w; x++)
            SetPixel(x, y, kGreen);
    g_on = [](HWND h, int message, WPARAM, LPARAM) {
        if (message != MSG_PAINT)
            return INT32_MIN;
        HDC hdc = BeginPaint(h);
        SetBrushColor(hdc, kRed);
        FillBox(hdc, 10, 10, 5, 5);
        EndPaint(h, hdc);
        return 0;
    };
    HWND h = Create(100, 20, 300, 120);
    ASSERT_TRUE(Pump(h, [] { return Count(MSG_PAINT) == 1; }));
    EXPECT_EQ(Pixel(100, 20), kBk);
    EXPECT_EQ(Pixel(299, 119), kBk);
    EXPECT_EQ(Pixel(99, 20), kGreen);
    EXPECT_EQ(Pixel(300, 119), kGreen);
    EXPECT_EQ(Pixel(100, 120), kGreen);
    EXPECT_EQ(Pixel(110, 30), kRed);  // client (10, 10)
    EXPECT_EQ(Pixel(114, 34), kRed);
    EXPECT_EQ(Pixel(115, 35), kBk);

    const gal_pixel kMark = 0xFF0000FF;
    SetPixel(150, 70, kMark);  // client (50, 50): inside the later invalid rectangle
    SetPixel(105, 25, kMark);  // client (5, 5): outside it
    // Invalidating without erasing must not send another MSG_ERASEBKGND, and the mark must
    // survive.
    InvalidateRect(h, nullptr, FALSE);
    ASSERT_TRUE(Pump(h, [] { return Count(MSG_PAINT) == 2; }));
    EXPECT_EQ(Count(MSG_ERASEBKGND), 1);
    EXPECT_EQ(Pixel(150, 70), kMark);

    // Only the invalid rectangle is erased: client (50, 50) lies inside it and goes back to kBk,
    // while client (5, 5) keeps its mark.
    RECT part = {40, 40, 60, 60};
    InvalidateRect(h, &part, TRUE);
    ASSERT_TRUE(Pump(h, [] { return Count(MSG_PAINT) == 3; }));
    EXPECT_EQ(Pixel(150, 70), kBk);
    EXPECT_EQ(Pixel(105, 25), kMark);
}

// Every rectangle handed to the video device's SyncRect, in call order.
std::vector<GAL_Rect> g_synced;
void RecordSync(GAL_VideoDevice*, const GAL_Rect* r) {
    g_synced.push_back(*r);
}

// The sync hook is restored before the size assertion, so a failure does not leave it installed.
// Each EndPaint passes the whole client area in screen coordinates, even for the 5 x 5 invalid
// part. EndPaint on the desktop or an invalid handle adds no entry.
TEST_F(GuiTest, EndPaintHandsTheWholeClientAreaToTheSync) {
    ASSERT_NE(current_video, nullptr);
    auto saved = current_video->SyncRect;
    current_video->SyncRect = RecordSync;
    g_synced.clear();
    HWND h = Create(100, 20, 300, 120);
    ASSERT_TRUE(Pump(h, [] { return Count(MSG_PAINT) == 1; }));
    RECT part = {5, 5, 10, 10};
    InvalidateRect(h, &part, TRUE);
    ASSERT_TRUE(Pump(h, [] { return Count(MSG_PAINT) == 2; }));
    // A window that reaches past the screen is passed as it is, not clipped.
    HWND wide = Create(500, 100, 700, 300);
    // g_log is shared by all windows, so the third paint counted here is the wide window's first
    // one.
    ASSERT_TRUE(Pump(h, [] { return Count(MSG_PAINT) == 3; }));
    EndPaint(HWND_DESKTOP, HDC_INVALID);
    EndPaint(HWND_INVALID, HDC_INVALID);
    current_video->SyncRect = saved;
    ASSERT_EQ(g_synced.size(), 3u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(g_synced[i].x, 100);
        EXPECT_EQ(g_synced[i].y, 20);
        EXPECT_EQ(g_synced[i].w, 200);
        EXPECT_EQ(g_synced[i].h, 100);
    }
    EXPECT_EQ(g_synced[2].x, 500);
    EXPECT_EQ(g_synced[2].w, 200);
    EXPECT_EQ(g_synced[2].h, 200);
    EXPECT_NE(wide, HWND_INVALID);
}

// On the window's own thread SendMessage calls the procedure directly and returns 40 + 1. From the
// worker the handler waits up to 200 ms for the worker's return. Only a sender that blocks until
// the procedure returns leaves returned false, and it then receives 40 + 5.
TEST_F(GuiTest, SendMessageFromWorkerWaitsForTheProcedure) {
    const std::thread::id gui_thread = std::this_thread::get_id();
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;  // the worker's SendMessage came back (guarded by m)
    std::atomic<bool> handled{false};
    bool worker_blocked_in_handler = true;
    bool direct = true;
    g_on = [&](HWND, int message, WPARAM w, LPARAM) {
        if (message != MSG_USER + 1)
            return INT32_MIN;
        EXPECT_EQ(std::this_thread::get_id(), gui_thread);
        if (!direct) {
            // A sender that did not wait would come back meanwhile; a waiting one cannot.
            std::unique_lock<std::mutex> lk(m);
            cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return returned; });
            worker_blocked_in_handler = !returned;
        }
        handled = true;
        return 40 + (int)w;
    };
    HWND h = Create(0, 0, 50, 50);
    // On the window's own thread: a direct call.
    EXPECT_EQ(SendMessage(h, MSG_USER + 1, 1, 0), 41);
    handled = false;
    direct = false;

    int result = 0;
    std::thread worker([&] {
        int r = SendMessage(h, MSG_USER + 1, 5, 0);
        std::lock_guard<std::mutex> g(m);
        result = r;
        returned = true;
        cv.notify_all();
    });
    ASSERT_TRUE(Pump(h, [&] { return handled.load(); }));
    worker.join();
    EXPECT_TRUE(worker_blocked_in_handler);
    EXPECT_EQ(result, 45);
    EXPECT_EQ(SendMessage(HWND_INVALID, MSG_USER + 1, 0, 0), ERR_INV_HWND);
}

// The sent message is taken off the queue but not dispatched. pAdd is non-null for it. Destroying
// the window makes the late dispatch fail with ERR_INV_HWND, and the blocked sender is released
// with ERR_MSG_CANCELED, while the procedure never sees the message.
TEST_F(GuiTest, SenderIsReleasedWhenTheWindowGoesAway) {
    HWND h = Create(0, 0, 50, 50);
    std::atomic<int> result{0};
    std::thread worker([&] { result = SendMessage(h, MSG_USER + 2, 0, 0); });
    MSG m;
    do {
        ASSERT_TRUE(GetMessage(&m, h));
        if (m.message != MSG_USER + 2)
            DispatchMessage(&m);
    } while (m.message != MSG_USER + 2);
    EXPECT_NE(m.pAdd, nullptr);
    EXPECT_TRUE(DestroyMainWindow(h));
    EXPECT_EQ(DispatchMessage(&m), ERR_INV_HWND);
    worker.join();
    EXPECT_EQ(result, ERR_MSG_CANCELED);
    EXPECT_EQ(Count(MSG_USER + 2), 0);
    EXPECT_EQ(Count(MSG_DESTROY), 1);
    MainWindowThreadCleanup(h);
}

// The close handler kills the timer, destroys the window and posts a quit, so the loop ends with
// MSG_QUIT. The user message posted before the close is still handled once. The 100-pass limit
// stops a loop that never ends.
TEST_F(GuiTest, QuitEndsTheLoopAsTheProgressWindowDoes) {
    HWND h = Create(0, 0, 50, 50);
    g_on = [](HWND hw, int message, WPARAM, LPARAM) {
        if (message != MSG_CLOSE)
            return INT32_MIN;
        KillTimer(hw, 1);
        DestroyMainWindow(hw);
        PostQuitMessage(hw);
        return 0;
    };
    SetTimer(h, 1, 100);
    EXPECT_EQ(PostMessage(h, MSG_USER + 3, 0, 0), ERR_OK);
    EXPECT_EQ(PostMessage(h, MSG_CLOSE, 0, 0), ERR_OK);
    MSG m;
    int loops = 0;
    while (GetMessage(&m, h)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
        ASSERT_LT(++loops, 100);
    }
    EXPECT_EQ(m.message, MSG_QUIT);
    EXPECT_EQ(Count(MSG_USER + 3), 1);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(KillTimer(h, 1), 0);
    MainWindowThreadCleanup(h);
    EXPECT_FALSE(GetMessage(&m, h));             // the thread has no queue left
    EXPECT_FALSE(GetMessage(&m, HWND_INVALID));  // at once

    // A quit request is answered before messages already posted.
    HWND h2 = Create(0, 0, 50, 50);
    PostMessage(h2, MSG_USER + 4, 0, 0);
    PostQuitMessage(h2);
    EXPECT_FALSE(GetMessage(&m, h2));
    ASSERT_TRUE(Pump(h2, [] { return Count(MSG_USER + 4) == 1; }));
}

// Timers are a fixed pool of DEF_NR_TIMERS shared by all windows. Reusing an id restarts that
// timer, and speed 0 is refused. KillTimer returns how many timers it removed, and id 0 removes
// all of a window's timers. Destroying a window frees its whole share of the pool.
TEST_F(GuiTest, DestroyingAWindowFreesItsTimers) {
    HWND a = Create(0, 0, 50, 50);
    HWND b = Create(60, 0, 110, 50);
    for (int id = 1; id <= DEF_NR_TIMERS; id++)
        ASSERT_TRUE(SetTimer(a, id, 1000)) << id;
    EXPECT_FALSE(SetTimer(b, 1, 1000));  // all in use
    EXPECT_TRUE(SetTimer(a, 5, 2000));   // an existing id is restarted, not added
    EXPECT_FALSE(SetTimer(a, 1, 0));     // no speed
    EXPECT_EQ(KillTimer(a, 3), 1);
    EXPECT_EQ(KillTimer(a, 3), 0);
    EXPECT_TRUE(SetTimer(b, 1, 1000));
    EXPECT_TRUE(DestroyMainWindow(a));
    EXPECT_EQ(KillTimer(a, 0), 0);
    for (int id = 2; id <= DEF_NR_TIMERS; id++)
        EXPECT_TRUE(SetTimer(b, id, 1000)) << id;
    EXPECT_EQ(KillTimer(b, 0), DEF_NR_TIMERS);
    MainWindowThreadCleanup(a);
}

// Gestures go to the window under the point with lParam left in screen coordinates. (10, 10) is
// left of upper, so it goes to lower. (100, 10) lies in both, and upper is above. (10, 60) hits
// the topmost window. The key goes to the active window, upper.
TEST_F(GuiTest, DesktopRoutesGesturesMouseAndKeys) {
    HWND topmost = Create(0, 50, 60, 100, WS_EX_TOPMOST);
    HWND lower = Create(0, 0, 200, 100);
    HWND upper = Create(50, 0, 150, 100);  // shown last: the active window
    auto posted = [](int message, WPARAM w, int x, int y) {
        EXPECT_EQ(PostMessage(HWND_DESKTOP, message, w, MAKELONG(x, y)), ERR_OK);
    };
    posted(MSG_MOUSE_FLING, 1, 10, 10);
    posted(MSG_MOUSE_FLING, 2, 100, 10);
    posted(MSG_MOUSE_FLING, 3, 10, 60);    // the topmost window, though created first
    posted(MSG_MOUSE_FLING, 4, 400, 140);  // no window there: nothing
    posted(0x867, 5, 100, 10);
    posted(MSG_KEYDOWN, 0x82, 0, 0);
    auto gestures = [](const std::vector<Entry>& log) {
        std::vector<Entry> out;
        for (const Entry& e : log) {
            if ((e.message >= MSG_FIRSTGESTUREMSG && e.message <= MSG_LASTGESTUREMSG) ||
                (e.message >= MSG_LBUTTONDOWN && e.message <= MSG_RBUTTONDBLCLK) ||
                e.message == MSG_KEYDOWN)
                out.push_back(e);
        }
        return out;
    };
    // The desktop handles the posts in order, so the filtered log must match once five entries
    // arrive.
    ASSERT_TRUE(Pump(upper, [&] { return gestures(g_log).size() == 5; }));
    std::vector<Entry> expect = {
        {lower, MSG_MOUSE_FLING, 1, MAKELONG(10, 10)},
        {upper, MSG_MOUSE_FLING, 2, MAKELONG(100, 10)},
        {topmost, MSG_MOUSE_FLING, 3, MAKELONG(10, 60)},
        {upper, 0x867, 5, MAKELONG(100, 10)},
        {upper, MSG_KEYDOWN, 0x82, 0},
    };
    EXPECT_EQ(gestures(g_log), expect);

    // With the mouse captured: gestures unchanged, mouse messages in screen coordinates with
    // KS_CAPTURED; without: the window under the point, in client coordinates.
    g_log.clear();
    // Under capture, mouse messages go to the capturing window in screen coordinates with
    // KS_CAPTURED added. After release, (120, 30) reaches upper as client (70, 30), since upper's
    // left edge is 50.
    EXPECT_EQ(SetCapture(lower), HWND_DESKTOP);
    posted(MSG_MOUSE_SCROLL, 6, 100, 10);
    posted(MSG_MOUSEMOVE, 3, 100, 10);
    ASSERT_TRUE(Pump(upper, [&] { return gestures(g_log).size() == 2; }));
    ReleaseCapture();
    posted(MSG_LBUTTONDOWN, KS_LEFTBUTTON, 120, 30);
    ASSERT_TRUE(Pump(upper, [&] { return gestures(g_log).size() == 3; }));
    expect = {
        {lower, MSG_MOUSE_SCROLL, 6, MAKELONG(100, 10)},
        {lower, MSG_MOUSEMOVE, 3 | KS_CAPTURED, MAKELONG(100, 10)},
        {upper, MSG_LBUTTONDOWN, KS_LEFTBUTTON, MAKELONG(70, 30)},
    };
    EXPECT_EQ(gestures(g_log), expect);
}

// The event thread reads a scripted engine; the desktop hands the messages to the window.
class EventThreadTest : public GuiTest {
  protected:
    // The engine is registered before InitGUI runs, since InitGUI picks the input engine during
    // start-up.
    void SetUp() override {
        mg_SetIALEngines(input_.Record(), 1);
        GuiTest::SetUp();
    }
    void Configure(CfgFile* cfg) override { cfg->Set("system", "ial_engine", "scripted"); }
    // The quitting stage is set and the scripted engine stopped before TerminateGUI, so the event
    // thread is not left waiting on the engine. The engines are unregistered only after the stop.
    void BeforeStop() override {
        __mg_quiting_stage.store(-30);
        input_.Stop();
    }
    void TearDown() override {
        GuiTest::TearDown();
        mg_SetIALEngines(nullptr, 0);
    }
    gui_test::ScriptedInput input_;
};

// Screen (150, 50) in a window at (100, 20) arrives as client (50, 30). Two keys pressed in one
// reading give two MSG_KEYDOWN in scancode order, and one empty reading gives both MSG_KEYUP.
TEST_F(EventThreadTest, TouchAndKeysReachTheWindow) {
    HWND h = Create(100, 20, 300, 120);
    ASSERT_TRUE(Pump(h, [] { return Count(MSG_PAINT) == 1; }));
    g_log.clear();
    input_.PushMouse(150, 50, 1);
    input_.PushMouse(160, 50, 1);
    input_.PushMouse(160, 50, 0);
    auto input_msgs = [] {
        std::vector<Entry> out;
        for (const Entry& e : g_log) {
            if ((e.message >= MSG_LBUTTONDOWN && e.message <= MSG_RBUTTONDBLCLK) ||
                (e.message >= MSG_KEYDOWN && e.message <= MSG_KEYUP))
                out.push_back(e);
        }
        return out;
    };
    ASSERT_TRUE(Pump(h, [&] { return input_msgs().size() == 3; }));
    // Two keys change in one reading, then one release clears both.
    input_.PushKeys({{0x80, 1}, {0x82, 1}});
    ASSERT_TRUE(Pump(h, [&] { return input_msgs().size() == 5; }));
    input_.PushKeys({});
    ASSERT_TRUE(Pump(h, [&] { return input_msgs().size() == 7; }));
    const std::vector<Entry> expect = {
        {h, MSG_LBUTTONDOWN, KS_LEFTBUTTON, MAKELONG(50, 30)},
        {h, MSG_MOUSEMOVE, KS_LEFTBUTTON, MAKELONG(60, 30)},
        {h, MSG_LBUTTONUP, 0, MAKELONG(60, 30)},
        {h, MSG_KEYDOWN, 0x80, 0},
        {h, MSG_KEYDOWN, 0x82, 0},
        {h, MSG_KEYUP, 0x80, 0},
        {h, MSG_KEYUP, 0x82, 0},
    };
    EXPECT_EQ(input_msgs(), expect);
}

}  // namespace
