// The ota-sandbox runner: recorders, safety, binds, exit status and the preload library.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_modem.h"
#include "fake_sml.h"
#include "files.h"
#include "run_captured.h"

namespace {

using ota_test::RunResult;
using ota_test::Slurp;

// Runs the runner (through the emulator in cross builds) with these arguments.
RunResult Sandbox(const std::vector<std::string>& args) {
    // OTA_RUNNER_EMULATOR may be empty, in which case RunnerCommand leaves it out and the runner
    // starts directly.
    return ota_test::RunCaptured(
        ota_test::RunnerCommand(OTA_RUNNER_EMULATOR, OTA_SANDBOX_RUNNER, args));
}

// lstat does not follow links, so a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Each test gets a fresh temporary directory and a record file path inside it. A probe run skips
// the test when the runner reports 77, and fails it on any other nonzero status.
class Runner : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char dir[] = "/tmp/ota-runner-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        record_ = dir_ + "/record.txt";
        RunResult probe = Sandbox({"--", "true"});
        if (probe.code == 77)
            GTEST_SKIP() << "needs the sandbox (root or user namespaces): " << probe.err;
        ASSERT_EQ(probe.code, 0) << probe.err;
    }
    void TearDown() override {
        // The mkdtemp name holds no quote, so single quotes keep the path as one shell word.
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (!dir_.empty() && system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot clean " << dir_;
    }
    // The caller's options come first because the runner takes everything after "--" as the
    // command. Example: Shell("exit 0", {"--timeout", "5"}) gives {"--timeout", "5", "--record",
    // record_, "--", "sh", "-c", "exit 0"}.
    RunResult Shell(const std::string& script, std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--record", record_, "--", "sh", "-c", script});
        return Sandbox(options);
    }
    std::string dir_, record_;
};

// The command as the script types it, and the line the record file should hold for it. That line
// keeps the program's base name and its arguments joined by spaces, with shell quoting gone.
struct Spelling {
    const char* command;
    const char* line;
};

TEST_F(Runner, RecordersCatchEverySpelling) {
    const Spelling spellings[] = {
        {"reboot -f", "reboot -f"},
        {"/sbin/reboot -f", "reboot -f"},
        {"/usr/sbin/reboot -f", "reboot -f"},
        {"/bin/reboot", "reboot"},
        {"halt", "halt"},
        {"/sbin/poweroff -f", "poweroff -f"},
        {"shutdown -r now", "shutdown -r now"},
        {"pidof tarvik", "pidof tarvik"},
        {"/bin/pidof -s tarvik", "pidof -s tarvik"},
        {"kill -9 $(pidof tarvik) 2>/dev/null", "pidof tarvik"},
        {"sml -f '/mnt/a b.bin'", "sml -f /mnt/a b.bin"},
        {"/usr/bin/sml", "sml"},
    };
    // One command per script line, with the expected record lines in the same order.
    std::string script, expected;
    for (const Spelling& s : spellings) {
        script += std::string(s.command) + "\n";
        expected += std::string(s.line) + "\n";
    }
    // The closing exit 0 makes the run's status independent of the last recorder's own status.
    RunResult r = Shell(script + "exit 0");
    EXPECT_EQ(r.code, 0) << r.err;
    // The first two find the stand-in, the kill takes it: the later ones say nothing.
    std::istringstream found(r.out);
    std::string first, second, rest;
    std::getline(found, first);
    std::getline(found, second);
    // With '\0' as the delimiter, getline takes the whole remaining output.
    std::getline(found, rest, '\0');
    EXPECT_FALSE(first.empty());
    // The first line must be a bare process ID, made only of digits.
    EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos) << r.out;
    EXPECT_EQ(second, first);
    EXPECT_EQ(rest, "");
    // Every call is recorded, including the pidof inside $(...) whose output goes to kill and not
    // to the output.
    EXPECT_EQ(Slurp(record_), expected);
}

