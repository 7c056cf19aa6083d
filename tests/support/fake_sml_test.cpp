// The fake sml and pidof first in PATH, the reset control FIFO, and one timeline of both.
#include "fake_modem.h"
#include "fake_sml.h"
#include "files.h"
#include "sandbox.h"

#include <stdlib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// posix_spawnp in Spawn passes this environment on, so the child sees the PATH and OTA_SML_*
// values that SetUp changed with setenv.
extern char** environ;

namespace {

using Calls = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;
using ota_test::Slurp;

// Wraps text in single quotes for sh, so nothing inside is expanded. Each embedded quote becomes
// '\'' (close, escaped quote, reopen). For example, it's turns into 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Turns a wait status from system() or Spawn into text that the tests compare. -1 is what both
// return when they could not run or wait for the child.
std::string Status(int status) {
    if (status == -1)
        return "system failed";
    if (WIFEXITED(status))
        return "exited " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signaled " + std::to_string(WTERMSIG(status));
    return "other";
}

// The tools installed in a scratch folder that leads PATH; the variables point into it.
class FakeTools : public testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX in place, so templ holds the real folder name afterwards.
    // Putting dir_ first in PATH makes a plain "sml" or "pidof" resolve to the fakes. The fallback
    // path covers a process started without PATH.
    void SetUp() override {
        OTA_REQUIRE_SANDBOX();
        std::string templ = ota_test::ScratchDir() + "/tools-XXXXXX";
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        dir_ = templ;
        std::string why;
        ASSERT_TRUE(ota_test::InstallFakeTools(dir_, &why)) << why;
        const char* path = getenv("PATH");
        old_path_ = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
        // These are only paths here; the fake sml creates the args file at its first call, and
        // Reset writes the script.
        args_ = dir_ + "/sml-args";
        script_ = dir_ + "/sml-script";
        setenv("OTA_SML_ARGS", args_.c_str(), 1);
        setenv("OTA_SML_SCRIPT", script_.c_str(), 1);
        setenv("OTA_PIDOF_RECORD", (dir_ + "/pidof-record").c_str(), 1);
    }
    // dir_ stays empty when SetUp returned before assigning it, and then there is nothing to
    // restore. The rest undoes SetUp and clears OTA_SML_TIMELINE and OTA_SML_EXIT, which single
    // tests set, so no test inherits them.
    void TearDown() override {
        if (dir_.empty())
            return;
        setenv("PATH", old_path_.c_str(), 1);
        for (const char* name : {"OTA_SML_ARGS", "OTA_SML_SCRIPT", "OTA_SML_TIMELINE",
                                 "OTA_SML_EXIT", "OTA_PIDOF_RECORD"})
            unsetenv(name);
        EXPECT_EQ(system(("rm -rf " + Quoted(dir_)).c_str()), 0);
    }
    // A fresh start: no calls counted, no records, this script (nullptr: none).
    void Reset(const char* script) {
        // unlink of a missing file just fails, which is fine here. Removing the ".count" file, the
        // default counter path, makes the next call count as call 1 again. With no script file,
        // every call falls back to OTA_SML_EXIT.
        unlink(args_.c_str());
        unlink((args_ + ".count").c_str());
        unlink(script_.c_str());
        if (script != nullptr)
            std::ofstream(script_) << script;
    }
    Calls RecordedCalls() { return ota_test::ParseSmlCalls(Slurp(args_)); }

    std::string dir_, old_path_, args_, script_;
};

