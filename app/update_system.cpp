// The system-image worker, the image listing and the package check.
#include "app/update_system.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "app/ota.h"
#include "installer/install.h"

namespace {

// Set by the constructor and read by report on the worker thread. The constructor runs before
// start creates the thread, and each new module replaces the value.
HWND m_hwnd_system = HWND_INVALID;

// Longest image path and md5sum command (buffers of 128 with the terminator).
const size_t kMaxPath = 127;
// Both limits leave room for the terminator in 128-byte buffers. A longer image path fails the
// run, and a longer md5sum command makes the check return 0.
const size_t kMaxCommand = 127;
const size_t kDigestLength = 32;

// Closes the pipe on the early returns. The normal path releases it instead, so that it can read
// pclose's exit status.
struct PipeCloser {
    void operator()(FILE* pipe) const {
        if (pipe != nullptr)
            pclose(pipe);
    }
};

void report(OtaResult result) {
    SendMessage(m_hwnd_system, MSG_OTA_FINISHED, static_cast<WPARAM>(result), 0);
}

bool isLowerHex(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace

UpdateSystemModule::UpdateSystemModule(HWND window) : hwnd(window) {
    m_hwnd_system = window;
}

int UpdateSystemModule::start(const char* dir) {
    pthread_t thread;
    // The thread copies dir into a string as its first step, so the pointer must stay valid at
    // least until then.
    pthread_create(&thread, nullptr, startUpdateSystemModuleThread, const_cast<char*>(dir));
    return 0;
}

void* startUpdateSystemModuleThread(void* arg) {
    const std::string dir = static_cast<const char*>(arg);
    UpdateFlags flags = {1, 1, 1, 1, 1, 0, 1};
    std::vector<std::string> names;
    // Without an ".img" name, the run ends as no package before anything is killed or installed.
    if (findImageFiles(names, dir) == -1) {
        report(OTA_RESULT_NO_PACKAGE);
        return nullptr;
    }
    runShell("kill -9 $(pidof tarvik)");
    // With several images, the last name in readdir's unsorted listing order is installed.
    const std::string path = dir + names.back();
    // Example: with dir "/mnt/sd/" (8 characters), names of up to 119 characters fit. A longer one
    // reports failure without calling the installer.
    if (path.size() > kMaxPath) {
        report(OTA_RESULT_FAILED);
        return nullptr;
    }
    int r = ota_update_firmware(path.c_str(), flags);
    // A negative installer result is a failure; zero or above is a success.
    report(r >= 0 ? OTA_RESULT_SUCCEEDED : OTA_RESULT_FAILED);
    return nullptr;
}

int findImageFiles(std::vector<std::string>& out, const std::string& dir) {
    return appendNamesEndingIn(out, dir, ".img");
}

int checkPackageMd5(const std::vector<std::string>& names, const std::string& dir) {
    if (names.size() != 1)
        return 0;
    const std::string& name = names[0];
    // The last "CN_" counts, and "EN_" is searched only when the name has no "CN_".
    size_t p = name.rfind("CN_");
    if (p == std::string::npos)
        p = name.rfind("EN_");
    if (p == std::string::npos)
        return 0;
    // The digest starts 3 characters after the prefix, or 9 when "debug_" appears anywhere in the
    // name. So "CN_debug_" followed by 32 digits puts the start right after "debug_".
    size_t start = p + (name.find("debug_") != std::string::npos ? 9 : 3);
    // "debug_" elsewhere in the name can put the start past its end: no digest there.
    if (start > name.size())
        return 0;
    return compareFileMd5(name, name.substr(start, kDigestLength), dir);
}

int compareFileMd5(const std::string& name, const std::string& expected, const std::string& dir) {
    // Checked before any shell runs. A short substring cut from a short name fails here.
    if (expected.size() != kDigestLength || !isLowerHex(expected))
        return 0;
    const std::string command = "md5sum " + shellQuote(dir + name);
    if (command.size() > kMaxCommand)
        return 0;
    // As in runShell, buffered output is written out before md5sum starts.
    fflush(nullptr);
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    if (!pipe)
        return 0;
    // The whole first line: "<32 hex digits>  <path>". A name md5sum has to escape makes it
    // start with a backslash, which is no digest.
    std::string line;
    int c;
    while ((c = fgetc(pipe.get())) != EOF && c != '\n')
        line += static_cast<char>(c);
    // Reads to the end so md5sum can finish writing before pclose waits for it.
    while (c != EOF)
        c = fgetc(pipe.get());
    int status = pclose(pipe.release());
    // Needs exit status 0 and, after the 32 digits, a space.
    if (status != 0 || line.size() <= kDigestLength || line[kDigestLength] != ' ')
        return 0;
    const std::string digest = line.substr(0, kDigestLength);
    return isLowerHex(digest) && digest == expected ? 1 : 0;
}
