// State and steps of the progress window that only its own code and its tests use.
#ifndef APP_OTA_WINDOW_INTERNAL_H
#define APP_OTA_WINDOW_INTERNAL_H

#include <stddef.h>

#include <string>

#include "app/ota.h"

extern int m_win_width;   // client width (580 once the window is made)
extern int m_win_height;  // client height (154)
extern OtaResult m_update_result;
extern int m_tick_count;  // ticks since the window was made, weighted by mode

// The package directory of a command-line argument, ending in "/": empty for an empty
// argument (no mode starts then).
std::string packageDirectory(const char* arg);
// "rm -rf -- '<dir>'<pattern>" into out (size bytes with the terminator): 0, or -1 with out
// emptied when it does not fit.
int buildDeleteCommand(char* out, size_t size, const std::string& dir, const char* pattern);
// Puts the window's state back as it is before main runs (texts keep their ids) and frees
// the workers' objects, whose threads must have ended.
void resetOtaWindowState();

#endif
