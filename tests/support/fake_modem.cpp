// The fake modem on a pty and the reset control FIFO.
#include "fake_modem.h"

#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace ota_test {

// The two commands the worker must send and the replies the fake gives; the test compares received
// lines with the first two.
const char kSetCommand[] = "AT+ZFLAG=\"BOOT\",0";
const char kQueryCommand[] = "AT+ZFLAG?";
const char kOkReply[] = "\r\nOK\r\n";
const char kConfirmation[] = "\"BOOT\",0,\"MUTI_AMT\",0";
// The test binds a scratch directory over kMiscDir. ResetControl builds the same subpath under
// that directory, so its FIFO appears at kResetControlPath.
const char kMiscDir[] = "/sys/devices/virtual/misc";
const char kResetControlPath[] = "/sys/devices/virtual/misc/velto-usb4g/usb4g-ctrl/ap_4g_rst";

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kGarbageBytes = 512;

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change errno.
std::string Failure(const std::string& what) {
    return what + ": " + strerror(errno);
}

// Setting -1 makes a second call harmless, as when Stop runs explicitly and again from a
// destructor. Serve also tests master_ < 0 to learn that Vanish ran.
void CloseFd(int* fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Non-blocking, so Wake can never hang on a full pipe.
bool MakeWakePipe(int fds[2], std::string* why) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
        return true;
    *why = Failure("pipe2");
    return false;
}

// One byte is enough: it is never read, so once written it keeps the reader's poll reporting the
// pipe as ready.
void Wake(int fd) {
    char c = 0;
    while (write(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

// Milliseconds until `due` for poll: 0 when it is past, -1 without one.
int MsUntil(const Clock::time_point* due) {
    // Rounding up keeps poll from waking just before the due time and spinning. For example, 2.3
    // ms left gives 3. The result is capped at 60000.
    if (due == nullptr)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Cuts complete lines ended by `end` off the front of `partial`.
std::vector<std::string> TakeLines(std::string* partial, const std::string& end) {
    // For example, "AT\r\nAT+" with end "\r\n" returns {"AT"} and leaves "AT+". An empty line is
    // kept, so "\r\n" alone yields {""}.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = partial->find(end, start)) != std::string::npos; start = at + end.size())
        lines.push_back(partial->substr(start, at - start));
    partial->erase(0, start);
    return lines;
}

// Returns the predicate's value when the wait ends, so false means the timeout passed first.
bool WaitFor(std::mutex& mutex, std::condition_variable& changed, int timeout_ms,
             const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

}  // namespace

// The value line wrapped in line ends, followed by the OK reply.
std::string QueryAnswer(const std::string& value) {
    return "\r\n+ZFLAG: " + value + "\r\n" + kOkReply;
}

// Count -1 never runs out: OnLine decrements only positive counts and skips a rule only at 0.
ModemScript ModemScript::WithValue(const std::string& value) {
    ModemScript s;
    s.rules.push_back({kSetCommand, kOkReply, 0, 0, 0, -1});
    s.rules.push_back({kQueryCommand, QueryAnswer(value), 0, 0, 0, -1});
    return s;
}

ModemScript ModemScript::Normal() {
    return WithValue(kConfirmation);
}

ModemScript ModemScript::WrongValue() {
    return WithValue("\"BOOT\",1,\"MUTI_AMT\",0");
}

ModemScript ModemScript::Echoing() {
    ModemScript s = Normal();
    s.echo = true;
    return s;
}

ModemScript ModemScript::Silent() {
    return ModemScript();
}

// Sent once, after the first line. The bytes run 1..255 and repeat, so no zero byte appears.
ModemScript ModemScript::Garbage512() {
    ModemScript s = Normal();
    for (size_t i = 0; i < kGarbageBytes; ++i)
        s.unsolicited += static_cast<char>(1 + i % 255);
    return s;
}

// Each reply's delay counts from the later of now and the previous queued output (see Queue).
ModemScript ModemScript::Slow(int ms) {
    ModemScript s = Normal();
    for (ModemRule& r : s.rules)
        r.delay_ms = ms;
    return s;
}

ModemScript ModemScript::Split(int piece, int delay_between_ms) {
    ModemScript s = Normal();
    for (ModemRule& r : s.rules) {
        r.split = piece;
        r.delay_between_ms = delay_between_ms;
    }
    return s;
}

// After that many received lines the pty closes and nothing more is answered.
ModemScript ModemScript::Vanishing(int after_lines) {
    ModemScript s = Normal();
    s.vanish_after = after_lines;
    return s;
}

// ok_ becomes true only after every step succeeds. On an early return why_ holds the message and
// no thread starts. The fake keeps its own slave descriptor open, so the master stays usable while
// the worker opens and closes the port.
FakeModem::FakeModem(ModemScript script) : script_(std::move(script)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        why_ = Failure("posix_openpt");
        return;
    }
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        why_ = Failure("grantpt/unlockpt");
        return;
    }
    char name[64];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        why_ = Failure("ptsname_r");
        return;
    }
    slave_path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        why_ = Failure("open " + slave_path_);
        return;
    }
    // Raw, above all without echo: the line discipline would send our replies back to us.
    termios t;
    if (tcgetattr(slave_, &t) != 0) {
        why_ = Failure("tcgetattr " + slave_path_);
        return;
    }
    cfmakeraw(&t);
    if (tcsetattr(slave_, TCSANOW, &t) != 0) {
        why_ = Failure("tcsetattr " + slave_path_);
        return;
    }
    int flags = fcntl(master_, F_GETFL);
    // A non-blocking master lets Serve's writes return EAGAIN on a full pty instead of blocking.
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
        why_ = Failure("fcntl");
        return;
    }
    if (!MakeWakePipe(wake_, &why_))
        return;
    ok_ = true;
    // The thread starts last, once every descriptor is valid.
    server_ = std::thread(&FakeModem::Serve, this);
}

