// The configuration file of the preload form, read in-process.
#include "fakedev.h"
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctype.h>

#include <fstream>
#include <ostream>
#include <string>

namespace {

// Returns where the test's files go: the sandbox's scratch directory inside the sandbox, otherwise
// googletest's temporary directory.
std::string Dir() {
    return ota_test::InSandbox() ? ota_test::ScratchDir() : testing::TempDir();
}

class FakedevConfig : public testing::Test {
  protected:
    // Every test starts and ends with fakedev_reset, so registrations, rules and logged calls from
    // one test cannot reach the next.
    void SetUp() override {
        fakedev_reset();
        config_ = Dir() + "/fakedev.conf";
        mtd_ = Dir() + "/config-mtd";
        fb_ = Dir() + "/config-fb";
        file_ = Dir() + "/config-file";
        // The file node must already exist before Load, because a "file" line for a missing path
        // is refused with "cannot register ...: No such file or directory".
        std::ofstream(file_) << "";
    }
    void TearDown() override {
        fakedev_reset();
        // TearDown resets the fakes before unlinking, so no registration still names a removed
        // path.
        for (const std::string& p : {config_, mtd_, fb_, file_})
            unlink(p.c_str());
    }
    // Loads text as a configuration; returns the error text ("" on success).
    std::string Load(const std::string& text) {
        // Writes the text, loads it, and checks the contract that a return of 0 comes with an
        // empty message and a failure with a non-empty one. The buffer starts empty, so a success
        // that writes nothing still returns "".
        std::ofstream(config_) << text;
        char err[512] = "";
        int rc = fakedev_load_config(config_.c_str(), err, sizeof err);
        EXPECT_EQ(rc == 0, err[0] == '\0') << err;
        return err;
    }
    std::string config_, mtd_, fb_, file_;
};

TEST_F(FakedevConfig, RegistersWhatItNames) {
    // The text has a comment line, a blank line and one line of each kind. Numbers may be hex or
    // decimal. An errno may be a name or a number, and a request may be a name or hex. "*" stands
    // for any device.
    ASSERT_EQ(Load("# flash\n"
                   "mtd " +
                   mtd_ +
                   " size=0x20000 erasesize=65536 type=3 flags=0xc00 "
                   "region=0,0x10000,2 region=0x20000,4096,0\n"
                   "\n"
                   "fb " +
                   fb_ +
                   " xres=480 yres=272 bpp=32 yres_virtual=544 yoffset=272\n"
                   "file " +
                   file_ +
                   "\n"
                   "fail " +
                   mtd_ +
                   " MEMERASE errno=EIO count=1\n"
                   "fail * 0x4606 errno=22\n"
                   "short " +
                   file_ + " max=2 count=1\n"),
              "");
    int fd = open(mtd_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    mtd_info_user info{};
    EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 0x20000u);
    EXPECT_EQ(info.erasesize, 0x10000u);
    // writesize is not given on the mtd line, so the 1 here is the value the loader fills in.
    EXPECT_EQ(info.writesize, 1u);  // default
    int regions = 0;
    EXPECT_EQ(ioctl(fd, MEMGETREGIONCOUNT, &regions), 0);
    EXPECT_EQ(regions, 2);
    // The fail rule has count=1, so only the first erase fails and the second one succeeds.
    erase_info_user e{0, 0x20000};
    EXPECT_EQ(ioctl(fd, MEMERASE, &e), -1);
    EXPECT_EQ(ioctl(fd, MEMERASE, &e), 0);
    close(fd);

    fd = open(fb_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    fb_fix_screeninfo fix{};
    fb_var_screeninfo var{};
    EXPECT_EQ(ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
    // line_length is xres 480 times 32 bpp / 8, which is 1920. smem_len is 1920 times yres_virtual
    // 544, which is 1,044,480 bytes.
    EXPECT_EQ(fix.line_length, 1920u);
    EXPECT_EQ(fix.smem_len, 1920u * 544);
    EXPECT_EQ(ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.yoffset, 272u);
    // With bpp=32 and no colour keys, red is expected at bit offset 16.
    EXPECT_EQ(var.red.offset, 16u);
    errno = 0;
    // yoffset 272 plus yres 272 fits in yres_virtual 544, yet this pan is expected to fail with
    // EINVAL.
    EXPECT_EQ(ioctl(fd, FBIOPAN_DISPLAY, &var), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);

    // The node was created empty. Its size of 4 bounds the writes, because a write at the end of a
    // file node is refused.
    ASSERT_EQ(truncate(file_.c_str(), 4), 0);  // a file node keeps its size
    fd = open(file_.c_str(), O_WRONLY);
    // The short rule has max=2 and count=1. The first write stores only "ab". The second write, at
    // position 2, is full-length because the rule is used up.
    EXPECT_EQ(write(fd, "abcd", 4), 2);
    EXPECT_EQ(write(fd, "cd", 2), 2);
    close(fd);
}

TEST_F(FakedevConfig, CaptureKeyNamesTheFramesFolder) {
    std::string frames = Dir() + "/config-frames";
    // The capture folder must exist: a missing one is a load error ("fb capture directory ...").
    mkdir(frames.c_str(), 0755);
    ASSERT_EQ(Load("fb " + fb_ + " xres=4 yres=2 capture=" + frames + "\n"), "");
    int fd = open(fb_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    fb_var_screeninfo var{};
    EXPECT_EQ(ioctl(fd, FBIOPAN_DISPLAY, &var), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat((frames + "/frame-0000.raw").c_str(), &st), 0);
    // yres_virtual defaults to yres here, so the frame is xres 4 times 4 bytes times 2 rows, which
    // is 32 bytes.
    EXPECT_EQ(st.st_size, 4 * 4 * 2);
    std::ifstream log(frames + "/frames.log");
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(line.compare(0, 24, "frame-0000.raw realtime="), 0) << line;
    EXPECT_FALSE(std::getline(log, line));
    for (const char* name : {"/frame-0000.raw", "/frames.log"})
        unlink((frames + name).c_str());
    rmdir(frames.c_str());
}

struct BadConfig {
    const char* text;  // @ stands for a registered mtd path
    const char* error;
};

// Stable, readable test names (CTest shows the parameter).
void PrintTo(const BadConfig& c, std::ostream* os) {
    // The shown name is taken from at most the first 48 characters of the error, with each
    // non-alphanumeric character turned into '_'. The cast keeps isalnum defined for bytes above
    // 127.
    std::string name;
    for (const char* p = c.error; *p != '\0' && name.size() < 48; ++p)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    *os << name;
}

class FakedevBadConfig : public FakedevConfig, public testing::WithParamInterface<BadConfig> {};

TEST_P(FakedevBadConfig, NamesTheLineAndTheProblem) {
    // The leading mtd line registers mtd_, so "fail" and "short" cases that use '@' name a
    // registered path.
    std::string text = std::string("mtd ") + mtd_ + " size=4096 erasesize=4096\n" + GetParam().text;
    size_t at;
    while ((at = text.find('@')) != std::string::npos)
        text.replace(at, 1, mtd_);
    std::string err = Load(text);
    // Errors are expected in the form "<config path>:<line>: <problem>".
    EXPECT_EQ(err, config_ + ":2: " + GetParam().error);
}

// Values must fit their fields (0x100000000 is one past 32 bits). A region needs exactly three
// comma-separated numbers. An errno must be nonzero and known. A count below -1 is refused. A fail
// path must be registered by an earlier line.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakedevBadConfig,
    testing::Values(
        BadConfig{"disk /x\n", "unknown line kind \"disk\""},
        BadConfig{"mtd\n", "\"mtd\" needs a path"},
        BadConfig{"mtd /dev/shm/x erasesize=4096\n", "mtd needs size=<n> greater than 0"},
        BadConfig{"mtd /dev/shm/x size=4096\n", "mtd needs erasesize=<n> greater than 0"},
        BadConfig{"mtd /dev/shm/x size=-1 erasesize=1\n", "bad value \"-1\" for size"},
        BadConfig{"mtd /dev/shm/x size=0x100000000 erasesize=1\n",
                  "bad value \"0x100000000\" for size"},
        BadConfig{"mtd /dev/shm/x size=12abc erasesize=1\n", "bad value \"12abc\" for size"},
        BadConfig{"mtd /dev/shm/x size=1 erasesize=1 type=256\n", "bad value \"256\" for type"},
        BadConfig{"mtd /dev/shm/x size=1 erasesize=1 colour=red\n", "unknown mtd key \"colour\""},
        BadConfig{"mtd /dev/shm/x size=1 erasesize=1 region=1,2\n",
                  "bad region \"1,2\" (offset,erasesize,numblocks)"},
        BadConfig{"mtd /dev/shm/x size\n", "expected key=value, got \"size\""},
        BadConfig{"mtd /no/such/dir/x size=1 erasesize=1\n",
                  "cannot register /no/such/dir/x: No such file or directory"},
        BadConfig{"fb /dev/shm/x yres=272\n", "fb needs xres=<n> and yres=<n> between 1 and 16384"},
        BadConfig{"fb /dev/shm/x xres=480 yres=272 bpp=12\n", "fb bpp must be 8, 16, 24 or 32"},
        BadConfig{"fb /dev/shm/x xres=480 yres=272 depth=1\n", "unknown fb key \"depth\""},
        BadConfig{"fb /dev/shm/x xres=480 yres=272 line_length=100\n",
                  "fb line_length shorter than xres_virtual x bpp / 8"},
        BadConfig{"fb /dev/shm/x xres=480 yres=272 yres_virtual=100\n",
                  "fb virtual resolution smaller than the visible one or too large"},
        BadConfig{"fb /dev/shm/x xres=480 yres=272 capture=\n", "bad value \"\" for capture"},
        BadConfig{"fb /dev/shm/x xres=480 yres=272 capture=/no/such/dir\n",
                  "fb capture directory /no/such/dir: No such file or directory"},
        BadConfig{"file /no/such/file\n",
                  "cannot register /no/such/file: No such file or directory"},
        BadConfig{"file @ extra\n", "file takes only a path"},
        BadConfig{"fail @ MEMERASE\n", "fail needs <path|*> <request|write> errno=<n>"},
        BadConfig{"fail @ MEMSMASH errno=5\n",
                  "bad request \"MEMSMASH\" (a name, 0x<hex> or write)"},
        BadConfig{"fail @ write errno=0\n", "bad value \"0\" for errno"},
        BadConfig{"fail @ write errno=EWHAT\n", "bad value \"EWHAT\" for errno"},
        BadConfig{"fail @ write errno=5 count=-2\n", "bad value \"-2\" for count"},
        BadConfig{"fail /dev/other write errno=5\n",
                  "fail names /dev/other, which no earlier line registers"},
        BadConfig{"short @ count=1\n", "short needs max=<n>"},
        BadConfig{"short @ max=x\n", "bad value \"x\" for max"}));

TEST_F(FakedevConfig, MissingFileIsAnError) {
    char err[256] = "";
    EXPECT_EQ(fakedev_load_config((Dir() + "/none.conf").c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err), Dir() + "/none.conf:0: cannot open: No such file or directory");
}

}  // namespace
