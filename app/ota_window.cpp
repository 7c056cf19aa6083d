// The GUI entry, the progress window and the end of a run.
#include "app/ota_window.h"

#include <stdio.h>
#include <string.h>

#include "app/ota_window_internal.h"
#include "app/update_system.h"
#include "modem/update_4g_module.h"

// The indexes are fixed by drawProgress and failureText. Each text starts empty, and
// createOtaWindow fills only those whose id the language file holds, so a missing id shows an
// empty message.
OtaText m_ota_texts[6] = {
    {"ml_ota_install_packet", std::string()},
    {"ml_ota_install_failed", std::string()},
    {"ml_ota_install_finsh", std::string()},
    {"ml_ota_install_notice", std::string()},
    {"ml_ota_instal_check_md5_fail", std::string()},
    {"ml_ota_instal_found_img_fail", std::string()},
};

HWND hMainWnd = HWND_INVALID;
PLOGFONT mfont = nullptr;
XmlParser* m_XmlParser = nullptr;
char buf[64];
// Stays empty until MiniGUIMain builds the delete command; finishRun passes it to the shell at the
// end of a run.
char rm_buf[256] = "";
bool m_over = false;
// Only read once m_over is set, so its starting value shows nowhere before a result.
bool m_over_s = true;
bool m_draw_full_flag = true;
bool m_ota_system_version = false;

int m_win_width = 0;
int m_win_height = 0;
OtaResult m_update_result = 0;
int m_tick_count = 0;

namespace {

const gal_pixel kTextColor = 0xFFD3D3D3;   // light grey: texts and the bar's fill
const gal_pixel kTrackColor = 0xFF363636;  // dark grey: the bar's track
const gal_pixel kBlack = 0xFF000000;       // window background, blanked bar

// The bar is 5 pixels per percent, so kBarLength is 100 times that. At 100 % the fill covers the
// whole track, and at 99 % it stops at x 495.
const int kBarY = 72;
const int kBarLength = 500;
const int kBarPenWidth = 10;

// The package directory and the worker's object live for the rest of the process: the
// worker gets the directory's pointer.
std::string m_package_dir;
UpdateSystemModule* m_update_system = nullptr;
Update4GModule* m_update_4g = nullptr;

// The message shown after a result other than success.
const char* failureText(OtaResult result) {
    // Only the three failure codes map to a text. Any other value yields null, and drawProgress
    // then draws no message.
    switch (result) {
        case OTA_RESULT_FAILED:
            return m_ota_texts[1].text.c_str();
        case OTA_RESULT_MD5_MISMATCH:
            return m_ota_texts[4].text.c_str();
        case OTA_RESULT_NO_PACKAGE:
            return m_ota_texts[5].text.c_str();
        default:
            return nullptr;
    }
}

void drawText(HDC hdc, const char* text, int left, int top, int right, int bottom) {
    RECT rect = {left, top, right, bottom};
    DrawText(hdc, text, -1, &rect, DT_CENTER);
}

// The bar: the track, then the fill from x 0 to fill.
void drawBar(HDC hdc, int fill) {
    SetPenWidth(hdc, kBarPenWidth);
    SetPenColor(hdc, kTrackColor);
    LineEx(hdc, 0, kBarY, kBarLength, kBarY);
    SetPenColor(hdc, kTextColor);
    LineEx(hdc, 0, kBarY, fill, kBarY);
}

void invalidateClient(HWND hwnd) {
    RECT rect = {0, 0, m_win_width, m_win_height};
    InvalidateRect(hwnd, &rect, TRUE);
}

// The end of the run, after the outcome's second paint.
void finishRun(HWND hwnd) {
    // Without this, a later tick would invalidate the window, and the next paint would run
    // finishRun again.
    KillTimer(hwnd, OTA_TIMER_ID);
    runShell(rm_buf);
    // The package files are deleted before the pause, so the reboot starts without them. Meanwhile
    // the message of the second paint stays on screen for three seconds.
    sleepSeconds(3);
    runShell("reboot -f");
}

void paint(HWND hwnd) {
    int percent = 0;
    int success = 0;
    // Progress follows only m_tick_count, not the worker, and stops at 99 until MSG_OTA_FINISHED
    // sets m_over.
    if (!m_over) {
        // Example: with the 1 s timer, system-image mode adds 1 per tick, so tick 84 shows 42 %
        // and 99 % comes after 198 s. Modem mode adds 3 per tick and uses the count directly, so
        // 99 % comes after 33 ticks.
        percent = m_ota_system_version ? m_tick_count / 2 : m_tick_count;
        if (percent > 99)
            percent = 99;
    } else {
        // The pause comes before BeginPaint erases the window, so the 100 % form stays on
        // screen while it lasts.
        if (m_over_s && !m_draw_full_flag)
            sleepSeconds(2);
        // A result takes two paints. The first, with m_draw_full_flag set, shows 100 % and the
        // notice on success, or the failure text. The second shows the finished or failure text
        // and then ends the run.
        percent = 100;
        success = m_over_s ? 1 : 0;
    }
    HDC hdc = BeginPaint(hwnd);
    SetBkMode(hdc, BM_TRANSPARENT);
    SelectFont(hdc, mfont);
    SetTextColor(hdc, kTextColor);
    drawProgress(hdc, percent, success);
    EndPaint(hwnd, hdc);
    // The first result paint only clears m_draw_full_flag and invalidates nothing. The second
    // paint normally comes from the next timer tick, so the timer must keep running until
    // finishRun.
    if (m_over) {
        if (m_draw_full_flag)
            m_draw_full_flag = false;
        else
            finishRun(hwnd);
    }
}

}  // namespace

