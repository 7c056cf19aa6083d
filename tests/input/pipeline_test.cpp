// The whole input path inside the sandbox: records written to FIFOs that stand in for the key
// nodes and for a touchkit touch screen (read through the real tslib with the test's own
// configuration), the engine "veltokeytslib", the event thread, the gesture translation and the
// desktop, up to a main window on the dummy screen.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/ial.h"
#include "gui/minigui.h"
#include "gui/window.h"
#include "tests/gui-core/gui_core_util.h"
#include "guiport/input/gesture.h"
#include "input_nodes.h"
#include "sandbox.h"

namespace {

using gui_test::CfgFile;
using gui_test::EnvVar;
using ota_test::InputNode;

struct Entry {
    HWND hwnd;
    int message;
    WPARAM wparam;
    LPARAM lparam;
    bool operator==(const Entry& o) const {
        return hwnd == o.hwnd && message == o.message && wparam == o.wparam && lparam == o.lparam;
    }
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{message 0x" << std::hex << e.message << ", wParam 0x" << e.wparam << ", lParam 0x"
        << e.lparam << std::dec << "}";
}

constexpr int kWatchdog = gui_test::kWatchdogTimer;
// The window, in screen coordinates, on the 580 x 154 dummy screen.
constexpr int kLeft = 20, kTop = 10, kRight = 560, kBottom = 150;

std::vector<Entry> g_log;  // GUI thread only

int LogProc(HWND h, int message, WPARAM w, LPARAM l) {
    if (!(message == MSG_TIMER && w == kWatchdog))
        g_log.push_back(Entry{h, message, w, l});
    return DefaultMainWinProc(h, message, w, l);
}

bool IsInput(int message) {
    return (message >= MSG_LBUTTONDOWN && message <= MSG_RBUTTONDBLCLK) || message == MSG_KEYDOWN ||
           message == MSG_KEYUP || message == MSG_KEYLONGPRESS || message == MSG_KEYALWAYSPRESS ||
           message == MSG_MOUSE_FLING;
}

// What reached the window: mouse, key and fling messages. Scroll messages come by time (one
// per 100 ms of a stroke at most) and are checked apart.
std::vector<Entry> InputLog() {
    std::vector<Entry> out;
    for (const Entry& e : g_log)
        if (IsInput(e.message))
            out.push_back(e);
    return out;
}

int CountOf(int message) {
    int n = 0;
    for (const Entry& e : g_log)
        n += e.message == message;
    return n;
}

struct Point {
    int x, y;
};

// A stroke: the press point, then the move points; the release comes at the last point. The
// speeds are those of each move's delta along the stroke's axis.
struct Stroke {
    const char* name;
    bool captured;
    std::vector<Point> points;
    int direction;
    std::vector<int> speeds;
    int fling_distance;
    const char* key;  // pressed and released after the stroke
    bool power_node;  // the key comes from the power-key node, else the normal-key node
};

void PrintTo(const Stroke& s, std::ostream* os) {
    *os << s.name;
}

class PipelineTest : public testing::TestWithParam<Stroke> {
  protected:
    void SetUp() override {
        OTA_REQUIRE_SANDBOX();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for the key layout's fixed path";
        g_log.clear();
        dir_ = ota_test::ScratchDir() + "/pipeline";
        ASSERT_TRUE(mkdir(dir_.c_str(), 0755) == 0 || errno == EEXIST) << dir_;
        power_ = std::make_unique<InputNode>(dir_ + "/power");
        keys_ = std::make_unique<InputNode>(dir_ + "/keys");
        touch_ = std::make_unique<InputNode>(dir_ + "/touch");
        for (const InputNode* n : {power_.get(), keys_.get(), touch_.get()})
            ASSERT_TRUE(n->ok()) << n->why();
        ota_test::TslibFiles ts;
        std::string why;
        ASSERT_TRUE(ota_test::WriteTslibFiles(dir_, &ts, &why)) << why;
        std::ofstream(dir_ + "/layout.kl") << ota_test::KeyLayoutText();
        ASSERT_TRUE(ota_test::BindOver(dir_ + "/layout.kl", ota_test::kKeyLayoutPath, true));
        bound_ = true;

        for (const char* name : {"MG_IAL_ENGINE", "MG_MDEV", "MG_MTYPE", "MG_DOUBLEIAL_ENGINE",
                                 "MG_TS_REVERSED", "TS_DELAY", "MOSE_MOVE_ADJUST"})
            env_.push_back(std::make_unique<EnvVar>(name, nullptr));
        env_.push_back(std::make_unique<EnvVar>("TSLIB_CONFFILE", ts.conf.c_str()));
        env_.push_back(std::make_unique<EnvVar>("TSLIB_CALIBFILE", ts.calib.c_str()));
        cfg_.Set("system", "gal_engine", "dummy")
            .Set("system", "ial_engine", "veltokeytslib")
            .Set("system", "mdev0", power_->path())
            .Set("system", "mdev1", keys_->path())
            .Set("system", "mdev2", touch_->path())
            .Set("system", "mtype", "none")
            .Set("dummy", "defaultmode", "580x154-32bpp")
            .Set("mouse", "clicktm", "300000");
        env_.push_back(std::make_unique<EnvVar>("MG_CFG_FILE", cfg_.Write().c_str()));
        ASSERT_EQ(InitGUI(0, (const char**)nullptr), 0);
        started_ = true;

        MAINWINCREATE mc = {};
        mc.dwStyle = WS_VISIBLE;
        mc.spCaption = "pipeline";
        mc.hHosting = HWND_DESKTOP;
        mc.MainWindowProc = LogProc;
        mc.lx = kLeft;
        mc.ty = kTop;
        mc.rx = kRight;
        mc.by = kBottom;
        mc.iBkColor = 0xFF000000;
        hwnd_ = CreateMainWindow(&mc);
        ASSERT_NE(hwnd_, HWND_INVALID);
    }
    void TearDown() override {
        if (started_) {
            if (GetCapture() != HWND_DESKTOP)
                ReleaseCapture();
            TerminateGUI(0);
        }
        env_.clear();
        power_.reset();
        keys_.reset();
        touch_.reset();
        if (bound_)
            ota_test::Unbind(ota_test::kKeyLayoutPath);
    }

