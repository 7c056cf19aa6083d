// The input engine "veltokeytslib": the power-key and normal-key nodes (Linux input event
// devices, one record read per ready node and wait) and the touch screen through tslib, with
// its repeat and click-time filters.
#include "guiport/input/veltokeytslib.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <tslib.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "gui/gal.h"
#include "gui/minigui.h"
#include "guiport/input/veltokeytslib_internal.h"

namespace {

// The source module named in the prefixed lines.
constexpr char kSourceName[] = "veltokeytslib";

#define VK_TRACE(stream, fmt, ...)                                                         \
    fprintf(stream, "[file]:%s  [fun]:%s [line]:%d " fmt, kSourceName, __func__, __LINE__, \
            ##__VA_ARGS__)

constexpr int kDefaultClickTime = 300000;  // microseconds
constexpr size_t kClickTimeChars = 7;

constexpr KeyLayoutEntry kDefaultTable[VELTOKEYTSLIB_NR_KEYS] = {
    {0, "UP", 0x80},    {0, "DOWN", 0x81}, {0, "MENU", 0x85},  {0, "OK", 0x82},
    {0, "POWER", 0x84}, {0, "MODE", 0x83}, {0, "RESET", 0x86}, {0, "HOME", 0x87},
};

// Everything but mouse_enabled: written by init_input, then by the event thread only, last by
// term_input.
struct Engine {
    int power_key_fd = -1;
    int normal_key_fd = -1;
    int touch_fd = -1;
    struct tsdev* ts = nullptr;
    int current_key = -2;  // key code of the last press; -1 release pending; -2 none down
    int swallow_release = 0;
    KeyLayoutEntry key_table[VELTOKEYTSLIB_NR_KEYS] = {
        kDefaultTable[0], kDefaultTable[1], kDefaultTable[2], kDefaultTable[3],
        kDefaultTable[4], kDefaultTable[5], kDefaultTable[6], kDefaultTable[7]};
    char key_state[VELTOKEYTSLIB_KEY_STATE_LEN] = {};
    int mouse_x = 0;
    int mouse_y = 0;
    int mouse_button = 0;
    unsigned int last_pressure = 0;
    int repeat_toggle = 0;
    int64_t last_change_sec = 0;
    int last_change_usec = 0;
    int click_time = kDefaultClickTime;
    int reversed = 0;
    int screen_width = 0;
    int screen_height = 0;
    // Touch-ready waits in a row whose first update gave no sample, left the descriptor
    // readable and saw tslib take nothing from it.
    int touch_idle_passes = 0;
    // Reports that tslib took without giving a sample since the start of the current second
    // (monotonic nanoseconds) of such reports.
    int touch_dropped = 0;
    int64_t touch_dropped_since = 0;
    bool touch_first_read = false;
};

Engine engine;
std::atomic<int> mouse_enabled{1};

void CopyCut(char* dst, const char* src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void CloseAll() {
    Engine& e = engine;
    for (int* fd : {&e.normal_key_fd, &e.power_key_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (e.ts)
        ts_close(e.ts);
    e.ts = nullptr;
    e.touch_fd = -1;
}

// A key node, read-only and blocking; -1 when it does not open or cannot go into a select()
// set.
int OpenKeyNode(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= FD_SETSIZE) {
        close(fd);
        fd = -1;
    }
    return fd < 0 ? -1 : fd;
}

void LoadKeyLayout(KeyLayoutEntry* table) {
    int fd = open(VELTOKEYTSLIB_LAYOUT_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    KeyLayoutParser p;
    veltokeytslib_layout_begin(&p, table, VELTOKEYTSLIB_NR_KEYS);
    char buf[512];
    ssize_t n;
    for (;;) {
        n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        veltokeytslib_layout_feed(&p, buf, (size_t)n);
    }
    // A read error may have cut the last word: only a text read to its end finishes it.
    if (n == 0)
        veltokeytslib_layout_end(&p);
    close(fd);
}

enum class KeyRead { kRecord, kNone, kClosed };

// Reads one whole record from a ready key node. A short record is dropped (kNone); an end of
// file or a read error closes the node (with a line).
KeyRead ReadKeyRecord(int* fd, const char* node, struct input_event* ev) {
    memset(ev, 0, sizeof *ev);
    ssize_t n = read(*fd, ev, sizeof *ev);
    if (n == (ssize_t)sizeof *ev)
        return KeyRead::kRecord;
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
        return KeyRead::kNone;
    fprintf(stderr, "veltokeytslib: the %s key input node is closed, %s\n", node,
            n == 0 ? "end of file" : strerror(errno));
    close(*fd);
    *fd = -1;
    return KeyRead::kClosed;
}

// Whether a descriptor is still readable, without waiting.
bool StillReadable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;  // a failed poll counts as readable: nothing shows that tslib drained it
}

// Bytes waiting on a descriptor; -1 when it cannot tell (an input event device).
int Pending(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int64_t MonotonicNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Counts reports that tslib took and dropped; true when more than
// VELTOKEYTSLIB_TOUCH_FLOOD_LIMIT came within one second.
bool FloodOfDropped(int reports) {
    Engine& e = engine;
    int64_t now = MonotonicNs();
    if (e.touch_dropped == 0 || now - e.touch_dropped_since >= 1000000000) {
        e.touch_dropped = 0;
        e.touch_dropped_since = now;
    }
    e.touch_dropped += reports;
    return e.touch_dropped > VELTOKEYTSLIB_TOUCH_FLOOD_LIMIT;
}

void StopTouch(const char* why) {
    fprintf(stderr, "veltokeytslib: touch input stops, %s\n", why);
    engine.touch_fd = -1;  // the handle stays open until term_input
}

// The repeat and click-time filters; true when the sample is accepted.
bool FilterAccepts(const struct ts_sample& s) {
    Engine& e = engine;
    if (s.pressure == e.last_pressure) {
        if (e.repeat_toggle) {
            e.repeat_toggle = 0;
            return false;
        }
        e.repeat_toggle = 1;
    } else {
        int64_t d = (int64_t)s.tv.tv_sec - e.last_change_sec;
        if (d <= 4 && s.pressure != 0) {
            // Modulo 2^32, as the device computes it: a clock that went back by T
            // microseconds gives -T modulo 2^32, a large elapsed time unless T is a multiple
            // of 2^32 (about 71.6 minutes) or less than the click time short of one.
            uint32_t elapsed =
                (uint32_t)d * 1000000u + (uint32_t)s.tv.tv_usec - (uint32_t)e.last_change_usec;
            if (elapsed < (uint32_t)e.click_time)
                return false;
        }
        e.last_change_sec = (int64_t)s.tv.tv_sec;
        e.last_change_usec = (int)s.tv.tv_usec;
    }
    e.last_pressure = s.pressure;
    return true;
}

int Mirror(int size, int v) {
    int64_t m = (int64_t)size - v;
    return m > INT32_MAX ? INT32_MAX : (m < INT32_MIN ? INT32_MIN : (int)m);
}

constexpr char kNoSamples[] = "the device is ready but gives no samples";

// Reads until tslib gives a sample: 1 with it, 0 without. While tslib takes reports and gives
// no sample (a filter dropped them), the update reads on, up to
// VELTOKEYTSLIB_TOUCH_READS_PER_PASS reads. The first update of a touch-ready wait is an idle
// pass when it leaves the descriptor readable while tslib took nothing from it (its pending
// count did not go down); on a descriptor without a pending count, whenever it leaves it
// readable.
int ReadSample(struct ts_sample* s, bool first) {
    Engine& e = engine;
    int before = first ? Pending(e.touch_fd) : -1;
    int dropped = 0;  // reads that gave no sample
    int n = 0, err = 0;
    while (dropped < VELTOKEYTSLIB_TOUCH_READS_PER_PASS) {
        memset(s, 0, sizeof *s);
        errno = 0;
        n = ts_read(e.ts, s, 1);
        err = errno;
        if (n != 0)
            break;
        dropped++;
    }
    if (n >= 1) {
        e.touch_idle_passes = 0;
        e.touch_dropped = 0;
        return 1;
    }
    if (e.touch_fd < 0)
        return 0;
    if (n < 0 && err != EAGAIN && err != EINTR) {
        char why[160];
        if (err)
            snprintf(why, sizeof why, "read failed: %s", strerror(err));
        else
            snprintf(why, sizeof why, "read failed: result %d", n);
        StopTouch(why);
        return 0;
    }
    if (dropped > 0 && FloodOfDropped(dropped)) {
        StopTouch(kNoSamples);
        return 0;
    }
    if (!first)
        return 0;  // a sample of this wait started the count again
    if (!StillReadable(e.touch_fd)) {
        e.touch_idle_passes = 0;  // drained: what tslib took, it dropped
        return 0;
    }
    int after = Pending(e.touch_fd);
    bool idle = before < 0 || after < 0 || after >= before;
    if (!idle)
        e.touch_idle_passes = 0;  // taken, not drained: the next wait goes on at once
    else if (++e.touch_idle_passes >= VELTOKEYTSLIB_TOUCH_IDLE_LIMIT)
        StopTouch(kNoSamples);
    return 0;
}

int mouse_update() {
    Engine& e = engine;
    if (!e.ts) {
        fputs("mouse_update ts is NULL\n", stderr);
        return 0;
    }
    bool first = e.touch_first_read;
    e.touch_first_read = false;
    struct ts_sample s;
    if (!ReadSample(&s, first))
        return 0;

    const char* delay = getenv("TS_DELAY");
    if (!mouse_enabled.load(std::memory_order_relaxed))
        return 0;
    if ((!delay || strtol(delay, nullptr, 10) != 0) && !FilterAccepts(s))
        return 0;
    if (s.pressure != 0) {
        e.mouse_x = e.reversed ? Mirror(e.screen_width, s.x) : s.x;
        e.mouse_y = e.reversed ? Mirror(e.screen_height, s.y) : s.y;
    }
    e.mouse_button = s.pressure != 0 ? IAL_MOUSE_LEFTBUTTON : 0;
    return 1;
}

void mouse_getxy(int* x, int* y) {
    *x = engine.mouse_x;
    *y = engine.mouse_y;
}

int mouse_getbutton() {
    return engine.mouse_button;
}

int keyboard_update() {
    Engine& e = engine;
    if (e.current_key < 0) {
        memset(e.key_state, 0, sizeof e.key_state);
        e.current_key = -2;
        return (int)sizeof e.key_state;
    }
    for (const KeyLayoutEntry& k : e.key_table) {
        if (k.code == e.current_key) {
            e.key_state[k.scancode] = 1;
            return (int)sizeof e.key_state;
        }
    }
    fprintf(stderr, "IAL: unknown key pressed 22<%d>\n", e.current_key);
    e.current_key = -1;
    e.swallow_release = 1;
    return (int)sizeof e.key_state;
}

const char* keyboard_getstate() {
    return engine.key_state;
}

// A node that closed while a key was down releases it: nothing else would.
int KeyNodeLost(KeyRead r) {
    Engine& e = engine;
    if (r == KeyRead::kClosed && e.current_key > 0) {
        e.current_key = -1;
        return IAL_KEYEVENT;
    }
    return -1;
}

void Watch(int fd, fd_set* set, int* maxfd) {
    if (fd < 0)
        return;
    FD_SET(fd, set);
    if (fd > *maxfd)
        *maxfd = fd;
}

// Descriptors 0 and up are watched (a node may have been opened as descriptor 0); records
// that are not EV_KEY count as records without a key.
int wait_event(int which, int maxfd, fd_set* in, fd_set* out, fd_set* except,
               struct timeval* timeout) {
    Engine& e = engine;
    fd_set local;
    fd_set* set = in;
    if (!set) {
        FD_ZERO(&local);
        set = &local;
    }
    if (which & IAL_KEYEVENT) {
        Watch(e.normal_key_fd, set, &maxfd);
        Watch(e.power_key_fd, set, &maxfd);
    }
    if (which & IAL_MOUSEEVENT)
        Watch(e.touch_fd, set, &maxfd);

    int n = select(maxfd + 1, set, out, except, timeout);
    if (n < 0) {
        VK_TRACE(stderr, "select failed, %s\n", strerror(errno));
        return -1;
    }
    if (n == 0)
        return 0;

    int result = 0;
    struct input_event ev;
    if (e.normal_key_fd >= 0 && FD_ISSET(e.normal_key_fd, set)) {
        FD_CLR(e.normal_key_fd, set);
        KeyRead r = ReadKeyRecord(&e.normal_key_fd, "normal", &ev);
        if (r != KeyRead::kRecord)
            return KeyNodeLost(r);
        if (ev.type != EV_KEY || ev.code == 0)
            return -1;
        if (ev.value > 0) {
            e.current_key = ev.code;
            fprintf(stderr, "the current key value = %d\n", ev.code);
        } else {
            if (e.swallow_release) {
                e.swallow_release = 0;
                return -1;
            }
            e.current_key = -1;
        }
        result = IAL_KEYEVENT;
    }
    if (e.power_key_fd >= 0 && FD_ISSET(e.power_key_fd, set)) {
        FD_CLR(e.power_key_fd, set);
        KeyRead r = ReadKeyRecord(&e.power_key_fd, "power", &ev);
        if (r != KeyRead::kRecord)
            return KeyNodeLost(r);
        if (ev.type != EV_KEY || ev.code == 0)
            return -1;
        e.current_key = ev.value > 0 ? ev.code : -1;
        result = IAL_KEYEVENT;
    }
    if (e.ts && e.touch_fd >= 0 && FD_ISSET(e.touch_fd, set)) {
        result |= IAL_MOUSEEVENT;
        e.touch_first_read = true;
    }
    return result;
}

constexpr INPUT MakeRecord() {
    INPUT in{};
    in.id = "veltokeytslib";
    in.init_input = InitVELTOKeyTSLibInput;
    in.term_input = TermVELTOKeyTSLibInput;
    return in;
}
// Constant initialisation: the table is complete before any static initialiser runs.
static_assert(MakeRecord().init_input == InitVELTOKeyTSLibInput, "record made at compile time");

}  // namespace

INPUT veltokeytslib_inputs[1] = {MakeRecord()};

int InitVELTOKeyTSLibInput(INPUT* input, const char*, const char*) {
    // A start-up after an earlier one begins from the initial state.
    CloseAll();
    engine = Engine{};
    mouse_enabled.store(1);
    Engine& e = engine;

    fputs("Init_TSLib&KEY_Input\n", stderr);
    e.power_key_fd = OpenKeyNode(input->mdev0);
    e.normal_key_fd = OpenKeyNode(input->mdev1);

    char path[MAX_PATH + 1];
    const char* env = getenv("MG_DOUBLEIAL_ENGINE");
    if (env) {
        CopyCut(path, env, MAX_PATH);
        VK_TRACE(stderr, "the tslib medv is %s\n", path);
    } else {
        CopyCut(path, input->mdev2, MAX_PATH);
        fprintf(stderr,
                "IAL>TSLib: can not find the env value, use the device node:%s from the "
                "MiniGUI.cfg\n",
                path);
    }
    e.ts = ts_open(path, 1);
    if (e.ts) {
        e.touch_fd = ts_fd(e.ts);
        if (e.touch_fd < 0) {
            fputs("veltokeytslib mt_fd is open filed\n", stderr);
        } else if (e.touch_fd >= FD_SETSIZE) {
            ts_close(e.ts);  // cannot go into a select() set: counts as not opened
            e.ts = nullptr;
            e.touch_fd = -1;
        } else {
            int flags = fcntl(e.touch_fd, F_GETFD);
            if (flags >= 0)
                fcntl(e.touch_fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }

    if (!e.ts && e.power_key_fd < 0 && e.normal_key_fd < 0) {
        VK_TRACE(stdout, "the all input nodes are not ready, please check the config of node!!!\n");
    } else {
        if (!e.ts)
            VK_TRACE(stdout, "the tslib node is not ready, please check the config of node!!!\n");
        if (e.normal_key_fd < 0)
            VK_TRACE(stdout,
                     "the normal key input node is not ready, please check the config of "
                     "node!!!\n");
        if (e.power_key_fd < 0)
            VK_TRACE(stdout,
                     "the power key input node is not ready, please check the config of "
                     "node!!!\n");
        if (e.ts) {
            if (ts_config(e.ts) != 0) {
                // A handle whose configuration failed cannot be read: touch is not watched.
                ts_close(e.ts);
                e.ts = nullptr;
                e.touch_fd = -1;
            } else if (e.normal_key_fd >= 0 && e.power_key_fd >= 0) {
                VK_TRACE(stdout,
                         "the all input nodes are ready to input and the ial can work "
                         "normally!!!\n");
            }
        }
    }

    input->update_mouse = mouse_update;
    input->get_mouse_xy = mouse_getxy;
    input->set_mouse_xy = nullptr;
    input->get_mouse_button = mouse_getbutton;
    input->set_mouse_range = nullptr;
    input->enable_mouse = enable_mouse;
    input->update_keyboard = keyboard_update;
    input->get_keyboard_state = keyboard_getstate;
    input->set_leds = nullptr;
    input->wait_event = wait_event;
    e.last_change_sec = 0;
    e.last_change_usec = 0;

    char clicktm[kClickTimeChars + 1];
    if (GetMgEtcValue("mouse", "clicktm", clicktm, (int)sizeof clicktm) == ETC_OK) {
        e.click_time = (int)strtol(clicktm, nullptr, 10);
        fprintf(stderr, "get mouse clicktm %d\n", e.click_time);
    } else {
        e.click_time = kDefaultClickTime;
        fputs("get mouse clicktm failed\n", stderr);
    }

    e.screen_width = __gal_screen ? __gal_screen->w : 0;
    e.screen_height = __gal_screen ? __gal_screen->h : 0;
    LoadKeyLayout(e.key_table);
    e.reversed = getenv("MG_TS_REVERSED") ? 1 : 0;

    fputs("Init_TSLib&KEY_Input finish\n", stderr);
    return 1;
}

void TermVELTOKeyTSLibInput(void) {
    CloseAll();
}

void enable_mouse(int enable) {
    mouse_enabled.store(enable, std::memory_order_relaxed);
}

// ---- key-layout text ----

namespace {

constexpr size_t kFieldKeep[3] = {15, 0, 31};  // characters kept of each word

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One character of the code word: an optional sign, then decimal digits within int.
void CodeChar(KeyLayoutParser* p, char c) {
    if (p->len == 0 && (c == '-' || c == '+')) {
        p->negative = c == '-';
    } else if (c >= '0' && c <= '9' && !p->not_number) {
        p->value = p->value * 10 + (c - '0');
        if (p->value > (long long)INT32_MAX + 1)
            p->not_number = true;
        p->digits = true;
    } else {
        p->not_number = true;
    }
}

void EndWord(KeyLayoutParser* p) {
    if (p->field == 1) {
        long long v = p->negative ? -p->value : p->value;
        p->code_ok = p->digits && !p->not_number && v >= INT32_MIN && v <= INT32_MAX;
        p->code = p->code_ok ? (int)v : 0;
        p->negative = p->not_number = p->digits = false;
        p->value = 0;
    } else if (p->field == 2 && p->code_ok) {
        size_t kept = p->len < kFieldKeep[2] ? p->len : kFieldKeep[2];
        for (int i = 0; i < p->count; i++) {
            const char* name = p->table[i].name;
            if (strlen(name) == kept && memcmp(name, p->word, kept) == 0) {
                p->table[i].code = p->code;
                p->applied++;
                break;
            }
        }
    }
    p->field = (p->field + 1) % 3;
    p->len = 0;
}

}  // namespace

void veltokeytslib_layout_begin(KeyLayoutParser* p, KeyLayoutEntry* table, int count) {
    memset(p, 0, sizeof *p);
    p->table = table;
    p->count = count;
}

void veltokeytslib_layout_feed(KeyLayoutParser* p, const char* text, size_t len) {
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (IsBlank(c)) {
            if (p->len > 0)
                EndWord(p);
            continue;
        }
        if (p->field == 1)
            CodeChar(p, c);
        size_t keep = kFieldKeep[p->field];
        if (p->len < keep)
            p->word[p->len] = c;
        if (p->len <= keep)
            p->len++;  // stops one past keep: the rest of a longer word is dropped
    }
}

int veltokeytslib_layout_end(KeyLayoutParser* p) {
    if (p->len > 0)
        EndWord(p);
    return p->applied;
}

int veltokeytslib_parse_layout(const char* text, size_t len, KeyLayoutEntry* table, int count) {
    KeyLayoutParser p;
    veltokeytslib_layout_begin(&p, table, count);
    veltokeytslib_layout_feed(&p, text, len);
    return veltokeytslib_layout_end(&p);
}

void veltokeytslib_default_table(KeyLayoutEntry table[VELTOKEYTSLIB_NR_KEYS]) {
    memcpy(table, kDefaultTable, sizeof kDefaultTable);
}

const KeyLayoutEntry* veltokeytslib_key_table(void) {
    return engine.key_table;
}

VeltoKeyTslibView veltokeytslib_view(void) {
    const Engine& e = engine;
    VeltoKeyTslibView v;
    v.power_key_fd = e.power_key_fd;
    v.normal_key_fd = e.normal_key_fd;
    v.touch_fd = e.touch_fd;
    v.ts_open = e.ts != nullptr;
    v.current_key = e.current_key;
    v.swallow_release = e.swallow_release;
    v.click_time = e.click_time;
    v.reversed = e.reversed;
    v.screen_width = e.screen_width;
    v.screen_height = e.screen_height;
    v.mouse_enabled = mouse_enabled.load();
    return v;
}
