// Test helpers for the workers: the window system on the dummy engine for a suite, and a window
// that records the workers' one MSG_OTA_FINISHED.
#pragma once

#include <atomic>
#include <functional>

#include "gui/window.h"

namespace app_test {

// InitGUI on the dummy engine with the sample configuration (MG_CFG_FILE); true when started.
bool StartDummyGui();
void StopDummyGui();

// A main window of the calling thread that records MSG_OTA_FINISHED. One at a time.
class ReportWindow {
  public:
    ReportWindow();
    ~ReportWindow();
    ReportWindow(const ReportWindow&) = delete;
    ReportWindow& operator=(const ReportWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    // Runs the window's message loop until the report has arrived or timeout_ms have passed.
    // poll, when given, runs every 100 ms on a thread of its own meanwhile.
    void WaitForReport(int timeout_ms, const std::function<void()>& poll = nullptr);

    int reports() const { return reports_; }
    WPARAM result() const { return result_; }
    LPARAM lparam() const { return lparam_; }

  private:
    static int Proc(HWND hwnd, int message, WPARAM wParam, LPARAM lParam);
    static ReportWindow* current_;
    HWND hwnd_ = HWND_INVALID;
    int reports_ = 0;
    WPARAM result_ = 0xdead;
    LPARAM lparam_ = 0xdead;
    std::atomic<bool> done_{false};
};

}  // namespace app_test