void drawProgress(HDC hdc, int percent, int success) {
    if (percent <= 99) {
        // "%2d" pads to two characters: 7 gives " 7%".
        snprintf(buf, sizeof buf, "%2d%s", percent, "%");
        // The percentage sits right of the 500-pixel bar, in the 80 pixels up to the client width
        // of 580.
        drawText(hdc, buf, 500, 61, m_win_width, 93);
        drawText(hdc, m_ota_texts[0].text.c_str(), 0, 104, 500, 148);
        drawBar(hdc, percent * 5);
        return;
    }
    // Success while m_draw_full_flag is still set is the first paint after the result: a full bar
    // with the notice text. The second success paint falls through to the finished text.
    if (success == 1 && m_draw_full_flag) {
        snprintf(buf, sizeof buf, "%d%s", 100, "%");
        drawText(hdc, buf, 500, 61, m_win_width, 93);
        drawText(hdc, m_ota_texts[3].text.c_str(), 0, 104, 500, 148);
        drawBar(hdc, kBarLength);
        return;
    }
    // Both failure paints come here, so a failed run never shows the full bar.
    const char* text = success == 1 ? m_ota_texts[2].text.c_str() : failureText(m_update_result);
    if (text != nullptr)
        drawText(hdc, text, 0, 104, 500, 148);
    // A black line at the default pen width: no bar shows.
    SetPenColor(hdc, kBlack);
    LineEx(hdc, 0, kBarY, kBarLength, kBarY);
}

int OtaWinProc(HWND hwnd, int message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case MSG_CREATE:
            m_tick_count = 0;
            SetTimer(hwnd, OTA_TIMER_ID, 100);
            return 0;
        case MSG_TIMER:
            if (wParam == OTA_TIMER_ID) {
                // Ticks keep counting after a result. Paint then ignores them, but each tick still
                // invalidates the window, and that drives the second result paint.
                m_tick_count += m_ota_system_version ? 1 : 3;
                invalidateClient(hwnd);
            }
            return 0;
        case MSG_OTA_FINISHED:
            m_update_result = static_cast<OtaResult>(wParam);
            m_over = true;
            // Any code other than OTA_RESULT_SUCCEEDED, including an md5 mismatch or a missing
            // package, counts as failure for paint.
            m_over_s = wParam == OTA_RESULT_SUCCEEDED;
            invalidateClient(hwnd);
            return 0;
        case MSG_PAINT:
            paint(hwnd);
            return 0;
        case MSG_CLOSE:
            // Stops the timer before the window goes. PostQuitMessage makes GetMessage in
            // MiniGUIMain return FALSE and end the loop.
            KillTimer(hwnd, OTA_TIMER_ID);
            DestroyMainWindow(hwnd);
            PostQuitMessage(hwnd);
            return 0;
        default:
            return DefaultMainWinProc(hwnd, message, wParam, lParam);
    }
}

