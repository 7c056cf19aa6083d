// The fake tslib: one device at a time, scripted reads.
#include "fake_tslib.h"

#include <errno.h>
#include <unistd.h>

#include <deque>

namespace {

// Every successful ts_open returns the address of this single object; its content is never read.
struct tsdev_fake {
    int unused;
} device;

bool opens = true;
int config_result = 0;
int fd = -1;
size_t report_size = 1;
std::deque<fake_tslib::Read> reads;
// The result given whenever the script is empty; it is copied, not consumed, so it repeats for
// every later read.
fake_tslib::Read when_empty = {-1, EAGAIN, {}};
int open_count, config_count, close_count, read_count;
std::string opened_path;
int opened_nonblock = -1;

}  // namespace

namespace fake_tslib {

void Reset() {
    opens = true;
    config_result = 0;
    fd = -1;
    report_size = 1;
    reads.clear();
    when_empty = {-1, EAGAIN, {}};
    open_count = config_count = close_count = read_count = 0;
    opened_path.clear();
    opened_nonblock = -1;
}
void SetOpens(bool o) {
    opens = o;
}
void SetConfigResult(int result) {
    config_result = result;
}
void SetFd(int f) {
    fd = f;
}
void SetReportSize(size_t size) {
    report_size = size;
}
void PushRead(const Read& read) {
    reads.push_back(read);
}
void SetWhenEmpty(const Read& read) {
    when_empty = read;
}
void PushSample(int x, int y, unsigned pressure, long sec, long usec) {
    // Value-initialised, so drains stays false and takes stays 0: a plain sample that reads
    // nothing from the descriptor.
    Read r{};
    r.result = 1;
    r.sample.x = x;
    r.sample.y = y;
    r.sample.pressure = pressure;
    r.sample.tv.tv_sec = sec;
    r.sample.tv.tv_usec = usec;
    reads.push_back(r);
}
int Opens() {
    return open_count;
}
int Configs() {
    return config_count;
}
int Closes() {
    return close_count;
}
int Reads() {
    return read_count;
}
const std::string& OpenedPath() {
    return opened_path;
}
int OpenedNonblock() {
    return opened_nonblock;
}

}  // namespace fake_tslib

extern "C" {

struct tsdev* ts_open(const char* dev_name, int nonblock) {
    // The path and flag are recorded even when the open then fails, and a null name is recorded as
    // an empty string; open_count counts successes only.
    opened_path = dev_name ? dev_name : "";
    opened_nonblock = nonblock;
    if (!opens) {
        errno = ENOENT;
        return nullptr;
    }
    open_count++;
    return reinterpret_cast<struct tsdev*>(&device);
}

int ts_config(struct tsdev*) {
    config_count++;
    return config_result;
}

int ts_fd(struct tsdev*) {
    return fd;
}

int ts_read(struct tsdev*, struct ts_sample* samp, int nr) {
    // Every call is counted, including those refused for nr < 1, and those refusals leave the
    // script untouched.
    read_count++;
    if (nr < 1) {
        errno = EAGAIN;
        return -1;
    }
    fake_tslib::Read r = when_empty;
    if (!reads.empty()) {
        r = reads.front();
        reads.pop_front();
    }
    char buf[256];
    // Draining, then taking reports, happens before the result is returned, so a test sees the
    // descriptor emptied by the same ts_read that gave the result.
    if (r.drains && fd >= 0) {
        while (read(fd, buf, sizeof buf) > 0) {
        }
    }
    // Each take reads report_size bytes and stops early at end of file or on an error; no take
    // happens when a report would not fit the 256-byte buffer.
    for (int i = 0; i < r.takes && fd >= 0 && report_size <= sizeof buf; i++) {
        if (read(fd, buf, report_size) <= 0)
            break;
    }
    // A result of 0 touches neither errno nor samp, and a result above 1 still copies only the one
    // scripted sample.
    if (r.result < 0)
        errno = r.err;
    else if (r.result >= 1)
        *samp = r.sample;
    return r.result;
}

int ts_close(struct tsdev*) {
    close_count++;
    return 0;
}

}  // extern "C"
