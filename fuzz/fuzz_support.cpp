// Helpers of the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Stays -1 until the first fuzz_input_path call opens the scratch file; after that the same
// descriptor and path are reused for the rest of the process.
int scratch_fd = -1;
char scratch_path[4096];

void remove_scratch() {
    unlink(scratch_path);
}

void open_scratch() {
    // A memfd is tried first, but its /proc/self/fd path must also open for reading; when it does
    // not, the memfd is closed and a mkstemp file in TMPDIR (or /tmp when TMPDIR is unset or
    // empty) is used instead.
    scratch_fd = memfd_create("ota-fuzz-input", MFD_CLOEXEC);
    if (scratch_fd >= 0) {
        snprintf(scratch_path, sizeof scratch_path, "/proc/self/fd/%d", scratch_fd);
        if (access(scratch_path, R_OK) == 0)
            return;
        close(scratch_fd);
    }
    const char* dir = getenv("TMPDIR");
    snprintf(scratch_path, sizeof scratch_path, "%s/ota-fuzz-XXXXXX", dir && *dir ? dir : "/tmp");
    scratch_fd = mkstemp(scratch_path);
    if (scratch_fd < 0) {
        perror("fuzz: scratch file");
        abort();
    }
    // Registered only for the mkstemp file.
    atexit(remove_scratch);
}

}  // namespace

const char* fuzz_input_path(const uint8_t* data, size_t size) {
    if (scratch_fd < 0)
        open_scratch();
    // Truncating first keeps a shorter input from leaving the previous input's tail behind.
    if (ftruncate(scratch_fd, 0) != 0) {
        perror("fuzz: truncate scratch file");
        abort();
    }
    size_t done = 0;
    while (done < size) {
        // Writes at explicit offsets and loops over short writes.
        ssize_t n = pwrite(scratch_fd, data + done, size - done, (off_t)done);
        if (n <= 0) {
            perror("fuzz: write scratch file");
            abort();
        }
        done += (size_t)n;
    }
    return scratch_path;
}

void fuzz_touch(const void* buf, size_t size) {
    // Volatile reads are never left out.
    const volatile unsigned char* p = static_cast<const volatile unsigned char*>(buf);
    for (size_t i = 0; i < size; i++)
        (void)p[i];
}
