// The modem worker in the in-process sandbox: a fake modem on a pty over /dev/ttyUSBn, the reset
// control as a FIFO over the fixed sysfs path, the fake sml and a pidof recorder first in PATH.
// One case, one run to its report; the pulses, the tool calls and the modem's lines are checked
// on their timelines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ota.h"
#include "fake_modem.h"
#include "fake_sml.h"
#include "files.h"
#include "gui/minigui.h"
#include "modem/update_4g_module.h"
#include "sandbox.h"
#include "tests/app/app_test_util.h"
#include "tests/app/report_window.h"

using ota_test::FakeModem;
using ota_test::ModemRule;
using ota_test::ModemScript;
using ota_test::ResetControl;
using ota_test::Slurp;
using Clock = std::chrono::steady_clock;

namespace {

long long Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The modem answers the first query with a wrong value, then confirms.
ModemScript WrongThenRight() {
    ModemScript s = ModemScript::Normal();
    ModemRule wrong;
    wrong.expect = ota_test::kQueryCommand;
    wrong.reply = ota_test::QueryAnswer("\"BOOT\",1,\"MUTI_AMT\",0");
    wrong.count = 1;
    s.rules.insert(s.rules.begin(), wrong);
    return s;
}

// Every answer late by delay_ms and then in pieces of `piece` bytes, between_ms apart.
ModemScript SlowSplit(int delay_ms, int piece, int between_ms) {
    ModemScript s = ModemScript::Split(piece, between_ms);
    for (ModemRule& r : s.rules)
        r.delay_ms = delay_ms;
    return s;
}

// True while a thread of this process carries the name.
bool ThreadNamed(const std::string& name) {
    bool found = false;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string comm = Slurp(std::string("/proc/self/task/") + e->d_name + "/comm");
            found = found || comm == name + "\n";
        }
        closedir(d);
    }
    return found;
}

struct Case {
    const char* name;
    ModemScript modem;
    const char* node;                // where the modem's port is
    int late_ms;                     // the port appears after this long (0: at once)
    std::vector<std::string> files;  // in the package folder
    std::string sml_script;          // the tool's calls
    int result;
    int tool_calls;
    bool touches_modem;  // pidof, pulses, port
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Worker : public testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        tools_ = new std::string("/tmp/modem-worker-tools-" + std::to_string(getpid()));
        mkdir(tools_->c_str(), 0755);
        ota_test::InstallFakeTools(*tools_);
        setenv("PATH", (*tools_ + ":" + getenv("PATH")).c_str(), 1);
        started_ = app_test::StartDummyGui();
    }
    static void TearDownTestSuite() {
        app_test::StopDummyGui();
        for (const char* tool : {"/sml", "/pidof"})
            unlink((*tools_ + tool).c_str());
        rmdir(tools_->c_str());
        delete tools_;
    }
    void SetUp() override {
        OTA_REQUIRE_SANDBOX();
        ASSERT_TRUE(started_);
        static int serial = 0;
        root_ = ota_test::ScratchDir() + "/modem-" + std::to_string(++serial);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/misc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/pkg").c_str(), 0755), 0);
        setenv("OTA_SML_ARGS", (root_ + "/sml-args").c_str(), 1);
        setenv("OTA_SML_SCRIPT", (root_ + "/sml-script").c_str(), 1);
        setenv("OTA_SML_TIMELINE", ota_test::kResetControlPath, 1);
        setenv("OTA_PIDOF_RECORD", (root_ + "/pidof").c_str(), 1);
    }
    void TearDown() override {
        for (auto it = bound_.rbegin(); it != bound_.rend(); ++it)
            ota_test::Unbind(*it);
    }
    void Bind(const std::string& source, const std::string& target) {
        ASSERT_TRUE(ota_test::BindOver(source, target)) << target;
        bound_.push_back(target);
    }
    // Runs the worker on the package folder and waits for its report (at most 60 s), looking
    // for the worker thread's name meanwhile.
    void Run(const std::string& dir) {
        app_test::ReportWindow window;
        ASSERT_NE(window.hwnd(), HWND_INVALID);
        Update4GModule* module = new Update4GModule(window.hwnd());
        module->dir = dir;
        ota_test::Output out = ota_test::Capture([&] {
            EXPECT_EQ(module->start(), 0);
            window.WaitForReport(60000,
                                 [this] { named_ = named_ || ThreadNamed("Update4GModule"); });
        });
        output_ = out.out + out.err;
        reports = window.reports();
        reported = window.result();
        EXPECT_EQ(module->fd, -1) << "the port is closed after the tries";
        delete module;
    }
    // Run on pkg with a fake modem of this script on /dev/ttyUSB0 and the reset control, both
    // taken away again afterwards; what the modem read, as lines and as chunks.
    void RunAgainst(const ModemScript& script, const std::string& pkg,
                    std::vector<ota_test::TimelineEvent>* lines,
                    std::vector<ota_test::TimelineEvent>* chunks = nullptr) {
        FakeModem modem(script);
        ASSERT_TRUE(modem.ok()) << modem.why();
        ResetControl reset(root_ + "/misc");
        ASSERT_TRUE(reset.ok()) << reset.why();
        Bind(root_ + "/misc", ota_test::kMiscDir);
        Bind(modem.SlavePath(), "/dev/ttyUSB0");
        Run(pkg);
        reset.Stop();
        *lines = modem.ReceivedLines();
        if (chunks != nullptr)
            *chunks = modem.ReceivedChunks();
        for (auto it = bound_.rbegin(); it != bound_.rend(); ++it)
            ota_test::Unbind(*it);
        bound_.clear();
    }

    static std::string* tools_;
    static bool started_;
    std::string root_, output_;
    std::vector<std::string> bound_;
    std::atomic<bool> named_{false};
    int reports = 0;
    WPARAM reported = 0xdead;
};
std::string* Worker::tools_ = nullptr;
bool Worker::started_ = false;

