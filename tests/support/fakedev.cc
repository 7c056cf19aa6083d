// Core of the fake devices: registry, failure rules, log and the libc interposers.
#include "fakedev.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using Lseek64Fn = off64_t (*)(int, off64_t, int);
using SyncFn = int (*)(int);
using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

// These pointers hold the next definitions found through RTLD_NEXT. The interposers below call
// them so they do not re-enter themselves. Resolve fills them once, through resolve_once.
IoctlFn real_ioctl;
WriteFn real_write;
Pwrite64Fn real_pwrite64;
WritevFn real_writev;
Lseek64Fn real_lseek64;
SyncFn real_fsync;
SyncFn real_fdatasync;
OpenFn real_open;
OpenFn real_open64;
OpenatFn real_openat;
OpenatFn real_openat64;
pthread_once_t resolve_once = PTHREAD_ONCE_INIT;
// mu guards everything reached through S(). The fork handlers hold it across fork, so a child
// never starts with it locked by a thread that does not exist there.
pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

constexpr uint32_t kMemGetInfo = 0x80204d01u;
constexpr uint32_t kMemErase = 0x40084d02u;
constexpr uint32_t kMemGetRegionCount = 0x80044d07u;
constexpr uint32_t kMemGetRegionInfo = 0xc0104d08u;
constexpr uint32_t kMemLock = 0x40084d05u;
constexpr uint32_t kMemUnlock = 0x40084d06u;
constexpr uint32_t kMemIsLocked = 0x80084d17u;
constexpr uint32_t kGetVscreen = 0x4600u;
constexpr uint32_t kPutVscreen = 0x4601u;
constexpr uint32_t kGetFscreen = 0x4602u;
constexpr uint32_t kPanDisplay = 0x4606u;
constexpr uint32_t kBlank = 0x4611u;
constexpr uint32_t kCacheSync = 0x4630u;
constexpr uint32_t kEnableCache = 0x4631u;
// Caps the in-memory log. Calls past the cap are still appended to the log file when one is set.
constexpr size_t kMaxLog = 100000;

struct Name {
    uint32_t request;
    const char* name;
};
// Names used by FormatCall for requests that have no detailed format of their own.
const Name kNames[] = {
    {kMemGetInfo, "MEMGETINFO"},
    {kMemErase, "MEMERASE"},
    {kMemGetRegionCount, "MEMGETREGIONCOUNT"},
    {kMemGetRegionInfo, "MEMGETREGIONINFO"},
    {kMemLock, "MEMLOCK"},
    {kMemUnlock, "MEMUNLOCK"},
    {kMemIsLocked, "MEMISLOCKED"},
    {kGetVscreen, "FBIOGET_VSCREENINFO"},
    {kPutVscreen, "FBIOPUT_VSCREENINFO"},
    {kGetFscreen, "FBIOGET_FSCREENINFO"},
    {kPanDisplay, "FBIOPAN_DISPLAY"},
    {kBlank, "FBIOBLANK"},
    {kCacheSync, "FBIO_CACHE_SYNC"},
    {kEnableCache, "FBIO_ENABLE_CACHE"},
};

// kFile is an ordinary file registered so that its writes and seeks are logged and its size is
// kept. Its ioctls go to the real call.
enum Kind { kMtd, kFb, kFile };

// A device is matched by dev and ino, so every path or link to the same file reaches it. info and
// regions serve MTD devices; var, fix and the capture fields serve frame buffers.
struct Device {
    Kind kind;
    std::string path;
    dev_t dev;
    ino_t ino;
    mtd_info_user info;
    std::vector<region_info_user> regions;
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    std::string capture_dir;  // fb: frames go here at every pan ("" for none)
    // The next frame number to try; CaptureFrame moves it past names already taken.
    unsigned next_frame = 0;
};

// A short rule caps write lengths at max; any other rule fails its request with err. count is the
// uses left, where -1 means unlimited and 0 never matches. Rules are tried in the order added, and
// the first match wins.
struct Rule {
    int device;  // index, or -1 for any
    bool is_short;
    uint32_t request;
    int err;
    uint32_t max;
    int count;
};

struct State {
    std::vector<Device> devices;
    std::vector<Rule> rules;
    std::vector<fakedev_call> log;
    std::string log_file;
    bool capture_warned = false;
};

// Set once a device exists, so unregistered calls skip the lock entirely.
std::atomic<int> device_count{0};

// Never destroyed: writes may still arrive while the process exits.
State& S() {
    static State* state = new State;
    return *state;
}

// The prepare handler registered in Resolve; both the parent and the child handler unlock after
// the fork.
void LockForFork() {
    pthread_mutex_lock(&mu);
}
void UnlockAfterFork() {
    pthread_mutex_unlock(&mu);
}

void Resolve() {
    real_ioctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    real_write = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    real_pwrite64 = reinterpret_cast<Pwrite64Fn>(dlsym(RTLD_NEXT, "pwrite64"));
    real_writev = reinterpret_cast<WritevFn>(dlsym(RTLD_NEXT, "writev"));
    real_lseek64 = reinterpret_cast<Lseek64Fn>(dlsym(RTLD_NEXT, "lseek64"));
    real_fsync = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fsync"));
    real_fdatasync = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fdatasync"));
    real_open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    real_open64 = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
    real_openat = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, "openat"));
    real_openat64 = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, "openat64"));
    // The fork handlers are registered here, so they exist before any call can take mu.
    pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
}

