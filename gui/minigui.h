// Start and stop of the window system, and the configuration file "MiniGUI.cfg".
#ifndef GUI_MINIGUI_H
#define GUI_MINIGUI_H

#include "gui/common.h"

#ifndef MAX_PATH
#define MAX_PATH 4096
#endif

// ---- Start and stop ----

// Starts the window system: configuration, video, system resources, GDI and fonts, low-level
// events (input), then the desktop, timer and input-event threads. 0 on success; otherwise a
// failure code with a "KERNEL>InitGUI: ..." line on standard error:
//   2 configuration file not found or unreadable, 3 video, 4 system resources, 5 GDI and fonts,
//   8 low-level events (input), 11 desktop and timer threads,
//   13 input-event thread, 14 already started.
// After TerminateGUI it may be called again in the same process.
int InitGUI(int argc, const char* argv[]);
inline int InitGUI(int argc, char* argv[]) {
    return InitGUI(argc, const_cast<const char**>(argv));
}
// Stops the threads, frees every window and queue, then releases input, GDI, video and the
// configuration, in the reverse order of InitGUI. rcByGUI is the program's result (not used).
void TerminateGUI(int rcByGUI);

// ---- Configuration ----

// Results of the configuration reads.
#define ETC_OK 0
#define ETC_FILENOTFOUND -1
#define ETC_SECTIONNOTFOUND -2
#define ETC_KEYNOTFOUND -3
#define ETC_TMPFILEFAILED -4
#define ETC_FILEIOFAILED -5
#define ETC_INTCONV -6
#define ETC_INVALIDOBJ -7
#define ETC_READONLYOBJ -8

// The configuration file found at start-up (empty until then). Search order: the file named by
// the environment variable "MG_CFG_FILE" (only that file when set), then "./MiniGUI.cfg",
// "$HOME/.MiniGUI.cfg", "/usr/local/etc/MiniGUI.cfg", "/etc/MiniGUI.cfg".
extern char ETCFILEPATH[MAX_PATH + 1];
// The configuration loaded by InitGUI (0 before and after).
extern GHANDLE hMgEtc;

// Finds the configuration file by the search order above and stores its path in ETCFILEPATH.
// TRUE when found.
BOOL mg_LocateCfgFile(void);

// Loads a configuration file into memory: 0 when it cannot be read.
GHANDLE LoadEtcFile(const char* file);
// Frees a loaded configuration; ETC_OK, or ETC_INVALIDOBJ for 0.
int UnloadEtcFile(GHANDLE hEtc);

// A value: value gets at most len - 1 characters and a terminator (len is the buffer's size;
// a longer value is cut). Blanks around keys and values are not part of them.
int GetValueFromEtc(GHANDLE hEtc, const char* section, const char* key, char* value, int len);
int GetValueFromEtcFile(const char* file, const char* section, const char* key, char* value,
                        int len);
// An integer value (decimal, 0x hexadecimal or 0 octal, blanks around it allowed); ETC_INTCONV
// when the value is not a whole number within the range of int.
int GetIntValueFromEtc(GHANDLE hEtc, const char* section, const char* key, int* value);
int GetIntValueFromEtcFile(const char* file, const char* section, const char* key, int* value);

// From hMgEtc when a configuration is loaded, else from the file ETCFILEPATH.
int GetMgEtcValue(const char* section, const char* key, char* value, int len);
int GetMgEtcIntValue(const char* section, const char* key, int* value);

// ---- System resources ----

// The system resource path, [resinfo] respath of the configuration ("" when not set); valid
// from InitGUI to TerminateGUI. Font files named relatively are looked up under it first.
const char* mg_GetSysResPath(void);

#endif
