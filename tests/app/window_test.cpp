// The progress window on the dummy screen: the paint forms read back as pixels, the ramp driven
// by synthetic timer messages, the two-paint end of a run with its commands and pauses (system
// and sleep are replaced in this executable), and the GUI entry by argument count.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ota_window.h"
#include "app/ota_window_internal.h"
#include "gui/gal.h"
#include "gui/minigui.h"
#include "sandbox.h"
#include "tests/app/fake_process.h"
#include "tests/gui-core/gui_core_util.h"

using app_test::ClearProcessCalls;
using app_test::ProcessCalls;
using app_test::SetProcessHook;

namespace {

// The font built at build time; the suite skips all its tests when it is missing.
const std::string kFontFile = std::string(OTA_FONT_DIR) + "/velto-16.ufl";
// Text and bar fill, the bar's unfilled track and the background, all ARGB with full alpha.
const gal_pixel kGrey = 0xFFD3D3D3, kTrack = 0xFF363636, kBlack = 0xFF000000;
// The window's rectangle on the 1280 x 720 screen, 350 to 930 across and 83 to 237 down, as
// WindowRecordAndFont checks.
const int kLeft = 350, kTop = 83, kWidth = 580, kHeight = 154;
// Texts MakeWindow puts into m_ota_texts, in the window's own order: 0 while running, 1 failed, 2
// and 3 for success, 4 for a checksum mismatch, 5 for no package.
const char* const kTexts[6] = {"installing", "failed", "finished", "notice", "md5", "no image"};

// A rectangle of the screen as ARGB values.
struct Frame {
    int w = 0, h = 0;
    std::vector<gal_pixel> px;
    // Row-major: pixel (x, y) sits at y * w + x.
    gal_pixel at(int x, int y) const { return px[static_cast<size_t>(y * w + x)]; }
    bool operator==(const Frame& o) const { return w == o.w && h == o.h && px == o.px; }
};

// Reads straight from the dummy screen buffer, 4 bytes a pixel as in the 32bpp mode; pitch is
// bytes per row.
Frame Grab(int left, int top, int w, int h) {
    Frame f;
    f.w = w;
    f.h = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            gal_pixel p;
            memcpy(&p, __gal_screen->pixels + (top + y) * __gal_screen->pitch + (left + x) * 4,
                   sizeof p);
            f.px.push_back(p);
        }
    }
    return f;
}

Frame Window() {
    return Grab(kLeft, kTop, kWidth, kHeight);
}

// Where the differences are, for failure messages.
std::string Diff(const Frame& a, const Frame& b) {
    // n counts every differing pixel; fx and fy hold the first in row order, or -1 when none
    // differ; a and b must have the same size.
    int n = 0, fx = -1, fy = -1;
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x)
            if (a.at(x, y) != b.at(x, y) && n++ == 0)
                fx = x, fy = y;
    return std::to_string(n) + " pixels differ, first at " + std::to_string(fx) + "," +
           std::to_string(fy);
}

// The window as it should look: black, the texts drawn in the window's font at their
// rectangles (rendered off the window), and the bar band (pen 10 at y 72: rows 67 to 76).
Frame Expected(const char* percent, const char* message, int fill) {
    // Drawn at y 400, below the window's bottom at 237, so the window's own pixels stay untouched.
    RECT scratch = {0, 400, kWidth, 400 + kHeight};
    HDC hdc = mg_CreateClientDC(&scratch);
    SetBrushColor(hdc, kBlack);
    FillBox(hdc, 0, 0, kWidth, kHeight);
    SetBkMode(hdc, BM_TRANSPARENT);
    // mfont is the window's font, so createOtaWindow must have run first.
    SelectFont(hdc, mfont);
    SetTextColor(hdc, kGrey);
    // The percentage sits right of the 500-pixel bar; the message lies below it.
    RECT percent_rect = {500, 61, 580, 93}, message_rect = {0, 104, 500, 148};
    if (percent != nullptr)
        DrawText(hdc, percent, -1, &percent_rect, DT_CENTER);
    if (message != nullptr)
        DrawText(hdc, message, -1, &message_rect, DT_CENTER);
    mg_ReleaseDC(hdc);
    Frame f = Grab(scratch.left, scratch.top, kWidth, kHeight);
    // fill -1 leaves the band black; fill 25 makes columns 0 to 24 grey and 25 to 499 track color
    // over rows 67 to 76.
    if (fill >= 0) {
        for (int y = 67; y <= 76; ++y)
            for (int x = 0; x < 500; ++x)
                f.px[static_cast<size_t>(y * kWidth + x)] = x < fill ? kGrey : kTrack;
    }
    return f;
}

