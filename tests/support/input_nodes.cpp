#include "input_nodes.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "guiport/input/veltokeytslib_internal.h"

namespace ota_test {

const char kKeyLayoutPath[] = VELTOKEYTSLIB_LAYOUT_FILE;

const LayoutKey kLayoutKeys[8] = {
    {"UP", KEY_UP, 0x80},         {"DOWN", KEY_DOWN, 0x81},   {"MENU", KEY_MENU, 0x85},
    {"OK", KEY_OK, 0x82},         {"POWER", KEY_POWER, 0x84}, {"MODE", KEY_MODE, 0x83},
    {"RESET", KEY_RESTART, 0x86}, {"HOME", KEY_HOME, 0x87},
};

InputNode::InputNode(const std::string& path) : path_(path) {
    // A leftover file at the path would make mkfifo fail with EEXIST, so it is removed first.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) {
        why_ = "mkfifo " + path + ": " + strerror(errno);
        return;
    }
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        why_ = "open " + path + ": " + strerror(errno);
        // The FIFO is removed here because the destructor only unlinks when fd_ is valid.
        unlink(path.c_str());
    }
}

InputNode::~InputNode() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

bool InputNode::Write(const std::string& bytes) {
    ssize_t n;
    // Only EINTR is retried; a short write is not continued but reported as false.
    do {
        n = write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

std::string InputEventRecord(int type, int code, int value) {
    struct input_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
}

std::string KeyReport(int code, int value) {
    return InputEventRecord(EV_KEY, code, value) + InputEventRecord(EV_SYN, SYN_REPORT, 0);
}

std::string TouchkitRecord(bool touched, int x, int y) {
    // Example: x = 300 gives (300 >> 7) & 0x0F = 2 and 300 & 0x7F = 44, and 2 * 128 + 44 = 300;
    // bits above 2047 are dropped.
    const char rec[5] = {
        static_cast<char>(touched ? 0x81 : 0x80),
        static_cast<char>((x >> 7) & 0x0F),
        static_cast<char>(x & 0x7F),
        static_cast<char>((y >> 7) & 0x0F),
        static_cast<char>(y & 0x7F),
    };
    return std::string(rec, sizeof rec);
}

bool WriteTslibFiles(const std::string& dir, TslibFiles* files, std::string* why) {
    files->conf = dir + "/ts.conf";
    files->calib = dir + "/pointercal";
    const std::pair<const std::string*, const char*> texts[] = {
        {&files->conf, "module_raw touchkit\nmodule linear\n"},
        {&files->calib, "1 0 0 0 1 0 1\n"},
    };
    for (const auto& t : texts) {
        std::ofstream out(*t.first, std::ios::trunc);
        out << t.second;
        // Closing before the check makes a failed flush on close count as a failed write.
        out.close();
        if (!out) {
            *why = "cannot write " + *t.first;
            return false;
        }
    }
    return true;
}

std::string KeyLayoutText() {
    std::string text;
    // For UP this gives "key 103 UP", since KEY_UP is 103.
    for (const LayoutKey& k : kLayoutKeys)
        text += "key " + std::to_string(k.code) + " " + k.name + "\n";
    return text;
}

const LayoutKey* LayoutKeyNamed(const std::string& name) {
    for (const LayoutKey& k : kLayoutKeys)
        if (name == k.name)
            return &k;
    return nullptr;
}

}  // namespace ota_test
