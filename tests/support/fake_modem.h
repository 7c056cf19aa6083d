// The modem's side for the modem updater's tests: a fake modem on a pty that answers the AT
// exchange by a script of rules, and the reset control as a FIFO that records every pulse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ota_test {

// What the program sends and the modem's answers.
extern const char kSetCommand[];    // AT+ZFLAG="BOOT",0
extern const char kQueryCommand[];  // AT+ZFLAG?
extern const char kOkReply[];       // \r\nOK\r\n
extern const char kConfirmation[];  // "BOOT",0,"MUTI_AMT",0 (21 characters)
// The query's answer: "\r\n+ZFLAG: " value "\r\n\r\nOK\r\n".
std::string QueryAnswer(const std::string& value);

// Where the program finds the reset control, and the folder a test binds over.
extern const char kMiscDir[];           // /sys/devices/virtual/misc
extern const char kResetControlPath[];  // kMiscDir/velto-usb4g/usb4g-ctrl/ap_4g_rst

// A line (without its end) and when it arrived.
struct TimelineEvent {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

struct ModemRule {
    std::string expect;  // the exact line without "\r\n", or "*" for any line
    std::string reply;   // bytes written back
    int delay_ms = 0;    // before the reply
    int split = 0;       // 0: one write; n: pieces of n bytes, delay_between_ms apart
    int delay_between_ms = 0;
    int count = -1;  // times the rule may fire, -1 unlimited
};

// The first rule that matches a line and has count left answers it; no match, no answer.
// Output is serial: a reply starts after everything queued before it has been written.
struct ModemScript {
    std::vector<ModemRule> rules;
    bool echo = false;        // each line first comes back followed by "\r", as with echo on
    std::string unsolicited;  // written once when the first line arrives, before its answer
    int vanish_after = 0;     // n > 0: the nth line is recorded, not answered, and the modem
                              // closes both ends (the program then reads 0, writes fail)

    // Set command -> OK; query -> QueryAnswer(value).
    static ModemScript WithValue(const std::string& value);
    static ModemScript Normal();      // WithValue(kConfirmation)
    static ModemScript WrongValue();  // "BOOT",1,"MUTI_AMT",0
    static ModemScript Echoing();     // Normal with echo
    static ModemScript Silent();      // records lines, never answers
    static ModemScript Garbage512();  // Normal after 512 unsolicited bytes, none of them zero
    static ModemScript Slow(int ms);  // Normal, every answer ms late
    static ModemScript Split(int piece, int delay_between_ms);  // Normal in pieces
    static ModemScript Vanishing(int after_lines);              // Normal, then gone
};

// A pty pair: the program opens SlavePath() (bound over /dev/ttyUSB0 in-process with
// BindOver, or passed to ota-sandbox as --bind <SlavePath()>:/dev/ttyUSB0). The fake keeps
// its own descriptor of the slave, set raw, so the program's close never hangs up the master.
// A thread reads the master at all times (an unread pty blocks the program's writes after
// about 16 KB), cuts what arrives into lines at "\r\n" and answers by the script.
class FakeModem {
  public:
    explicit FakeModem(ModemScript script = ModemScript::Normal());
    ~FakeModem();  // Stop()
    FakeModem(const FakeModem&) = delete;
    FakeModem& operator=(const FakeModem&) = delete;

    // False when the pty could not be made; why() says what failed.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& SlavePath() const { return slave_path_; }  // "/dev/pts/N"

    std::vector<std::string> Received() const;         // every line so far
    std::vector<TimelineEvent> ReceivedLines() const;  // with arrival times
    // The bytes of every read of the master as they came (a write of the program's each,
    // unless two arrived before the fake read), and of every write the fake made, with times.
    std::vector<TimelineEvent> ReceivedChunks() const;
    std::vector<TimelineEvent> Sent() const;
    bool WaitForReceived(size_t n, int timeout_ms) const;  // true once n lines are in
    bool Vanished() const;

    // BindOver(SlavePath(), target) after delay_ms, from a thread of its own: a port that
    // appears late. In-process (in the sandbox) only. Stop() cancels a bind still waiting.
    void BindLater(const std::string& target, int delay_ms);

    // Ends the threads and closes every descriptor. Idempotent.
    void Stop();

  private:
    struct Output {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
    };
    void Serve();
    void OnLine(const std::string& line);
    void Queue(const std::string& bytes, int delay_ms, int split, int between_ms);
    void Vanish();

    ModemScript script_;
    bool ok_ = false;
    std::string why_, slave_path_;
    int master_ = -1, slave_ = -1;
    int wake_[2] = {-1, -1};
    // Owned by the service thread.
    std::string partial_;
    std::vector<Output> queue_;
    size_t lines_seen_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TimelineEvent> lines_, chunks_, sent_;
    bool vanished_ = false;
    bool stopping_ = false;
    std::thread server_, binder_;
};

// The reset control as a FIFO at <dir>/velto-usb4g/usb4g-ctrl/ap_4g_rst, dir being the folder
// a test binds over kMiscDir. The reader is open before anything writes (with a spare writer,
// so it never sees end of file): "echo 1 > ..." never blocks while this object lives. Every
// line that arrives ("1", "0", the fake sml's "sml") becomes an event. Stop() (and the
// destructor) removes the FIFO, so a late "echo" makes a plain file instead of blocking.
class ResetControl {
  public:
    explicit ResetControl(const std::string& dir);
    ~ResetControl();
    ResetControl(const ResetControl&) = delete;
    ResetControl& operator=(const ResetControl&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& Dir() const { return dir_; }
    const std::string& FifoPath() const { return fifo_; }

    std::vector<TimelineEvent> Events() const;
    std::vector<std::string> Texts() const;
    bool WaitForEvents(size_t n, int timeout_ms) const;

    // Collects what is still in the FIFO, ends the thread, closes and removes the FIFO.
    void Stop();

  private:
    void Collect();
    bool Drain(std::string* partial);

    bool ok_ = false, fifo_made_ = false;
    std::string why_, dir_, fifo_;
    int reader_ = -1, spare_writer_ = -1;
    int wake_[2] = {-1, -1};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TimelineEvent> events_;
    std::thread collector_;
};

}  // namespace ota_test