void EnsureResolved() {
    pthread_once(&resolve_once, Resolve);
}

class Lock {
  public:
    Lock() { pthread_mutex_lock(&mu); }
    ~Lock() { pthread_mutex_unlock(&mu); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Index of the registered device fd refers to, or -1. Lock held.
int FindByFd(int fd) {
    // A descriptor that fstat rejects gives -1, so the call goes to the real function, which
    // reports the error itself.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    const std::vector<Device>& devices = S().devices;
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].dev == st.st_dev && devices[i].ino == st.st_ino)
            return static_cast<int>(i);
    return -1;
}

// Index of a registered path (by name, else by the file it names), or -1. Lock held.
int FindByPath(const char* path) {
    // The name is tried first, so a registered path still matches after its file is gone. The stat
    // pass then catches other names for the same file.
    const std::vector<Device>& devices = S().devices;
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].path == path)
            return static_cast<int>(i);
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].dev == st.st_dev && devices[i].ino == st.st_ino)
            return static_cast<int>(i);
    return -1;
}

const char* ErrName(int err) {
    // strerrorname_np comes from glibc and returns null for an unknown number, which is shown as
    // "E?".
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : "E?";
}

// The result prints as the number, plus the errno name when it is negative; for example -1 with
// EIO gives "-1 EIO". The return value is snprintf's, so it exceeds size when the text was cut.
int FormatCall(const fakedev_call& c, char* buf, size_t size) {
    char result[64];
    if (c.result < 0)
        snprintf(result, sizeof result, "%d %s", c.result, ErrName(c.err));
    else
        snprintf(result, sizeof result, "%d", c.result);
    if (c.request == FAKEDEV_WRITE)
        return snprintf(buf, size, "write %s offset=0x%llx length=%u -> %s", c.path,
                        static_cast<unsigned long long>(c.offset), c.length, result);
    switch (c.request) {
        case kMemErase:
            return snprintf(buf, size, "MEMERASE %s start=0x%x length=0x%x -> %s", c.path,
                            c.words[0], c.words[1], result);
        case kMemGetRegionInfo:
            return snprintf(buf, size, "MEMGETREGIONINFO %s index=%u -> %s", c.path, c.words[0],
                            result);
        case kPanDisplay:
            return snprintf(buf, size, "FBIOPAN_DISPLAY %s x=%d y=%d w=%d h=%d yoffset=%u -> %s",
                            c.path, static_cast<int32_t>(c.words[0]),
                            static_cast<int32_t>(c.words[1]), static_cast<int32_t>(c.words[2]),
                            static_cast<int32_t>(c.words[3]), c.yoffset, result);
        case kCacheSync:
            return snprintf(buf, size, "FBIO_CACHE_SYNC %s start=0x%x end=0x%x -> %s", c.path,
                            c.words[0], c.words[1], result);
        case kEnableCache:
            return snprintf(buf, size, "FBIO_ENABLE_CACHE %s value=%d -> %s", c.path,
                            static_cast<int32_t>(c.words[0]), result);
        case kBlank:
            return snprintf(buf, size, "FBIOBLANK %s value=%d -> %s", c.path,
                            static_cast<int32_t>(c.words[0]), result);
        default:
            break;
    }
    for (const Name& n : kNames)
        if (n.request == c.request)
            return snprintf(buf, size, "%s %s -> %s", n.name, c.path, result);
    return snprintf(buf, size, "ioctl %s request=0x%08x -> %s", c.path, c.request, result);
}

// Lock held.
void Record(fakedev_call& c) {
    // The file line is formatted into at most 510 characters so the newline always fits. If n is
    // 600, len becomes 510, and the '\n' makes 511 bytes. real_open and real_write skip the
    // interposers, which would try to take mu again and deadlock. errno is kept so a successful
    // call does not report the log's errno.
    State& s = S();
    if (s.log.size() < kMaxLog)
        s.log.push_back(c);
    if (!s.log_file.empty()) {
        char line[512];
        int n = FormatCall(c, line, sizeof line - 1);
        if (n < 0)
            return;
        size_t len =
            static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
        line[len++] = '\n';
        int saved = errno;
        int fd = real_open(s.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = real_write(fd, line, len);
            (void)ignored;
            close(fd);
        }
        errno = saved;
    }
}

fakedev_call NewCall(const Device& d, uint32_t request) {
    // Zeroing first makes the unused words and the offset print as 0. AddDevice rejects paths too
    // long for c.path, so the copy is never cut.
    fakedev_call c;
    memset(&c, 0, sizeof c);
    snprintf(c.path, sizeof c.path, "%s", d.path.c_str());
    c.request = request;
    return c;
}

// A failure rule for this call: consumes one use and gives its errno, else 0. Lock held.
int TakeFailure(int device, uint32_t request) {
    // Short rules and used-up rules are skipped. A count of -1 is never decremented, so that rule
    // fails every matching call.
    for (Rule& r : S().rules) {
        if (r.is_short || r.count == 0 || r.request != request)
            continue;
        if (r.device != -1 && r.device != device)
            continue;
        if (r.count > 0)
            --r.count;
        return r.err;
    }
    return 0;
}

