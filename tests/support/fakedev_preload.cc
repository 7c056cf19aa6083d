// LD_PRELOAD form of the fake devices: configured from $FAKEDEV_CONFIG at load time, logging
// every intercepted call to $FAKEDEV_LOG.
#include "fakedev.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void LoadFakedevConfig() {
    const char* log = getenv("FAKEDEV_LOG");
    if (log != nullptr && *log != '\0')
        fakedev_set_log_file(log);
    const char* config = getenv("FAKEDEV_CONFIG");
    if (config == nullptr || *config == '\0')
        return;
    char err[512];
    if (fakedev_load_config(config, err, sizeof err) != 0) {
        // A half-configured fake would mislead the test: stop before the program runs.
        fprintf(stderr, "fakedev: %s\n", err);
        _exit(125);
    }
}

}  // namespace