FakeModem::~FakeModem() {
    Stop();
}

// stopping_ is set under the lock and notified so a BindLater thread still waiting returns without
// binding. The wake byte ends Serve's poll. Descriptors close only after both threads are joined.
void FakeModem::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_.joinable()) {
        Wake(wake_[1]);
        server_.join();
    }
    if (binder_.joinable())
        binder_.join();
    CloseFd(&master_);
    CloseFd(&slave_);
    CloseFd(&wake_[0]);
    CloseFd(&wake_[1]);
}

std::vector<std::string> FakeModem::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const TimelineEvent& e : lines_)
        texts.push_back(e.text);
    return texts;
}

std::vector<TimelineEvent> FakeModem::ReceivedLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<TimelineEvent> FakeModem::ReceivedChunks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}

std::vector<TimelineEvent> FakeModem::Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

// True once at least n lines have arrived, false if timeout_ms passes first.
bool FakeModem::WaitForReceived(size_t n, int timeout_ms) const {
    return WaitFor(mutex_, changed_, timeout_ms, [&] { return lines_.size() >= n; });
}

bool FakeModem::Vanished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vanished_;
}

// Any earlier binder is joined first. BindOver's result is not checked, so a failed late bind
// shows only as a port the worker never finds.
void FakeModem::BindLater(const std::string& target, int delay_ms) {
    if (binder_.joinable())
        binder_.join();
    binder_ = std::thread([this, target, delay_ms] {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, std::chrono::milliseconds(delay_ms),
                                  [&] { return stopping_; }))
                return;
        }
        BindOver(slave_path_, target);
    });
}

// Outputs run on one schedule: a reply starts no earlier than the last queued piece. For example,
// 7 bytes with delay 20, split 3 and between 15 give pieces of 3, 3 and 1 bytes due at +20, +35
// and +50 ms. It is reached from OnLine on the server thread, where queue_ is used without the
// lock.
void FakeModem::Queue(const std::string& bytes, int delay_ms, int split, int between_ms) {
    if (bytes.empty())
        return;
    Clock::time_point due = Clock::now();
    if (!queue_.empty())
        due = std::max(due, queue_.back().due);
    due += std::chrono::milliseconds(delay_ms);
    size_t piece = split > 0 ? static_cast<size_t>(split) : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0)
            due += std::chrono::milliseconds(between_ms);
        queue_.push_back(Output{due, bytes.substr(at, piece)});
    }
}

// Pending output is dropped. Serve then polls only the wake pipe.
void FakeModem::Vanish() {
    CloseFd(&master_);
    CloseFd(&slave_);
    queue_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    vanished_ = true;
}

// A line is recorded before anything else, so a vanishing line is still counted, yet gets no
// reply.
void FakeModem::OnLine(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(TimelineEvent{line, Clock::now()});
    }
    changed_.notify_all();
    ++lines_seen_;
    if (script_.vanish_after > 0 && lines_seen_ == static_cast<size_t>(script_.vanish_after)) {
        Vanish();
        return;
    }
    // Unsolicited bytes come first, then the echo, then the reply. The first rule with count not 0
    // and a matching line (or "*") wins, so a count-1 rule placed in front answers once and a
    // later rule answers afterwards.
    if (lines_seen_ == 1)
        Queue(script_.unsolicited, 0, 0, 0);
    if (script_.echo)
        Queue(line + "\r", 0, 0, 0);
    for (ModemRule& r : script_.rules) {
        if (r.count == 0 || (r.expect != "*" && r.expect != line))
            continue;
        if (r.count > 0)
            --r.count;
        Queue(r.reply, r.delay_ms, r.split, r.delay_between_ms);
        break;
    }
}