// Largest length this write may deliver. Lock held.
size_t TakeShort(int device, size_t n) {
    // Returns the first matching short rule's cap. For example, with max 4096, a 10000-byte write
    // gets 4096 and a 100-byte write keeps 100, though it still uses up one count.
    for (Rule& r : S().rules) {
        if (!r.is_short || r.count == 0 || (r.device != -1 && r.device != device))
            continue;
        if (r.count > 0)
            --r.count;
        return n < r.max ? n : r.max;
    }
    return n;
}

// errno is set after Record, so the log write cannot change what the caller sees. err is kept only
// for failures.
int Finish(fakedev_call& c, int result, int err) {
    c.result = result;
    c.err = result < 0 ? err : 0;
    Record(c);
    if (result < 0)
        errno = err;
    return result;
}

// Fills the log words from the request's argument, also for calls that are made to fail.
void Describe(fakedev_call& c, const void* arg) {
    // FBIOBLANK carries its value in the pointer slot itself, so it is read before the null check.
    // For pans, reserved[0..3] are the four values that FormatCall prints as x, y, w and h.
    if (c.request == kBlank) {  // the argument is the value itself
        c.words[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
        return;
    }
    if (arg == nullptr)
        return;
    switch (c.request) {
        case kMemErase: {
            erase_info_user e;
            memcpy(&e, arg, sizeof e);
            c.words[0] = e.start;
            c.words[1] = e.length;
            break;
        }
        case kMemGetRegionInfo: {
            region_info_user r;
            memcpy(&r, arg, sizeof r);
            c.words[0] = r.regionindex;
            break;
        }
        case kPanDisplay: {
            fb_var_screeninfo v;
            memcpy(&v, arg, sizeof v);
            for (int i = 0; i < 4; ++i)
                c.words[i] = v.reserved[i];
            c.yoffset = v.yoffset;
            break;
        }
        case kCacheSync:
            memcpy(c.words, arg, 2 * sizeof(uint32_t));
            break;
        case kEnableCache: {
            int value;
            memcpy(&value, arg, sizeof value);
            c.words[0] = static_cast<uint32_t>(value);
            break;
        }
        default:
            break;
    }
}

// The requests each kind of device knows; the kernel answers any other with ENOTTY whatever
// its argument, and a known one with EFAULT when its record cannot be copied.
const uint32_t kMtdRequests[] = {kMemGetInfo, kMemErase,  kMemGetRegionCount, kMemGetRegionInfo,
                                 kMemLock,    kMemUnlock, kMemIsLocked};
const uint32_t kFbRequests[] = {kGetVscreen, kPutVscreen, kGetFscreen, kPanDisplay,
                                kBlank,      kCacheSync,  kEnableCache};

template <size_t N>
bool Knows(const uint32_t (&requests)[N], uint32_t request) {
    for (uint32_t r : requests)
        if (r == request)
            return true;
    return false;
}

int MtdIoctl(Device& d, fakedev_call& c, int fd, void* arg) {
    // Unknown requests get ENOTTY before the argument is looked at, as the comment above the
    // request lists says.
    if (!Knows(kMtdRequests, c.request))
        return Finish(c, -1, ENOTTY);
    if (arg == nullptr)
        return Finish(c, -1, EFAULT);
    switch (c.request) {
        case kMemGetInfo:
            memcpy(arg, &d.info, sizeof d.info);
            return Finish(c, 0, 0);
        case kMemErase: {
            // Start and length must be multiples of erasesize, and the end must lie within the
            // size. For example, with erasesize 0x10000, start 0x20000 and length 0x10000 pass,
            // but start 0x1000 fails. The 0xFF bytes go out through real_pwrite64, because
            // MtdWrite could only clear bits. A zero-byte write counts as EIO.
            erase_info_user e;
            memcpy(&e, arg, sizeof e);
            uint64_t end = static_cast<uint64_t>(e.start) + e.length;
            uint32_t block = d.info.erasesize;
            if (end > d.info.size || block == 0 || e.start % block != 0 || e.length % block != 0)
                return Finish(c, -1, EINVAL);
            std::vector<unsigned char> ff(65536, 0xFF);
            for (uint64_t at = e.start; at < end;) {
                size_t n = static_cast<size_t>(end - at < ff.size() ? end - at : ff.size());
                ssize_t w = real_pwrite64(fd, ff.data(), n, static_cast<off64_t>(at));
                if (w <= 0)
                    return Finish(c, -1, w < 0 ? errno : EIO);
                at += static_cast<uint64_t>(w);
            }
            return Finish(c, 0, 0);
        }
        case kMemGetRegionCount:
            *static_cast<int*>(arg) = static_cast<int>(d.regions.size());
            return Finish(c, 0, 0);
        case kMemGetRegionInfo: {
            region_info_user r;
            // The stored region is returned, but regionindex is put back to the index the caller
            // asked for, which Describe saved in words[0].
            memcpy(&r, arg, sizeof r);
            if (r.regionindex >= d.regions.size())
                return Finish(c, -1, EINVAL);
            r = d.regions[r.regionindex];
            r.regionindex = c.words[0];
            memcpy(arg, &r, sizeof r);
            return Finish(c, 0, 0);
        }
        // The three lock requests end up here.
        default:  // the lock requests: a driver without lock support
            return Finish(c, -1, EOPNOTSUPP);
    }
}

// Writes all of data, retrying short writes; false with errno set.
bool WriteAll(int fd, const char* data, size_t n) {
    // Writes interrupted by a signal (EINTR) are retried, and a zero-byte write is treated as EIO
    // so the loop cannot spin.
    while (n > 0) {
        ssize_t w = real_write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies the whole frame-buffer memory (the file's page cache is what the program's mapping
// shows) to the next free <dir>/frame-NNNN.raw and appends its line to <dir>/frames.log.
// Returns "" or the reason it failed. Lock held.
std::string CaptureFrame(Device& d, int fd, const fakedev_call& c) {
    // The time is taken before copying starts. If frame-0000.raw already exists, the loop goes on
    // to frame-0001.raw and so on. A frame that fails part way is unlinked, and frames.log gets
    // its line only after a complete frame.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char name[32];
    std::string path;
    int out;
    do {  // O_EXCL: frames another process (a forked child) wrote are skipped, not overwritten
        snprintf(name, sizeof name, "frame-%04u.raw", d.next_frame++);
        path = d.capture_dir + "/" + name;
        out = real_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (out < 0 && errno == EEXIST);
    if (out < 0)
        return path + ": " + strerror(errno);
    std::string why;
    std::vector<char> chunk(65536);
    for (uint64_t at = 0; at < d.fix.smem_len && why.empty();) {
        size_t want = static_cast<size_t>(d.fix.smem_len - at < chunk.size() ? d.fix.smem_len - at
                                                                             : chunk.size());
        ssize_t got = pread64(fd, chunk.data(), want, static_cast<off64_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            why = d.path + ": " + (got < 0 ? strerror(errno) : "shorter than smem_len");
        else if (!WriteAll(out, chunk.data(), static_cast<size_t>(got)))
            why = path + ": " + strerror(errno);
        else
            at += static_cast<uint64_t>(got);
    }
    if (close(out) != 0 && why.empty())
        why = path + ": " + strerror(errno);
    if (!why.empty()) {
        unlink(path.c_str());
        return why;
    }
    char line[256];
    int n = snprintf(line, sizeof line, "%s realtime=%lld.%09ld x=%d y=%d w=%d h=%d yoffset=%u\n",
                     name, static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec),
                     static_cast<int32_t>(c.words[0]), static_cast<int32_t>(c.words[1]),
                     static_cast<int32_t>(c.words[2]), static_cast<int32_t>(c.words[3]), c.yoffset);
    std::string log = d.capture_dir + "/frames.log";
    int lfd = real_open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (lfd < 0)
        return log + ": " + strerror(errno);
    if (!WriteAll(lfd, line, static_cast<size_t>(n)))
        why = log + ": " + strerror(errno);
    close(lfd);
    return why;
}

// A frame that cannot be captured leaves the pan alone; the first failure is reported.
void Capture(Device& d, int fd, const fakedev_call& c) {
    // The capture's file calls would change errno. capture_warned is cleared only by
    // fakedev_reset, so there is one warning per reset.
    int saved = errno;
    std::string why = CaptureFrame(d, fd, c);
    if (!why.empty() && !S().capture_warned) {
        S().capture_warned = true;
        std::string msg = "fakedev: cannot capture frame: " + why + "\n";
        ssize_t ignored = real_write(2, msg.data(), msg.size());
        (void)ignored;
    }
    errno = saved;
}

// The kernel's checks of a pan: an offset needs a pan step it is a multiple of, and the
// visible screen stays within the virtual one.
bool PanFits(const Device& d, const fb_var_screeninfo& v) {
    // For example, with yres 480, yres_virtual 960 and ypanstep 1, yoffset 480 fits but 481 does
    // not, since 481 + 480 = 961. The 64-bit sums cannot overflow.
    if (v.yoffset > 0 && (d.fix.ypanstep == 0 || v.yoffset % d.fix.ypanstep != 0))
        return false;
    if (v.xoffset > 0 && (d.fix.xpanstep == 0 || v.xoffset % d.fix.xpanstep != 0))
        return false;
    return static_cast<uint64_t>(v.yoffset) + d.var.yres <= d.var.yres_virtual &&
           static_cast<uint64_t>(v.xoffset) + d.var.xres <= d.var.xres_virtual;
}

bool SameBits(const fb_bitfield& a, const fb_bitfield& b) {
    return a.offset == b.offset && a.length == b.length && a.msb_right == b.msb_right;
}

// The driver gives only the mode it was set up with: resolutions, depth and colour layout.
bool SameMode(const fb_var_screeninfo& a, const fb_var_screeninfo& b) {
    // The offsets are not compared, so a PUT may move the view as long as PanFits accepts it.
    return a.xres == b.xres && a.yres == b.yres && a.xres_virtual == b.xres_virtual &&
           a.yres_virtual == b.yres_virtual && a.bits_per_pixel == b.bits_per_pixel &&
           a.grayscale == b.grayscale && a.nonstd == b.nonstd && SameBits(a.red, b.red) &&
           SameBits(a.green, b.green) && SameBits(a.blue, b.blue) && SameBits(a.transp, b.transp);
}

int FbIoctl(Device& d, fakedev_call& c, int fd, void* arg) {
    if (!Knows(kFbRequests, c.request))
        return Finish(c, -1, ENOTTY);
    // Blanking succeeds whatever value it is given, with no argument check.
    if (c.request == kBlank)
        return Finish(c, 0, 0);
    if (arg == nullptr)
        return Finish(c, -1, EFAULT);
    switch (c.request) {
        case kGetVscreen:
            memcpy(arg, &d.var, sizeof d.var);
            return Finish(c, 0, 0);
        case kPutVscreen: {
            fb_var_screeninfo v;
            memcpy(&v, arg, sizeof v);
            if (!SameMode(v, d.var) || !PanFits(d, v))
                return Finish(c, -1, EINVAL);
            d.var = v;
            return Finish(c, 0, 0);
        }
        case kGetFscreen:
            memcpy(arg, &d.fix, sizeof d.fix);
            return Finish(c, 0, 0);
        case kPanDisplay: {
            fb_var_screeninfo v;
            memcpy(&v, arg, sizeof v);
            if (!PanFits(d, v))
                return Finish(c, -1, EINVAL);
            // The frame is taken before the new offsets are stored. Only xoffset and yoffset are
            // taken from the pan; its other fields are ignored.
            if (!d.capture_dir.empty())
                Capture(d, fd, c);
            d.var.xoffset = v.xoffset;
            d.var.yoffset = v.yoffset;
            return Finish(c, 0, 0);
        }
        // The cache sync and enable requests are accepted without any effect.
        default:  // the display driver's own cache requests
            return Finish(c, 0, 0);
    }
}

// Returns true when fd is a registered device and the call was handled. Lock held.
bool HandleIoctl(int fd, unsigned long request, void* arg, int* result) {
    // Failure rules apply to every kind of device and come before the device's own answer. A
    // kFile's requests are real ones: they are not described, and they go to real_ioctl, whose
    // errno is read at once.
    int index = FindByFd(fd);
    if (index < 0)
        return false;
    Device& d = S().devices[static_cast<size_t>(index)];
    fakedev_call c = NewCall(d, static_cast<uint32_t>(request));
    if (d.kind != kFile)
        Describe(c, arg);
    if (int err = TakeFailure(index, c.request)) {
        *result = Finish(c, -1, err);
        return true;
    }
    if (d.kind == kMtd) {
        *result = MtdIoctl(d, c, fd, arg);
    } else if (d.kind == kFb) {
        *result = FbIoctl(d, c, fd, arg);
    } else {
        int r = real_ioctl(fd, request, arg);
        *result = Finish(c, r, errno);
    }
    return true;
}

// NOR: a write can only clear bits. Lock held; returns bytes written or -1 with errno.
ssize_t MtdWrite(const Device& d, int fd, const unsigned char* data, size_t n, uint64_t at) {
    // Each chunk is read, ANDed with the new data, and written back. For example, an old byte 0xF0
    // written with 0x3C becomes 0x30. A write that crosses the end is cut at the end, and bytes
    // past a short file's end count as erased. After partial progress, a later error returns the
    // count done so far.
    if (n == 0)
        return 0;
    if (at >= d.info.size) {
        errno = ENOSPC;
        return -1;
    }
    if (at + n > d.info.size)
        n = static_cast<size_t>(d.info.size - at);
    std::vector<unsigned char> buffer(n < 65536 ? n : 65536);
    unsigned char* old = buffer.data();
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done < buffer.size() ? n - done : buffer.size();
        off64_t where = static_cast<off64_t>(at + done);
        ssize_t got = pread64(fd, old, chunk, where);
        if (got < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        for (ssize_t i = got; i < static_cast<ssize_t>(chunk); ++i)
            old[i] = 0xFF;  // past the end of a short file: erased
        for (size_t i = 0; i < chunk; ++i)
            old[i] &= data[done + i];
        ssize_t put = real_pwrite64(fd, old, chunk, where);
        if (put <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : (put < 0 ? -1 : 0);
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(done);
}

// The size a device keeps: an MTD device's, or a regular file's standing in for a block
// device. False for anything else (a frame buffer, a FIFO). Lock held.
bool FixedSize(const Device& d, int fd, uint64_t* size) {
    // A frame buffer's size is not kept; its writes run unchecked.
    if (d.kind == kMtd) {
        *size = d.info.size;
        return true;
    }
    struct stat st;
    if (d.kind != kFile || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// lseek on a device of fixed size, as the kernel's MTD character and block devices answer it:
// a position below 0 or past the end is EINVAL (the end itself is allowed). Lock held; false
// when fd is not such a device.
bool HandleSeek(int fd, off64_t offset, int whence, off64_t* result) {
    // For example, with size 0x1000, SEEK_END with offset 0 gives 0x1000, but offset 1 gives
    // EINVAL, as does SEEK_SET with -1. SEEK_CUR takes its base from the real position, and
    // __builtin_add_overflow turns an overflowing sum into EINVAL.
    int index = FindByFd(fd);
    uint64_t size = 0;
    if (index < 0 || !FixedSize(S().devices[static_cast<size_t>(index)], fd, &size))
        return false;
    off64_t base;
    if (whence == SEEK_SET) {
        base = 0;
    } else if (whence == SEEK_CUR) {
        base = real_lseek64(fd, 0, SEEK_CUR);
    } else if (whence == SEEK_END) {
        base = static_cast<off64_t>(size);
    } else {
        base = -1;  // SEEK_DATA, SEEK_HOLE and the rest: not for a device
    }
    off64_t target;
    if (base < 0 || __builtin_add_overflow(base, offset, &target) || target < 0 ||
        static_cast<uint64_t>(target) > size) {
        errno = EINVAL;
        *result = -1;
        return true;
    }
    *result = real_lseek64(fd, target, SEEK_SET);
    return true;
}

// Returns true when fd is registered and the write was handled. positional: pwrite at `at`.
bool HandleWrite(int fd, const void* buf, size_t n, bool positional, uint64_t at, ssize_t* result) {
    // A plain write is logged at the current position. length keeps only the low 32 bits. A
    // failure rule is checked first, so a failed write never uses up a short rule.
    int index = FindByFd(fd);
    if (index < 0)
        return false;
    const Device& d = S().devices[static_cast<size_t>(index)];
    fakedev_call c = NewCall(d, FAKEDEV_WRITE);
    if (!positional) {
        off64_t pos = real_lseek64(fd, 0, SEEK_CUR);
        at = pos < 0 ? 0 : static_cast<uint64_t>(pos);
    }
    c.offset = at;
    c.length = static_cast<uint32_t>(n);
    if (int err = TakeFailure(index, FAKEDEV_WRITE)) {
        *result = Finish(c, -1, err);
        return true;
    }
    size_t allowed = TakeShort(index, n);
    uint64_t size = 0;
    ssize_t r;
    // allowed is 0 only when a short rule caps writes at 0, and then the size check is skipped.
    if (d.kind == kFile && allowed > 0 && FixedSize(d, fd, &size)) {
        // A block device keeps its size: ENOSPC at the end, a short count across it.
        if (at >= size) {
            *result = Finish(c, -1, ENOSPC);
            return true;
        }
        if (at + allowed > size)
            allowed = static_cast<size_t>(size - at);
    }
    if (d.kind == kMtd) {
        r = MtdWrite(d, fd, static_cast<const unsigned char*>(buf), allowed, at);
        // MtdWrite writes with pwrite, so a plain write has to move the position itself;
        // real_write moves it on its own.
        if (r > 0 && !positional)
            real_lseek64(fd, static_cast<off64_t>(at) + r, SEEK_SET);
    } else if (positional) {
        r = real_pwrite64(fd, buf, allowed, static_cast<off64_t>(at));
    } else {
        r = real_write(fd, buf, allowed);
    }
    // errno is read right after the write, before Record can touch it, and is restored for the
    // caller.
    int err = errno;
    c.result = static_cast<int>(r);
    c.err = r < 0 ? err : 0;
    Record(c);
    errno = err;
    *result = r;
    return true;
}

// One intercepted call: handle(&result) under the lock once a device is registered (false when
// the descriptor is none of them), else the next definition through forward().
template <typename R, typename Handle, typename Forward>
R Intercept(Handle handle, Forward forward) {
    // With no device registered, the lock is never taken. The lock belongs to the if block, so
    // forward() runs without it when handle returns false.
    EnsureResolved();
    if (device_count.load(std::memory_order_acquire) > 0) {
        Lock lock;
        R result;
        if (handle(&result))
            return result;
    }
    return forward();
}

// Shared by write, pwrite and pwrite64; positional chooses between them for the real call.
ssize_t Write(int fd, const void* buf, size_t n, bool positional, uint64_t at) {
    return Intercept<ssize_t>(
        [&](ssize_t* result) { return HandleWrite(fd, buf, n, positional, at, result); },
        [&] {
            return positional ? real_pwrite64(fd, buf, n, static_cast<off64_t>(at))
                              : real_write(fd, buf, n);
        });
}

// True when opening path (relative to dirfd) with flags would open for writing an MTD device
// whose flags lack MTD_WRITEABLE: the kernel's MTD character device refuses that with EACCES,
// before the file behind it is touched (O_TRUNC included). O_PATH opens no device.
bool RefusesOpen(int dirfd, const char* path, int flags) {
    // Only write access is checked. fstatat uses the caller's dirfd and its O_NOFOLLOW choice, and
    // errno is restored so a failed stat leaves no trace on a successful open. A path that does
    // not exist yet is never refused.
    EnsureResolved();
    int access = flags & O_ACCMODE;
    if ((access != O_WRONLY && access != O_RDWR) || (flags & O_PATH) != 0 ||
        device_count.load(std::memory_order_acquire) == 0)
        return false;
    int saved = errno;
    struct stat st;
    int found = fstatat(dirfd, path, &st, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0);
    errno = saved;
    if (found != 0)
        return false;
    Lock lock;
    for (const Device& d : S().devices)
        if (d.dev == st.st_dev && d.ino == st.st_ino)
            return d.kind == kMtd && (d.info.flags & MTD_WRITEABLE) == 0;
    return false;
}

// The mode argument of open and openat: there only when the flags create a file.
mode_t ModeArgument(int flags, va_list ap) {
    // O_TMPFILE spans more than one bit, so all of them must be set. mode_t is promoted through
    // varargs and read as int.
    if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE)
        return 0;
    return static_cast<mode_t>(va_arg(ap, int));
}

int Refuse() {
    errno = EACCES;
    return -1;
}

// Adds or replaces (same file) a device. Lock held.
int AddDevice(Device d) {
    // The file must already exist; the add functions create or size it first. Replacing a device
    // with the same dev and ino keeps its index, so rules that point at it stay valid. The release
    // store pairs with the acquire loads in Intercept and its callers.
    struct stat st;
    if (stat(d.path.c_str(), &st) != 0)
        return -1;
    if (d.path.size() >= sizeof(fakedev_call{}.path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    std::vector<Device>& devices = S().devices;
    for (Device& old : devices)
        if (old.dev == d.dev && old.ino == d.ino) {
            old = d;
            return 0;
        }
    devices.push_back(d);
    device_count.store(static_cast<int>(devices.size()), std::memory_order_release);
    return 0;
}

// Creates path when missing and extends it to `size` bytes of `fill`.
int SizeFile(const char* path, uint64_t size, unsigned char fill) {
    // Only grows a regular file and keeps what it already holds. A fill of 0 uses ftruncate, which
    // gives zeros; any other fill is written from the old end. errno survives the close.
    int fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    uint64_t have = static_cast<uint64_t>(st.st_size);
    int rc = 0;
    if (S_ISREG(st.st_mode) && have < size) {
        if (fill == 0) {
            rc = ftruncate64(fd, static_cast<off64_t>(size));
        } else {
            std::vector<unsigned char> buf(65536, fill);
            for (uint64_t at = have; at < size && rc == 0;) {
                size_t n = static_cast<size_t>(size - at < buf.size() ? size - at : buf.size());
                ssize_t w = real_pwrite64(fd, buf.data(), n, static_cast<off64_t>(at));
                if (w <= 0)
                    rc = -1;
                else
                    at += static_cast<uint64_t>(w);
            }
        }
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    // Exactly one pointer-sized argument is read. For FBIOBLANK that slot holds the integer value,
    // which Describe reads back.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return Intercept<int>([&](int* result) { return HandleIoctl(fd, request, arg, result); },
                          [&] { return real_ioctl(fd, request, arg); });
}

ssize_t write(int fd, const void* buf, size_t n) {
    return Write(fd, buf, n, false, 0);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    // A negative offset is refused before any lookup or logging.
    if (at < 0) {
        errno = EINVAL;
        return -1;
    }
    return Write(fd, buf, n, true, static_cast<uint64_t>(at));
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    if (at < 0) {
        errno = EINVAL;
        return -1;
    }
    return Write(fd, buf, n, true, static_cast<uint64_t>(at));
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    EnsureResolved();
    // The buffers are joined before locking, so HandleWrite sees one write and logs it once. A
    // descriptor that is not registered, or a negative count, goes to real_writev with the
    // original buffers.
    if (device_count.load(std::memory_order_acquire) > 0 && count >= 0) {
        std::vector<char> joined;
        for (int i = 0; i < count; ++i) {
            const char* base = static_cast<const char*>(iov[i].iov_base);
            joined.insert(joined.end(), base, base + iov[i].iov_len);
        }
        Lock lock;
        ssize_t result;
        if (HandleWrite(fd, joined.data(), joined.size(), false, 0, &result))
            return result;
    }
    return real_writev(fd, iov, count);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    return Intercept<off64_t>(
        [&](off64_t* result) { return HandleSeek(fd, offset, whence, result); },
        [&] { return real_lseek64(fd, offset, whence); });
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
    // Goes through the lseek64 interposer above. EOVERFLOW is returned only where off_t is
    // narrower than the result.
    off64_t result = lseek64(fd, offset, whence);
    if (result != static_cast<off_t>(result)) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<off_t>(result);
}

// An MTD character device has no sync operation: EINVAL, as the kernel answers.
static int Sync(int fd, const SyncFn* real) {
    // Only MTD devices are refused; frame buffers, files and everything else reach the real call.
    return Intercept<int>(
        [&](int* result) {
            int index = FindByFd(fd);
            if (index < 0 || S().devices[static_cast<size_t>(index)].kind != kMtd)
                return false;
            errno = EINVAL;
            *result = -1;
            return true;
        },
        [&] { return (*real)(fd); });
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    // The mode is passed on even when the flags do not create a file; it is then 0.
    mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    if (RefusesOpen(AT_FDCWD, path, flags))
        return Refuse();
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    if (RefusesOpen(AT_FDCWD, path, flags))
        return Refuse();
    return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    if (RefusesOpen(dirfd, path, flags))
        return Refuse();
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    if (RefusesOpen(dirfd, path, flags))
        return Refuse();
    return real_openat64(dirfd, path, flags, mode);
}

int fsync(int fd) {
    return Sync(fd, &real_fsync);
}

int fdatasync(int fd) {
    return Sync(fd, &real_fdatasync);
}

int fakedev_add_mtd(const char* path, const struct mtd_info_user* info,
                    const struct region_info_user* regions, int nregions) {
    // The backing file is grown to info->size with 0xFF, the erased state. regions may be null
    // when nregions is 0, which gives an empty list.
    if (path == nullptr || info == nullptr || nregions < 0 || (nregions > 0 && !regions) ||
        nregions > 65536) {
        errno = EINVAL;
        return -1;
    }
    EnsureResolved();
    Lock lock;
    if (SizeFile(path, info->size, 0xFF) != 0)
        return -1;
    Device d{};
    d.kind = kMtd;
    d.path = path;
    d.info = *info;
    d.regions.assign(regions, regions + nregions);
    return AddDevice(d);
}

int fakedev_add_fb(const char* path, const struct fb_var_screeninfo* var,
                   const struct fb_fix_screeninfo* fix) {
    if (path == nullptr || var == nullptr || fix == nullptr) {
        errno = EINVAL;
        return -1;
    }
    EnsureResolved();
    Lock lock;
    Device d{};
    d.kind = kFb;
    d.path = path;
    d.var = *var;
    d.fix = *fix;
    // Defaults filled in: line_length is xres_virtual * bits_per_pixel / 8 (for example, 800
    // pixels at 32 bits gives 3200), and each pan step is 1.
    if (d.fix.line_length == 0)
        d.fix.line_length = d.var.xres_virtual * d.var.bits_per_pixel / 8;
    if (d.fix.xpanstep == 0)
        d.fix.xpanstep = 1;
    if (d.fix.ypanstep == 0)
        d.fix.ypanstep = 1;
    // For example, 3200 * 960 gives 3,072,000 bytes. Zero or anything over 32 bits is refused. The
    // file is sized to the larger of this and smem_len and is filled with zeros.
    uint64_t bytes = static_cast<uint64_t>(d.fix.line_length) * d.var.yres_virtual;
    if (bytes == 0 || bytes > 0xFFFFFFFFu) {
        errno = EINVAL;
        return -1;
    }
    if (d.fix.smem_len == 0)
        d.fix.smem_len = static_cast<uint32_t>(bytes);
    if (SizeFile(path, d.fix.smem_len > bytes ? d.fix.smem_len : bytes, 0) != 0)
        return -1;
    return AddDevice(d);
}

int fakedev_capture_frames(const char* fb_path, const char* dir) {
    if (fb_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    // A null dir turns capture off. The folder is checked before the lock is taken. Numbering
    // restarts at 0, and existing frames are skipped through O_EXCL.
    if (dir != nullptr && stat(dir, &st) != 0)
        return -1;
    if (dir != nullptr && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    Lock lock;
    int index = FindByPath(fb_path);
    if (index < 0) {
        errno = ENOENT;
        return -1;
    }
    Device& d = S().devices[static_cast<size_t>(index)];
    if (d.kind != kFb) {
        errno = EINVAL;
        return -1;
    }
    d.capture_dir = dir != nullptr ? dir : "";
    d.next_frame = 0;
    return 0;
}

int fakedev_add_file(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    EnsureResolved();
    Lock lock;
    // Nothing is created or resized here, so path must already exist for AddDevice.
    Device d{};
    d.kind = kFile;
    d.path = path;
    return AddDevice(d);
}

static int AddRule(const char* path, bool is_short, uint32_t request, int err, uint32_t max,
                   int count) {
    // A count of -1 means unlimited, and 0 is accepted but never matches. A null path applies the
    // rule to every device; otherwise the device index is fixed when the rule is added.
    if (count < -1) {
        errno = EINVAL;
        return -1;
    }
    Lock lock;
    int device = -1;
    if (path != nullptr) {
        device = FindByPath(path);
        if (device < 0) {
            errno = ENOENT;
            return -1;
        }
    }
    S().rules.push_back(Rule{device, is_short, request, err, max, count});
    return 0;
}

int fakedev_fail(const char* path, uint32_t request, int err, int count) {
    // TakeFailure reads an err of 0 as "no failure", so only positive values are accepted.
    if (err <= 0) {
        errno = EINVAL;
        return -1;
    }
    return AddRule(path, false, request, err, 0, count);
}

int fakedev_short_write(const char* path, uint32_t max_bytes, int count) {
    // A max_bytes of 0 makes matching writes deliver nothing and return 0.
    return AddRule(path, true, FAKEDEV_WRITE, 0, max_bytes, count);
}

void fakedev_reset(void) {
    // The log file setting is kept across a reset. Capture folders and frame counters go with the
    // devices.
    Lock lock;
    State& s = S();
    s.devices.clear();
    s.rules.clear();
    s.log.clear();
    s.capture_warned = false;
    device_count.store(0, std::memory_order_release);
}

int fakedev_log_count(void) {
    Lock lock;
    return static_cast<int>(S().log.size());
}

int fakedev_log_get(int i, struct fakedev_call* out) {
    Lock lock;
    if (i < 0 || static_cast<size_t>(i) >= S().log.size() || out == nullptr)
        return -1;
    *out = S().log[static_cast<size_t>(i)];
    return 0;
}

void fakedev_log_clear(void) {
    Lock lock;
    S().log.clear();
}

int fakedev_format_call(const struct fakedev_call* call, char* buf, size_t size) {
    // The size and return rules are FormatCall's. call is used as given.
    return FormatCall(*call, buf, size);
}

int fakedev_set_log_file(const char* path) {
    EnsureResolved();
    Lock lock;
    // A null path turns file logging off. Lines are always appended, and the file is never
    // truncated.
    S().log_file = path != nullptr ? path : "";
    return 0;
}

}  // extern "C"

std::vector<fakedev_call> fakedev_log() {
    Lock lock;
    // Returns a copy taken under the lock.
    return S().log;
}

std::string fakedev_format(const fakedev_call& call) {
    char line[512];
    // Lines longer than 511 characters are cut.
    FormatCall(call, line, sizeof line);
    return line;
}

std::string fakedev_log_text() {
    std::string text;
    // Built from a copy of the in-memory log, so it is formatted without the lock and is capped at
    // kMaxLog entries.
    for (const fakedev_call& c : fakedev_log())
        text += fakedev_format(c) + "\n";
    return text;
}
