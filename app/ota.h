// What the workers share with the progress window: the finished message, the result codes,
// and the one way to run a shell command that carries outside text.
#ifndef APP_OTA_H
#define APP_OTA_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gui/window.h"

// Sent once by a worker at its end: SendMessage(hwnd, MSG_OTA_FINISHED, result, 0). Private to
// the program; outside the gesture messages 0x864 to 0x867.
#define MSG_OTA_FINISHED (MSG_USER + 1)

// Result of a run, the first parameter of MSG_OTA_FINISHED.
typedef int OtaResult;
#define OTA_RESULT_FAILED 0
#define OTA_RESULT_SUCCEEDED 1
#define OTA_RESULT_MD5_MISMATCH 2
#define OTA_RESULT_NO_PACKAGE 3

// text in single quotes for sh, each single quote inside written as '\''. A wildcard that
// must expand goes outside the quotes.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// Runs a command through the shell after flushing every output stream, so lines already
// printed reach their files before the command (or a reboot) does. system()'s status.
inline int runShell(const char* command) {
    fflush(NULL);
    return system(command);
}

// Appends the names in dir that end in suffix, compared byte for byte, in the order the
// listing yields them; entries of any kind count. A name that begins with "." is no package
// file (the delete command's wildcard never matches it, and macOS leaves "._<name>" companions
// beside copied files). 0 when one was appended, -1 when none was or the directory cannot be
// opened.
inline int appendNamesEndingIn(std::vector<std::string>& out, const std::string& dir,
                               const char* suffix) {
    DIR* listing = opendir(dir.c_str());
    if (listing == NULL)
        return -1;
    const size_t m = strlen(suffix);
    bool added = false;
    while (const struct dirent* entry = readdir(listing)) {
        const size_t n = strlen(entry->d_name);
        if (entry->d_name[0] == '.')
            continue;
        if (n >= m && memcmp(entry->d_name + n - m, suffix, m) == 0) {
            out.push_back(entry->d_name);
            added = true;
        }
    }
    closedir(listing);
    return added ? 0 : -1;
}

// Whole seconds on the calling thread.
inline void sleepSeconds(unsigned int seconds) {
    while (seconds > 0)
        seconds = sleep(seconds);
}

#endif
