/*
 * Keeps the sandbox's process-wide state behind one mutex and passes mount requests to the setup
 * layer only once the sandbox exists. EnterSandbox runs the setup steps once and caches both the
 * outcome and the reason for any failure. InSandbox and ScratchDir read that cache, and BindOver,
 * Unbind and MountSmallTmpfs refuse to act until it reports success; they then hold the mutex
 * across each setup call, so the setup layer's registries change one call at a time. Capture
 * redirects descriptors 1 and 2 into memory files.
 */
#include "sandbox.h"

#include "sandbox_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

namespace ota_test {
namespace {

std::mutex state_mutex;
// Set on the first EnterSandbox call whatever its outcome, so a failed setup is never retried.
bool tried = false;
bool made = false;
// Failure text from the first setup step that fails; it stays empty on success.
std::string reason;
std::string scratch;
// Descriptor of the host root; it is -1 before EnterSandbox or if that open fails, and the Host
// functions then fall back to plain paths.
int host_root = -1;

bool Report(const char* what, const std::string& why) {
    fprintf(stderr, "%s: %s\n", what, why.c_str());
    return false;
}

}  // namespace

bool EnterSandbox(std::string* why) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!tried) {
        tried = true;
        // It is opened before Unshare so path walks from it stay in the host's mount tree and
        // never see mounts made in the new namespace.
        host_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Propagation must be private before anything is mounted; each later step only
        // changes this namespace.
        made = setup::Unshare(0, &reason) && setup::MakePrivate(&reason) &&
               setup::MountDev(&reason) && setup::DropSysBoot(&reason);
        // Only a full success publishes the scratch directory, so ScratchDir returns an empty
        // string otherwise.
        if (made)
            scratch = setup::kScratchDir;
    }
    if (!made && why != nullptr)
        *why = reason;
    return made;
}

bool InSandbox() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return made;
}

const std::string& ScratchDir() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return scratch;
}

bool BindOver(const std::string& source, const std::string& target, bool read_only) {
    if (!InSandbox())
        return Report("BindOver", "not in the sandbox; refusing to bind over " + target);
    // InSandbox has already released the mutex at this point; std::mutex is not recursive, so
    // taking it inside that call would deadlock.
    std::lock_guard<std::mutex> lock(state_mutex);
    std::string why;
    if (!setup::Bind(source, target, read_only, false, &why))
        return Report("BindOver", why);
    return true;
}

bool Unbind(const std::string& target) {
    if (!InSandbox())
        return Report("Unbind", "not in the sandbox; refusing to unmount " + target);
    std::lock_guard<std::mutex> lock(state_mutex);
    std::string why;
    if (!setup::Unbind(target, &why))
        return Report("Unbind", why);
    return true;
}

bool MountSmallTmpfs(const std::string& dir, size_t bytes) {
    if (!InSandbox())
        return Report("MountSmallTmpfs", "not in the sandbox; refusing to mount at " + dir);
    std::lock_guard<std::mutex> lock(state_mutex);
    std::string why;
    if (!setup::MountTmpfs(dir, bytes, &why))
        return Report("MountSmallTmpfs", why);
    return true;
}

namespace {

std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // pread reads from offset 0 because the writes made during capture left the file offset at
        // the end.
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

void FlushAll() {
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
}

}  // namespace

Output Capture(const std::function<void()>& fn) {
    Output result;
    FlushAll();
    // A buffer of our own resets the stream's pointers, so line mode applies at once.
    static char line_buffer[BUFSIZ];
    setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
    int out_file = memfd_create("ota-capture-out", MFD_CLOEXEC);
    int err_file = memfd_create("ota-capture-err", MFD_CLOEXEC);
    int saved_out = dup(STDOUT_FILENO);
    int saved_err = dup(STDERR_FILENO);
    // On any setup failure the descriptors opened so far are closed, fn still runs with its output
    // going to the real streams, and both strings come back empty.
    if (out_file < 0 || err_file < 0 || saved_out < 0 || saved_err < 0) {
        ADD_FAILURE() << "Capture: cannot set up the capture: " << strerror(errno);
        for (int fd : {out_file, err_file, saved_out, saved_err})
            if (fd >= 0)
                close(fd);
        fn();
        return result;
    }
    dup2(out_file, STDOUT_FILENO);
    dup2(err_file, STDERR_FILENO);
    fn();
    // Flushing before the descriptors are restored sends text still held in stdio or iostream
    // buffers into the memory files rather than to the real streams.
    FlushAll();
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    result.out = ReadAll(out_file);
    result.err = ReadAll(err_file);
    close(out_file);
    close(err_file);
    return result;
}

namespace {

std::string Relative(const std::string& path) {
    size_t start = path.find_first_not_of('/');
    // Strips leading slashes so the path resolves relative to host_root; "/" and "///" become ".",
    // which is the root itself.
    return start == std::string::npos ? "." : path.substr(start);
}

}  // namespace

bool HostExists(const std::string& path) {
    if (host_root < 0)
        return access(path.c_str(), F_OK) == 0;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a dangling symlink count as existing.
    return fstatat(host_root, Relative(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool HostRead(const std::string& path, std::string* text) {
    int fd = host_root < 0 ? open(path.c_str(), O_RDONLY | O_CLOEXEC)
                           : openat(host_root, Relative(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // text is cleared only after a successful open, so a missing file leaves it untouched.
    text->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text->append(buf, static_cast<size_t>(n));
    close(fd);
    // Returns true only when the loop stopped at end of file; after a read error it returns false
    // and keeps the text read so far.
    return n == 0;
}

}  // namespace ota_test
