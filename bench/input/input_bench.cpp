// Input latency and the event thread's CPU with the device's input engine on FIFO input nodes:
// from a key record or a touchkit record written to its node to the event leaving the gesture
// translation into the desktop queue, and to the message reaching the window, with the ratios
// to a bare select-and-read loop on the same FIFO in the same run (in ten rounds, each between
// two sessions of the window system); then the event thread's CPU time while idle (against a
// thread that only waits in select() with the same time-out, at the same time) and under a
// 200 Hz touch stream. Goals: the 99th percentile to the window under 1 ms, idle CPU under
// 0.1 % of a core; the last lines say whether each was met.
//
//   input-bench [events] [idle seconds] [stream seconds]     (defaults 1000, 10, 5)
//
// Keys need the key layout at its fixed path, bound inside the sandbox (root or user
// namespaces); without the sandbox only touch is measured.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/ial.h"
#include "gui/minigui.h"
#include "gui/window.h"
#include "guiport/input/gesture.h"
#include "input_nodes.h"
#include "sandbox.h"

namespace {

using ota_test::InputNode;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- the time each key or mouse event was queued for the desktop (event thread) ----

struct Stamp {
    int type, event;
    int64_t read_ns;    // the event reaches the translation
    int64_t queued_ns;  // the translation has queued its messages
};
std::mutex g_stamps_lock;
std::vector<Stamp> g_stamps;

void TimedParser(PLWEVENT lwe) {
    int64_t read = NowNs();
    guiport::ParseEvent(lwe);
    int64_t now = NowNs();
    int event = lwe->type == LWETYPE_KEY ? lwe->data.ke.event : lwe->data.me.event;
    if ((lwe->type == LWETYPE_KEY && lwe->data.ke.status == 0) || lwe->type == LWETYPE_MOUSE) {
        std::lock_guard<std::mutex> g(g_stamps_lock);
        g_stamps.push_back(Stamp{lwe->type, event, read, now});
    }
}

// ---- figures ----

struct Figures {
    double median = 0, p99 = 0;
};

Figures Of(std::vector<double> us) {
    Figures f;
    if (us.empty())
        return f;
    std::sort(us.begin(), us.end());
    f.median = us[us.size() / 2];
    f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return f;
}

// One kind of input: its node, the record of the i-th event, the event it makes and the
// message the window gets.
struct Kind {
    const char* name;
    InputNode* node;
    size_t record_size;
    std::string (*record)(int i);
    bool (*is_message)(int i, const MSG& m);
    int type;
    int (*event)(int i);
};

const ota_test::LayoutKey* g_key;

std::string KeyRecord(int i) {
    return ota_test::KeyReport(g_key->code, i % 2 == 0 ? 1 : 0);
}
bool IsKeyMessage(int i, const MSG& m) {
    return m.message == (i % 2 == 0 ? MSG_KEYDOWN : MSG_KEYUP) &&
           m.wParam == static_cast<WPARAM>(g_key->scancode) && (m.lParam & KS_REPEATED) == 0;
}
int KeyEvent(int i) {
    return i % 2 == 0 ? KE_KEYDOWN : KE_KEYUP;
}
// Touch: press and release in turn at one point (with no click time, every sample counts).
std::string TouchRecord(int i) {
    return ota_test::TouchkitRecord(i % 2 == 0, 100, 80);
}
bool IsTouchMessage(int i, const MSG& m) {
    if (i % 2 == 1)
        return m.message == MSG_LBUTTONUP;
    return m.message == MSG_LBUTTONDOWN || m.message == MSG_LBUTTONDBLCLK;
}
int TouchEvent(int i) {
    return i % 2 == 0 ? -1 : ME_LEFTUP;  // -1: a press, single or double
}

// The bare reference: a thread in select() and read() on the node's own descriptor; latency
// from the write to the read's return, one record at a time.
std::vector<double> BareLoop(const Kind& k, int events) {
    std::mutex lock;
    std::condition_variable cv;
    int read_count = 0;
    int64_t read_ns = 0;
    std::atomic<bool> stop{false};
    const int fd = k.node->fd();
    std::thread reader([&] {
        std::vector<char> buf(k.record_size);
        while (!stop.load()) {
            fd_set in;
            FD_ZERO(&in);
            FD_SET(fd, &in);
            struct timeval tv = {0, 100000};
            if (select(fd + 1, &in, nullptr, nullptr, &tv) <= 0)
                continue;
            if (read(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()))
                continue;
            int64_t now = NowNs();
            std::lock_guard<std::mutex> g(lock);
            read_ns = now;
            ++read_count;
            cv.notify_all();
        }
    });
    std::vector<double> us;
    for (int i = 0; i < events; ++i) {
        const std::string rec = k.record(i);
        int64_t t0 = NowNs();
        if (!k.node->Write(rec))
            break;
        std::unique_lock<std::mutex> g(lock);
        if (!cv.wait_for(g, std::chrono::seconds(5), [&] { return read_count == i + 1; }))
            break;
        us.push_back(static_cast<double>(read_ns - t0) / 1e3);
    }
    stop.store(true);
    reader.join();
    return us;
}

// Reads whatever the window system left in the node (the end of a report, the stream's tail).
void Drain(InputNode* node) {
    int flags = fcntl(node->fd(), F_GETFL);
    fcntl(node->fd(), F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    while (read(node->fd(), buf, sizeof buf) > 0) {
    }
    fcntl(node->fd(), F_SETFL, flags);
}

int BenchProc(HWND h, int message, WPARAM w, LPARAM l) {
    return DefaultMainWinProc(h, message, w, l);
}

// InitGUI and one window over the whole 580 x 154 screen; HWND_INVALID with a line.
HWND StartGui() {
    const char* args[] = {"input-bench", nullptr};
    if (InitGUI(1, args) != 0) {
        fprintf(stderr, "input-bench: InitGUI failed\n");
        return HWND_INVALID;
    }
    MAINWINCREATE mc = {};
    mc.dwStyle = WS_VISIBLE;
    mc.spCaption = "input-bench";
    mc.hHosting = HWND_DESKTOP;
    mc.MainWindowProc = BenchProc;
    mc.rx = 580;
    mc.by = 154;
    mc.iBkColor = 0xFF000000u;
    HWND h = CreateMainWindow(&mc);
    if (h == HWND_INVALID) {
        fprintf(stderr, "input-bench: no window\n");
        TerminateGUI(1);
    }
    return h;
}

const int kWatchdog = 77;

// Latencies of one kind through the window system, in microseconds from the write.
struct Series {
    std::vector<double> read, queued, window;
};

// Pairs the events written with their stamps, in order; false while one is missing.
bool MatchStamps(const Kind& k, const std::vector<int64_t>& written,
                 const std::vector<int64_t>& arrived, Series* out) {
    std::lock_guard<std::mutex> g(g_stamps_lock);
    Series got;
    size_t s = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        const int want = k.event(static_cast<int>(i));
        auto matches = [&](const Stamp& st) {
            if (st.read_ns < written[i] || st.type != k.type)
                return false;
            return want < 0 ? st.event == ME_LEFTDOWN || st.event == ME_LEFTDBLCLICK
                            : st.event == want;
        };
        while (s < g_stamps.size() && !matches(g_stamps[s]))
            ++s;
        if (s == g_stamps.size())
            return false;
        got.read.push_back(static_cast<double>(g_stamps[s].read_ns - written[i]) / 1e3);
        got.queued.push_back(static_cast<double>(g_stamps[s].queued_ns - written[i]) / 1e3);
        got.window.push_back(static_cast<double>(arrived[i] - written[i]) / 1e3);
        ++s;
    }
    out->read.insert(out->read.end(), got.read.begin(), got.read.end());
    out->queued.insert(out->queued.end(), got.queued.begin(), got.queued.end());
    out->window.insert(out->window.end(), got.window.begin(), got.window.end());
    return true;
}

// Through the window system: write, then take the window's messages until the event's own.
bool Pipeline(HWND h, const Kind& k, int events, Series* out) {
    {
        std::lock_guard<std::mutex> g(g_stamps_lock);
        g_stamps.clear();
    }
    std::vector<int64_t> written, arrived;
    for (int i = 0; i < events; ++i) {
        SetTimer(h, kWatchdog, 500);
        written.push_back(NowNs());
        if (!k.node->Write(k.record(i))) {
            fprintf(stderr, "input-bench: cannot write to %s\n", k.node->path().c_str());
            return false;
        }
        MSG m;
        for (;;) {
            if (!GetMessage(&m, h)) {
                fprintf(stderr, "input-bench: the message loop ended\n");
                return false;
            }
            if (m.message == MSG_TIMER && m.wParam == kWatchdog) {
                fprintf(stderr, "input-bench: %s event %d: no message within 5 s\n", k.name, i);
                return false;
            }
            if (k.is_message(i, m))
                break;
            DispatchMessage(&m);
        }
        arrived.push_back(NowNs());
    }
    KillTimer(h, kWatchdog);
    // The event thread stamps an event after queueing it, so the window may have the last
    // message before its stamp is there.
    for (int tries = 0; tries < 200; ++tries) {
        if (MatchStamps(k, written, arrived, out))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fprintf(stderr, "input-bench: %s: events not seen leaving the translation\n", k.name);
    return false;
}

// CPU nanoseconds of this process's thread named name (schedstat), -1 when there is none.
int64_t ThreadCpuNs(const char* name) {
    DIR* d = opendir("/proc/self/task");
    int64_t ns = -1;
    for (struct dirent* e; d && (e = readdir(d));) {
        if (e->d_name[0] == '.')
            continue;
        std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string n;
        std::getline(comm, n);
        if (n != name)
            continue;
        std::ifstream sched(task + "/schedstat");
        long long v = -1;
        if (sched >> v)
            ns = v;
    }
    if (d)
        closedir(d);
    return ns;
}

// The idle reference: a thread that only waits in select() on the nodes with the library's
// time-out of 0.3 s, as an event thread must.
const char kBareIdle[] = "bare-idle";
void BareIdle(std::vector<int> fds, std::atomic<bool>* done) {
    prctl(PR_SET_NAME, kBareIdle, 0, 0, 0);
    while (!done->load()) {
        fd_set in;
        FD_ZERO(&in);
        int maxfd = 0;
        for (int fd : fds) {
            FD_SET(fd, &in);
            maxfd = std::max(maxfd, fd);
        }
        struct timeval tv = {0, 300000};
        select(maxfd + 1, &in, nullptr, nullptr, &tv);
    }
}

// Dispatches the window's messages for the given time.
void PumpFor(HWND h, int ms) {
    const int kDone = 78;
    SetTimer(h, kDone, static_cast<unsigned>(std::max(1, ms / 10)));
    MSG m;
    while (GetMessage(&m, h)) {
        if (m.message == MSG_TIMER && m.wParam == static_cast<WPARAM>(kDone))
            break;
        DispatchMessage(&m);
    }
    KillTimer(h, kDone);
}

// A 200 Hz stream of touch samples: one press, moves back and forth, one release.
void TouchStream(InputNode* touch, int seconds, std::atomic<bool>* done) {
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int samples = seconds * 200;
    for (int i = 0; i <= samples; ++i) {
        int x = 50 + (i * 3) % 900;
        x = x > 500 ? 1000 - x : x;
        touch->Write(ota_test::TouchkitRecord(i < samples, x, 80));
        next.tv_nsec += 5000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    done->store(true);
}

// What a person can notice: a tenth of a display frame.
constexpr double kLatencyGoalUs = 1000;
constexpr double kIdleGoalPercent = 0.1;

void PrintGoal(bool met, const char* what) {
    printf("goal met: %s (%s)\n", met ? "yes" : "no", what);
}

void PrintRow(const char* what, const Figures& f, const Figures* bare) {
    printf("  %-27s %9.1f %9.1f", what, f.median, f.p99);
    if (bare && bare->median > 0 && bare->p99 > 0)
        printf("   ratio %.2f / %.2f", f.median / bare->median, f.p99 / bare->p99);
    printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? atoi(argv[1]) : 1000;
    const int idle_s = argc > 2 ? atoi(argv[2]) : 10;
    const int stream_s = argc > 3 ? atoi(argv[3]) : 5;
    if (events < 2 || idle_s < 1 || stream_s < 1) {
        fprintf(stderr, "usage: %s [events] [idle seconds] [stream seconds]\n", argv[0]);
        return 2;
    }
    std::string why, dir;
    const bool sandboxed = ota_test::EnterSandbox(&why);
    if (sandboxed) {
        dir = ota_test::ScratchDir() + "/input-bench";
        mkdir(dir.c_str(), 0755);
    } else {
        char tmpl[] = "/tmp/input-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
        printf("no sandbox (%s): touch only\n", why.c_str());
    }
    InputNode power(dir + "/power"), keys(dir + "/keys"), touch(dir + "/touch");
    for (const InputNode* n : {&power, &keys, &touch})
        if (!n->ok()) {
            fprintf(stderr, "input-bench: %s\n", n->why().c_str());
            return 1;
        }
    ota_test::TslibFiles ts;
    if (!ota_test::WriteTslibFiles(dir, &ts, &why)) {
        fprintf(stderr, "input-bench: %s\n", why.c_str());
        return 1;
    }
    bool with_keys = false;
    if (sandboxed) {
        std::ofstream(dir + "/layout.kl") << ota_test::KeyLayoutText();
        with_keys = ota_test::BindOver(dir + "/layout.kl", ota_test::kKeyLayoutPath, true);
    }
    g_key = ota_test::LayoutKeyNamed("OK");
    const std::string cfg = dir + "/MiniGUI.cfg";
    std::ofstream(cfg) << "[system]\ngal_engine=dummy\nial_engine=veltokeytslib\n"
                       << "mdev0=" << power.path() << "\nmdev1=" << keys.path()
                       << "\nmdev2=" << touch.path() << "\nmtype=none\n"
                       << "[dummy]\ndefaultmode=580x154-32bpp\n"
                       << "[event]\ntimeoutusec=300000\nrepeatusec=50000\n"
                       << "[mouse]\ndblclicktime=300\nclicktm=0\n"
                       << "[kpf]\nfont_number=0\n[rawbitmapfonts]\nfont_number=0\n";
    setenv("MG_CFG_FILE", cfg.c_str(), 1);
    setenv("TSLIB_CONFFILE", ts.conf.c_str(), 1);
    setenv("TSLIB_CALIBFILE", ts.calib.c_str(), 1);
    for (const char* name : {"MG_IAL_ENGINE", "MG_MDEV", "MG_DOUBLEIAL_ENGINE", "MG_TS_REVERSED",
                             "TS_DELAY", "MOSE_MOVE_ADJUST"})
        unsetenv(name);

    std::vector<Kind> kinds;
    if (with_keys)
        kinds.push_back(Kind{"key", &keys, ota_test::KeyReport(0, 0).size(), KeyRecord,
                             IsKeyMessage, LWETYPE_KEY, KeyEvent});
    kinds.push_back(Kind{"touch", &touch, ota_test::TouchkitRecord(false, 0, 0).size(), TouchRecord,
                         IsTouchMessage, LWETYPE_MOUSE, TouchEvent});

    // Interleaved rounds: the bare loop while the window system is down, then the same number
    // of events through it; the last session also measures the event thread's CPU.
    const int kRounds = 10;
    std::vector<std::vector<double>> bare(kinds.size());
    std::vector<Series> through(kinds.size());
    mg_SetEventParser(TimedParser);
    bool ok = true;
    int64_t idle_ns = -1, bare_idle_ns = -1, stream_ns = -1;
    double idle_wall = 0, stream_wall = 0;
    for (int round = 0; round < kRounds && ok; ++round) {
        const int n = events / kRounds + (round < events % kRounds ? 1 : 0);
        for (size_t k = 0; k < kinds.size(); ++k) {
            Drain(kinds[k].node);
            std::vector<double> b = BareLoop(kinds[k], n);
            bare[k].insert(bare[k].end(), b.begin(), b.end());
        }
        HWND h = StartGui();
        if (h == HWND_INVALID)
            return 1;
        PumpFor(h, 100);
        for (size_t k = 0; k < kinds.size() && ok; ++k)
            ok = Pipeline(h, kinds[k], n, &through[k]);
        if (ok && round == kRounds - 1) {
            std::atomic<bool> idle_done{false};
            std::thread bare_idle(BareIdle, std::vector<int>{power.fd(), keys.fd(), touch.fd()},
                                  &idle_done);
            PumpFor(h, 100);  // the reference thread has started and named itself
            int64_t cpu0 = ThreadCpuNs("GUIEventLoop"), bare0 = ThreadCpuNs(kBareIdle);
            int64_t wall0 = NowNs();
            PumpFor(h, idle_s * 1000);
            idle_ns = ThreadCpuNs("GUIEventLoop") - cpu0;
            bare_idle_ns = ThreadCpuNs(kBareIdle) - bare0;
            idle_wall = static_cast<double>(NowNs() - wall0);
            idle_done.store(true);
            bare_idle.join();

            std::atomic<bool> streamed{false};
            cpu0 = ThreadCpuNs("GUIEventLoop");
            wall0 = NowNs();
            std::thread stream(TouchStream, &touch, stream_s, &streamed);
            while (!streamed.load())
                PumpFor(h, 100);
            stream.join();
            stream_ns = ThreadCpuNs("GUIEventLoop") - cpu0;
            stream_wall = static_cast<double>(NowNs() - wall0);
        }
        TerminateGUI(0);
    }
    mg_SetEventParser(nullptr);
    if (with_keys)
        ota_test::Unbind(ota_test::kKeyLayoutPath);
    if (!ok || idle_ns < 0 || stream_ns < 0) {
        fprintf(stderr, "input-bench: the run did not complete\n");
        return 1;
    }

    printf("input-bench: %d events of each kind; microseconds from the write to the node\n",
           events);
    printf("  %-27s %9s %9s\n", "", "median", "p99");
    double worst_p99 = 0;
    const char* worst_kind = "";
    for (size_t k = 0; k < kinds.size(); ++k) {
        Figures b = Of(bare[k]);
        std::string name = kinds[k].name;
        Figures window = Of(through[k].window);
        PrintRow((name + ": bare read").c_str(), b, nullptr);
        PrintRow((name + ": read by the engine").c_str(), Of(through[k].read), &b);
        PrintRow((name + ": desktop queue").c_str(), Of(through[k].queued), &b);
        PrintRow((name + ": window").c_str(), window, &b);
        if (window.p99 >= worst_p99) {
            worst_p99 = window.p99;
            worst_kind = kinds[k].name;
        }
    }
    if (!with_keys)
        printf("  (keys not measured: the key layout needs the sandbox)\n");
    printf("  (the ratios to the bare read are information, not a goal)\n");
    const double idle_share = static_cast<double>(idle_ns) / idle_wall * 100;
    printf("event thread CPU: idle %.2f ms over %.1f s = %.4f %% of a core\n",
           static_cast<double>(idle_ns) / 1e6, idle_wall / 1e9, idle_share);
    printf(
        "  bare select loop with the same 0.3 s time-out: %.2f ms = %.4f %%; ratio %.2f\n",
        static_cast<double>(bare_idle_ns) / 1e6,
        static_cast<double>(bare_idle_ns) / idle_wall * 100,
        bare_idle_ns > 0 ? static_cast<double>(idle_ns) / static_cast<double>(bare_idle_ns) : 0.0);
    printf("event thread CPU: 200 Hz touch stream %.2f ms over %.1f s = %.3f %% of a core\n",
           static_cast<double>(stream_ns) / 1e6, stream_wall / 1e9,
           static_cast<double>(stream_ns) / stream_wall * 100);
    char what[160];
    snprintf(what, sizeof what,
             "latency: p99 from the write to the window %.1f us for %s, goal < %.0f us", worst_p99,
             worst_kind, kLatencyGoalUs);
    PrintGoal(worst_p99 < kLatencyGoalUs, what);
    snprintf(what, sizeof what, "idle CPU: %.4f %% of a core, goal < %.1f %%", idle_share,
             kIdleGoalPercent);
    PrintGoal(idle_share < kIdleGoalPercent, what);
    if (!sandboxed) {
        unlink(cfg.c_str());
        unlink(ts.conf.c_str());
        unlink(ts.calib.c_str());
    }
    return 0;
}
