// The program's spine: the GUI entry that chooses the mode and starts its worker, the progress
// window with its timer and painter, the six window texts, and the end of every run (outcome,
// deletion of the package files, reboot).
#ifndef APP_OTA_WINDOW_H
#define APP_OTA_WINDOW_H

#include <string>

#include "app/ota.h"
#include "app/xml_parser.h"
#include "gui/gdi.h"
#include "gui/window.h"

// The progress window's only timer: 100 ticks of 10 ms.
#define OTA_TIMER_ID 1001

// A window text: the resource id in the language file and the text found under it.
struct OtaText {
    const char* id;
    std::string text;
};

// Entries: 0 while running, 1 failed, 2 finished (second success paint), 3 notice (first
// success paint), 4 md5 mismatch, 5 no package.
extern OtaText m_ota_texts[6];

extern HWND hMainWnd;              // the progress window; HWND_INVALID when it could not be made
extern PLOGFONT mfont;             // its font
extern XmlParser* m_XmlParser;     // the language strings; never released
extern char buf[64];               // the percentage text
extern char rm_buf[256];           // the delete command of the end of the run
extern bool m_over;                // a result has arrived
extern bool m_over_s;              // ... and it is OTA_RESULT_SUCCEEDED
extern bool m_draw_full_flag;      // no paint has followed the result yet
extern bool m_ota_system_version;  // system-image mode

// The GUI entry: argc 2 system-image mode, argc 3 modem mode, any other count no update.
// Runs the message loop; returns the value of the GetMessage call that ended it (0).
int MiniGUIMain(int argc, const char* argv[]);
// 1 when the window exists, 0 when it could not be created.
int createOtaWindow();
int OtaWinProc(HWND hwnd, int message, WPARAM wParam, LPARAM lParam);
// Draws the percentage, the message and the bar into a DC whose font, text colour and
// background mode are set.
void drawProgress(HDC hdc, int percent, int success);

#endif