void FakeModem::Serve() {
    char buf[4096];
    for (;;) {
        bool writable_wait = false;
        // Write everything that is due; a full pty keeps the rest for POLLOUT.
        while (master_ >= 0 && !queue_.empty() && queue_.front().due <= Clock::now()) {
            std::string& bytes = queue_.front().bytes;
            ssize_t n = write(master_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                writable_wait = true;
                break;
            }
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                sent_.push_back(
                    TimelineEvent{bytes.substr(0, static_cast<size_t>(n)), Clock::now()});
            }
            // A write error other than EINTR or EAGAIN drops the piece.
            if (n < 0 || static_cast<size_t>(n) == bytes.size())
                queue_.erase(queue_.begin());
            else
                bytes.erase(0, static_cast<size_t>(n));
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        if (writable_wait)
            fds[1].events |= POLLOUT;
        // While waiting for POLLOUT, or with nothing queued, poll waits only for input or the wake
        // byte.
        int timeout = writable_wait || queue_.empty() ? -1 : MsUntil(&queue_.front().due);
        // After Vanish only the wake pipe is polled.
        int ready = poll(fds, master_ >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            return;
        // The wake byte is never drained, so every later poll would report it; returning here is
        // the only way out.
        if (fds[0].revents != 0)
            return;
        if (master_ < 0 || (fds[1].revents & POLLIN) == 0)
            continue;
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chunks_.push_back(
                TimelineEvent{std::string(buf, static_cast<size_t>(n)), Clock::now()});
        }
        partial_.append(buf, static_cast<size_t>(n));
        for (const std::string& line : TakeLines(&partial_, "\r\n")) {
            OnLine(line);
            // A line that made the modem vanish ends the handling of this chunk.
            if (master_ < 0)
                break;
        }
    }
}

ResetControl::ResetControl(const std::string& dir) : dir_(dir) {
    // Builds dir/velto-usb4g/usb4g-ctrl, accepting directories left from an earlier run.
    for (const char* part : {"", "/velto-usb4g", "/velto-usb4g/usb4g-ctrl"}) {
        std::string path = dir_ + part;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            why_ = Failure("mkdir " + path);
            return;
        }
    }
    fifo_ = dir_ + "/velto-usb4g/usb4g-ctrl/ap_4g_rst";
    // Removes a stale FIFO from an earlier run, since mkfifo fails on an existing path.
    unlink(fifo_.c_str());
    if (mkfifo(fifo_.c_str(), 0666) != 0) {
        why_ = Failure("mkfifo " + fifo_);
        return;
    }
    fifo_made_ = true;
    // Reader first: a writer's open would block without one.
    reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0) {
        why_ = Failure("open " + fifo_);
        return;
    }
    // Opening for writing succeeds because the reader is already open. While this writer is held,
    // the reader never sees end-of-file between the worker's writes, so poll does not keep
    // reporting a hangup.
    spare_writer_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (spare_writer_ < 0) {
        why_ = Failure("open " + fifo_ + " for writing");
        return;
    }
    if (!MakeWakePipe(wake_, &why_))
        return;
    ok_ = true;
    collector_ = std::thread(&ResetControl::Collect, this);
}

ResetControl::~ResetControl() {
    Stop();
}

// Safe to call twice: the thread is joined only once, the FIFO is unlinked only once, and closed
// descriptors stay at -1.
void ResetControl::Stop() {
    if (collector_.joinable()) {
        Wake(wake_[1]);
        collector_.join();
    }
    if (fifo_made_)
        unlink(fifo_.c_str());
    fifo_made_ = false;
    CloseFd(&reader_);
    CloseFd(&spare_writer_);
    CloseFd(&wake_[0]);
    CloseFd(&wake_[1]);
}

std::vector<TimelineEvent> ResetControl::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::string> ResetControl::Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const TimelineEvent& e : events_)
        texts.push_back(e.text);
    return texts;
}

bool ResetControl::WaitForEvents(size_t n, int timeout_ms) const {
    return WaitFor(mutex_, changed_, timeout_ms, [&] { return events_.size() >= n; });
}

// Reads what the FIFO holds; false on an error other than "nothing there".
bool ResetControl::Drain(std::string* partial) {
    // Every line taken from one read carries the same time stamp.
    char buf[512];
    for (;;) {
        // Read 0 means no writer and EAGAIN means empty; both count as success.
        ssize_t n = read(reader_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 || errno == EAGAIN;
        partial->append(buf, static_cast<size_t>(n));
        std::vector<std::string> lines = TakeLines(partial, "\n");
        if (lines.empty())
            continue;
        Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& line : lines)
                events_.push_back(TimelineEvent{line, now});
        }
        changed_.notify_all();
    }
}

void ResetControl::Collect() {
    std::string partial;
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {reader_, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR)
            return;
        // Draining before checking the wake pipe keeps lines written just before Stop.
        if (!Drain(&partial))
            return;
        if (fds[0].revents != 0)
            return;
    }
}

}  // namespace ota_test
