// The system-image update task: a worker thread that finds the firmware image in the package
// directory, stops the camera application, installs the image and reports the outcome once.
#ifndef APP_UPDATE_SYSTEM_H
#define APP_UPDATE_SYSTEM_H

#include <string>
#include <vector>

#include "gui/window.h"

class UpdateSystemModule {
  public:
    // Keeps hwnd as the window the worker reports to.
    explicit UpdateSystemModule(HWND hwnd);
    // Starts the worker with dir, the package directory ending in "/" (it must live as long as
    // the process). Returns 0 at once, also when the thread cannot be started.
    int start(const char* dir);

    HWND hwnd;
};

// The worker: arg is the package directory. Sends MSG_OTA_FINISHED once; returns null.
void* startUpdateSystemModuleThread(void* arg);

// Appends the names in dir that end in ".img" and do not begin with ".", in listing order: 0
// when one was added, else -1.
int findImageFiles(std::vector<std::string>& out, const std::string& dir);
// The md5 digest carried in the one package file's name ("CN_" or "EN_", optionally "debug_",
// then 32 hexadecimal digits) against the file's content: 1 when they match, else 0.
int checkPackageMd5(const std::vector<std::string>& names, const std::string& dir);
// 1 when md5sum's digest of dir + name equals expected, which must be 32 lower-case
// hexadecimal digits; 0 otherwise.
int compareFileMd5(const std::string& name, const std::string& expected, const std::string& dir);

#endif