    bool Pump(const std::function<bool()>& done) { return gui_test::PumpUntil(hwnd_, done); }

    std::string dir_;
    std::unique_ptr<InputNode> power_, keys_, touch_;
    std::vector<std::unique_ptr<EnvVar>> env_;
    CfgFile cfg_;
    HWND hwnd_ = HWND_INVALID;
    bool bound_ = false, started_ = false;
};

TEST_P(PipelineTest, StrokeThenKeyReachTheWindowInOrder) {
    const Stroke& s = GetParam();
    ASSERT_EQ(s.points.size(), s.speeds.size() + 1);
    if (s.captured) {
        ASSERT_EQ(SetCapture(hwnd_), HWND_DESKTOP);
    }

    // Touch: the press, each move twice (the engine drops every second sample of unchanged
    // pressure), the release at the last point.
    std::string touch = ota_test::TouchkitRecord(true, s.points[0].x, s.points[0].y);
    for (size_t i = 1; i < s.points.size(); ++i)
        for (int twice = 0; twice < 2; ++twice)
            touch += ota_test::TouchkitRecord(true, s.points[i].x, s.points[i].y);
    const Point end = s.points.back();
    touch += ota_test::TouchkitRecord(false, end.x, end.y);
    ASSERT_TRUE(touch_->Write(touch));
    ASSERT_TRUE(Pump([] { return CountOf(MSG_LBUTTONUP) == 1; }));

    // A key pressed and released, after the stroke has arrived.
    const ota_test::LayoutKey* key = ota_test::LayoutKeyNamed(s.key);
    ASSERT_NE(key, nullptr);
    InputNode* node = s.power_node ? power_.get() : keys_.get();
    ASSERT_TRUE(node->Write(ota_test::KeyReport(key->code, 1) + ota_test::KeyReport(key->code, 0)));
    ASSERT_TRUE(Pump([] { return CountOf(MSG_KEYUP) == 1; }));

    // Mouse messages: in client coordinates, or in screen coordinates with KS_CAPTURED while
    // captured; the gesture messages in screen coordinates, without KS_CAPTURED.
    const WPARAM captured = s.captured ? KS_CAPTURED : 0;
    auto at = [&](Point p) {
        return s.captured ? MAKELONG(p.x, p.y) : MAKELONG(p.x - kLeft, p.y - kTop);
    };
    std::vector<Entry> expect = {
        {hwnd_, MSG_LBUTTONDOWN, KS_LEFTBUTTON | captured, at(s.points[0])}};
    for (size_t i = 0; i < s.speeds.size(); ++i)
        expect.push_back({hwnd_, MSG_MOUSEMOVE,
                          static_cast<WPARAM>(s.direction | s.speeds[i] << 16) | captured,
                          at(s.points[i + 1])});
    expect.push_back({hwnd_, MSG_LBUTTONUP, captured, at(end)});
    expect.push_back({hwnd_, MSG_MOUSE_FLING,
                      static_cast<WPARAM>(s.direction | s.fling_distance << 16),
                      MAKELONG(end.x, end.y)});
    expect.push_back({hwnd_, MSG_KEYDOWN, static_cast<WPARAM>(key->scancode), 0});
    expect.push_back({hwnd_, MSG_KEYUP, static_cast<WPARAM>(key->scancode), 0});
    EXPECT_EQ(InputLog(), expect);

    // Scroll messages, when a stroke took long enough for them: the stroke's direction, at one
    // of its move points, after a move and before the release.
    bool after_move = false, released = false;
    for (const Entry& e : g_log) {
        if (e.message == MSG_MOUSEMOVE)
            after_move = true;
        if (e.message == MSG_LBUTTONUP)
            released = true;
        if (e.message != MSG_MOUSE_SCROLL)
            continue;
        EXPECT_TRUE(after_move && !released);
        EXPECT_EQ(e.wparam & 0xFFFF, static_cast<WPARAM>(s.direction));
        bool on_stroke = false;
        for (size_t i = 1; i < s.points.size(); ++i)
            on_stroke |= e.lparam == MAKELONG(s.points[i].x, s.points[i].y);
        EXPECT_TRUE(on_stroke) << "scroll at 0x" << std::hex << e.lparam;
    }
}

// Speeds: the accelerated speed of a move's delta along the stroke's axis (5 -> 7, 10 -> 16,
// 20 -> 43, 50 -> 196, 100 -> 691). Five accepted moves after the press make the stroke a fling.
INSTANTIATE_TEST_SUITE_P(
    Input, PipelineTest,
    testing::Values(Stroke{"RightSwipeThenOkKey",
                           false,
                           {{100, 80}, {105, 80}, {115, 82}, {135, 80}, {185, 90}, {285, 80}},
                           MOUSE_DIR_RIGHT,
                           {7, 16, 43, 196, 691},
                           185,
                           "OK",
                           false},
                    Stroke{"CapturedUpSwipeThenPowerKey",
                           true,
                           {{300, 140}, {300, 139}, {301, 134}, {300, 124}, {298, 104}, {300, 54}},
                           MOUSE_DIR_UP,
                           {2, 7, 16, 43, 196},
                           86,
                           "POWER",
                           true}),
    [](const testing::TestParamInfo<Stroke>& p) { return std::string(p.param.name); });

}  // namespace
