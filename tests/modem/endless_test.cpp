// The modem worker's endless waits (no port, a silent modem, a modem that is gone, one that
// never confirms), each in a child process that the test ends: the worker keeps trying, sleeps
// between tries, opens nothing new, holds its memory and never reports.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_modem.h"
#include "fake_sml.h"
#include "files.h"
#include "modem/update_4g_module.h"
#include "sandbox.h"
#include "tests/app/report_window.h"

using ota_test::FakeModem;
using ota_test::ModemScript;
using ota_test::Slurp;

namespace {

int Descriptors(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// utime + stime in clock ticks, and the resident set in KiB.
long CpuTicks(pid_t pid) {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

long RssKib(pid_t pid) {
    std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

struct Sample {
    int fds;
    long ticks, rss;
};

Sample Take(pid_t pid) {
    return Sample{Descriptors(pid), CpuTicks(pid), RssKib(pid)};
}

struct Endless {
    const char* name;
    bool port;
    ModemScript modem;
    int seconds;                  // how long the child runs
    size_t min_lines, max_lines;  // what the modem receives in that time
};

void PrintTo(const Endless& c, std::ostream* os) {
    *os << c.name;
}

class Wait : public testing::TestWithParam<Endless> {
  protected:
    void SetUp() override {
        OTA_REQUIRE_SANDBOX();
        static int serial = 0;
        root_ = ota_test::ScratchDir() + "/endless-" + std::to_string(++serial);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/tools").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/misc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/pkg").c_str(), 0755), 0);
        ASSERT_TRUE(ota_test::InstallFakeTools(root_ + "/tools"));
        std::ofstream(root_ + "/pkg/modem.bin") << "firmware";
    }
    void TearDown() override {
        for (auto it = bound_.rbegin(); it != bound_.rend(); ++it)
            ota_test::Unbind(*it);
    }
    void Bind(const std::string& source, const std::string& target) {
        ASSERT_TRUE(ota_test::BindOver(source, target)) << target;
        bound_.push_back(target);
    }
    std::string root_;
    std::vector<std::string> bound_;
};

TEST_P(Wait, NeverReportsAndStaysQuiet) {
    const Endless& c = GetParam();
    FakeModem modem(c.modem);
    ASSERT_TRUE(modem.ok()) << modem.why();
    ota_test::ResetControl reset(root_ + "/misc");
    ASSERT_TRUE(reset.ok()) << reset.why();
    Bind(root_ + "/misc", ota_test::kMiscDir);
    if (c.port)
        Bind(modem.SlavePath(), "/dev/ttyUSB0");

    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("PATH", (root_ + "/tools:" + getenv("PATH")).c_str(), 1);
        setenv("OTA_PIDOF_RECORD", (root_ + "/pidof").c_str(), 1);
        setenv("OTA_SML_ARGS", (root_ + "/sml-args").c_str(), 1);
        Update4GModule module(HWND_INVALID);
        module.dir = root_ + "/pkg/";
        Update4GModule::startUpdate4GModuleThread(&module);
        _exit(3);  // a report came: the parent sees the child gone
    }
    // After the camera application's 1 s, then over the rest of the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const Sample first = Take(child);
    std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
    const Sample last = Take(child);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the worker is still waiting";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);

    EXPECT_EQ(Slurp(root_ + "/pidof"), "pidof tarvik\n");
    EXPECT_EQ(Slurp(root_ + "/sml-args"), "") << "the tool never runs";
    EXPECT_TRUE(reset.Texts().empty()) << "no reset pulse";
    EXPECT_EQ(last.fds, first.fds) << "nothing new opened";
    EXPECT_LE(last.rss - first.rss, 256) << "memory flat";
    const long ticks_per_s = sysconf(_SC_CLK_TCK);
    EXPECT_LE(last.ticks - first.ticks, ticks_per_s * c.seconds / 10) << "sleeps between tries";
    const size_t lines = modem.Received().size();
    EXPECT_GE(lines, c.min_lines);
    EXPECT_LE(lines, c.max_lines);
}

ModemScript NeverConfirms() {
    return ModemScript::WithValue("\"BOOT\",1,\"MUTI_AMT\",0");
}

INSTANTIATE_TEST_SUITE_P(Modem, Wait,
                         testing::Values(
                             // Tries every 500 ms; the modem hears nothing.
                             Endless{"NoPort", false, ModemScript::Normal(), 3, 0, 0},
                             // The set command again after each 1 s without an answer.
                             Endless{"SilentModem", true, ModemScript::Silent(), 3, 2, 6},
                             // Gone after its first line: reads give nothing, writes fail.
                             Endless{"ModemGone", true, ModemScript::Vanishing(1), 3, 1, 1},
                             // A pass (set, query) then 500 ms: a few passes a second at most.
                             Endless{"NeverConfirms", true, NeverConfirms(), 3, 4, 20}),
                         [](const testing::TestParamInfo<Endless>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