// Any grey pixel means text or bar fill was drawn.
bool HasText(const Frame& f) {
    for (gal_pixel p : f.px)
        if (p == kGrey)
            return true;
    return false;
}

// The window system on a 1280 x 720 dummy screen with the build's kpf font.
class GuiRun : public testing::Test {
  protected:
    // Without the font the window system is not started; SetUp then skips each test.
    static void SetUpTestSuite() {
        if (access(kFontFile.c_str(), R_OK) != 0)
            return;
        cfg_ = new gui_test::CfgFile();
        cfg_->Set("system", "gal_engine", "dummy")
            .Set("dummy", "defaultmode", "1280x720-32bpp")
            .Set("kpf", "font_number", "1")
            .Set("kpf", "name0", "kpf-font-rrnSnn-16-16-UTF-8,ISO8859-1")
            .Set("kpf", "fontfile0", kFontFile);
        setenv("MG_CFG_FILE", cfg_->Write().c_str(), 1);
        const char* argv[] = {"window_test", nullptr};
        started_ = InitGUI(1, argv) == 0;
    }
    static void TearDownTestSuite() {
        if (started_)
            TerminateGUI(0);
        started_ = false;
        delete cfg_;
        cfg_ = nullptr;
        unsetenv("MG_CFG_FILE");
    }
    void SetUp() override {
        if (access(kFontFile.c_str(), R_OK) != 0)
            GTEST_SKIP() << "no font was made at build time (needs /usr/share/unifont)";
        ASSERT_TRUE(started_);
        // The window's globals are reset so each test starts from a fresh state.
        resetOtaWindowState();
        ClearProcessCalls();
        SetProcessHook(nullptr);
    }
    void TearDown() override {
        SetProcessHook(nullptr);
        // Frees the window, parser and font that createOtaWindow made.
        if (hMainWnd != HWND_INVALID) {
            DestroyMainWindow(hMainWnd);
            MainWindowThreadCleanup(hMainWnd);
        }
        delete m_XmlParser;
        if (mfont != nullptr)
            DestroyLogFont(mfont);
        resetOtaWindowState();
    }
    // The window with known texts and its timer slowed down, so that only the test's own
    // timer messages count.
    void MakeWindow(bool system_mode) {
        // Per the ramp cases, system mode shows one percent per two ticks and the other mode three
        // percent per tick, both stopping at 99 until a result arrives.
        m_ota_system_version = system_mode;
        ASSERT_EQ(createOtaWindow(), 1);
        ASSERT_NE(mfont, nullptr);
        // An interval of 100000000 keeps the real timer from firing, so only Ticks advances the
        // ramp.
        ASSERT_TRUE(SetTimer(hMainWnd, OTA_TIMER_ID, 100000000));
        for (int i = 0; i < 6; ++i)
            m_ota_texts[i].text = kTexts[i];
        // The delete command that the end of a run executes, as End's expected calls show.
        strcpy(rm_buf, "rm -rf -- '/mnt/extsd/'*.img");
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(OtaWinProc(hMainWnd, MSG_TIMER, OTA_TIMER_ID, 0), 0);
    }
    void Paint() { ASSERT_EQ(OtaWinProc(hMainWnd, MSG_PAINT, 0, 0), 0); }
    void Finish(int result) {
        ASSERT_EQ(OtaWinProc(hMainWnd, MSG_OTA_FINISHED, static_cast<WPARAM>(result), 0), 0);
    }
    // KillTimer also removes the timer, so this can be checked only once per window.
    static bool TimerAlive() { return KillTimer(hMainWnd, OTA_TIMER_ID) == 1; }

