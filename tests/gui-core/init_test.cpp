// InitGUI's failure codes and lines, and repeated start-up and shutdown.
#include <gtest/gtest.h>

#include <string>

#include "gui/gal.h"
#include "gui/ial.h"
#include "gui/minigui.h"
#include "gui/window.h"
#include "gui_core_util.h"
#include "tests/support/sandbox.h"

namespace {

using gui_test::CfgFile;
using gui_test::EnvVar;

// The size check comes first so compare is never given a start position past the end of s.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// edit changes a default configuration that otherwise starts. code is InitGUI's return value, and
// err_tail must end standard error.
struct InitFailure {
    const char* name;
    void (*edit)(CfgFile*);
    int code;
    const char* err_tail;  // the last lines on standard error
};

// The codes group the failures by stage: 3 is the video engine, 5 is GDI and fonts, 8 is low-level
// events. The negative font number is only checked against the final general line.
const InitFailure kFailures[] = {
    {"unknown video engine", [](CfgFile* c) { c->Set("system", "gal_engine", "vga"); }, 3,
     "KERNEL>InitGUI: Can not initialize graphics engine!\n"},
    {"no kpf section", [](CfgFile* c) { c->EraseSection("kpf"); }, 5,
     "KERNEL>InitGUI: Initialization of GDI failure!\n"
     "KERNEL>InitGUI: Init failure, please check your MiniGUI configuration or resource.\n"},
    {"negative font number", [](CfgFile* c) { c->Set("kpf", "font_number", "-1"); }, 5,
     "KERNEL>InitGUI: Init failure, please check your MiniGUI configuration or resource.\n"},
    {"no input engine name", [](CfgFile* c) { c->Erase("system", "ial_engine"); }, 8,
     "KERNEL>InitGUI: Low level event initialization failure!\n"},
    {"no mouse type", [](CfgFile* c) { c->Erase("system", "mtype"); }, 8,
     "KERNEL>InitGUI: Low level event initialization failure!\n"},
};

class InitFailureTest : public ::testing::TestWithParam<InitFailure> {};

// The unedited CfgFile starts successfully (see the restart at the end), so each failure comes
// from the one edit alone.
TEST_P(InitFailureTest, CodeAndLines) {
    const InitFailure& f = GetParam();
    CfgFile cfg;
    f.edit(&cfg);
    EnvVar env("MG_CFG_FILE", cfg.Write().c_str());
    EnvVar engine("MG_IAL_ENGINE", nullptr);
    EnvVar mtype("MG_MTYPE", nullptr);
    int rc = -1;
    auto out = ota_test::Capture([&] { rc = InitGUI(0, (const char**)nullptr); });
    EXPECT_EQ(rc, f.code);
    EXPECT_TRUE(EndsWith(out.err, f.err_tail)) << out.err;
    // Everything was released: no video device stays up, and the next start works.
    EXPECT_EQ(current_video, nullptr);
    EXPECT_EQ(hMgEtc, 0u);
    CfgFile good;
    EnvVar env2("MG_CFG_FILE", good.Write().c_str());
    ASSERT_EQ(InitGUI(0, (const char**)nullptr), 0);
    TerminateGUI(0);
}

INSTANTIATE_TEST_SUITE_P(Kernel, InitFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<InitFailure>& p) {
                             std::string n = p.param.name;
                             for (char& c : n)
                                 c = isalnum((unsigned char)c) ? c : '_';
                             return n;
                         });

// The file named in MG_CFG_FILE does not exist. Code 2 comes with exactly one line, and nothing
// else is printed.
TEST(InitGUI, MissingConfigurationGives2) {
    CfgFile cfg;
    EnvVar env("MG_CFG_FILE", (cfg.Dir() + "/absent.cfg").c_str());
    int rc = -1;
    auto out = ota_test::Capture([&] { rc = InitGUI(0, (const char**)nullptr); });
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(out.err,
              "KERNEL>InitGUI: Can not locate your MiniGUI.cfg file or bad initialization file!\n");
}

// The scripted engine's start returns 0. Its red line must come just before InitGUI's low-level
// event line, and the code is 8. The engines are unregistered right after the call, before any
// expectation can stop the test.
TEST(InitGUI, FailingEngineStartGives8AfterTheRedLine) {
    gui_test::ScriptedInput input;
    input.init_result = 0;
    mg_SetIALEngines(input.Record(), 1);
    CfgFile cfg;
    cfg.Set("system", "ial_engine", "scripted");
    EnvVar env("MG_CFG_FILE", cfg.Write().c_str());
    int rc = -1;
    auto out = ota_test::Capture([&] { rc = InitGUI(0, (const char**)nullptr); });
    mg_SetIALEngines(nullptr, 0);
    EXPECT_EQ(rc, 8);
    EXPECT_TRUE(EndsWith(out.err,
                         "\033[0;31mIAL: Init IAL engine failure.\n\033[0m"
                         "KERNEL>InitGUI: Low level event initialization failure!\n"))
        << out.err;
}

// Each cycle checks that the configuration path was taken from MG_CFG_FILE and the screen is 580
// wide. A second InitGUI while running is refused with 14, and TerminateGUI releases the screen
// and the configuration handle.
TEST(InitGUI, RepeatedCyclesAndSecondStartRefused) {
    CfgFile cfg;
    EnvVar env("MG_CFG_FILE", cfg.Write().c_str());
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(InitGUI(0, (const char**)nullptr), 0) << "cycle " << i;
        EXPECT_EQ(std::string(ETCFILEPATH), cfg.Write());
        EXPECT_STREQ(mg_GetSysResPath(), "/usr/share/minigui/res/");
        ASSERT_NE(__gal_screen, nullptr);
        EXPECT_EQ(__gal_screen->w, 580);
        int rc = 0;
        auto out = ota_test::Capture([&] { rc = InitGUI(0, (const char**)nullptr); });
        EXPECT_EQ(rc, 14);
        TerminateGUI(0);
        EXPECT_EQ(__gal_screen, nullptr);
        EXPECT_EQ(hMgEtc, 0u);
    }
    TerminateGUI(0);  // a second stop does nothing
}

// Without InitGUI no main window can be made and GetMessage returns false.
TEST(InitGUI, NoWindowWithoutTheGui) {
    MAINWINCREATE mc = {};
    mc.MainWindowProc = DefaultMainWinProc;
    mc.rx = 10;
    mc.by = 10;
    EXPECT_EQ(CreateMainWindow(&mc), HWND_INVALID);
    MSG msg;
    EXPECT_FALSE(GetMessage(&msg, HWND_DESKTOP));
}

}  // namespace
