// The engine's touch side over the fake tslib: the repeat and click-time filters with exact
// time stamps, TS_DELAY, MG_TS_REVERSED, enable_mouse, a failing ts_config, a touch device
// that cannot be drained (also under the event thread) and backlogs of reports that tslib drops.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <tuple>

#include <regex>
#include <string>
#include <vector>

#include "fake_tslib.h"
#include "gui/gal.h"
#include "gui/ial.h"
#include "gui/minigui.h"
#include "tests/gui-core/gui_core_util.h"
#include "guiport/input/veltokeytslib.h"
#include "guiport/input/veltokeytslib_internal.h"
#include "sandbox.h"

namespace {

using gui_test::CfgFile;
using gui_test::EnvVar;

enum Op {
    kSample,    // a sample is read: update_mouse's result, then position and button
    kEmpty,     // ts_read gives 0 samples
    kFails,     // ts_read gives -1 with errno arg
    kNothing,   // nothing scripted (ts_read gives -1, EAGAIN)
    kWait,      // wait_event with a zero time-out gives arg
    kBadSet,    // wait_event with an in-set holding a closed descriptor gives arg
    kIdle,      // arg passes: data left on the device, a touch-ready wait, a read of 0 samples
    kFiltered,  // arg passes: a report, a touch-ready wait, a read that drains it and gives 0
    kBacklog,   // arg reports that tslib takes and drops, then a press at x, y, written at once,
                // read pass by pass as the event thread reads: ret is the samples that came
    kEnable,    // enable_mouse(arg)
    kDelay,     // TS_DELAY := text (null: unset)
};

struct Step {
    Op op;
    int x, y;
    unsigned p;
    long sec, usec;
    int arg;
    const char* text;
    int ret;         // update_mouse (kSample, kEmpty, kFails, kNothing)
    int ex, ey, eb;  // position and button afterwards (kSample)
    const char* err;
};

Step S(int x, int y, unsigned p, long sec, long usec, int ret, int ex, int ey, int eb) {
    return {kSample, x, y, p, sec, usec, 0, nullptr, ret, ex, ey, eb, ""};
}
Step Do(Op op, int arg = 0, const char* err = "") {
    return {op, 0, 0, 0, 0, 0, arg, nullptr, 0, 0, 0, 0, err};
}
Step Backlog(int reports, int x, int y) {
    return {kBacklog, x, y, 200, 2000, 0, reports, nullptr, 1, x, y, 1, ""};
}
Step Delay(const char* value) {
    return {kDelay, 0, 0, 0, 0, 0, 0, value, 0, 0, 0, 0, ""};
}

constexpr int kQuiet = -1000, kReady = -1001, kNoDevice = -1002;

const char kStopIdle[] =
    "veltokeytslib: touch input stops, the device is ready but gives no samples\n";

// More reports than the flood limit, read within a second: touch stops before the press.
Step Flood(int reports) {
    return {kBacklog, 9, 9, 200, 2000, 0, reports, nullptr, 0, 0, 0, 0, kStopIdle};
}
const char kKeysNotReady[] =
    "the normal key input node is not ready, please check the config of node!!!\n"
    "the power key input node is not ready, please check the config of node!!!\n";
const char kNothingReady[] =
    "the all input nodes are not ready, please check the config of node!!!\n";
const char kUseCfg[] =
    "IAL>TSLib: can not find the env value, use the device node:/fake/touch from the "
    "MiniGUI.cfg\n";

// A case: its steps, and what differs from a device that opens, configures and stays quiet.
struct FilterCase {
    const char* name;
    std::vector<Step> steps;
    const char* ts_delay = nullptr;        // null: unset
    const char* reversed = nullptr;        // MG_TS_REVERSED, null: unset
    const char* clicktm = "300000";        // [mouse] clicktm, null: missing
    int click_time = 300000;               // what the engine takes from it
    int config_result = 0;                 // ts_config
    int fd = kQuiet;                       // ts_fd, or kQuiet, kReady, kNoDevice
    const char* init_out = kKeysNotReady;  // the readiness lines without their prefix
    const char* init_err = "";  // the engine's lines between the touch path and the click time
    int closes_after_init = 0;
    bool counter = false;  // the touch descriptor cannot tell what is pending (an eventfd)