    static gui_test::CfgFile* cfg_;
    static bool started_;
};
gui_test::CfgFile* GuiRun::cfg_ = nullptr;
bool GuiRun::started_ = false;

// ---- The ramp ----

struct RampCase {
    const char* name;
    bool system_mode;
    int ticks;
    const char* percent;
    int fill;
};

void PrintTo(const RampCase& c, std::ostream* os) {
    *os << c.name;
}

class Ramp : public GuiRun, public testing::WithParamInterface<RampCase> {};

TEST_P(Ramp, PercentTextBarAndMessage) {
    const RampCase& c = GetParam();
    MakeWindow(c.system_mode);
    // The bar fill is five pixels per percent: 1% is 5, 5% is 25, 99% is 495, 100% is 500.
    Ticks(c.ticks);
    Paint();
    EXPECT_STREQ(buf, c.percent);
    Frame got = Window(), want = Expected(c.percent, kTexts[0], c.fill);
    EXPECT_TRUE(got == want) << Diff(got, want);
    EXPECT_TRUE(ProcessCalls().empty());
    // The ramp alone never stops the timer or runs a command.
    EXPECT_TRUE(TimerAlive());
}

INSTANTIATE_TEST_SUITE_P(Window, Ramp,
                         testing::Values(RampCase{"FirstPaint", true, 0, " 0%", 0},
                                         RampCase{"SystemOneTick", true, 1, " 0%", 0},
                                         RampCase{"SystemTwoTicks", true, 2, " 1%", 5},
                                         RampCase{"SystemFive", true, 10, " 5%", 25},
                                         RampCase{"System99", true, 198, "99%", 495},
                                         RampCase{"SystemStaysAt99", true, 400, "99%", 495},
                                         RampCase{"ModemOneTick", false, 1, " 3%", 15},
                                         RampCase{"Modem99", false, 33, "99%", 495},
                                         RampCase{"ModemStaysAt99", false, 40, "99%", 495}),
                         [](const testing::TestParamInfo<RampCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(GuiRun, OtherTimerChangesNothing) {
    MakeWindow(false);
    Ticks(2);
    // A tick from another timer ID leaves m_tick_count at 6, two ticks of 3.
    EXPECT_EQ(OtaWinProc(hMainWnd, MSG_TIMER, OTA_TIMER_ID + 1, 0), 0);
    EXPECT_EQ(m_tick_count, 6);
    Paint();
    EXPECT_STREQ(buf, " 6%");
}

// ---- The end of a run ----

struct EndCase {
    const char* name;
    int result;
    const char* first_percent;  // null: no percentage text
    const char* first_message;
    int first_fill;  // -1: no bar
    const char* second_message;
    bool pause;  // 2 seconds before the second paint
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class End : public GuiRun, public testing::WithParamInterface<EndCase> {};

TEST_P(End, TwoPaintsThenDeleteAndReboot) {
    const EndCase& c = GetParam();
    MakeWindow(true);
    // 84 system-mode ticks show 42%.
    Ticks(84);  // 42 %: the next paint shows the outcome at once
    // Finish only records the result; the next paint draws the outcome form.
    Finish(c.result);
    Paint();
    Frame first = Window();
    Frame want = Expected(c.first_percent, c.first_message, c.first_fill);
    EXPECT_TRUE(first == want) << "first paint: " << Diff(first, want);
    // No command runs during the first paint; the end comes on the next tick and paint.
    EXPECT_TRUE(ProcessCalls().empty());

    // What the screen shows while the program sleeps or runs a command.
    std::vector<Frame> seen;
    std::vector<size_t> pending;
    // The hook runs at each replaced system() or sleep() call and stores the window as shown and
    // how much stdout was still buffered.
    SetProcessHook([&](const app_test::ProcessCall& call) {
        seen.push_back(Window());
        pending.push_back(call.stdout_pending);
    });
    // No newline, so the text stays buffered and shows whether output is flushed before each
    // command.
    printf("a line the reboot must not lose: ");
    Ticks(1);
    // This tick and paint run the end: the pause for success, then the delete command, a 3 s sleep
    // and the reboot.
    Paint();
    SetProcessHook(nullptr);

    std::vector<std::string> calls = {"system: rm -rf -- '/mnt/extsd/'*.img", "sleep: 3",
                                      "system: reboot -f"};
    if (c.pause)
        calls.insert(calls.begin(), "sleep: 2");
    EXPECT_EQ(ProcessCalls(), calls);
    ASSERT_EQ(seen.size(), calls.size());
    if (c.pause) {
        // seen[0] is the screen at the "sleep: 2" call.
        EXPECT_TRUE(seen[0] == first) << "the pause shows the 100 % form";
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        // Only system calls must find stdout flushed; sleeps may come with output pending.
        if (calls[i].rfind("system: ", 0) == 0) {
            EXPECT_EQ(pending[i], 0u) << calls[i] << ": output flushed first";
        }
    }
    Frame second = Window();
    want = Expected(nullptr, c.second_message, -1);
    EXPECT_TRUE(second == want) << "second paint: " << Diff(second, want);
    // The end has stopped the timer.
    EXPECT_FALSE(TimerAlive());

    // The reboot came back: only a paint from another cause runs the end again.
    ClearProcessCalls();
    // Since reboot is replaced and returns, a later paint repeats the whole end with the same
    // calls.
    Paint();
    EXPECT_EQ(ProcessCalls(), calls);
}

INSTANTIATE_TEST_SUITE_P(
    Window, End,
    testing::Values(
        EndCase{"Succeeded", OTA_RESULT_SUCCEEDED, "100%", kTexts[3], 500, kTexts[2], true},
        EndCase{"Failed", OTA_RESULT_FAILED, nullptr, kTexts[1], -1, kTexts[1], false},
        EndCase{"Md5Mismatch", OTA_RESULT_MD5_MISMATCH, nullptr, kTexts[4], -1, kTexts[4], false},
        EndCase{"NoPackage", OTA_RESULT_NO_PACKAGE, nullptr, kTexts[5], -1, kTexts[5], false},
        EndCase{"UnknownResult", 7, nullptr, nullptr, -1, nullptr, false}),
    [](const testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

TEST_F(GuiRun, EmptyTextsLeaveTheWindowBlackAfterTheResult) {
    MakeWindow(true);
    // With every text empty, the running form shows only the percentage and bar, and the result
    // form draws nothing.
    for (OtaText& t : m_ota_texts)
        t.text.clear();
    Paint();
    Frame running = Window();
    EXPECT_TRUE(running == Expected(" 0%", nullptr, 0));
    Finish(OTA_RESULT_FAILED);
    Paint();
    EXPECT_FALSE(HasText(Window()));
    EXPECT_TRUE(Window() == Expected(nullptr, nullptr, -1));
}

// ---- The window itself ----

TEST_F(GuiRun, WindowRecordAndFont) {
    ASSERT_EQ(createOtaWindow(), 1);
    RECT rc;
    ASSERT_TRUE(GetWindowRect(hMainWnd, &rc));
    // The rectangle is kLeft, kTop, kLeft + kWidth and kTop + kHeight.
    EXPECT_EQ(rc.left, 350);
    EXPECT_EQ(rc.top, 83);
    EXPECT_EQ(rc.right, 930);
    EXPECT_EQ(rc.bottom, 237);
    EXPECT_EQ(GetWindowBkColor(hMainWnd), kBlack);
    EXPECT_EQ(GetWindowFont(hMainWnd), mfont);
    EXPECT_EQ(m_win_width, 580);
    EXPECT_EQ(m_win_height, 154);
    EXPECT_EQ(m_tick_count, 0);
    EXPECT_TRUE(TimerAlive()) << "MSG_CREATE starts timer 1001";
    ASSERT_NE(m_XmlParser, nullptr);
    // No language file is bound here, so every text stays empty.
    for (const OtaText& t : m_ota_texts)
        EXPECT_EQ(t.text, "") << t.id << ": no language file here";
}

TEST_F(GuiRun, TextsComeFromTheLanguageFile) {
    OTA_REQUIRE_SANDBOX();
    // createOtaWindow reads this path; the sample file is bound over it only while the window is
    // made, so the texts must be read then.
    const std::string lang = "/usr/share/minigui/res/lang/zh-CN.xml";
    ASSERT_TRUE(ota_test::BindOver(OTA_SAMPLE_LANGUAGE_FILE, lang, true));
    int made = createOtaWindow();
    ota_test::Unbind(lang);
    ASSERT_EQ(made, 1);
    XmlParser sample;
    std::ifstream in(OTA_SAMPLE_LANGUAGE_FILE);
    // Lines are given to the parser with their newlines put back.
    for (std::string line; std::getline(in, line);)
        sample.lines.push_back(line + "\n");
    ASSERT_EQ(sample.parse(), 1);
    for (const OtaText& t : m_ota_texts) {
        std::string want;
        // Each id must exist in the sample and match the window's text.
        sample.getString(t.id, want);
        EXPECT_FALSE(want.empty()) << t.id;
        EXPECT_EQ(t.text, want) << t.id;
    }
}

// Every text of the sample language file fits the message rectangle in the window's font.
TEST_F(GuiRun, SampleTextsFitTheMessageRectangle) {
    ASSERT_EQ(createOtaWindow(), 1);
    XmlParser sample;
    std::ifstream in(OTA_SAMPLE_LANGUAGE_FILE);
    for (std::string line; std::getline(in, line);)
        sample.lines.push_back(line + "\n");
    ASSERT_EQ(sample.parse(), 1);
    RECT scratch = {0, 400, 1280, 500};
    HDC hdc = mg_CreateClientDC(&scratch);
    SelectFont(hdc, mfont);
    // 148 - 104 = 44 is the message rectangle's height.
    EXPECT_LE(GetFontHeight(hdc), 148 - 104);
    for (const OtaText& t : m_ota_texts) {
        std::string text;
        sample.getString(t.id, text);
        // 500 is the message rectangle's width.
        EXPECT_LE(GetTextExtentWidth(hdc, text.c_str(), -1), 500) << t.id;
    }
    mg_ReleaseDC(hdc);
}

// ---- The GUI entry by argument count ----

// Closes the window that MiniGUIMain shows, once until() holds or after the time-out.
class Closer {
  public:
    // Waits until an active window other than the desktop appears, then until until() holds or
    // after has passed, then posts MSG_CLOSE to it; stop_ ends both waits at once.
    Closer(std::function<bool()> until, std::chrono::milliseconds after)
        : thread_([this, until, after] {
              HWND w;
              while ((w = GetActiveWindow()) == HWND_DESKTOP && !stop_)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              auto end = std::chrono::steady_clock::now() + after;
              while (!stop_ && std::chrono::steady_clock::now() < end && !(until && until()))
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (!stop_)
                  PostMessage(w, MSG_CLOSE, 0, 0);
          }) {}
    // Joining keeps the thread from using this object after it is destroyed.
    ~Closer() {
        stop_ = true;
        thread_.join();
    }

  private:
    // Declared before thread_, so stop_ is set up before the thread starts running.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool Recorded(const std::string& line) {
    for (const std::string& call : ProcessCalls())
        if (call == line)
            return true;
    return false;
}

struct EntryCase {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    bool system_mode;
    const char* delete_command;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

class Entry : public GuiRun, public testing::WithParamInterface<EntryCase> {};

TEST_P(Entry, ModeFlagDeleteCommandAndNoWorker) {
    const EntryCase& c = GetParam();
    // The program name comes first; argc passed below excludes the trailing nullptr.
    std::vector<const char*> argv = {"velto-ota"};
    for (const std::string& a : c.args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int r;
    {
        // Closes the window after 1.5 s, enough for at least one tick at one per second.
        Closer closer(nullptr, std::chrono::milliseconds(1500));
        r = MiniGUIMain(static_cast<int>(argv.size()) - 1, argv.data());
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m_ota_system_version, c.system_mode);
    EXPECT_STREQ(rm_buf, c.delete_command);
    EXPECT_TRUE(ProcessCalls().empty()) << "no worker, no end of a run";
    // At least one tick of 3 had to pass.
    EXPECT_GE(m_tick_count, 3) << "the timer ticks once a second";
    EXPECT_EQ(m_tick_count % 3, 0) << "3 a tick without a system-image run";
    EXPECT_FALSE(IsWindow(hMainWnd));
    // MainWindowThreadCleanup freed the window; reset so TearDown does not destroy it again.
    hMainWnd = HWND_INVALID;  // freed by MainWindowThreadCleanup
}

// No argument, three arguments, or an empty directory with one or two arguments: each gives the
// non-system flag, an empty delete command and no worker.
INSTANTIATE_TEST_SUITE_P(Window, Entry,
                         testing::Values(EntryCase{"NoArgument", {}, false, ""},
                                         EntryCase{"ThreeArguments", {"/a/", "b", "c"}, false, ""},
                                         EntryCase{"EmptyDirectory", {""}, false, ""},
                                         EntryCase{"EmptyDirectoryModem", {"", "x"}, false, ""}),
                         [](const testing::TestParamInfo<EntryCase>& p) {
                             return std::string(p.param.name);
                         });

// Either mode's worker on a folder without its package file: the outcome, then the end of the
// run with the mode's delete pattern.
TEST_F(GuiRun, ModeWithoutPackageEndsTheRun) {
    // Two arguments choose the system-image mode and *.img; three choose the other mode and *.bin.
    for (int argc : {2, 3}) {
        SCOPED_TRACE(argc);
        resetOtaWindowState();
        ClearProcessCalls();
        char dir[] = "/tmp/app-window-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const char* argv[] = {"velto-ota", dir, "4g", nullptr};
        int r;
        {
            // Closes the window once the reboot is recorded, or after 20 s.
            Closer closer([] { return Recorded("system: reboot -f"); }, std::chrono::seconds(20));
            r = MiniGUIMain(argc, argv);
        }
        rmdir(dir);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(m_ota_system_version, argc == 2);
        const std::string rm =
            std::string("rm -rf -- '") + dir + "/'" + (argc == 2 ? "*.img" : "*.bin");
        EXPECT_STREQ(rm_buf, rm.c_str());
        // The empty temporary directory holds no package.
        EXPECT_EQ(m_update_result, OTA_RESULT_NO_PACKAGE);
        std::vector<std::string> calls = {"system: " + rm, "sleep: 3", "system: reboot -f"};
        EXPECT_EQ(ProcessCalls(), calls);
        // The parser and font are freed by hand between rounds, since TearDown runs only once
        // after the loop.
        hMainWnd = HWND_INVALID;
        delete m_XmlParser;
        m_XmlParser = nullptr;
        DestroyLogFont(mfont);
        mfont = nullptr;
    }
}

TEST_F(GuiRun, DeleteCommandThatDoesNotFitStartsNoWorker) {
    // 255 characters in all fit; one more does not.
    const std::string fixed = "rm -rf -- ''*.img";
    // fixed is 17 characters; 236 'd' and two slashes make 238, so the command is 255 characters
    // and fits the 256-byte buffer with its terminator.
    const std::string fits = "/" + std::string(255 - fixed.size() - 2, 'd') + "/";
    char out[256];
    ASSERT_EQ(buildDeleteCommand(out, sizeof out, fits, "*.img"), 0);
    EXPECT_EQ(strlen(out), 255u);
    // One more 'd' makes 256 characters, which does not fit.
    const std::string too_long = "/" + std::string(255 - fixed.size() - 1, 'd') + "/";
    EXPECT_EQ(buildDeleteCommand(out, sizeof out, too_long, "*.img"), -1);
    // On failure the output is left empty.
    EXPECT_STREQ(out, "");
    // Quotes in the name count four characters each.
    EXPECT_EQ(buildDeleteCommand(out, sizeof out, "/" + std::string(80, '\'') + "/", "*.img"), -1);

    for (int argc : {2, 3}) {
        SCOPED_TRACE(argc);
        resetOtaWindowState();
        const char* argv[] = {"velto-ota", too_long.c_str(), "4g", nullptr};
        ota_test::Output out_err;
        int r = 0;
        {
            // 300 ms suffices because no worker runs.
            Closer closer(nullptr, std::chrono::milliseconds(300));
            out_err = ota_test::Capture([&] { r = MiniGUIMain(argc, argv); });
        }
        EXPECT_EQ(r, 0);
        EXPECT_STREQ(rm_buf, "");
        EXPECT_EQ(m_ota_system_version, argc == 2);
        // The error names the directory's length, 239 characters.
        EXPECT_EQ(out_err.err, "package directory too long for the delete command (" +
                                   std::to_string(too_long.size()) + " characters)\n");
        EXPECT_TRUE(ProcessCalls().empty());
        hMainWnd = HWND_INVALID;
        delete m_XmlParser;
        m_XmlParser = nullptr;
        DestroyLogFont(mfont);
        mfont = nullptr;
    }
}

struct DirCase {
    const char* arg;
    const char* dir;
    const char* command;
};

TEST(PackageDirectory, SlashAddedAndQuoted) {
    const DirCase cases[] = {
        {"/mnt/extsd", "/mnt/extsd/", "rm -rf -- '/mnt/extsd/'*.img"},
        {"/mnt/extsd/", "/mnt/extsd/", "rm -rf -- '/mnt/extsd/'*.img"},
        {"", "", nullptr},
        {"/mnt/a b/", "/mnt/a b/", "rm -rf -- '/mnt/a b/'*.img"},
        {"/mnt/it's", "/mnt/it's/", "rm -rf -- '/mnt/it'\\''s/'*.img"},
        {"-rf;$(x)`y`", "-rf;$(x)`y`/", "rm -rf -- '-rf;$(x)`y`/'*.img"},
    };
    for (const DirCase& c : cases) {
        // A slash is added only when missing and an empty argument stays empty; single quotes
        // become '\'' in the command.
        std::string dir = packageDirectory(c.arg);
        EXPECT_EQ(dir, c.dir) << c.arg;
        // An empty directory has no command to build.
        if (c.command == nullptr)
            continue;
        char out[256];
        ASSERT_EQ(buildDeleteCommand(out, sizeof out, dir, "*.img"), 0);
        EXPECT_STREQ(out, c.command);
    }
}

// ---- Without the window ----

// MiniGUIMain with no window system: the window cannot be made, so no worker may start.
TEST(NoWindow, NoWorkerAndTheLoopEndsAtOnce) {
    // This suite never calls InitGUI, so createOtaWindow fails.
    for (int argc : {2, 3}) {
        SCOPED_TRACE(argc);
        resetOtaWindowState();
        ClearProcessCalls();
        char dir[] = "/tmp/app-nowindow-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string package = std::string(dir) + (argc == 2 ? "/update.img" : "/modem.bin");
        std::ofstream(package) << "not a package";
        const char* argv[] = {"velto-ota", dir, "4g", nullptr};
        int r = -1;
        ota_test::Output out = ota_test::Capture([&] { r = MiniGUIMain(argc, argv); });
        // Gives a worker that started by mistake time to record calls before the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        unlink(package.c_str());
        rmdir(dir);
        EXPECT_EQ(r, 0);
        // The message ends without a newline.
        EXPECT_EQ(out.err, "create ota window failed");
        EXPECT_EQ(hMainWnd, HWND_INVALID);
        EXPECT_EQ(m_XmlParser, nullptr);
        EXPECT_TRUE(ProcessCalls().empty()) << "no worker ran";
    }
    // Leaves the window's globals clean for later tests.
    resetOtaWindowState();
}

}  // namespace
