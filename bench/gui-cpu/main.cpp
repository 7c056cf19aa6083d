// Runs the window system for a while (default 10 s) with one 580 x 154 window whose timer ticks
// once a second and repaints, then prints the CPU time each thread of the process used and the
// share of one core the library's threads took, against the budget of 1 %.
//
//   bench_gui_cpu [seconds]
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "gui/minigui.h"
#include "gui/window.h"

namespace {

// Seconds still to run; main sets it from the argument before the window exists, and each timer
// tick takes one off.
int ticks_left;

int BenchProc(HWND h, int message, WPARAM w, LPARAM l) {
    switch (message) {
        case MSG_CREATE:
            // The interval counts hundredths of a second, so 100 gives one tick a second; with
            // ticks_left at 10 the window closes after about ten ticks.
            SetTimer(h, 1, 100);
            return 0;
        case MSG_TIMER:
            // Each tick invalidates the whole client area with its background erased, which is the
            // repaint load being measured.
            InvalidateRect(h, nullptr, TRUE);
            // The close is posted to the queue, so this handler returns first and the close
            // arrives as a message of its own.
            if (--ticks_left <= 0)
                PostMessage(h, MSG_CLOSE, 0, 0);
            return 0;
        // Stops the timer, destroys the window and posts the quit message that makes GetMessage in
        // main return 0.
        case MSG_CLOSE:
            KillTimer(h, 1);
            DestroyMainWindow(h);
            PostQuitMessage(h);
            return 0;
        default:
            return DefaultMainWinProc(h, message, w, l);
    }
}

// Reads at most 511 bytes and ends them with a NUL, so longer content is cut off; returns false
// only when the file cannot be opened.
bool ReadFile(const std::string& path, std::string* text) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    *text = buf;
    return true;
}

// CPU nanoseconds of one thread: schedstat when the kernel has it, else stat's clock ticks.
double ThreadCpuMs(const std::string& task) {
    std::string text;
    // The first number in schedstat is time on the CPU in nanoseconds, so dividing by 1e6 gives
    // milliseconds.
    if (ReadFile(task + "/schedstat", &text))
        return strtod(text.c_str(), nullptr) / 1e6;
    if (!ReadFile(task + "/stat", &text))
        return 0;
    // The thread name inside the parentheses may hold spaces or ')', so the last ')' marks where
    // the fixed fields start; +2 skips ") ".
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state, then 10 more before utime and stime.
    if (sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
               &utime, &stime) != 2)
        return 0;
    // utime and stime are in clock ticks; at 100 ticks a second, 250 ticks give 250 * 1000 / 100 =
    // 2500 ms.
    return (double)(utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so the check below rejects it like any value
    // under 1.
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    if (seconds < 1) {
        fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    char dir[] = "/tmp/bench-gui-cpu-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    std::string cfg = std::string(dir) + "/MiniGUI.cfg";
    FILE* f = fopen(cfg.c_str(), "w");
    if (!f) {
        perror(cfg.c_str());
        return 1;
    }
    // The dummy graphics and input engines need no display or input devices, and the 580x154 mode
    // matches the window.
    fputs(
        "[system]\ngal_engine=dummy\nial_engine=dummy\nmdev0=\nmdev1=\nmdev2=\nmtype=none\n"
        "[dummy]\ndefaultmode=580x154-32bpp\n[event]\ntimeoutusec=300000\nrepeatusec=50000\n"
        "[kpf]\nfont_number=0\n[rawbitmapfonts]\nfont_number=0\n",
        f);
    fclose(f);
    // This must be set before InitGUI, which reads the configuration named here.
    setenv("MG_CFG_FILE", cfg.c_str(), 1);

    if (InitGUI(argc, argv) != 0)
        return 1;
    ticks_left = seconds;
    MAINWINCREATE mc = {};
    mc.dwStyle = WS_VISIBLE;
    mc.spCaption = "bench";
    mc.MainWindowProc = BenchProc;
    mc.lx = 0;
    mc.ty = 0;
    mc.rx = 580;
    mc.by = 154;
    mc.iBkColor = 0xFF000000;
    struct timespec t0, t1;
    // Wall time starts before the window is created, so creation and every tick fall inside it.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    HWND h = CreateMainWindow(&mc);
    if (h == HWND_INVALID) {
        TerminateGUI(1);
        return 1;
    }
    MSG msg;
    while (GetMessage(&msg, h))
        DispatchMessage(&msg);
    clock_gettime(CLOCK_MONOTONIC, &t1);

    // Measure while the library's threads still exist.
    double wall_ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    double lib_ms = 0;
    // The entries in /proc/self/task are named by the same ids gettid returns, so the entry equal
    // to this id is the thread running main.
    const long self = syscall(SYS_gettid);
    DIR* tasks = opendir("/proc/self/task");
    printf("%-16s %10s\n", "thread", "cpu ms");
    // If opendir fails, only the header is printed and lib_ms stays 0.
    for (struct dirent* e; tasks && (e = readdir(tasks));) {
        if (e->d_name[0] == '.')
            continue;
        std::string task = std::string("/proc/self/task/") + e->d_name, name;
        ReadFile(task + "/comm", &name);
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        double ms = ThreadCpuMs(task);
        bool gui_thread = atol(e->d_name) == self;
        printf("%-16s %10.2f%s\n", name.c_str(), ms, gui_thread ? "  (program's GUI thread)" : "");
        if (!gui_thread)
            lib_ms += ms;
    }
    if (tasks)
        closedir(tasks);
    // Clean-up and TerminateGUI run only after the loop above has read every thread.
    MainWindowThreadCleanup(h);
    TerminateGUI(0);
    unlink(cfg.c_str());
    rmdir(dir);

    // For example, 50 ms of library CPU over 10000 ms of wall time is 0.5 % of one core.
    double share = lib_ms / wall_ms * 100.0;
    printf("library threads: %.2f ms CPU over %.0f ms = %.3f %% of one core\n", lib_ms, wall_ms,
           share);
    // Dividing by the 1 % budget turns the share into a ratio, so 0.5 % gives 0.500.
    printf("ratio to the 1 %% budget: %.3f (below 1 meets it)\n", share / 1.0);
    printf("goal met: %s (library threads < 1 %% of one core)\n", share < 1.0 ? "yes" : "no");
    // The exit status is 0 whether or not the goal is met.
    return 0;
}