// pidof exits 0 when it finds the process and 1 when it does not. sml exits with the --sml-exit
// value. reboot returns 0 and the shell keeps going, because no --stop-on-record is given.
TEST_F(Runner, RecorderExitCodes) {
    RunResult r = Shell(
        "pidof tarvik > /dev/null; echo pidof=$?; pidof no-such-program; echo none=$?;"
        " sml x; echo sml=$?; reboot -f; echo reboot=$?",
        {"--sml-exit", "3"});
    EXPECT_EQ(r.out, "pidof=0\nnone=1\nsml=3\nreboot=0\n") << r.err;
}

// The program stops the camera application with "kill -9 $(pidof tarvik)": with the recorders
// a stand-in of that name runs, pidof finds it and the kill reaches it; the runner says how it
// ended. Without the recorders there is none.
TEST_F(Runner, TheStandInCameraApplicationIsFoundAndKilled) {
    // The script prints the PID, then its cmdline with NULs turned into spaces, then its comm. It
    // kills the process, waits 0.3 s and asks pidof again.
    RunResult r = Shell(
        "pid=$(pidof tarvik); echo \"$pid\"; tr '\\0' ' ' < /proc/$pid/cmdline; echo;"
        " cat /proc/$pid/comm; kill -9 $(pidof tarvik); echo kill=$?; sleep 0.3;"
        " pidof tarvik; echo pidof=$?");
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string pid, rest;
    std::getline(lines, pid);
    std::getline(lines, rest, '\0');
    ASSERT_FALSE(pid.empty()) << r.out << r.err;
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << r.out;
    // The trailing space comes from the NUL that ends the last cmdline argument. pidof=1 shows the
    // process is gone after the kill.
    EXPECT_EQ(rest, "tarvik infinity \ntarvik\nkill=0\npidof=1\n") << r.err;
    // The runner reports the kill on standard error, using the PID as seen inside the run.
    EXPECT_EQ(r.err, "ota-sandbox: the stand-in tarvik (pid " + pid + ") was killed by signal 9\n");
    // Three pidof calls: the one at the start, the one inside the kill, and the final check.
    EXPECT_EQ(Slurp(record_), "pidof tarvik\npidof tarvik\npidof tarvik\n");

    // Left alone, it ends with the run and nothing is said.
    r = Shell("pidof tarvik > /dev/null; echo pidof=$?");
    EXPECT_EQ(r.out, "pidof=0\n");
    EXPECT_EQ(r.err, "");
    // Without --record there are no recorders, so no process of that name runs.
    r = Sandbox({"--", "sh", "-c", "pidof tarvik; echo pidof=$?"});
    EXPECT_EQ(r.out, "pidof=1\n") << r.err;
}

TEST_F(Runner, TheCommandCannotRebootKillOrRemoveOnTheHost) {
    std::string keep = dir_ + "/keep.txt";
    std::ofstream(keep) << "host file";
    // Output lines in order: the CapBnd line, rm's status, the count of numeric /proc entries,
    // then the shell's PID.
    RunResult r = Shell("grep CapBnd /proc/self/status; rm -f '" + keep +
                        "' 2>/dev/null; echo rm=$?;" + " ls /proc | grep -c '^[0-9]'; echo pid=$$");
    std::string cap_line = r.out.substr(0, r.out.find('\n'));
    ASSERT_EQ(cap_line.compare(0, 7, "CapBnd:"), 0) << r.out << r.err;
    // CapBnd is a hexadecimal mask. Bit 22 must be clear for the check below.
    unsigned long long bounding = std::stoull(cap_line.substr(7), nullptr, 16);
    EXPECT_EQ(bounding & (1ull << 22), 0u) << "CAP_SYS_BOOT reaches the command";
    // rm -f exits 1 when the unlink fails.
    EXPECT_NE(r.out.find("rm=1\n"), std::string::npos) << r.out;  // the host tree is read-only
    EXPECT_EQ(Slurp(keep), "host file");
    // Its own PID namespace: a handful of processes, the shell a low number.
    std::istringstream lines(r.out.substr(r.out.find('\n') + 1));
    std::string rm, count, pid;
    std::getline(lines, rm);
    std::getline(lines, count);
    std::getline(lines, pid);
    // The runner's init, the stand-in tarvik, the shell, ls and grep.
    EXPECT_LE(std::stoi(count), 5) << r.out;
    ASSERT_EQ(pid.compare(0, 4, "pid="), 0) << r.out;
    EXPECT_LE(std::stoi(pid.substr(4)), 6) << r.out;  // 3, or a little more under qemu-user
}

