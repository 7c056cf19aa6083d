// ota-fakemodem: the fake modem and the reset control for a run by hand (the demo's modem run).
//   ota-fakemodem MISC_DIR [normal|echo|slow:MS]
// Prints "slave /dev/pts/N" once the pty is up, serves until SIGTERM or SIGINT, then prints the
// lines the modem received and the reset-control timeline, with times in ms from the start.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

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
    for (const ota_test::TimelineEvent& e : modem.ReceivedLines())
        printf("%7lld ms  modem got  %s\n", MsFrom(start, e.at), e.text.c_str());
    for (const ota_test::TimelineEvent& e : reset.Events())
        printf("%7lld ms  reset/tool %s\n", MsFrom(start, e.at), e.text.c_str());
    return 0;
}
