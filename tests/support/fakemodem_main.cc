// ota-fakemodem: the fake modem and the reset control for a run by hand (the demo's modem run).
//   ota-fakemodem MISC_DIR [normal|echo|slow:MS]
// Prints "slave /dev/pts/N" once the pty is up, serves until SIGTERM or SIGINT, then prints one
// timeline, in ms from the start: the lines the modem received, the bytes it answered (echo,
// "+ZFLAG:" value, "OK", with \r and \n written out) and the reset-control lines.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_modem.h"

namespace {

volatile sig_atomic_t stop = 0;

void OnSignal(int) {
    stop = 1;
}

long long MsFrom(std::chrono::steady_clock::time_point start,
                 std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
}

// The bytes as text: \r, \n, \\ and other control bytes written out.
std::string Visible(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

struct Entry {
    std::chrono::steady_clock::time_point at;
    const char* what;
    std::string text;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: ota-fakemodem MISC_DIR [normal|echo|slow:MS]\n");
        return 2;
    }
    const std::string kind = argc == 3 ? argv[2] : "normal";
    ota_test::ModemScript script = ota_test::ModemScript::Normal();
    if (kind == "echo") {
        script = ota_test::ModemScript::Echoing();
    } else if (kind.rfind("slow:", 0) == 0) {
        script = ota_test::ModemScript::Slow(atoi(kind.c_str() + 5));
    } else if (kind != "normal") {
        fprintf(stderr, "ota-fakemodem: unknown script %s\n", kind.c_str());
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const auto start = std::chrono::steady_clock::now();
    ota_test::FakeModem modem(script);
    ota_test::ResetControl reset(argv[1]);
    if (!modem.ok() || !reset.ok()) {
        fprintf(stderr, "ota-fakemodem: %s\n",
                !modem.ok() ? modem.why().c_str() : reset.why().c_str());
        return 1;
    }
    printf("slave %s\n", modem.SlavePath().c_str());
    fflush(stdout);
    while (!stop)
        pause();
    reset.Stop();
    modem.Stop();
    std::vector<Entry> timeline;
    for (const ota_test::TimelineEvent& e : modem.ReceivedLines())
        timeline.push_back(Entry{e.at, "modem got ", e.text});
    for (const ota_test::TimelineEvent& e : modem.Sent())
        timeline.push_back(Entry{e.at, "modem sent", Visible(e.text)});
    for (const ota_test::TimelineEvent& e : reset.Events())
        timeline.push_back(Entry{e.at, "reset/tool", e.text});
    std::stable_sort(timeline.begin(), timeline.end(),
                     [](const Entry& a, const Entry& b) { return a.at < b.at; });
    for (const Entry& e : timeline)
        printf("%7lld ms  %s %s\n", MsFrom(start, e.at), e.what, e.text.c_str());
    return 0;
}