TEST_P(Worker, Run) {
    const Case& c = GetParam();
    FakeModem modem(c.modem);
    ASSERT_TRUE(modem.ok()) << modem.why();
    ResetControl reset(root_ + "/misc");
    ASSERT_TRUE(reset.ok()) << reset.why();
    Bind(root_ + "/misc", ota_test::kMiscDir);
    if (c.late_ms > 0) {
        modem.BindLater(c.node, c.late_ms);
        bound_.push_back(c.node);
    } else {
        Bind(modem.SlavePath(), c.node);
    }
    std::ofstream(root_ + "/sml-script") << c.sml_script;
    const std::string pkg = root_ + "/pkg/";
    for (const std::string& f : c.files)
        std::ofstream(pkg + f) << "firmware";

    const Clock::time_point start = Clock::now();
    Run(pkg);
    reset.Stop();

    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported, static_cast<WPARAM>(c.result));
    // The worker prints nothing. The shell does: dash's kill its usage (no tarvik to find) and
    // the reports of a tool that died.
    std::string printed;
    std::istringstream lines_out(output_);
    for (std::string line; std::getline(lines_out, line);)
        if (line.find("kill") == std::string::npos && line != "Killed" &&
            line != "Segmentation fault")
            printed += line + "\n";
    EXPECT_EQ(printed, "");

    std::vector<std::vector<std::string>> calls =
        ota_test::ParseSmlCalls(Slurp(root_ + "/sml-args"));
    ASSERT_EQ(calls.size(), static_cast<size_t>(c.tool_calls));
    std::string last;
    for (const std::string& name : app_test::Listing(pkg))
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
            last = name;
    for (const std::vector<std::string>& argv : calls)
        EXPECT_EQ(argv, (std::vector<std::string>{"-f", pkg + last})) << "exactly two arguments";

    EXPECT_EQ(Slurp(root_ + "/pidof"), c.touches_modem ? "pidof tarvik\n" : "");
    if (c.touches_modem) {
        EXPECT_TRUE(named_) << "the worker thread's name, seen while it waited";
    }
    // The timeline: per try a pulse (1, 0) and the tool; one more pulse after the last try.
    std::vector<std::string> want;
    for (int i = 0; i < c.tool_calls; ++i)
        want.insert(want.end(), {"1", "0", "sml"});
    if (c.tool_calls > 0)
        want.insert(want.end(), {"1", "0"});
    EXPECT_EQ(reset.Texts(), want);
    // Times are taken as the FIFO's reader sees the lines: a late wake-up can shorten a gap a
    // little, never lengthen the pauses into being. The upper bounds leave a slow machine room.
    const std::vector<ota_test::TimelineEvent> events = reset.Events();
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        const long long gap = Ms(events[i].at, events[i + 1].at);
        if (events[i].text == "1") {
            EXPECT_GE(gap, 120) << "the pulse lasts 200 ms";
            EXPECT_LE(gap, 1000) << "the pulse lasts 200 ms";
        }
        if (events[i].text == "0" && events[i + 1].text == "sml") {
            EXPECT_GE(gap, 800) << "1 s before the tool";
            EXPECT_LE(gap, 2500) << "1 s before the tool";
        }
        if (events[i].text == "sml") {
            EXPECT_LE(gap, 1000) << "the pulse follows the tool's end at once";
        }
    }

    const std::vector<std::string> lines = modem.Received();
    if (!c.touches_modem) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    // The handshake's last two lines are the set command and the confirmed query, before the
    // first pulse; 1 s after stopping the camera application at the earliest.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], ota_test::kSetCommand);
    EXPECT_EQ(lines.back(), ota_test::kQueryCommand);
    const std::vector<ota_test::TimelineEvent> timed = modem.ReceivedLines();
    EXPECT_GE(Ms(start, timed.front().at), 990);
    // A wrong value: 500 ms before the set command goes out again.
    for (size_t i = 0; i + 1 < timed.size(); ++i) {
        if (timed[i].text == ota_test::kQueryCommand) {
            EXPECT_GE(Ms(timed[i].at, timed[i + 1].at), 350) << "after line " << i;
        }
    }
    if (!events.empty()) {
        EXPECT_LT(timed.back().at, events.front().at);
    }
}