TEST_F(Runner, BindsReachTheCommandAndNotTheHost) {
    // Host files that the --bind options below place at device, proc and sys paths inside the run.
    std::string flash = dir_ + "/overlay.bin", cmdline = dir_ + "/cmdline", ro = dir_ + "/ro";
    std::ofstream(flash) << "flash";
    std::ofstream(cmdline) << "console=ttyS0 velto\n";
    std::ofstream(ro) << "ro";
    mkdir((dir_ + "/misc").c_str(), 0755);
    std::ofstream(dir_ + "/misc/modem_reset") << "0";
    // Reads the bound flash and writes to it, reads the bound cmdline and sysfs file, then tries
    // to write the read-only bind and reads it back.
    RunResult r = Shell(
        "cat /dev/mtd_name/char_overlay; echo; echo written > /dev/mtd_name/char_overlay;"
        " cat /proc/cmdline; cat /sys/devices/virtual/misc/modem_reset; echo;"
        " echo x > /usr/share/minigui/res/lang/zh-CN.xml 2>/dev/null; echo ro=$?;"
        " cat /usr/share/minigui/res/lang/zh-CN.xml; echo",
        {"--bind", flash + ":/dev/mtd_name/char_overlay", "--bind", cmdline + ":/proc/cmdline",
         "--bind", dir_ + "/misc:/sys/devices/virtual/misc", "--ro-bind",
         ro + ":/usr/share/minigui/res/lang/zh-CN.xml"});
    EXPECT_EQ(r.code, 0) << r.err;
    // dash exits 2 when a redirection fails (here: EROFS).
    EXPECT_EQ(r.out, "flash\nconsole=ttyS0 velto\n0\nro=2\nro\n") << r.err;
    // A write through a read-write bind lands in the host file.
    EXPECT_EQ(Slurp(flash), "written\n");
    // Bind targets exist only inside the run; they are not created on the host.
    EXPECT_FALSE(Exists("/dev/mtd_name"));
    EXPECT_FALSE(Exists("/usr/share/minigui/res/lang/zh-CN.xml"));
    // The host's own /proc/cmdline still differs from the bound file.
    EXPECT_NE(Slurp("/proc/cmdline"), "console=ttyS0 velto\n");
}

