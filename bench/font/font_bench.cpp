// font_bench [ROUNDS] [TEXT]: unpacks the demo's packed font with extract_first_7z_entry and
// with "7zz e -so", printing the time ratio (goal: at most 1.3), then starts the window system
// with the plain font and times the first DrawText of TEXT (goal: under 5 ms).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// The unpacker with its lines sent to /dev/null.
double time_unpacker(const std::string& archive, int rounds, int* size) {
    std::vector<unsigned char> dest(0x300000);
    fflush(nullptr);
    int saved_out = dup(1), saved_err = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; i++) {
        *size = (int)dest.size();
        extract_first_7z_entry(archive.c_str(), dest.data(), size);
    }
    double ms = ms_since(start);
    fflush(nullptr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(null_fd);
    return ms;
}

double time_7zz(const std::string& archive, int rounds) {
    std::string cmd = "7zz e -so '" + archive + "' >/dev/null 2>&1";
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; i++) {
        if (system(cmd.c_str()) != 0)
            return -1;
    }
    return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = OTA_FONT_DIR;
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    if (rounds < 1)
        rounds = 1;
    const char* text = argc > 2 ? argv[2]
                                : "\xE6\xAD\xA3\xE5\x9C\xA8\xE5\x8D\x87\xE7\xBA\xA7\xEF\xBC\x8C"
                                  "\xE8\xAF\xB7\xE5\x8B\xBF\xE6\x96\xAD\xE7\x94\xB5 OTA Update 99%";
    std::string archive = dir + "/velto-16.7z";
    if (access(archive.c_str(), R_OK) == 0 && system("command -v 7zz >/dev/null 2>&1") == 0) {
        int size = 0;
        time_unpacker(archive, 1, &size);  // warm the page cache
        time_7zz(archive, 1);
        double ours = time_unpacker(archive, rounds, &size);
        double theirs = time_7zz(archive, rounds);
        printf(
            "unpack %s (%d bytes), %d rounds: extract_first_7z_entry %.2f ms/round, "
            "7zz e -so %.2f ms/round, ratio %.2f (goal <= 1.3)\n",
            archive.c_str(), size, rounds, ours / rounds, theirs / rounds, ours / theirs);
    } else {
        printf("unpack: skipped (no %s or no 7zz)\n", archive.c_str());
    }

    std::string cfg = dir + "/MiniGUI.cfg";
    if (access(cfg.c_str(), R_OK) != 0) {
        printf("draw: skipped (no %s)\n", cfg.c_str());
        return 0;
    }
    setenv("MG_CFG_FILE", cfg.c_str(), 1);
    const char* gui_argv[] = {"font_bench", nullptr};
    fflush(nullptr);
    int saved_out = dup(1), saved_err = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    int rc = InitGUI(1, gui_argv);
    fflush(nullptr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(null_fd);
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
    SelectFont(HDC_SCREEN, nullptr);
    DestroyLogFont(font);
    TerminateGUI(0);
    return 0;
}
