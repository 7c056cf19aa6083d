/*
 * Provides helpers for the window-system tests: a message pump guarded by a watchdog timer, an
 * editable in-memory copy of the sample configuration written to a temporary directory, a scoped
 * environment variable, and an input engine whose callbacks read queues that the test thread
 * fills. The engine callbacks are static and reach their object through one static pointer set by
 * the constructor, so only the newest ScriptedInput serves the engine. Its queues, current sample
 * and stop flag are shared between the pushing thread and the thread calling the callbacks,
 * guarded by one mutex, with a condition variable that wakes Wait. CfgFile edits stay in memory
 * until Write.
 */
#include "gui_core_util.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace gui_test {

namespace {

// Strips spaces, tabs and CR at both ends, so "  a b\r" gives "a b" and an all-blank line gives
// "".
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

// done() is checked before each message, so a condition already true returns true at once; only a
// timer message with the watchdog id ends the loop, other timers are dispatched, and the timer is
// killed on every exit.
bool PumpUntil(HWND h, const std::function<bool()>& done) {
    SetTimer(h, kWatchdogTimer, 3000);
    MSG m;
    bool ok = true;
    while (ok && !done()) {
        if (!GetMessage(&m, h)) {
            ADD_FAILURE() << "the message loop ended";
            ok = false;
        } else if (m.message == MSG_TIMER && m.wParam == kWatchdogTimer) {
            ADD_FAILURE() << "no progress within 30 s";
            ok = false;
        } else {
            DispatchMessage(&m);
        }
    }
    KillTimer(h, kWatchdogTimer);
    return ok;
}

// Each sample line is trimmed whole, so spaces around '=' stay in key and value ("a = b" gives key
// "a " and value " b"); blank and '#' lines are skipped and pairs before the first section are
// dropped. No file exists until Write.
CfgFile::CfgFile() {
    std::ifstream in(GUI_TEST_DATA_DIR "/MiniGUI.cfg");
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            sections_.push_back(Section{line.substr(1, line.find(']') - 1), {}});
        } else if (!sections_.empty() && line.find('=') != std::string::npos) {
            size_t eq = line.find('=');
            sections_.back().keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    char tmpl[] = "/tmp/gui-core-XXXXXX";
    if (mkdtemp(tmpl))
        dir_ = tmpl;
    path_ = dir_ + "/MiniGUI.cfg";
}

CfgFile::~CfgFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

// Replaces the value of an existing key in place, keeping its order, or appends the key to the
// first section of that name; an unknown section is appended at the end. Returns *this so calls
// chain.
CfgFile& CfgFile::Set(const std::string& section, const std::string& key,
                      const std::string& value) {
    for (Section& s : sections_) {
        if (s.name != section)
            continue;
        for (auto& kv : s.keys) {
            if (kv.first == key) {
                kv.second = value;
                return *this;
            }
        }
        s.keys.emplace_back(key, value);
        return *this;
    }
    sections_.push_back(Section{section, {{key, value}}});
    return *this;
}

// Removes the first matching key in each section of that name; nothing happens when none matches.
CfgFile& CfgFile::Erase(const std::string& section, const std::string& key) {
    for (Section& s : sections_) {
        if (s.name != section)
            continue;
        for (auto it = s.keys.begin(); it != s.keys.end(); ++it) {
            if (it->first == key) {
                s.keys.erase(it);
                break;
            }
        }
    }
    return *this;
}

// Only the first section with that name is removed.
CfgFile& CfgFile::EraseSection(const std::string& section) {
    for (auto it = sections_.begin(); it != sections_.end(); ++it) {
        if (it->name == section) {
            sections_.erase(it);
            break;
        }
    }
    return *this;
}

// Truncates and rewrites the whole file, so each call reflects the current edits.
const std::string& CfgFile::Write() {
    std::ofstream out(path_, std::ios::trunc);
    for (const Section& s : sections_) {
        out << "[" << s.name << "]\n";
        for (const auto& kv : s.keys)
            out << kv.first << "=" << kv.second << "\n";
    }
    return path_;
}

// The old value is copied into old_ because the pointer from getenv may not survive the setenv
// below.
EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

EnvVar::~EnvVar() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScriptedInput* ScriptedInput::self_;

// The record is zeroed so every hook left unset is null; Init fills in the rest.
ScriptedInput::ScriptedInput() {
    memset(&record_, 0, sizeof record_);
    record_.id = "scripted";
    record_.init_input = Init;
    record_.term_input = Term;
    self_ = this;
}

ScriptedInput::~ScriptedInput() {
    self_ = nullptr;
}

void ScriptedInput::PushMouse(int x, int y, int button) {
    std::lock_guard<std::mutex> g(lock_);
    mouse_.push_back(Mouse{x, y, button});
    cv_.notify_all();
}

// at() throws for a scancode outside 0..137 before the lock is taken, leaving the queue unchanged.
void ScriptedInput::PushKeys(const std::map<int, int>& pressed) {
    std::vector<char> state(138, 0);
    for (const auto& kv : pressed)
        state.at(kv.first) = (char)kv.second;
    std::lock_guard<std::mutex> g(lock_);
    keys_.push_back(state);
    cv_.notify_all();
}

void ScriptedInput::Stop() {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
    cv_.notify_all();
}

// Counts every call; with init_result 0 it fails without installing hooks, so a test can model an
// engine that will not start.
int ScriptedInput::Init(INPUT* input, const char*, const char*) {
    self_->inits_++;
    if (!self_->init_result)
        return 0;
    input->update_mouse = UpdateMouse;
    input->get_mouse_xy = GetXY;
    input->get_mouse_button = GetButton;
    input->update_keyboard = UpdateKeyboard;
    input->get_keyboard_state = GetKeyboardState;
    input->wait_event = Wait;
    return 1;
}

void ScriptedInput::Term() {}

// Returns 1 after moving the oldest sample into cur_mouse_; on 0 the previous sample stays current
// for GetXY and GetButton.
int ScriptedInput::UpdateMouse() {
    std::lock_guard<std::mutex> g(self_->lock_);
    if (self_->mouse_.empty())
        return 0;
    self_->cur_mouse_ = self_->mouse_.front();
    self_->mouse_.pop_front();
    return 1;
}

void ScriptedInput::GetXY(int* x, int* y) {
    std::lock_guard<std::mutex> g(self_->lock_);
    *x = self_->cur_mouse_.x;
    *y = self_->cur_mouse_.y;
}

int ScriptedInput::GetButton() {
    std::lock_guard<std::mutex> g(self_->lock_);
    return self_->cur_mouse_.button;
}

// Returns the size of the state array, 138, after taking the oldest queued state.
int ScriptedInput::UpdateKeyboard() {
    std::lock_guard<std::mutex> g(self_->lock_);
    if (self_->keys_.empty())
        return 0;
    self_->cur_keys_ = self_->keys_.front();
    self_->keys_.pop_front();
    return (int)self_->cur_keys_.size();
}

const char* ScriptedInput::GetKeyboardState() {
    std::lock_guard<std::mutex> g(self_->lock_);
    return self_->cur_keys_.data();
}

// timeout must not be null. Returns -1 once stopped, 0 when the time runs out, else the requested
// event bits that have something queued.
int ScriptedInput::Wait(int which, int, fd_set*, fd_set*, fd_set*, struct timeval* timeout) {
    using namespace std::chrono;
    std::unique_lock<std::mutex> lk(self_->lock_);
    auto pending = [&] {
        return ((which & IAL_MOUSEEVENT) && !self_->mouse_.empty()) ||
               ((which & IAL_KEYEVENT) && !self_->keys_.empty());
    };
    auto start = steady_clock::now();
    auto limit = seconds(timeout->tv_sec) + microseconds(timeout->tv_usec);
    if (self_->stopped_)
        return -1;
    bool woke = self_->cv_.wait_for(lk, limit, [&] { return pending() || self_->stopped_; });
    // Writes back the time left, as select() does: a 1 s limit with an event after 0.3 s leaves
    // about 700000 µs, so tv_sec 0 and tv_usec 700000; a time-out leaves 0.
    auto left = duration_cast<microseconds>(limit - (steady_clock::now() - start)).count();
    if (!woke || left < 0)
        left = 0;
    timeout->tv_sec = (time_t)(left / 1000000);
    timeout->tv_usec = (suseconds_t)(left % 1000000);
    // Stop beats queued events, so a stopped engine returns -1 even with samples pending.
    if (self_->stopped_)
        return -1;
    if (!woke)
        return 0;
    int r = 0;
    if ((which & IAL_MOUSEEVENT) && !self_->mouse_.empty())
        r |= IAL_MOUSEEVENT;
    if ((which & IAL_KEYEVENT) && !self_->keys_.empty())
        r |= IAL_KEYEVENT;
    return r;
}

}  // namespace gui_test