const std::vector<std::string> kOneFile = {"modem.bin"};

Case Normal(const char* name, ModemScript modem) {
    return Case{name, modem, "/dev/ttyUSB0", 0, kOneFile, "exit 0\n", OTA_RESULT_SUCCEEDED,
                1,    true};
}

INSTANTIATE_TEST_SUITE_P(
    Modem, Worker,
    testing::Values(Case{"NoFirmware",
                         ModemScript::Normal(),
                         "/dev/ttyUSB0",
                         0,
                         {"notes.txt", "fw.BIN"},
                         "exit 0\n",
                         OTA_RESULT_NO_PACKAGE,
                         0,
                         false},
                    Normal("AnswerAtOnce", ModemScript::Normal()),
                    Normal("AnswerAfter20ms", ModemScript::Slow(20)),
                    Normal("AnswerAfter200ms", ModemScript::Slow(200)),
                    Normal("AnswerAfter900ms", ModemScript::Slow(900)),
                    Normal("AnswerSplit", ModemScript::Split(3, 15)),
                    Normal("AnswerAfter20msSplit", SlowSplit(20, 3, 15)),
                    Normal("AnswerAfter200msSplit", SlowSplit(200, 3, 15)),
                    Normal("AnswerAfter900msSplit", SlowSplit(900, 3, 15)),
                    Normal("Echo", ModemScript::Echoing()),
                    Normal("Garbage", ModemScript::Garbage512()),
                    Normal("WrongValueThenRight", WrongThenRight()),
                    Case{"PortOnUsb2", ModemScript::Normal(), "/dev/ttyUSB2", 0, kOneFile,
                         "exit 0\n", OTA_RESULT_SUCCEEDED, 1, true},
                    Case{"PortAppearsLate", ModemScript::Normal(), "/dev/ttyUSB1", 1700, kOneFile,
                         "exit 0\n", OTA_RESULT_SUCCEEDED, 1, true},
                    Case{"TwoFiles",
                         ModemScript::Normal(),
                         "/dev/ttyUSB0",
                         0,
                         {"a.bin", "b.bin"},
                         "exit 0\n",
                         OTA_RESULT_SUCCEEDED,
                         1,
                         true},
                    Case{"HostileName",
                         ModemScript::Normal(),
                         "/dev/ttyUSB0",
                         0,
                         {"a b'c\"$(touch x)`touch y`;z\nw.bin"},
                         "exit 0\n",
                         OTA_RESULT_SUCCEEDED,
                         1,
                         true},
                    Case{"SecondTry", ModemScript::Normal(), "/dev/ttyUSB0", 0, kOneFile,
                         "exit 1\nexit 0\n", OTA_RESULT_SUCCEEDED, 2, true},
                    Case{"ThirdTry", ModemScript::Normal(), "/dev/ttyUSB0", 0, kOneFile,
                         "exit 1\nsignal SEGV\nexit 0\n", OTA_RESULT_SUCCEEDED, 3, true},
                    Case{"ThreeFailures", ModemScript::Normal(), "/dev/ttyUSB0", 0, kOneFile,
                         "exit 127\n", OTA_RESULT_FAILED, 3, true},
                    Case{"ToolKilled", ModemScript::Normal(), "/dev/ttyUSB0", 0, kOneFile,
                         "signal KILL\n", OTA_RESULT_FAILED, 3, true},
                    Case{"ShellKilled", ModemScript::Normal(), "/dev/ttyUSB0", 0, kOneFile,
                         "killshell\n", OTA_RESULT_FAILED, 3, true},
                    Case{"PathTooLong",
                         ModemScript::Normal(),
                         "/dev/ttyUSB0",
                         0,
                         {std::string(120, 'f') + ".bin"},
                         "exit 0\n",
                         OTA_RESULT_FAILED,
                         0,
                         false}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Each command reaches the port in a write of its own and its "\r\n" in the next, 5 ms later,
// over twelve commands (five wrong answers, then the confirmation). The fake stamps a chunk when
// its thread reads it: a late wake-up shortens one gap or joins the two writes in one read, so
// at least half the commands, not all, must come as two chunks, their median gap 3 ms or more
// and none long.
TEST_F(Worker, EachCommandInTwoWrites) {
    ModemScript script = ModemScript::Normal();
    ModemRule wrong{
        ota_test::kQueryCommand, ota_test::QueryAnswer("\"BOOT\",1,\"MUTI_AMT\",0"), 0, 0, 0, 5};
    script.rules.insert(script.rules.begin(), wrong);
    std::ofstream(root_ + "/sml-script") << "exit 0\n";
    std::ofstream(root_ + "/pkg/modem.bin") << "firmware";
    std::vector<ota_test::TimelineEvent> lines, chunks;
    ASSERT_NO_FATAL_FAILURE(RunAgainst(script, root_ + "/pkg/", &lines, &chunks));
    EXPECT_EQ(reported, static_cast<WPARAM>(OTA_RESULT_SUCCEEDED));
    ASSERT_EQ(lines.size(), 12u);

    // Every line end, and whether a chunk of its own brought it, with the gap to the chunk before.
    std::string stream;
    std::vector<long long> gaps;
    size_t ends = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const std::string& text = chunks[i].text;
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
            ++ends;
        if (i > 0 && text == "\r\n" && !stream.empty() && stream.back() != '\n')
            gaps.push_back(Ms(chunks[i - 1].at, chunks[i].at));
        stream += text;
    }
    std::string joined;
    for (const ota_test::TimelineEvent& line : lines)
        joined += line.text + "\r\n";
    EXPECT_EQ(stream, joined) << "the bytes, nothing more";
    EXPECT_EQ(ends, 12u);
    // A reader that wakes late joins or shortens single ones (a loaded machine); writes
    // without the pause would come joined or within a millisecond.
    EXPECT_GE(gaps.size(), 6u) << "at least half the line ends in a chunk of their own";
    std::sort(gaps.begin(), gaps.end());
    ASSERT_FALSE(gaps.empty());
    EXPECT_GE(gaps[gaps.size() / 2], 3) << "the median gap: 3 ms or more (5 ms paced)";
    EXPECT_LE(gaps.back(), 250);
}

// Where the answer to the set command ends, seen as the time from the set command to the query:
// at a final result line at once; without one, 1 s after the command once 300 ms passed without
// a byte; at 2 s in all while bytes keep coming. An echo and a pause do not cut the answer off:
// the query's answer comes 600 ms after its echo and still confirms the flag. The lower bounds
// leave room for a late stamp of the set command's line and still tell the rule from one that
// ends at 300 ms of quiet or at 1 s.
TEST_F(Worker, WhereAnAnswerEnds) {
    struct Ending {
        const char* name;
        ModemRule set;  // the answer to the set command
        bool echo;
        long long at_least_ms, at_most_ms;
    };
    auto answer = [](const std::string& reply, int delay_ms = 0, int split = 0,
                     int between_ms = 0) {
        return ModemRule{ota_test::kSetCommand, reply, delay_ms, split, between_ms, -1};
    };
    const Ending endings[] = {
        {"ok", answer(ota_test::kOkReply), false, 0, 700},
        {"error", answer("\r\nERROR\r\n"), false, 0, 700},
        {"cme_error", answer("\r\n+CME ERROR: 3\r\n"), false, 0, 700},
        {"cms_error", answer("\r\n+CMS ERROR: 500\r\n"), false, 0, 700},
        {"no_carrier", answer("\r\nNO CARRIER\r\n"), false, 0, 700},
        {"echo_pause_ok", answer(ota_test::kOkReply, 600), true, 500, 950},
        {"no_final_line", answer("\r\nDONE\r\n"), false, 850, 1900},
        {"late_line_without_final", answer("\r\nDONE\r\n", 900), false, 1110, 1900},
        {"bytes_keep_coming", answer(std::string(25, 'x'), 0, 1, 100), false, 1700, 2900},
    };
    const std::string pkg = root_ + "/pkg/";
    std::ofstream(pkg + "modem.bin") << "firmware";
    std::ofstream(root_ + "/sml-script") << "exit 0\n";
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        ModemScript script;
        script.echo = e.echo;
        script.rules.push_back(e.set);
        ModemRule query{ota_test::kQueryCommand,
                        ota_test::QueryAnswer(ota_test::kConfirmation),
                        e.echo ? 600 : 0,
                        0,
                        0,
                        -1};
        script.rules.push_back(query);
        std::vector<ota_test::TimelineEvent> lines;
        ASSERT_NO_FATAL_FAILURE(RunAgainst(script, pkg, &lines));
        EXPECT_EQ(reported, static_cast<WPARAM>(OTA_RESULT_SUCCEEDED));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, ota_test::kSetCommand);
        const long long gap = Ms(lines[0].at, lines[1].at);
        EXPECT_GE(gap, e.at_least_ms);
        EXPECT_LE(gap, e.at_most_ms);
    }
}