    FilterCase& Delay(const char* v) { return ts_delay = v, *this; }
    FilterCase& Reversed(const char* v) { return reversed = v, *this; }
    FilterCase& ClickTime(const char* v, int taken) {
        return clicktm = v, click_time = taken, *this;
    }
    FilterCase& Config(int r) { return config_result = r, *this; }
    FilterCase& Fd(int f) { return fd = f, *this; }
    FilterCase& Lines(const char* out, const char* err = "") {
        return init_out = out, init_err = err, *this;
    }
    FilterCase& ClosedAtStart() { return closes_after_init = 1, *this; }
    FilterCase& Counter() { return counter = true, *this; }
};

std::vector<FilterCase> Cases() {
    return {
        FilterCase{"RepeatToggling",
                   {
                       S(10, 20, 200, 1000, 0, 1, 10, 20, 1),  // pressure changed
                       S(11, 20, 200, 1000, 10000, 1, 11, 20, 1),
                       S(12, 20, 200, 1000, 20000, 0, 11, 20, 1),
                       S(13, 20, 200, 1000, 30000, 1, 13, 20, 1),
                       S(14, 20, 200, 1000, 40000, 0, 13, 20, 1),
                       S(0, 0, 0, 1000, 50000, 1, 13, 20, 0),  // release keeps the position
                       S(0, 0, 0, 1000, 60000, 1, 13, 20, 0),  // a second release: the toggle
                       S(0, 0, 0, 1000, 70000, 0, 13, 20, 0),
                   }},
        FilterCase{
            "PressSoonAfterReleaseWaitsForClickTime",
            {
                S(10, 10, 200, 1000, 0, 1, 10, 10, 1), S(10, 10, 0, 1000, 100000, 1, 10, 10, 0),
                S(20, 20, 200, 1000, 300000, 0, 10, 10, 0),  // 0.2 s after the release
                S(21, 20, 200, 1000, 399999, 0, 10, 10, 0),
                S(22, 20, 200, 1000, 400000, 1, 22, 20, 1),  // 0.3 s
                S(22, 20, 0, 1000, 400001, 1, 22, 20, 0),    // a release is never held
            }},
        FilterCase{"ClickTimeZero",
                   {
                       S(10, 10, 200, 1000, 0, 1, 10, 10, 1),
                       S(10, 10, 0, 1000, 100000, 1, 10, 10, 0),
                       S(20, 20, 200, 1000, 100001, 1, 20, 20, 1),
                   }}
            .ClickTime("0", 0),
        FilterCase{"ChangeBetweenPressuresWaitsForClickTime",
                   {
                       S(10, 10, 200, 1000, 0, 1, 10, 10, 1),
                       S(20, 20, 210, 1000, 100000, 0, 10, 10, 1),  // 0.1 s after the change
                       S(21, 20, 210, 1000, 299999, 0, 10, 10, 1),
                       S(22, 20, 210, 1000, 300000, 1, 22, 20, 1),  // 0.3 s
                       S(23, 20, 200, 1000, 400000, 0, 22, 20, 1),  // 0.1 s after this change
                   }},
        FilterCase{"PressureChangeLeavesTheToggle",
                   {
                       S(10, 10, 200, 1000, 0, 1, 10, 10, 1),
                       S(11, 10, 200, 1000, 100000, 1, 11, 10, 1),  // the toggle is set
                       S(12, 10, 210, 1000, 400000, 1, 12, 10, 1),  // a change keeps it set
                       S(13, 10, 210, 1000, 410000, 0, 12, 10, 1),
                       S(14, 10, 210, 1000, 420000, 1, 14, 10, 1),
                   }},
        FilterCase{"RepeatStoresNoTime",
                   {
                       S(10, 10, 200, 1000, 0, 1, 10, 10, 1),
                       S(11, 10, 200, 1000, 500000, 1, 11, 10, 1),
                       // 0.6 s after the change, 0.1 s after the repeat.
                       S(12, 10, 210, 1000, 600000, 1, 12, 10, 1),
                   }},
        FilterCase{"ClickTimeMissingIs300ms",
                   {
                       S(10, 10, 200, 1000, 0, 1, 10, 10, 1),
                       S(10, 10, 0, 1000, 100000, 1, 10, 10, 0),
                       S(20, 20, 200, 1000, 399999, 0, 10, 10, 0),
                       S(20, 20, 200, 1000, 400000, 1, 20, 20, 1),
                   }}
            .ClickTime(nullptr, 300000),
        FilterCase{"ClickTimeCutAtSevenCharacters",
                   {
                       S(1, 1, 200, 1000, 0, 1, 1, 1, 1),
                       S(1, 1, 0, 1000, 100000, 1, 1, 1, 0),
                       S(2, 2, 200, 1003, 99999, 0, 1, 1, 0),  // 2.999999 s after the release
                       S(3, 3, 200, 1003, 100000, 1, 3, 3, 1),
                   }}
            .ClickTime("30000000", 3000000),
        FilterCase{"ClickTimeNotANumberIsZero",
                   {
                       S(1, 1, 200, 1000, 0, 1, 1, 1, 1), S(1, 1, 0, 1000, 100000, 1, 1, 1, 0),
                       S(2, 2, 200, 1000, 100000, 1, 2, 2, 1),  // the same microsecond
                   }}
            .ClickTime("abc", 0),
        FilterCase{"FourSecondsApartTestedFiveNot",
                   {
                       S(1, 1, 200, 1000, 0, 1, 1, 1, 1), S(1, 1, 0, 1000, 500000, 1, 1, 1, 0),
                       S(2, 2, 200, 1004, 900000, 0, 1, 1, 0),  // 4 apart: 4.4 s < 10 s
                       S(3, 3, 200, 1005, 0, 1, 3, 3, 1),       // 5 apart: no time test
                   }}
            .ClickTime("9999999", 9999999),
        FilterCase{"ClockGoingBack",
                   {
                       S(1, 1, 200, 20000, 0, 1, 1, 1, 1),
                       S(1, 1, 0, 20000, 100000, 1, 1, 1, 0),
                       // Three hours back: the elapsed time wraps modulo 2^32 to 2084901888.
                       S(2, 2, 200, 9200, 100000, 1, 2, 2, 1),
                       S(2, 2, 0, 9200, 200000, 1, 2, 2, 0),
                       // 50 ms back within the second: 4294917296 us.
                       S(3, 3, 200, 9200, 150000, 1, 3, 3, 1),
                   }},
        FilterCase{"ClockBackByNearlyAMultipleOfTwoToThe32Microseconds",
                   {
                       S(1, 1, 200, 20000, 0, 1, 1, 1, 1), S(1, 1, 0, 20000, 100000, 1, 1, 1, 0),
                       // 2^32 us less 0.1 s back: the elapsed time wraps to 0.1 s.
                       S(2, 2, 200, 15705, 232704, 0, 1, 1, 0),
                       S(2, 2, 200, 15705, 432704, 1, 2, 2, 1),  // 0.3 s
                   }},
        FilterCase{"TsDelayZeroAcceptsAllAndKeepsTheState",
                   {
                       S(1, 1, 200, 1000, 0, 1, 1, 1, 1),
                       S(2, 1, 200, 1000, 1, 1, 2, 1, 1),
                       S(3, 1, 200, 1000, 2, 1, 3, 1, 1),
                       S(3, 1, 0, 1000, 3, 1, 3, 1, 0),
                       S(4, 1, 200, 1000, 4, 1, 4, 1, 1),
                       Delay(nullptr),
                       // The filter still holds its start: pressure 0, toggle clear, time 0.
                       S(5, 1, 0, 1000, 5, 1, 4, 1, 0),
                       S(5, 1, 0, 1000, 6, 0, 4, 1, 0),
                       S(6, 1, 200, 1000, 7, 1, 6, 1, 1),
                   }}
            .Delay("0"),
        FilterCase{"TsDelayNotANumberAcceptsAll",
                   {
                       S(1, 1, 200, 1000, 0, 1, 1, 1, 1),
                       S(2, 1, 200, 1000, 1, 1, 2, 1, 1),
                       S(3, 1, 200, 1000, 2, 1, 3, 1, 1),
                   }}
            .Delay("abc"),
        FilterCase{"TsDelayOneFilters",
                   {
                       S(1, 1, 200, 1000, 0, 1, 1, 1, 1),
                       S(2, 1, 200, 1000, 1, 1, 2, 1, 1),
                       S(3, 1, 200, 1000, 2, 0, 2, 1, 1),
                       Delay("0"),  // looked up on every sample
                       S(4, 1, 200, 1000, 3, 1, 4, 1, 1),
                   }}
            .Delay("1"),
        FilterCase{"ReversedEmptyValueMirrors",
                   {
                       S(0, 10, 200, 1000, 0, 1, 480, 262, 1),  // x = 0 gives the full width
                       S(479, 271, 200, 1000, 1, 1, 1, 1, 1),
                       S(5, 5, 0, 1000, 2, 1, 1, 1, 0),
                   }}
            .Reversed(""),
        FilterCase{"ReversedAnyValue", {S(100, 50, 200, 1000, 0, 1, 380, 222, 1)}}.Reversed("1"),
        FilterCase{"EnableMouse",
                   {
                       S(10, 10, 200, 1000, 0, 1, 10, 10, 1),
                       Do(kEnable, 0),
                       S(20, 20, 200, 1000, 10000, 0, 10, 10, 1),  // consumed and lost
                       S(20, 20, 0, 1000, 20000, 0, 10, 10, 1),    // the release too
                       Do(kEnable, 7),
                       // The dropped samples never reached the filter: its pressure is 200.
                       S(30, 30, 0, 1000, 400000, 1, 10, 10, 0),
                       S(30, 30, 200, 1000, 800000, 1, 30, 30, 1),
                   }},
        FilterCase{"ConfigFailsClosesTheHandle",
                   {
                       Do(kWait, 0),  // ready, but no longer watched
                       Do(kNothing, 0, "mouse_update ts is NULL\n"),
                   }}
            .Config(-1)
            .Fd(kReady)
            .ClosedAtStart(),
        FilterCase{"NoTouchDevice", {Do(kWait, 0), Do(kNothing, 0, "mouse_update ts is NULL\n")}}
            .Fd(kNoDevice)
            .Lines(kNothingReady),
        FilterCase{"NegativeDescriptorNotWatched", {Do(kWait, 0)}}.Fd(-1).Lines(
            kKeysNotReady, "veltokeytslib mt_fd is open filed\n"),
        FilterCase{"DescriptorBeyondTheSetIsNotOpened",
                   {Do(kWait, 0), Do(kNothing, 0, "mouse_update ts is NULL\n")}}
            .Fd(FD_SETSIZE)
            .Lines(kNothingReady)
            .ClosedAtStart(),
        FilterCase{"ReadErrorStopsTouch",
                   {
                       Do(kWait, IAL_MOUSEEVENT),
                       Do(kFails, EIO,
                          "veltokeytslib: touch input stops, read failed: Input/output error\n"),
                       Do(kWait, 0),
                   }}
            .Fd(kReady),
        FilterCase{"AgainAndInterruptedKeepTouch",
                   {
                       Do(kWait, IAL_MOUSEEVENT),
                       Do(kFails, EINTR),
                       Do(kWait, IAL_MOUSEEVENT),
                       Do(kFails, EAGAIN),
                       Do(kWait, IAL_MOUSEEVENT),
                   }}
            .Fd(kReady),
        FilterCase{"SelectFailsOnABadSet",
                   {Do(kBadSet, -1,
                       "[file]:veltokeytslib  [fun]:wait_event [line]:# select failed, Bad file "
                       "descriptor\n")}},
        // Reports that tslib reads and a filter drops (pthres, variance, skip): the device is
        // drained, however many come in a row; data left behind still counts.
        FilterCase{"FilteredReportsKeepTouch",
                   {
                       Do(kFiltered, 3 * VELTOKEYTSLIB_TOUCH_IDLE_LIMIT),
                       Do(kIdle, VELTOKEYTSLIB_TOUCH_IDLE_LIMIT - 1),
                       Do(kFiltered, 1),  // starts the count again
                       Do(kIdle, VELTOKEYTSLIB_TOUCH_IDLE_LIMIT - 1),
                       Do(kIdle, 1, kStopIdle),
                       Do(kWait, 0),
                   }},
        FilterCase{"ReadyWithoutSamplesStopsTouch",
                   {
                       Do(kIdle, VELTOKEYTSLIB_TOUCH_IDLE_LIMIT - 1),
                       Do(kWait, IAL_MOUSEEVENT),
                       S(1, 1, 200, 1000, 0, 1, 1, 1, 1),  // a sample starts the count again
                       Do(kEmpty),                         // later reads of a pass do not count
                       Do(kIdle, VELTOKEYTSLIB_TOUCH_IDLE_LIMIT - 1),
                       Do(kIdle, 1, kStopIdle),
                       Do(kWait, 0),
                   }}
            .Fd(kReady),
        // The event thread was not scheduled while the reports came: a backlog of any length
        // that tslib takes from the device keeps touch.
        FilterCase{"BacklogOfDroppedReportsThenAPress",
                   {Backlog(5000, 30, 40), Backlog(3 * VELTOKEYTSLIB_TOUCH_IDLE_LIMIT, 31, 41)}},
        // Faster than a touch controller reports: data that is no touch report.
        FilterCase{"FloodOfDroppedReportsStopsTouch",
                   {Flood(VELTOKEYTSLIB_TOUCH_FLOOD_LIMIT + 1000), Do(kWait, 0)}},
        // A descriptor without a pending count (an input event device) reads on within a pass;
        // a pass of reads that never drains it counts as idle.
        FilterCase{"BacklogWithoutAPendingCount", {Backlog(1000, 30, 40)}}.Counter(),
        FilterCase{"ReadyWithoutSamplesStopsTouchWithoutAPendingCount",
                   {
                       Do(kFiltered, 2 * VELTOKEYTSLIB_TOUCH_IDLE_LIMIT),
                       Do(kIdle, VELTOKEYTSLIB_TOUCH_IDLE_LIMIT - 1),
                       Do(kIdle, 1, kStopIdle),
                       Do(kWait, 0),
                   }}
            .Counter(),
    };
}

class TouchFilterTest : public ::testing::TestWithParam<FilterCase> {
  protected:
    void SetUp() override {
        fake_tslib::Reset();
        ASSERT_EQ(0, pipe2(pipe_, O_NONBLOCK));
        counter_ = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
        ASSERT_GE(counter_, 0);
        screen_.w = 480;
        screen_.h = 272;
        saved_screen_ = __gal_screen;
        __gal_screen = &screen_;
    }
    void TearDown() override {
        __gal_screen = saved_screen_;
        ETCFILEPATH[0] = '\0';
        close(pipe_[0]);
        close(pipe_[1]);
        close(counter_);
        unsetenv("TS_DELAY");
    }
    // n reports on the touch descriptor of the case.
    bool AddReports(int n) {
        if (GetParam().counter) {
            uint64_t v = (uint64_t)n;
            return write(counter_, &v, sizeof v) == (ssize_t)sizeof v;
        }
        std::string bytes((size_t)n, 'r');
        return write(pipe_[1], bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    }
    int pipe_[2] = {-1, -1};
    int counter_ = -1;  // an eventfd counting reports: read 8 bytes, one report less
    GAL_Surface screen_ = {};
    GAL_Surface* saved_screen_ = nullptr;
};

// The readiness lines without their prefix; every line must carry it.
std::string Unprefixed(const std::string& out) {
    static const std::regex prefix(
        "\\[file\\]:veltokeytslib  \\[fun\\]:InitVELTOKeyTSLibInput \\[line\\]:[0-9]+ ");
    std::string texts;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(pos, end - pos);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, prefix) && m.position(0) == 0) << line;
        texts += m.empty() ? line : line.substr(m.length(0));
        pos = end;
    }
    return texts;
}