// Exactly this argument vector, no shell between.
int Spawn(const std::vector<std::string>& args) {
    // The strings are copied so that &a[0] gives the writable char* that argv requires.
    // posix_spawnp searches PATH, so "sml" reaches the fake. A spawn or wait failure gives -1.
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST_F(FakeTools, RecordsEveryArgumentExactly) {
    // Each argument must come back byte for byte: none, spaces, an empty string, quotes, shell
    // syntax, newlines, option-like and format-like text, UTF-8, and a 300-byte argument.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-f", "/mnt/extsd/.tmp/.net_4g_version/modem.bin"},
        {"-f", "/mnt/a b  c.bin"},
        {""},
        {"-f", "it's \"quoted\""},
        {"$(touch made)", "`touch made`", "; touch made", "&& touch made |"},
        {"line\none", "\n", "ends\n"},
        {"-n", "-e", "%s %d \\n", "*", "$HOME ${PATH}"},
        {"\xc3\xa9t\xc3\xa9", std::string(300, 'x')},
    };
    Reset(nullptr);
    Calls expected;
    for (const std::vector<std::string>& args : cases) {
        std::vector<std::string> argv = {"sml"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(Status(Spawn(argv)), "exited 0");
        expected.push_back(args);
    }
    EXPECT_EQ(RecordedCalls(), expected);
    // No "made" file in the working folder or in dir_: none of the command substitutions in the
    // arguments was run.
    EXPECT_NE(access("made", F_OK), 0);
    EXPECT_NE(access((dir_ + "/made").c_str(), F_OK), 0);
    // Through the shell as the program calls it: one argument, unchanged.
    Reset(nullptr);
    const std::string path = dir_ + "/it's a $(x) `y`; z.bin";
    EXPECT_EQ(Status(system(("sml -f " + Quoted(path)).c_str())), "exited 0");
    EXPECT_EQ(RecordedCalls(), (Calls{{"-f", path}}));
    // "call 2" is the argument count, not a call number. The "-f" record is "2 -f", and the path
    // record carries its byte length, which is why the quote and spaces inside do not break it.
    EXPECT_EQ(Slurp(args_), "call 2\n2 -f\n" + std::to_string(path.size()) + " " + path + "\n");
}

// One scripted scenario. statuses has one entry per call made, and min_ms is a lower bound on the
// time all of them took together.
struct Behaviour {
    const char* name;
    const char* script;                 // nullptr: no script file
    const char* exit_env;               // OTA_SML_EXIT, nullptr: unset
    std::vector<std::string> statuses;  // of the calls in turn
    long long min_ms;
};

// The "a line per call" script has three lines and no final newline, so its fourth call repeats
// "exit 0". 139 and 137 are 128 plus 11 (SIGSEGV) and 9 (SIGKILL). Each min_ms sits 10 ms under
// the delay.
TEST_F(FakeTools, ActsByItsScriptCallByCall) {
    const Behaviour cases[] = {
        {"no script", nullptr, nullptr, {"exited 0", "exited 0"}, 0},
        {"no script, default status", nullptr, "4", {"exited 4"}, 0},
        {"empty line, default status", "\n", "5", {"exited 5"}, 0},
        {"the last line repeats", "exit 3\n", nullptr, {"exited 3", "exited 3"}, 0},
        {"a line per call",
         "exit 1\nexit 2\nexit 0",
         nullptr,
         {"exited 1", "exited 2", "exited 0", "exited 0"},
         0},
        // The shell that system() starts reports the tool's death as 128 + signal.
        {"the tool dies of SIGSEGV", "signal SEGV\n", nullptr, {"exited 139"}, 0},
        {"the tool dies of SIGKILL", "signal KILL\n", nullptr, {"exited 137"}, 0},
        {"the shell is killed", "killshell\n", nullptr, {"signaled 9"}, 0},
        {"delay, then status", "delay 200 exit 6\n", nullptr, {"exited 6"}, 190},
        {"delay alone", "delay 100\n", nullptr, {"exited 0"}, 90},
        {"not understood", "frobnicate\n", nullptr, {"exited 2"}, 0},
        {"bad number", "exit x\n", nullptr, {"exited 2"}, 0},
    };
    for (const Behaviour& c : cases) {
        // Reset restarts the call counter for every case. OTA_SML_EXIT lives in the process
        // environment, so it is set or removed each time.
        Reset(c.script);
        if (c.exit_env != nullptr)
            setenv("OTA_SML_EXIT", c.exit_env, 1);
        else
            unsetenv("OTA_SML_EXIT");
        std::vector<std::string> statuses;
        Clock::time_point start = Clock::now();
        for (size_t i = 0; i < c.statuses.size(); ++i)
            statuses.push_back(Status(system("sml -f /mnt/x.bin 2>/dev/null")));
        long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(statuses, c.statuses) << c.name;
        EXPECT_EQ(RecordedCalls(), Calls(c.statuses.size(), {"-f", "/mnt/x.bin"})) << c.name;
        EXPECT_GE(took, c.min_ms) << c.name;
    }
}

TEST_F(FakeTools, PidofFindsNothingAndRecords) {
    // kill gets no pid from the fake pidof and fails quietly. The first pidof's status 1 lands in
    // out, and the last pidof prints nothing. Its status 1 becomes the shell's, and all three
    // calls appear in the record, the last with no arguments.
    std::string out = dir_ + "/out";
    int status = system(("kill -9 $(pidof tarvik) 2>/dev/null; pidof -s a b > " + Quoted(out) +
                         "; echo $? >> " + Quoted(out) + "; pidof >> " + Quoted(out))
                            .c_str());
    EXPECT_EQ(Status(status), "exited 1");
    EXPECT_EQ(Slurp(out), "1\n");
    EXPECT_EQ(Slurp(dir_ + "/pidof-record"), "pidof tarvik\npidof -s a b\npidof\n");
}

TEST_F(FakeTools, PulsesAndToolCallsShareOneTimeline) {
    // The script makes the first sml call wait 50 ms and exit 1, and the second exit 0. The three
    // pulses and two marks give the eight events expected. The shell's status is that of the last
    // echo, hence "exited 0".
    ota_test::ResetControl reset(dir_ + "/misc");
    ASSERT_TRUE(reset.ok()) << reset.why();
    setenv("OTA_SML_TIMELINE", reset.FifoPath().c_str(), 1);
    Reset("delay 50 exit 1\nexit 0\n");
    const std::string fifo = Quoted(reset.FifoPath());
    const std::string pulse = "echo 1 > " + fifo + "; sleep 0.05; echo 0 > " + fifo + "; ";
    EXPECT_EQ(Status(system((pulse + "sml -f a; " + pulse + "sml -f a; " + pulse).c_str())),
              "exited 0");
    ASSERT_TRUE(reset.WaitForEvents(8, 2000));
    EXPECT_EQ(reset.Texts(),
              (std::vector<std::string>{"1", "0", "sml", "1", "0", "sml", "1", "0"}));
    std::vector<ota_test::TimelineEvent> events = reset.Events();
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(events[i].at, events[i - 1].at) << i;
    // Times are taken as the reader sees the lines, so a late wake-up can shorten a gap.
    EXPECT_GE(events[1].at - events[0].at, std::chrono::milliseconds(10));
    // The failed call's delay lies between its mark and the next pulse.
    EXPECT_GE(events[3].at - events[2].at, std::chrono::milliseconds(10));
}

TEST_F(FakeTools, ResetControlBoundOverTheFixedPath) {
    ota_test::ResetControl reset(dir_ + "/misc");
    ASSERT_TRUE(reset.ok()) << reset.why();
    // Binding reset's folder over kMiscDir makes the fixed kResetControlPath lead to the FIFO. The
    // two echos must arrive as events, and the path is then expected not to exist on the host.
    ASSERT_TRUE(ota_test::BindOver(reset.Dir(), ota_test::kMiscDir));
    std::string path = ota_test::kResetControlPath;
    EXPECT_EQ(Status(system(("echo 1 > " + path + "; echo 0 > " + path).c_str())), "exited 0");
    EXPECT_TRUE(reset.WaitForEvents(2, 2000));
    EXPECT_EQ(reset.Texts(), (std::vector<std::string>{"1", "0"}));
    EXPECT_FALSE(ota_test::HostExists(path));
    EXPECT_TRUE(ota_test::Unbind(ota_test::kMiscDir));
    // Once stopped, the FIFO is gone: a late writer makes a file and never blocks.
    reset.Stop();
    EXPECT_EQ(Status(system(("echo 1 > " + Quoted(reset.FifoPath())).c_str())), "exited 0");
    struct stat st;
    ASSERT_EQ(stat(reset.FifoPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// One parser case: its name, the raw record text, and the calls expected from it.
struct Parse {
    const char* name;
    std::string text;
    Calls calls;
};

TEST(ParseSmlCalls, ReadsCallsAndStopsAtTheFirstBrokenOne) {
    // "3 a\nb\n" shows that a length covers embedded newlines, and "0 \n" is an empty argument. In
    // "a call cut short", the second call announces two arguments but has one, so only the first
    // call survives.
    const Parse cases[] = {
        {"nothing", "", {}},
        {"no arguments", "call 0\n", {{}}},
        {"arguments with line ends", "call 2\n3 a\nb\n0 \n", {{"a\nb", ""}}},
        {"two calls", "call 1\n1 x\ncall 1\n1 y\n", {{"x"}, {"y"}}},
        {"a call cut short", "call 1\n1 x\ncall 2\n1 y\n", {{"x"}}},
        {"a length too long", "call 1\n5 abc\n", {}},
        {"no line end after the bytes", "call 1\n1 xy\n", {}},
        {"not a record", "sml -f x\n", {}},
    };
    for (const Parse& c : cases)
        EXPECT_EQ(ota_test::ParseSmlCalls(c.text), c.calls) << c.name;
}

}  // namespace