TEST_F(Runner, ExitStatusAndEnvironmentPassThrough) {
    // ${FB_SYNC-unset} prints nothing only when the variable is set, so this checks that an empty
    // value is passed. "1 2" checks that a value with a space stays whole.
    RunResult r = Sandbox({"--env", "FB_SYNC=", "--env", "OTA_X=1 2", "--", "sh", "-c",
                           "echo \"${FB_SYNC-unset}|$OTA_X\"; exit 7"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.out, "|1 2\n");
    r = Sandbox({"--", "sh", "-c", "kill -TERM $$"});
    // A command killed by a signal ends the run with 128 plus the signal number: 143 for SIGTERM.
    EXPECT_EQ(r.code, 128 + SIGTERM);
    // A command that cannot be started gives 127 and a message naming it.
    r = Sandbox({"--", "/no/such/program"});
    EXPECT_EQ(r.code, 127);
    EXPECT_EQ(r.err, "ota-sandbox: cannot run /no/such/program: No such file or directory\n");
}

TEST_F(Runner, CommandStartsInTheDirectoryGiven) {
    mkdir((dir_ + "/work").c_str(), 0755);
    RunResult r = Sandbox(
        {"--bind", dir_ + "/work:/mnt", "--chdir", "/mnt", "--", "sh", "-c", "pwd; touch made"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "/mnt\n");
    EXPECT_TRUE(Exists(dir_ + "/work/made"));
    // A directory that cannot be entered also gives 127.
    r = Sandbox({"--chdir", "/no/such/dir", "--", "true"});
    EXPECT_EQ(r.code, 127);
    EXPECT_EQ(r.err, "ota-sandbox: cannot change to /no/such/dir: No such file or directory\n");
}

struct BadUse {
    std::vector<std::string> args;
    const char* first_line;
};

// Every case must end with status 2. Only the first line of standard error is compared.
TEST_F(Runner, BadOptionsAreRefusedBeforeAnythingRuns) {
    const BadUse cases[] = {
        {{
             "--",
         },
         "ota-sandbox: no command given after --"},
        {{"--bind", "nocolon", "--", "true"}, "ota-sandbox: --bind wants SRC:DST, got \"nocolon\""},
        {{"--bind", "/etc/passwd:relative", "--", "true"},
         "ota-sandbox: --bind target must be absolute: relative"},
        {{"--bind", "/no/such:/dev/x", "--", "true"},
         "ota-sandbox: bind source /no/such: No such file or directory"},
        {{"--sml-exit", "300", "--", "true"},
         "ota-sandbox: --sml-exit wants 0 to 255, got \"300\""},
        {{"--sml-args", "/dev/null", "--", "true"}, "ota-sandbox: --sml-args needs --record"},
        {{"--sml-script", "/dev/null", "--", "true"}, "ota-sandbox: --sml-script needs --record"},
        {{"--sml-timeline", "/dev/x", "--", "true"}, "ota-sandbox: --sml-timeline needs --record"},
        {{"--sml-timeline", "x", "--", "true"},
         "ota-sandbox: --sml-timeline wants an absolute path"},
        {{"--sml-script", "/no/such", "--", "true"},
         "ota-sandbox: sml script /no/such: No such file or directory"},
        {{"--preload", "lib.so", "--", "true"}, "ota-sandbox: --preload wants an absolute path"},
        {{"--env", "=x", "--", "true"}, "ota-sandbox: --env wants NAME=VALUE, got \"=x\""},
        {{"--frobnicate", "--", "true"}, "ota-sandbox: unknown option --frobnicate"},
        {{"--record"}, "ota-sandbox: --record needs a value"},
        {{"--stop-on-record", "reboot -f", "--", "true"},
         "ota-sandbox: --stop-on-record needs --record"},
        {{"--timeout", "0", "--", "true"},
         "ota-sandbox: --timeout wants 1 to 86400 seconds, got \"0\""},
        {{"--timeout", "1.5", "--", "true"},
         "ota-sandbox: --timeout wants 1 to 86400 seconds, got \"1.5\""},
    };
    for (const BadUse& c : cases) {
        RunResult r = Sandbox(c.args);
        EXPECT_EQ(r.code, 2) << c.first_line;
        // When there is no newline, find returns npos and substr keeps the whole text.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    }
    // A bind that cannot be made stops the run with 77 before the command.
    RunResult r = Shell("echo ran", {"--bind", dir_ + ":/proc/no-such-dir"});
    EXPECT_EQ(r.code, 77);
    EXPECT_EQ(r.out, "");
    // 37 is the length of the expected prefix.
    EXPECT_EQ(r.err.compare(0, 37, "ota-sandbox: cannot make the sandbox:"), 0) << r.err;
}

// CLOCK_MONOTONIC keeps the measured run times free of wall-clock changes.
double Seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// calls holds the arguments of each sml call, read back from the --sml-args file. timeline holds
// the texts the reset control sees, in order. min_seconds is the least time the run may take.
struct SmlRun {
    const char* name;
    const char* script;  // nullptr: no --sml-script
    std::vector<std::string> options;
    const char* commands;
    const char* out;
    const char* record;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> timeline;
    double min_seconds;
};

TEST_F(Runner, SmlRecordsItsArgumentsAndActsByItsScript) {
    const std::string misc = dir_ + "/misc", args = dir_ + "/sml-args",
                      script = dir_ + "/sml-script";
    const std::string rst = ota_test::kResetControlPath;
    // First case: each script line gives one call's status, so the four calls get 3, then 128 + 11
    // = 139 for SEGV, then 0, and 0 again because the last line repeats. Quotes, $(x) and
    // backticks reach sml as plain text. The timeline interleaves the shell's writes of 1 and 0
    // with one "sml" per call.
    const SmlRun cases[] = {
        {"a status per call, the last repeats",
         "exit 3\nsignal SEGV\nexit 0\n",
         {},
         "echo 1 > $RST; sml -f '/mnt/a b.bin'; echo s=$?; sml -f \"it's \\$(x) \\`y\\`; z\";"
         " echo s=$?; sml; echo s=$?; sml -f x; echo s=$?; echo 0 > $RST",
         "s=3\ns=139\ns=0\ns=0\n",
         "sml -f /mnt/a b.bin\nsml -f it's $(x) `y`; z\nsml\nsml -f x\n",
         {{"-f", "/mnt/a b.bin"}, {"-f", "it's $(x) `y`; z"}, {}, {"-f", "x"}},
         {"1", "sml", "sml", "sml", "sml", "0"},
         0},
        {"--sml-exit without a script",
         nullptr,
         {"--sml-exit", "4"},
         "sml -f a; echo s=$?",
         "s=4\n",
         "sml -f a\n",
         {{"-f", "a"}},
         {"sml"},
         0},
        {"a delay",
         "delay 300 exit 5\n",
         {},
         "sml; echo s=$?",
         "s=5\n",
         "sml\n",
         {{}},
         {"sml"},
         0.3},
    };
    // A new reset control and emptied record and argument files give each case only its own
    // events.
    for (const SmlRun& c : cases) {
        ota_test::ResetControl reset(misc);
        ASSERT_TRUE(reset.ok()) << reset.why();
        std::ofstream(record_, std::ios::trunc) << "";
        std::ofstream(args, std::ios::trunc) << "";
        // The misc directory is bound where the program expects it. RST gives the script the reset
        // path, and --sml-timeline makes sml calls show up there too.
        std::vector<std::string> options = {"--bind",         misc + ":" + ota_test::kMiscDir,
                                            "--env",          "RST=" + rst,
                                            "--sml-args",     args,
                                            "--sml-timeline", rst};
        if (c.script != nullptr) {
            std::ofstream(script, std::ios::trunc) << c.script;
            options.insert(options.end(), {"--sml-script", script});
        }
        options.insert(options.end(), c.options.begin(), c.options.end());
        double start = Seconds();
        RunResult r = Shell(c.commands, options);
        double took = Seconds() - start;
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name << ": " << r.err;
        EXPECT_EQ(Slurp(record_), c.record) << c.name;
        EXPECT_EQ(ota_test::ParseSmlCalls(Slurp(args)), c.calls) << c.name;
        // Waits for as many events as expected, with 2000 as the limit, before comparing their
        // texts.
        EXPECT_TRUE(reset.WaitForEvents(c.timeline.size(), 2000)) << c.name;
        EXPECT_EQ(reset.Texts(), c.timeline) << c.name;
        // Only the delay case sets a lower bound, 0.3 s for its 300 delay.
        EXPECT_GE(took, c.min_seconds) << c.name;
    }
}

TEST_F(Runner, AFakeModemPassedInAnswersTheCommand) {
    // The test fails early if the modem could not be set up, with the reason it gives.
    ota_test::FakeModem modem;
    ASSERT_TRUE(modem.ok()) << modem.why();
    const std::string answer = ota_test::QueryAnswer(ota_test::kConfirmation);
    RunResult r =
        Sandbox({"--bind", modem.SlavePath() + ":/dev/ttyUSB0", "--timeout", "20", "--", "sh", "-c",
                 "exec 3<>/dev/ttyUSB0; printf 'AT+ZFLAG?' >&3; printf '\\r\\n' >&3;"
                 " head -c " +
                     std::to_string(answer.size()) + " <&3"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, answer);
    // The two writes must still arrive as a single query command.
    EXPECT_EQ(modem.Received(), std::vector<std::string>{ota_test::kQueryCommand});
}

struct Ending {
    const char* name;
    const char* earlier;  // the record file before the run
    const char* script;
    std::vector<std::string> options;
    int code;
    const char* err;
    const char* record;
    double min_seconds, max_seconds;
};

TEST_F(Runner, RunsEndWhenTheLineIsRecordedOrTheTimeRunsOut) {
    // Only a recorded line equal to "reboot -f" stops the run. The 20 s limit guards against a
    // stop that never happens; stop_soon uses 1 s.
    const std::vector<std::string> stop = {"--stop-on-record", "reboot -f", "--timeout", "20"};
    const std::vector<std::string> stop_soon = {"--stop-on-record", "reboot -f", "--timeout", "1"};
    const char* timed_out = "ota-sandbox: timed out after 1 s\n";
    // "reboot -f now" and "reboot" do not match, so only the later "reboot -f" stops the run, with
    // status 0, after the 0.2 s sleep. A command ending on its own keeps its status unless the
    // line was recorded first. Lines already in the file before the run do not count. Running out
    // of time gives 124 and a message.
    const Ending cases[] = {
        {"the line stops the run", "", "reboot -f now; reboot; sleep 0.2; reboot -f; sleep 1000",
         stop, 0, "", "reboot -f now\nreboot\nreboot -f\n", 0.2, 10},
        {"the command ends first", "", "reboot; exit 3", stop, 3, "", "reboot\n", 0, 10},
        {"a line before the end counts", "", "reboot -f; exit 3", stop, 0, "", "reboot -f\n", 0,
         10},
        {"earlier runs' lines do not count", "reboot -f\n", "sleep 0.1; exit 5", stop, 5, "",
         "reboot -f\n", 0, 10},
        {"time limit", "", "sleep 1000", {"--timeout", "1"}, 124, timed_out, "", 1, 10},
        {"time limit waiting for the line", "", "reboot; sleep 1000", stop_soon, 124, timed_out,
         "reboot\n", 1, 10},
    };
    for (const Ending& c : cases) {
        // The record file is overwritten with each case's starting content.
        std::ofstream(record_, std::ios::trunc) << c.earlier;
        double start = Seconds();
        RunResult r = Shell(c.script, c.options);
        double took = Seconds() - start;
        EXPECT_EQ(r.code, c.code) << c.name;
        // None of the scripts print anything.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(Slurp(record_), c.record) << c.name;
        EXPECT_GE(took, c.min_seconds) << c.name;
        EXPECT_LT(took, c.max_seconds) << c.name;
    }
}

TEST_F(Runner, AStopEndsEveryProcessOfTheRun) {
    std::string ticks = dir_ + "/ticks";
    std::ofstream(ticks) << "";
    // A background loop appends a tick every 0.02 s to a bound host file until the stop kills it.
    RunResult r = Shell(
        "(while :; do echo tick >> /dev/ticks; sleep 0.02; done) &"
        " sleep 0.2; reboot -f; sleep 1000",
        {"--bind", ticks + ":/dev/ticks", "--stop-on-record", "reboot -f", "--timeout", "20"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Measured after the run has returned, so any tick written later comes from a process that
    // outlived the stop.
    size_t at_stop = Slurp(ticks).size();
    EXPECT_GT(at_stop, 0u);
    // 300 ms spans about fifteen tick periods.
    usleep(300 * 1000);
    EXPECT_EQ(Slurp(ticks).size(), at_stop) << "a process of the run still writes";
}

TEST_F(Runner, PreloadCapturesAFrameAtEveryPan) {
    std::string fb = dir_ + "/fb0", frames = dir_ + "/frames", config = dir_ + "/fakedev.conf";
    std::ofstream(fb) << "";
    ASSERT_EQ(mkdir(frames.c_str(), 0755), 0);
    // The folder as the program sees it.
    std::ofstream(config) << "fb /dev/fb0 xres=16 yres=8 capture=/dev/ota-frames\n";
    std::vector<std::string> args = {
        "--bind",    fb + ":/dev/fb0",    "--bind",           frames + ":/dev/ota-frames",
        "--preload", OTA_FAKEDEV_PRELOAD, "--fakedev-config", config};
    // The emulator is passed on with --emulator only when one is set.
    if (std::string(OTA_RUNNER_EMULATOR).size() > 0)
        args.insert(args.end(), {"--emulator", OTA_RUNNER_EMULATOR});
    // The probe is called with "frames", the framebuffer path and two fill bytes. Its output shows
    // two pans, and one frame file is written for each.
    args.insert(args.end(), {"--", OTA_FAKEDEV_PROBE, "frames", "/dev/fb0", "0x11", "0x22"});
    RunResult r = Sandbox(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "FBIOGET_FSCREENINFO -> 0\nFBIOGET_VSCREENINFO -> 0\nFBIOPAN_DISPLAY -> 0\n"
              "FBIOPAN_DISPLAY -> 0\n");
    EXPECT_EQ(r.err, "");
    // 16 x 8 pixels of 4 bytes: the whole screen, then its top half painted over.
    EXPECT_EQ(Slurp(frames + "/frame-0000.raw"), std::string(512, '\x11'));
    // The second frame's first 256 bytes, 4 rows of 16 pixels, hold 0x22; the log below gives that
    // pan h=4.
    EXPECT_EQ(Slurp(frames + "/frame-0001.raw"),
              std::string(256, '\x22') + std::string(256, '\x11'));
    // There were exactly two pans, so there is no third frame.
    EXPECT_FALSE(Exists(frames + "/frame-0002.raw"));
    // The regex swaps each real-time stamp for T, so the log compares the same on every run.
    EXPECT_EQ(std::regex_replace(Slurp(frames + "/frames.log"),
                                 std::regex("realtime=[0-9]+\\.[0-9]{9} "), "realtime=T "),
              "frame-0000.raw realtime=T x=0 y=0 w=16 h=8 yoffset=0\n"
              "frame-0001.raw realtime=T x=0 y=0 w=16 h=4 yoffset=0\n");
}

TEST_F(Runner, PreloadReadsTheConfigAndLogsEveryCall) {
    std::string flash = dir_ + "/custom.bin", fb = dir_ + "/fb0", config = dir_ + "/fakedev.conf",
                log = dir_ + "/fakedev.log";
    std::ofstream(flash) << "";
    std::ofstream(fb) << "";
    // An erase failure with EIO and a write cut to 16 bytes each apply once, by count=1, to the
    // flash device.
    std::ofstream(config) << "mtd /dev/mtd_name/char_custom size=0x10000 erasesize=0x1000\n"
                             "fb /dev/fb0 xres=480 yres=272 yoffset=8\n"
                             "fail /dev/mtd_name/char_custom MEMERASE errno=EIO count=1\n"
                             "short /dev/mtd_name/char_custom max=16 count=1\n";
    std::vector<std::string> args = {"--bind",           flash + ":/dev/mtd_name/char_custom",
                                     "--bind",           fb + ":/dev/fb0",
                                     "--preload",        OTA_FAKEDEV_PRELOAD,
                                     "--fakedev-config", config,
                                     "--fakedev-log",    log};
    if (std::string(OTA_RUNNER_EMULATOR).size() > 0)
        args.insert(args.end(), {"--emulator", OTA_RUNNER_EMULATOR});
    // The probe gets an info request, two full erases, two 32-byte fills at 0x100 with 0x0f then
    // 0xf0, and a pan with 1 2 3 4.
    args.insert(args.end(), {"--",
                             OTA_FAKEDEV_PROBE,
                             "info",
                             "/dev/mtd_name/char_custom",
                             "erase",
                             "/dev/mtd_name/char_custom",
                             "0",
                             "0x10000",
                             "erase",
                             "/dev/mtd_name/char_custom",
                             "0",
                             "0x10000",
                             "fill",
                             "/dev/mtd_name/char_custom",
                             "0x100",
                             "32",
                             "0x0f",
                             "fill",
                             "/dev/mtd_name/char_custom",
                             "0x100",
                             "32",
                             "0xf0",
                             "pan",
                             "/dev/fb0",
                             "1",
                             "2",
                             "3",
                             "4"});
    RunResult r = Sandbox(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // The first erase fails and the second succeeds. The first write is cut to 16 bytes and the
    // second writes all 32.
    EXPECT_EQ(r.out,
              "MEMGETINFO -> 0\nsize=65536 erasesize=4096 type=3 flags=0xc00\n"
              "MEMERASE -> -1 Input/output error\nMEMERASE -> 0\npwrite -> 16\npwrite -> 32\n"
              "FBIOGET_VSCREENINFO -> 0\nFBIOPAN_DISPLAY -> 0\n");
    EXPECT_EQ(Slurp(log),
              "MEMGETINFO /dev/mtd_name/char_custom -> 0\n"
              "MEMERASE /dev/mtd_name/char_custom start=0x0 length=0x10000 -> -1 EIO\n"
              "MEMERASE /dev/mtd_name/char_custom start=0x0 length=0x10000 -> 0\n"
              "write /dev/mtd_name/char_custom offset=0x100 length=32 -> 16\n"
              "write /dev/mtd_name/char_custom offset=0x100 length=32 -> 32\n"
              "FBIOGET_VSCREENINFO /dev/fb0 -> 0\n"
              "FBIOPAN_DISPLAY /dev/fb0 x=1 y=2 w=3 h=4 yoffset=0 -> 0\n");
    // NOR: the first write's 16 bytes hold 0x0f & 0xf0, the rest 0xf0.
    std::string data = Slurp(flash);
    // The flash file has grown to the configured size of 0x10000.
    ASSERT_EQ(data.size(), 0x10000u);
    // 0x0f & 0xf0 is 0, where both writes overlap.
    EXPECT_EQ(data[0x100], '\0');
    // 0x110 lies past the first write's 16 bytes, so only 0xf0 was written there.
    EXPECT_EQ(static_cast<unsigned char>(data[0x110]), 0xf0);
    // Byte 0 is left as the erases set it.
    EXPECT_EQ(static_cast<unsigned char>(data[0]), 0xff);
    // 480 × 4 × 272 = 522240 bytes: the framebuffer file has the size of one screen.
    EXPECT_EQ(Slurp(fb).size(), 480u * 4 * 272);
}

TEST_F(Runner, BadPreloadConfigStopsTheProgram) {
    std::string config = dir_ + "/bad.conf";
    // The mtd line has no erasesize.
    std::ofstream(config) << "mtd /dev/x size=1\n";
    std::vector<std::string> args = {"--preload", OTA_FAKEDEV_PRELOAD, "--fakedev-config", config};
    if (std::string(OTA_RUNNER_EMULATOR).size() > 0)
        args.insert(args.end(), {"--emulator", OTA_RUNNER_EMULATOR});
    args.insert(args.end(), {"--", OTA_FAKEDEV_PROBE});
    RunResult r = Sandbox(args);
    EXPECT_EQ(r.code, 125);
    EXPECT_EQ(r.err, "fakedev: " + config + ":1: mtd needs erasesize=<n> greater than 0\n");
}

}  // namespace
