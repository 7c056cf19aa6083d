// Test helpers for the window-system kernel: configuration files made from the sample, and a
// scripted input engine that the event thread reads from.
#pragma once

#include <condition_variable>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gui/ial.h"
#include "gui/window.h"

namespace gui_test {

// The id of the watchdog timer that PumpUntil sets on its window.
constexpr int kWatchdogTimer = 999;
// Dispatches the thread's messages for window h until done() holds. A watchdog timer of 30 s
// stops a test whose messages never come; false (with a test failure) when the loop ended or
// the watchdog fired.
bool PumpUntil(HWND h, const std::function<bool()>& done);

// A configuration file in a fresh temporary directory, made from tests/data/MiniGUI.cfg with
// keys changed, added or removed.
class CfgFile {
  public:
    CfgFile();
    ~CfgFile();
    CfgFile& Set(const std::string& section, const std::string& key, const std::string& value);
    CfgFile& Erase(const std::string& section, const std::string& key);
    CfgFile& EraseSection(const std::string& section);
    // Writes the file and returns its path.
    const std::string& Write();
    const std::string& Dir() const { return dir_; }

  private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Section> sections_;
    std::string dir_, path_;
};

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value);  // value null: unset
    ~EnvVar();

  private:
    std::string name_, old_;
    bool had_;
};

// An input engine fed by the test: mouse samples and key states queued with Push*, delivered
// one per update call. wait_event blocks until something is queued, Stop() is called or the
// time-out (counted down as select() does) runs out.
class ScriptedInput {
  public:
    ScriptedInput();
    ~ScriptedInput();
    INPUT* Record() { return &record_; }
    void PushMouse(int x, int y, int button);
    void PushKeys(const std::map<int, int>& pressed);  // scancode -> 1 while down
    void Stop();                                       // ends every wait at once
    int inits() const { return inits_; }
    int init_result = 1;

  private:
    static ScriptedInput* self_;
    static int Init(INPUT* input, const char* mdev, const char* mtype);
    static void Term();
    static int UpdateMouse();
    static void GetXY(int* x, int* y);
    static int GetButton();
    static int UpdateKeyboard();
    static const char* GetKeyboardState();
    static int Wait(int which, int maxfd, fd_set* in, fd_set* out, fd_set* except,
                    struct timeval* timeout);

    struct Mouse {
        int x, y, button;
    };
    INPUT record_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Mouse> mouse_;
    std::deque<std::vector<char>> keys_;
    bool stopped_ = false;
    Mouse cur_mouse_ = {0, 0, 0};
    std::vector<char> cur_keys_ = std::vector<char>(138, 0);
    int inits_ = 0;
};

}  // namespace gui_test
