// Helpers of the font tests: a temporary folder, files, 7zz runs and captured output.
#ifndef TESTS_FONT_FONT_TEST_SUPPORT_H
#define TESTS_FONT_FONT_TEST_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace fonttest {

// A fresh folder under $TMPDIR (or /tmp), removed with its files at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool read_file(const std::string& path, std::vector<uint8_t>* bytes);
std::vector<uint8_t> pseudo_random_bytes(size_t size, uint32_t seed);

// Single-quotes text for the shell.
std::string shell_quote(const std::string& text);

// True when 7zz can be run.
bool have_7zz();
// Runs "7zz ARGS" in folder dir with its output discarded; true on exit status 0.
bool run_7zz(const std::string& dir, const std::string& args);
// The entry paths of an archive in 7zz's listing order ("7zz l -slt").
std::vector<std::string> list_7z(const std::string& archive);

// Captures what the process writes to standard output and standard error while it lives.
class CapturedOutput {
  public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    // Stops capturing; later calls return the same texts.
    void stop();
    const std::string& out();
    const std::string& err();

  private:
    int saved_out_ = -1;
    int saved_err_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool stopped_ = false;
    std::string out_;
    std::string err_;
};

}  // namespace fonttest

#endif
