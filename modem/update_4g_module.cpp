// The modem update worker: firmware file, camera application, port wait, "BOOT" flag handshake,
// flashing tool with reset pulses, one report.
#include "modem/update_4g_module.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "app/ota.h"
#include "modem/update_4g_module_internal.h"

const int kModemReplyWaitMs = 1000;
const int kModemReplyQuietMs = 300;
const int kModemReplyLimitMs = 2000;

namespace {

HWND m_hwnd_4g = HWND_INVALID;

const char kSetCommand[] = "AT+ZFLAG=\"BOOT\",0";  // 17 bytes, no terminator sent
const char kQueryCommand[] = "AT+ZFLAG?";          // 9 bytes
const char kLineEnd[] = "\r\n";
const char kMarker[] = "+ZFLAG: ";
const char kExpected[] = "\"BOOT\",0,\"MUTI_AMT\",0";
const char kResetOn[] = "echo 1 > /sys/devices/virtual/misc/velto-usb4g/usb4g-ctrl/ap_4g_rst";
const char kResetOff[] = "echo 0 > /sys/devices/virtual/misc/velto-usb4g/usb4g-ctrl/ap_4g_rst";
const int kTries = 3;

const int kReplySize = 512;
const size_t kValueSize = 128;
const size_t kPathSize = 128;     // at most 127 characters
const size_t kCommandSize = 128;  // at most 127 characters

void sleepMs(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

long long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void report(OtaResult result) {
    SendMessage(m_hwnd_4g, MSG_OTA_FINISHED, static_cast<WPARAM>(result), 0);
}

// The bytes up to the first zero byte among the first length.
std::string textOf(const unsigned char* reply, int length) {
    const char* text = reinterpret_cast<const char*>(reply);
    return std::string(text, strnlen(text, length > 0 ? static_cast<size_t>(length) : 0));
}

}  // namespace

bool parseZflagValue(const unsigned char* reply, int length, size_t capacity, std::string* value) {
    const std::string text = textOf(reply, length);
    size_t marker = text.find(kMarker);
    if (marker == std::string::npos)
        return false;
    size_t start = marker + strlen(kMarker);
    size_t end = text.find(kLineEnd, start);
    if (end == std::string::npos || capacity == 0 || end - start > capacity - 1)
        return false;
    *value = text.substr(start, end - start);
    return true;
}

bool hasFinalResult(const unsigned char* reply, int length) {
    const std::string text = textOf(reply, length);
    size_t line = 0;
    for (size_t end; (end = text.find(kLineEnd, line)) != std::string::npos; line = end + 2) {
        const std::string one = text.substr(line, end - line);
        if (one == "OK" || one == "ERROR" || one == "NO CARRIER" ||
            one.compare(0, 11, "+CME ERROR:") == 0 || one.compare(0, 11, "+CMS ERROR:") == 0)
            return true;
    }
    return false;
}

Update4GModule::Update4GModule(HWND window) : hwnd(window), fd(-1) {
    m_hwnd_4g = window;
    char path[kPathSize];
    snprintf(path, sizeof path, "%s/%s/", "/mnt/extsd", ".tmp/.net_4g_version");
    dir = path;
}

Update4GModule::~Update4GModule() {
    fd = -1;
}

int Update4GModule::start() {
    pthread_t thread;
    pthread_create(&thread, nullptr, startUpdate4GModuleThread, this);
    return 0;
}

void Update4GModule::resetModem() {
    runShell(kResetOn);
    sleepMs(200);
    runShell(kResetOff);
}

int Update4GModule::runCommand(const std::string& command) {
    int status = runShell(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int Update4GModule::findBinFiles(std::vector<std::string>& list, const std::string& directory) {
    return appendNamesEndingIn(list, directory, ".bin");
}

// Reads what is waiting (a late answer to an earlier command, unsolicited lines) and drops it.
void Update4GModule::drainInput() {
    unsigned char junk[kReplySize];
    for (int i = 0; i < 64 && readPort(fd, junk, sizeof junk) > 0; ++i) {
    }
}

// Collects the answer into reply until a final result line or a full buffer. Without one it
// reads until kModemReplyWaitMs have passed since the command and kModemReplyQuietMs since the
// last byte, never past kModemReplyLimitMs: an echo, a pause and then the answer are read whole.
int Update4GModule::collectReply(unsigned char* reply, int size) {
    int have = 0;
    const long long start = nowMs();
    long long deadline = start + kModemReplyWaitMs;
    do {
        int n = readPort(fd, reply + have, size - have);
        sleepMs(5);
        if (n > 0) {
            have += n;
            if (have == size || hasFinalResult(reply, have))
                break;
            deadline = std::min(std::max(deadline, nowMs() + kModemReplyQuietMs),
                                start + kModemReplyLimitMs);
        }
    } while (nowMs() < deadline);
    return have;
}

// Sends command and its line end until an answer comes; the bytes of the answer.
int Update4GModule::exchange(const char* command, unsigned char* reply, int size) {
    for (;;) {
        drainInput();
        memset(reply, 0, static_cast<size_t>(size));
        writePort(fd, reinterpret_cast<const unsigned char*>(command),
                  static_cast<int>(strlen(command)));
        sleepMs(5);
        writePort(fd, reinterpret_cast<const unsigned char*>(kLineEnd), 2);
        sleepMs(5);
        int have = collectReply(reply, size);
        if (have > 0)
            return have;
    }
}

// Sets the "BOOT" flag and queries it until the modem confirms it. Never gives up.
bool Update4GModule::handshake() {
    unsigned char reply[kReplySize];
    for (;;) {
        exchange(kSetCommand, reply, kReplySize);  // any answer will do
        int have = exchange(kQueryCommand, reply, kReplySize);
        std::string value;
        if (parseZflagValue(reply, have, kValueSize, &value) && value == kExpected)
            return true;
        sleepMs(500);
    }
}

void* Update4GModule::startUpdate4GModuleThread(void* object) {
    Update4GModule* self = static_cast<Update4GModule*>(object);
    prctl(PR_SET_NAME, "Update4GModule", 0, 0, 0);

    std::vector<std::string> list;
    if (self->findBinFiles(list, self->dir) == -1) {
        report(OTA_RESULT_NO_PACKAGE);
        return nullptr;
    }
    // Checked before anything is touched: a path or command that does not fit is never cut.
    const std::string path = self->dir + list.back();
    const std::string command = "sml -f " + shellQuote(path);
    if (path.size() > kPathSize - 1 || command.size() > kCommandSize - 1) {
        report(OTA_RESULT_FAILED);
        return nullptr;
    }

    runShell("kill -9 $(pidof tarvik)");
    sleepMs(1000);

    while (!(self->hasSerialPort() == 1 && self->openModemPort() == 0))
        sleepMs(500);

    self->handshake();

    OtaResult outcome = OTA_RESULT_FAILED;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        self->resetModem();
        sleepMs(1000);
        if (self->runCommand(command) == 0) {
            outcome = OTA_RESULT_SUCCEEDED;
            break;
        }
    }
    self->resetModem();
    self->closePort();
    report(outcome);
    return nullptr;
}