// The lines with "#" for the line number of their prefix.
std::string NoLineNumbers(const std::string& text) {
    static const std::regex number("(\\[line\\]:)[0-9]+");
    return std::regex_replace(text, number, "$1#");
}

TEST_P(TouchFilterTest, Steps) {
    const FilterCase& c = GetParam();
    CfgFile cfg;
    if (c.clicktm)
        cfg.Set("mouse", "clicktm", c.clicktm);
    else
        cfg.Erase("mouse", "clicktm");
    strcpy(ETCFILEPATH, cfg.Write().c_str());
    EnvVar delay("TS_DELAY", c.ts_delay), rev("MG_TS_REVERSED", c.reversed),
        dbl("MG_DOUBLEIAL_ENGINE", nullptr);
    bool no_device = c.fd == kNoDevice;
    fake_tslib::SetOpens(!no_device);
    fake_tslib::SetConfigResult(c.config_result);
    int node = c.counter ? counter_ : pipe_[0];
    int fd = c.fd == kQuiet || c.fd == kReady ? node : c.fd;
    fake_tslib::SetFd(fd);
    fake_tslib::SetReportSize(c.counter ? sizeof(uint64_t) : 1);
    if (c.fd == kReady) {
        ASSERT_TRUE(AddReports(1));  // never drained: ready on every wait
    }

    INPUT* rec = &veltokeytslib_inputs[0];
    rec->mdev0[0] = rec->mdev1[0] = '\0';
    strcpy(rec->mdev2, "/fake/touch");
    int rc = 0;
    ota_test::Output init =
        ota_test::Capture([&] { rc = rec->init_input(rec, rec->mdev0, "none"); });
    ASSERT_EQ(1, rc);
    EXPECT_EQ(c.init_out, Unprefixed(init.out));
    std::string clicktm_line = c.clicktm
                                   ? "get mouse clicktm " + std::to_string(c.click_time) + "\n"
                                   : "get mouse clicktm failed\n";
    EXPECT_EQ(std::string("Init_TSLib&KEY_Input\n") + kUseCfg + c.init_err + clicktm_line +
                  "Init_TSLib&KEY_Input finish\n",
              init.err);
    EXPECT_EQ("/fake/touch", fake_tslib::OpenedPath());
    EXPECT_EQ(1, fake_tslib::OpenedNonblock());
    EXPECT_EQ(no_device || c.fd == FD_SETSIZE ? 0 : 1, fake_tslib::Configs());
    EXPECT_EQ(c.closes_after_init, fake_tslib::Closes());
    if (c.config_result == 0 && fd == node) {
        EXPECT_EQ(node, veltokeytslib_view().touch_fd);
        EXPECT_TRUE(fcntl(node, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(c.reversed ? 1 : 0, veltokeytslib_view().reversed);
    EXPECT_EQ(c.click_time, veltokeytslib_view().click_time);

    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        int got = -99;
        auto wait = [&] {
            struct timeval tv = {0, 0};
            return rec->wait_event(IAL_MOUSEEVENT | IAL_KEYEVENT, 0, nullptr, nullptr, nullptr,
                                   &tv);
        };
        ota_test::Output out = ota_test::Capture([&] {
            switch (s.op) {
                case kSample:
                    fake_tslib::PushSample(s.x, s.y, s.p, s.sec, s.usec);
                    got = rec->update_mouse();
                    break;
                case kEmpty:
                    fake_tslib::PushRead({0, 0, {}});
                    got = rec->update_mouse();
                    break;
                case kFails:
                    fake_tslib::PushRead({-1, s.arg, {}});
                    got = rec->update_mouse();
                    break;
                case kNothing:
                    got = rec->update_mouse();
                    break;
                case kWait:
                    got = wait();
                    break;
                case kBadSet: {
                    int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    close(closed);
                    fd_set in;
                    FD_ZERO(&in);
                    FD_SET(closed, &in);
                    struct timeval tv = {0, 0};
                    got = rec->wait_event(IAL_MOUSEEVENT | IAL_KEYEVENT, closed, &in, nullptr,
                                          nullptr, &tv);
                    break;
                }
                case kIdle:  // got: the passes that went as expected
                case kFiltered:
                    got = 0;
                    for (int n = 0; n < s.arg; n++) {
                        if (!AddReports(1))
                            break;
                        int w = wait();
                        fake_tslib::Read r{0, 0, {}};
                        r.drains = s.op == kFiltered;
                        fake_tslib::PushRead(r);
                        got += w == IAL_MOUSEEVENT && rec->update_mouse() == 0;
                    }
                    break;
                case kBacklog: {
                    got = 0;
                    if (!AddReports(s.arg + 1))
                        break;
                    fake_tslib::Read r{0, 0, {}};
                    r.takes = 1;
                    for (int n = 0; n < s.arg; n++)
                        fake_tslib::PushRead(r);
                    r.result = 1;
                    r.sample.x = s.x;
                    r.sample.y = s.y;
                    r.sample.pressure = s.p;
                    r.sample.tv.tv_sec = s.sec;
                    fake_tslib::PushRead(r);
                    for (int pass = 0; got == 0 && pass <= s.arg && wait() == IAL_MOUSEEVENT;
                         pass++) {
                        while (rec->update_mouse() == 1)
                            got++;
                    }
                    break;
                }
                case kEnable:
                    rec->enable_mouse(s.arg);
                    break;
                case kDelay:
                    if (s.text)
                        setenv("TS_DELAY", s.text, 1);
                    else
                        unsetenv("TS_DELAY");
                    break;
            }
        });
        EXPECT_EQ(s.err, NoLineNumbers(out.err));
        EXPECT_EQ("", out.out);
        if (s.op == kWait || s.op == kBadSet || s.op == kIdle || s.op == kFiltered) {
            EXPECT_EQ(s.arg, got);
        }
        if (s.op == kSample || s.op == kEmpty || s.op == kFails || s.op == kNothing ||
            s.op == kBacklog) {
            EXPECT_EQ(s.ret, got);
        }
        if (s.op == kSample || s.op == kBacklog) {
            int x = -1, y = -1;
            rec->get_mouse_xy(&x, &y);
            EXPECT_EQ(s.ex, x);
            EXPECT_EQ(s.ey, y);
            EXPECT_EQ(s.eb, rec->get_mouse_button());
        }
    }
    int closes = fake_tslib::Closes();
    rec->term_input();
    bool open_at_end = c.closes_after_init == 0 && !no_device;
    EXPECT_EQ(closes + (open_at_end ? 1 : 0), fake_tslib::Closes());
    EXPECT_FALSE(veltokeytslib_view().ts_open);
}

INSTANTIATE_TEST_SUITE_P(Veltokeytslib, TouchFilterTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FilterCase>& p) {
                             return std::string(p.param.name);
                         });

// A touch device that stays readable while tslib takes nothing from it, under the library's
// event thread: touch stops with its one line after a bounded number of reads, and the thread
// then sleeps in its waits. On a pipe, and on an eventfd, which cannot tell what is pending;
// tslib finds nothing (EAGAIN) or gives 0 samples on every read.
class StuckTouchTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(StuckTouchTest, StopsAndTheEventThreadSleeps) {
    const bool counter = std::get<0>(GetParam()), no_samples = std::get<1>(GetParam());
    fake_tslib::Reset();
    if (no_samples)
        fake_tslib::SetWhenEmpty({0, 0, {}});
    int p[2] = {-1, -1};
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
    int efd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    ASSERT_EQ(1, write(p[1], "x", 1));
    fake_tslib::SetFd(counter ? efd : p[0]);
    CfgFile cfg;
    cfg.Set("system", "ial_engine", "veltokeytslib")
        .Set("system", "mdev0", "")
        .Set("system", "mdev1", "")
        .Set("system", "mdev2", "/fake/touch")
        .Set("event", "timeoutusec", "100000");
    strcpy(ETCFILEPATH, cfg.Write().c_str());
    EnvVar engine("MG_IAL_ENGINE", nullptr), mdev("MG_MDEV", nullptr), mtype("MG_MTYPE", nullptr),
        dbl("MG_DOUBLEIAL_ENGINE", nullptr);
    mg_SetIALEngines(veltokeytslib_inputs, 1);
    BOOL started = FALSE;
    ota_test::Capture([&] { started = mg_InitLWEvent(); });
    ASSERT_TRUE(started);
    ASSERT_GE(veltokeytslib_view().touch_fd, 0);

    double cpu = -1;
    ota_test::Output run = ota_test::Capture([&] {
        __mg_quiting_stage.store(0);
        pthread_t t;
        if (pthread_create(&t, nullptr, EventLoop, nullptr) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        clockid_t clock;
        struct timespec ts;
        if (pthread_getcpuclockid(t, &clock) == 0 && clock_gettime(clock, &ts) == 0)
            cpu = (double)ts.tv_sec + ts.tv_nsec / 1e9;
        __mg_quiting_stage.store(-30);  // the wait's time-out ends the loop
        pthread_join(t, nullptr);
        __mg_quiting_stage.store(0);
    });
    int reads = fake_tslib::Reads();
    int touch_fd = veltokeytslib_view().touch_fd;
    mg_TerminateIAL();
    mg_SetIALEngines(nullptr, 0);
    ETCFILEPATH[0] = '\0';
    close(p[0]);
    close(p[1]);
    close(efd);

    EXPECT_EQ(kStopIdle, run.err);
    EXPECT_EQ(-1, touch_fd);
    EXPECT_EQ(
        VELTOKEYTSLIB_TOUCH_IDLE_LIMIT * (no_samples ? VELTOKEYTSLIB_TOUCH_READS_PER_PASS : 1),
        reads);
    EXPECT_GE(cpu, 0);
    EXPECT_LT(cpu, 0.3) << "the event thread spins";
}

INSTANTIATE_TEST_SUITE_P(Veltokeytslib, StuckTouchTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& p) {
                             return std::string(std::get<0>(p.param) ? "Eventfd" : "Pipe") +
                                    (std::get<1>(p.param) ? "NoSamples" : "NothingFound");
                         });

// Start-up after an earlier one (InitGUI after TerminateGUI) begins from the initial state
// and closes what the earlier one left open.
TEST(VeltokeytslibRestart, SecondStartBeginsAfresh) {
    fake_tslib::Reset();
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
    fake_tslib::SetFd(p[0]);
    CfgFile cfg;
    strcpy(ETCFILEPATH, cfg.Write().c_str());
    GAL_Surface* saved = __gal_screen;
    __gal_screen = nullptr;  // no video engine: a 0 x 0 screen
    EnvVar rev("MG_TS_REVERSED", ""), delay("TS_DELAY", nullptr);
    INPUT* rec = &veltokeytslib_inputs[0];
    int rc = 0;
    ota_test::Capture([&] { rc = rec->init_input(rec, rec->mdev0, "none"); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(0, veltokeytslib_view().screen_width);
    EXPECT_EQ(0, veltokeytslib_view().screen_height);
    fake_tslib::PushSample(7, 9, 200, 1000, 0);
    EXPECT_EQ(1, rec->update_mouse());
    int x, y;
    rec->get_mouse_xy(&x, &y);
    EXPECT_EQ(-7, x);  // the library's cursor code clamps it into the screen
    EXPECT_EQ(-9, y);
    rec->enable_mouse(0);

    // Without term_input in between.
    rc = 0;
    ota_test::Capture([&] { rc = rec->init_input(rec, rec->mdev0, "none"); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(1, fake_tslib::Closes());
    EXPECT_EQ(1, veltokeytslib_view().mouse_enabled);
    rec->get_mouse_xy(&x, &y);
    EXPECT_EQ(0, x);
    EXPECT_EQ(0, rec->get_mouse_button());
    // The filter starts again: the same pressure as before is a change, not a repeat.
    fake_tslib::PushSample(1, 1, 200, 1000, 1);
    fake_tslib::PushSample(1, 1, 200, 1000, 2);
    fake_tslib::PushSample(1, 1, 200, 1000, 3);
    EXPECT_EQ(1, rec->update_mouse());
    EXPECT_EQ(1, rec->update_mouse());
    EXPECT_EQ(0, rec->update_mouse());
    rec->term_input();
    EXPECT_EQ(2, fake_tslib::Closes());
    rec->term_input();  // nothing left to close
    EXPECT_EQ(2, fake_tslib::Closes());
    __gal_screen = saved;
    ETCFILEPATH[0] = '\0';
    close(p[0]);
    close(p[1]);
}

}  // namespace