int createOtaWindow() {
    // These match the record below: 930 − 350 = 580 wide and 237 − 83 = 154 high. invalidateClient
    // and the percentage's right edge use them.
    m_win_width = 580;
    m_win_height = 154;

    MAINWINCREATE record;
    record.dwStyle = WS_VISIBLE;
    record.dwExStyle = WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_BROUNDCNS | WS_EX_TROUNDCNS;
    record.spCaption = "OTA Update";
    record.hMenu = 0;
    record.hCursor = 0;
    record.hIcon = 0;
    record.hHosting = HWND_DESKTOP;
    record.MainWindowProc = OtaWinProc;
    record.lx = 350;
    record.ty = 83;
    record.rx = 930;
    record.by = 237;
    record.iBkColor = kBlack;
    record.dwAddData = 0;
    record.dwReserved = 0;

    mfont =
        CreateLogFont("kpf", "font", "UTF-8", FONT_WEIGHT_REGULAR, FONT_SLANT_ROMAN, FONT_FLIP_NIL,
                      FONT_OTHER_AUTOSCALE, FONT_UNDERLINE_NONE, FONT_STRUCKOUT_NONE, 26, 0);
    hMainWnd = CreateMainWindow(&record);
    if (hMainWnd == HWND_INVALID)
        return 0;
    SetWindowFont(hMainWnd, mfont);

    m_XmlParser = new XmlParser();
    m_XmlParser->loadFile();
    for (OtaText& entry : m_ota_texts)
        m_XmlParser->getString(std::string(entry.id), entry.text);
    return 1;
}

std::string packageDirectory(const char* arg) {
    // Example: "/mnt/sd" becomes "/mnt/sd/", "/mnt/sd/" stays as it is, and null or "" give "".
    // Names can then be appended directly.
    std::string dir = arg != nullptr ? arg : "";
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

int buildDeleteCommand(char* out, size_t size, const std::string& dir, const char* pattern) {
    // The directory is quoted but the pattern is not, so sh expands the wildcard: "/mnt/sd/" with
    // "*.img" gives rm -rf -- '/mnt/sd/'*.img.
    std::string command = "rm -rf -- " + shellQuote(dir) + pattern;
    // Emptied first, so a command that does not fit leaves out empty rather than cut short.
    out[0] = '\0';
    // The terminator needs one byte: a 255-character command fits the 256 bytes of rm_buf, and a
    // 256-character one does not.
    if (command.size() + 1 > size)
        return -1;
    memcpy(out, command.c_str(), command.size() + 1);
    return 0;
}

void resetOtaWindowState() {
    hMainWnd = HWND_INVALID;
    mfont = nullptr;
    m_XmlParser = nullptr;
    buf[0] = '\0';
    rm_buf[0] = '\0';
    m_over = false;
    m_over_s = true;
    m_draw_full_flag = true;
    m_ota_system_version = false;
    m_win_width = 0;
    m_win_height = 0;
    m_update_result = 0;
    m_tick_count = 0;
    m_package_dir.clear();
    // Deleting a null pointer does nothing, so this also holds when no worker was made.
    delete m_update_system;
    m_update_system = nullptr;
    delete m_update_4g;
    m_update_4g = nullptr;
    for (OtaText& entry : m_ota_texts)
        entry.text.clear();
}

int MiniGUIMain(int argc, const char* argv[]) {
    // A failed window is reported, but the run goes on: no worker starts, and the message loop is
    // entered with hMainWnd as HWND_INVALID.
    bool window = createOtaWindow() == 1;
    if (!window)
        fprintf(stderr, "create ota window failed");
    ShowWindow(hMainWnd, SW_SHOWNORMAL);

    // A mode needs a package directory; without the window no worker starts, since it would
    // have nobody to report to while the process ends under it.
    if ((argc == 2 || argc == 3) && argv[1][0] != '\0') {
        // Kept at namespace scope because the system-image worker receives the pointer from c_str.
        // It must not change once a worker has started.
        m_package_dir = packageDirectory(argv[1]);
        // argc 2 selects the slower progress and the ".img" pattern; argc 3 selects the faster
        // progress and ".bin".
        m_ota_system_version = argc == 2;
        const char* pattern = argc == 2 ? "*.img" : "*.bin";
        // When the command does not fit, no worker starts, so no result arrives and the deletion
        // and reboot never run.
        if (buildDeleteCommand(rm_buf, sizeof rm_buf, m_package_dir, pattern) != 0) {
            // One line whatever the name holds: its length, not the name.
            fprintf(stderr, "package directory too long for the delete command (%zu characters)\n",
                    m_package_dir.size());
        } else if (window && argc == 2) {
            m_update_system = new UpdateSystemModule(hMainWnd);
            m_update_system->start(m_package_dir.c_str());
        } else if (window) {
            m_update_4g = new Update4GModule(hMainWnd);
            m_update_4g->dir = m_package_dir;
            m_update_4g->start();
        }
    }

    MSG msg;
    BOOL got;
    // GetMessage's FALSE after the quit message is the 0 that MiniGUIMain returns and main passes
    // to TerminateGUI.
    while ((got = GetMessage(&msg, hMainWnd)) == TRUE) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    MainWindowThreadCleanup(hMainWnd);
    return got;
}