// The tool's command line "sml -f '<path>'" holds at most 127 characters: a path of 118 fits,
// 119 does not, nor a shorter one whose quotes need three characters each.
TEST_F(Worker, CommandLineLimit) {
    struct Limit {
        size_t path_length;
        int quotes;
        int result;
    };
    const std::string pkg = root_ + "/pkg/";
    for (const Limit& l : {Limit{118, 0, OTA_RESULT_SUCCEEDED}, Limit{119, 0, OTA_RESULT_FAILED},
                           Limit{113, 2, OTA_RESULT_FAILED}, Limit{112, 2, OTA_RESULT_SUCCEEDED}}) {
        SCOPED_TRACE(std::to_string(l.path_length) + " with " + std::to_string(l.quotes));
        std::string name = std::string(l.quotes, '\'') + ".bin";
        name = std::string(l.path_length - pkg.size() - name.size(), 'f') + name;
        ASSERT_EQ(pkg.size() + name.size(), l.path_length);
        std::ofstream(pkg + name) << "firmware";
        std::ofstream(root_ + "/sml-script") << "exit 0\n";
        unlink((root_ + "/sml-args").c_str());
        unlink((root_ + "/sml-args.count").c_str());
        named_ = false;
        std::vector<ota_test::TimelineEvent> lines;
        ASSERT_NO_FATAL_FAILURE(RunAgainst(ModemScript::Normal(), pkg, &lines));
        EXPECT_EQ(reported, static_cast<WPARAM>(l.result));
        EXPECT_EQ(ota_test::ParseSmlCalls(Slurp(root_ + "/sml-args")).size(),
                  l.result == OTA_RESULT_SUCCEEDED ? 1u : 0u);
        unlink((pkg + name).c_str());
    }
}

}  // namespace
