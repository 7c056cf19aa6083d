/*
 * Test helpers for the font tests. TempDir makes a unique folder with mkdtemp under $TMPDIR or
 * /tmp and deletes the whole tree when destroyed. A second group of helpers moves byte vectors to
 * and from files, and an xorshift generator gives repeatable bytes. The 7zz helpers build shell
 * commands, putting paths through shell_quote. CapturedOutput points descriptors 1 and 2 at
 * unlinked temporary files from construction until stop(), which puts them back and reads the
 * text; out() and err() call stop() first.
 */
#include "tests/font/font_test_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fonttest {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp later replaces the six X's.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ota-font-XXXXXX";
    // mkdtemp writes into its argument, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // On failure path_ stays empty, which is why callers check path().empty(), and the destructor
    // then does nothing.
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload keeps removal failures from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    // trunc discards any old content; the stream state after the write reports a failed open or
    // write as false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return (bool)out;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // istreambuf_iterator takes raw bytes without skipping whitespace, and assign replaces
    // whatever *bytes held.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::vector<uint8_t> pseudo_random_bytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // Xorshift keeps a zero state at zero forever, so seed 0 becomes 1; seeds 0 and 1 therefore
    // give the same bytes.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each output byte is the top byte of the 32-bit state after one 13/17/5 xorshift step.
        out[i] = (uint8_t)(x >> 24);
    }
    return out;
}

std::string shell_quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        // An embedded quote closes the quoted text, adds an escaped quote and reopens it: it's
        // becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool have_7zz() {
    return system("command -v 7zz >/dev/null 2>&1") == 0;
}

bool run_7zz(const std::string& dir, const std::string& args) {
    // The args reach the shell unquoted, so callers quote them. The && runs 7zz only if the cd
    // succeeded, so relative names resolve inside dir.
    std::string cmd = "cd " + shell_quote(dir) + " && 7zz " + args + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

std::vector<std::string> list_7z(const std::string& archive) {
    std::vector<std::string> paths;
    std::string cmd = "7zz l -slt " + shell_quote(archive) + " 2>/dev/null";
    // -slt prints one "Key = value" line per property; errors are discarded.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return paths;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    pclose(p);
    // Entries follow the "----------" line; each starts with "Path = ".
    size_t start = text.find("\n----------\n");
    // Without the separator there is no entry list, so the result is empty.
    if (start == std::string::npos)
        return paths;
    std::istringstream lines(text.substr(start));
    std::string line;
    while (std::getline(lines, line)) {
        // The archive's own "Path = " line comes before the separator, so only entries are kept.
        if (line.compare(0, 7, "Path = ") == 0)
            paths.push_back(line.substr(7));
    }
    return paths;
}

namespace {

int capture_to_temp(int target, int* saved) {
    // Flushing first keeps text buffered before the capture out of the temporary file.
    fflush(nullptr);
    char name[] = "/tmp/ota-font-capture-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return -1;
    // Unlinking at once leaves nothing in /tmp; the file lives only while fd is open.
    unlink(name);
    *saved = dup(target);
    dup2(fd, target);
    return fd;
}

std::string finish_capture(int target, int fd, int saved) {
    if (fd < 0)
        return "";
    dup2(saved, target);
    close(saved);
    std::string text;
    // The writes left the shared offset at the end, so it is rewound before reading.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    close(fd);
    return text;
}

}  // namespace

CapturedOutput::CapturedOutput() {
    out_fd_ = capture_to_temp(STDOUT_FILENO, &saved_out_);
    err_fd_ = capture_to_temp(STDERR_FILENO, &saved_err_);
}

CapturedOutput::~CapturedOutput() {
    stop();
}

void CapturedOutput::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // Buffered stdio text must reach the temporary files before the descriptors are restored.
    fflush(nullptr);
    out_ = finish_capture(STDOUT_FILENO, out_fd_, saved_out_);
    err_ = finish_capture(STDERR_FILENO, err_fd_, saved_err_);
}

const std::string& CapturedOutput::out() {
    stop();
    return out_;
}

const std::string& CapturedOutput::err() {
    stop();
    return err_;
}

}  // namespace fonttest
