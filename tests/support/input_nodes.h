// Input nodes without the device: FIFOs that stand in for the key nodes (Linux input event
// devices) and for a touchkit touch screen read through the real tslib, the records written to
// them, tslib's configuration files and the key-layout file of the input engine.
#pragma once

#include <string>

namespace ota_test {

// A FIFO at path, made by the constructor (an existing file there is replaced), with a
// read-write descriptor held from the start: a reader's blocking open returns at once and its
// reads never see end of file while the node lives. The destructor closes and removes it.
class InputNode {
  public:
    explicit InputNode(const std::string& path);
    ~InputNode();
    InputNode(const InputNode&) = delete;
    InputNode& operator=(const InputNode&) = delete;
    bool ok() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }
    // The held descriptor (it reads as well: a benchmark drains the node through it).
    int fd() const { return fd_; }
    // One write() of all the bytes (atomic below PIPE_BUF); false when it was short or failed.
    bool Write(const std::string& bytes);

  private:
    std::string path_, why_;
    int fd_ = -1;
};

// One `struct input_event` of this build's ABI (16 bytes on armhf, 24 on x86_64), time 0.
std::string InputEventRecord(int type, int code, int value);
// A key as a key driver reports it: the EV_KEY record (value 1 press, 0 release, 2 repeat)
// and the EV_SYN record (code 0) that ends the report.
std::string KeyReport(int code, int value);
// One touchkit record: 0x81 touched or 0x80 released, then x and y in two 7-bit halves each
// (0 to 2047); tslib gives pressure 200 touched, 0 released.
std::string TouchkitRecord(bool touched, int x, int y);

// tslib's files in dir: "ts.conf" (module_raw touchkit, module linear) and "pointercal" (the
// identity). Set TSLIB_CONFFILE and TSLIB_CALIBFILE to them, so that the host's /etc/ts.conf is
// never read. False with the reason when a file cannot be written.
struct TslibFiles {
    std::string conf, calib;
};
bool WriteTslibFiles(const std::string& dir, TslibFiles* files, std::string* why);

// The input engine's key layout with Linux key codes (linux/input.h) for its eight names.
struct LayoutKey {
    const char* name;
    int code;      // Linux key code
    int scancode;  // the library scancode the engine delivers
};
extern const LayoutKey kLayoutKeys[8];
// The text of the layout file ("key <code> <name>" lines) for "/etc/velto-keyboard.kl".
std::string KeyLayoutText();
extern const char kKeyLayoutPath[];
// The key with this name in kLayoutKeys (null when there is none).
const LayoutKey* LayoutKeyNamed(const std::string& name);

}  // namespace ota_test
