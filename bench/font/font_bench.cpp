// font_bench [ROUNDS] [TEXT]: unpacks the demo's packed font with extract_first_7z_entry and
// with "7zz e -so" in ROUNDS interleaved rounds (31 by default), printing the medians and the
// time ratio, raw and less 7zz's process start-up (goal: at most 1.3), then starts the window
// system with the plain font and times the first DrawText of TEXT (goal: under 5 ms).
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gui/gdi.h"
#include "gui/minigui.h"
#include "guiport/font/un7z.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Standard output and error sent to /dev/null until restore().
struct Silence {
    int saved_out = -1, saved_err = -1;
    void start() {
        fflush(nullptr);
        saved_out = dup(1);
        saved_err = dup(2);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }
    void restore() {
        fflush(nullptr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
    }
};

// Runs argv (looked up in PATH) with its output on /dev/null; its exit status, or -1.
int run_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// One timed run of "7zz e -so ARCHIVE"; -1 when it fails.
double time_7zz(const std::string& archive) {
    Clock::time_point start = Clock::now();
    if (run_quiet({"7zz", "e", "-so", archive}) != 0)
        return -1;
    return ms_since(start);
}

// A one-byte archive made by 7zz in dir: its path, or "" when 7zz fails.
std::string make_one_byte_archive(const std::string& dir) {
    std::string one = dir + "/one", archive = dir + "/one.7z";
    FILE* f = fopen(one.c_str(), "wb");
    if (f == nullptr)
        return "";
    fputc('x', f);
    fclose(f);
    if (run_quiet({"7zz", "a", "-t7z", archive, one}) != 0)
        return "";
    return archive;
}

// Unpack: the unpacker in this process against 7zz, a process per run, interleaved; 7zz's
// start-up is its time on a one-byte archive, measured in the same rounds.
int bench_unpack(const std::string& archive, int rounds) {
    char dir_template[] = "/tmp/font_bench-XXXXXX";
    if (access(archive.c_str(), R_OK) != 0 || mkdtemp(dir_template) == nullptr) {
        printf("unpack: skipped (no %s or no temporary folder)\n", archive.c_str());
        return 0;
    }
    const std::string dir = dir_template;
    const std::string one_byte = make_one_byte_archive(dir);
    std::vector<unsigned char> dest(0x300000);
    std::vector<double> ours, theirs, start_up;
    int size = 0;
    bool failed = one_byte.empty();
    Silence silence;
    silence.start();
    for (int i = -1; i < rounds && !failed; i++) {  // round -1 warms the page cache
        size = (int)dest.size();
        Clock::time_point start = Clock::now();
        failed = extract_first_7z_entry(archive.c_str(), dest.data(), &size) != 0;
        double t = ms_since(start);
        double t7 = time_7zz(archive), t1 = time_7zz(one_byte);
        failed = failed || t7 < 0 || t1 < 0;
        if (i >= 0) {
            ours.push_back(t);
            theirs.push_back(t7);
            start_up.push_back(t1);
        }
    }
    silence.restore();
    unlink((dir + "/one").c_str());
    unlink((dir + "/one.7z").c_str());
    rmdir(dir.c_str());
    if (failed) {
        printf("unpack: failed (extract_first_7z_entry, or 7zz missing or failing)\n");
        return 1;
    }
    double o = median(ours), t = median(theirs), s = median(start_up);
    printf(
        "unpack %s (%d bytes), medians of %d rounds: extract_first_7z_entry %.2f ms, "
        "7zz e -so %.2f ms, 7zz start-up (one-byte archive) %.2f ms\n",
        archive.c_str(), size, rounds, o, t, s);
    if (t - s > 0) {
        printf("unpack ratio: raw %.2f, start-up corrected %.2f (goal <= 1.3)\n", o / t,
               o / (t - s));
        printf("goal met: %s (start-up corrected unpack ratio <= 1.3)\n",
               o / (t - s) <= 1.3 ? "yes" : "no");
    } else {
        printf("unpack ratio: raw %.2f, start-up corrected n/a (start-up >= whole run)\n", o / t);
        printf("goal met: unknown (no corrected unpack ratio)\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = OTA_FONT_DIR;
    int rounds = argc > 1 ? atoi(argv[1]) : 31;
    if (rounds < 1)
        rounds = 1;
    const char* text = argc > 2 ? argv[2]
                                : "\xE6\xAD\xA3\xE5\x9C\xA8\xE5\x8D\x87\xE7\xBA\xA7\xEF\xBC\x8C"
                                  "\xE8\xAF\xB7\xE5\x8B\xBF\xE6\x96\xAD\xE7\x94\xB5 OTA Update 99%";
    int failed = bench_unpack(dir + "/velto-16.7z", rounds);

    std::string cfg = dir + "/MiniGUI.cfg";
    if (access(cfg.c_str(), R_OK) != 0) {
        printf("draw: skipped (no %s)\n", cfg.c_str());
        return failed;
    }
    setenv("MG_CFG_FILE", cfg.c_str(), 1);
    const char* gui_argv[] = {"font_bench", nullptr};
    Silence silence;
    silence.start();
    int rc = InitGUI(1, gui_argv);
    silence.restore();
    if (rc != 0) {
        printf("draw: InitGUI failed with %d\n", rc);
        return 1;
    }
    PLOGFONT font = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'S', 'n', 'n', 26, 0);
    if (!font) {
        printf("draw: no kpf font\n");
        TerminateGUI(1);
        return 1;
    }
    SelectFont(HDC_SCREEN, font);
    RECT rc_text = {0, 0, 580, 154};
    Clock::time_point start = Clock::now();
    DrawText(HDC_SCREEN, text, -1, &rc_text, DT_CENTER);
    double first = ms_since(start);
    printf("draw: first DrawText of \"%s\" with the plain font at size 26: %.3f ms (goal < 5)\n",
           text, first);
    printf("goal met: %s (first DrawText < 5 ms)\n", first < 5.0 ? "yes" : "no");
    SelectFont(HDC_SCREEN, nullptr);
    DestroyLogFont(font);
    TerminateGUI(0);
    return failed;
}
