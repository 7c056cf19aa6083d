// The workers' report window and the dummy window system of their tests.
#include "tests/app/report_window.h"

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/ota.h"
#include "gui/minigui.h"
#include "tests/gui-core/gui_core_util.h"

namespace app_test {
namespace {

// The dummy engine's configuration, kept for the whole suite because MG_CFG_FILE holds the value
// its Write returned until StopDummyGui resets both.
std::unique_ptr<gui_test::CfgFile> cfg;
// Records whether InitGUI succeeded, so StopDummyGui calls TerminateGUI only after a successful
// start.
bool started = false;

}  // namespace

bool StartDummyGui() {
    cfg.reset(new gui_test::CfgFile());
    cfg->Set("system", "gal_engine", "dummy");
    // InitGUI reads its configuration from MG_CFG_FILE, so the variable must be set before the
    // call; the 1 replaces any value already there.
    setenv("MG_CFG_FILE", cfg->Write().c_str(), 1);
    const char* argv[] = {"test", nullptr};
    started = InitGUI(1, argv) == 0;
    return started;
}

void StopDummyGui() {
    if (started)
        TerminateGUI(0);
    started = false;
    cfg.reset();
    unsetenv("MG_CFG_FILE");
}

ReportWindow* ReportWindow::current_ = nullptr;

ReportWindow::ReportWindow() {
    // Proc reaches this object only through the static current_, so only one ReportWindow at a
    // time can receive reports.
    current_ = this;
    MAINWINCREATE rec = {};
    rec.dwStyle = WS_VISIBLE;
    rec.spCaption = "report";
    rec.hHosting = HWND_DESKTOP;
    rec.MainWindowProc = Proc;
    // rx 10 and by 10 with lx and ty left at zero give a 10 x 10 window at the screen's corner.
    rec.rx = 10;
    rec.by = 10;
    hwnd_ = CreateMainWindow(&rec);
}

ReportWindow::~ReportWindow() {
    if (hwnd_ != HWND_INVALID) {
        DestroyMainWindow(hwnd_);
        MainWindowThreadCleanup(hwnd_);
    }
    // Cleared so that a MSG_OTA_FINISHED arriving after destruction goes to DefaultMainWinProc and
    // not to a freed object.
    current_ = nullptr;
}

int ReportWindow::Proc(HWND hwnd, int message, WPARAM wParam, LPARAM lParam) {
    // reports_ counts every MSG_OTA_FINISHED so a test can see a second report; PostQuitMessage
    // ends the GetMessage loop in WaitForReport.
    if (message == MSG_OTA_FINISHED && current_ != nullptr) {
        ++current_->reports_;
        current_->result_ = wParam;
        current_->lparam_ = lParam;
        current_->done_ = true;
        PostQuitMessage(hwnd);
        return 0;
    }
    return DefaultMainWinProc(hwnd, message, wParam, lParam);
}

void ReportWindow::WaitForReport(int timeout_ms, const std::function<void()>& poll) {
    // Reset before the guard starts, so a report from an earlier wait cannot end this one at once.
    done_ = false;
    std::thread guard([this, timeout_ms, poll] {
        // With timeout_ms 60000 the guard sleeps at most 600 rounds of 100 ms, checking done_
        // before each round.
        for (int waited = 0; waited < timeout_ms && !done_; waited += 100) {
            if (poll)
                poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // On a time-out, the quit message ends the loop below so the test cannot hang.
        if (!done_)
            PostQuitMessage(hwnd_);
    });
    MSG msg;
    while (GetMessage(&msg, hwnd_)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    // Whatever ended the loop, this stops the guard at its next check, so join waits at most one
    // poll and one 100 ms sleep.
    done_ = true;
    guard.join();
}

}  // namespace app_test
