// The modem port operations on ptys and plain files in the in-process sandbox: discovery over
// the fixed nodes, the raw set-up (read back through a tcsetattr interposer, since a pty forces
// CS8 and no parity), bounded reads and writes, close.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "modem/update_4g_module.h"
#include "sandbox.h"

namespace {

// The interposer and both readers take this lock around every access to applied.
std::mutex applied_lock;
std::vector<struct termios> applied;  // every record given to tcsetattr

}  // namespace

// Records the record, then lets the C library apply it.
extern "C" int tcsetattr(int fd, int action, const struct termios* t) {
    using Fn = int (*)(int, int, const struct termios*);
    // Looked up once, on the first call. RTLD_NEXT finds the C library's tcsetattr after this one,
    // so the record is applied unchanged; Pty's own raw set-up is recorded as well.
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    {
        std::lock_guard<std::mutex> guard(applied_lock);
        // The record is copied before the real call, so a record the driver rejects is still kept.
        applied.push_back(*t);
    }
    return next(fd, action, t);
}

namespace {

// Returns a zeroed termios when nothing was recorded, so field checks see zeros.
struct termios LastApplied() {
    std::lock_guard<std::mutex> guard(applied_lock);
    return applied.empty() ? termios{} : applied.back();
}

// Tests compare this count before and after a call to see whether the port was set up at all.
size_t AppliedCount() {
    std::lock_guard<std::mutex> guard(applied_lock);
    return applied.size();
}

// A pty pair: the test is the modem on the master and keeps a slave of its own open; the
// program opens the slave.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    // Any failing step leaves slave at -1, which SetUp asserts against. The test's own slave is
    // made raw so bytes pass unchanged; that call goes through the interposer too.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        path = ptsname(master);
        slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~Pty() {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};

// Counts open descriptors below 1024 by probing each with F_GETFD, which fails only on closed
// ones.
int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}

class Port : public testing::Test {
  protected:
    void SetUp() override {
        OTA_REQUIRE_SANDBOX();
        ASSERT_GE(pty_.slave, 0);
    }
    // Unbinds every node this test bound, so the next test sees the nodes unchanged.
    void TearDown() override {
        for (const std::string& t : bound_)
            ota_test::Unbind(t);
    }
    void Bind(const std::string& source, const std::string& target) {
        ASSERT_TRUE(ota_test::BindOver(source, target));
        bound_.push_back(target);
    }
    Pty pty_;
    std::vector<std::string> bound_;
    Update4GModule module_{HWND_INVALID};
};

// With no node bound nothing is found and the open fails, and binding the pty at /dev/ttyUSB2
// alone is enough for both. The set-up record is read from the interposer because a pty reports
// CS8 and no parity regardless.
TEST_F(Port, OnlyTheThirdNode) {
    EXPECT_EQ(module_.hasSerialPort(), 0);
    EXPECT_EQ(module_.openModemPort(), -1);
    EXPECT_EQ(module_.fd, -1);
    Bind(pty_.path, "/dev/ttyUSB2");
    EXPECT_EQ(module_.hasSerialPort(), 1);
    ASSERT_EQ(module_.openModemPort(), 0);
    ASSERT_GE(module_.fd, 0);
    // Blocking again, no controlling terminal, raw 115200 8N1 with VMIN = VTIME = 0.
    EXPECT_EQ(fcntl(module_.fd, F_GETFL) & O_NONBLOCK, 0);
    struct termios t = LastApplied();
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(B115200 | CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

    // Nothing sent yet: a read returns 0 at once; what the modem sends arrives.
    unsigned char buf[16];
    // With VMIN and VTIME at 0, a read returns 0 at once when no bytes are waiting. The 20 ms
    // pauses let the bytes cross the pty.
    EXPECT_EQ(module_.readPort(module_.fd, buf, sizeof buf), 0);
    ASSERT_EQ(write(pty_.master, "OK", 2), 2);
    usleep(20000);
    EXPECT_EQ(module_.readPort(module_.fd, buf, 1), 1) << "one read of at most the size";
    EXPECT_EQ(module_.readPort(module_.fd, buf + 1, sizeof buf - 1), 1);
    EXPECT_EQ(memcmp(buf, "OK", 2), 0);
    EXPECT_EQ(module_.writePort(module_.fd, reinterpret_cast<const unsigned char*>("AT"), 2), 0);
    char got[4] = {};
    usleep(20000);
    EXPECT_EQ(read(pty_.master, got, sizeof got), 2);
    EXPECT_STREQ(got, "AT");

    // closePort resets fd to -1, so the second close finds nothing and still returns 0.
    EXPECT_EQ(module_.closePort(), 0);
    EXPECT_EQ(module_.fd, -1);
    EXPECT_EQ(module_.closePort(), 0) << "a second close does nothing";
}

// The plain file at ttyUSB0 is opened, found not to be a terminal and closed, and the search stops
// there, so the pty at ttyUSB1 is never reached. Three tries check that no descriptor is left open
// and that tcsetattr is never called.
TEST_F(Port, NodeThatIsNoTerminalIsClosedAndLaterNodesAreNotTried) {
    const std::string file = ota_test::ScratchDir() + "/not-a-tty";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    Bind(file, "/dev/ttyUSB0");
    Bind(pty_.path, "/dev/ttyUSB1");
    const size_t before = AppliedCount();
    const int open_before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(module_.openModemPort(), -1);
        EXPECT_EQ(module_.fd, -1);
    }
    EXPECT_EQ(OpenDescriptors(), open_before) << "no descriptor left open";
    EXPECT_EQ(AppliedCount(), before) << "nothing set up";
}

// With standard input closed the first open gets descriptor 0: refused, and /dev/null takes 0,
// so the next open gives a usable port.
TEST_F(Port, DescriptorZeroIsNotThePort) {
    Bind(pty_.path, "/dev/ttyUSB0");
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    EXPECT_EQ(module_.openModemPort(), -1);
    EXPECT_EQ(module_.fd, -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 is taken";
    EXPECT_EQ(module_.openModemPort(), 0);
    EXPECT_GT(module_.fd, 0);
    module_.closePort();
    dup2(saved, 0);
    close(saved);
}

// readPort, writePort and configurePort each refuse a negative descriptor with -1.
TEST_F(Port, NegativeDescriptors) {
    unsigned char buf[4];
    EXPECT_EQ(module_.readPort(-1, buf, sizeof buf), -1);
    EXPECT_EQ(module_.writePort(-1, buf, sizeof buf), -1);
    EXPECT_EQ(module_.configurePort(-1, 115200, 8, 'N', 1), -1);
    EXPECT_EQ(module_.openPort("/dev/ttyUSB0"), -1);
}

// want_cflag is compared with the speed bits masked out; want_iflag gains INPCK and ISTRIP only
// when parity is on.
struct LineCase {
    int speed, bits;
    char parity;
    int stop;
    speed_t want_speed;
    tcflag_t want_cflag;  // besides the speed
    tcflag_t want_iflag;
};

// 19200 has no table entry and falls back to B9600, and 'n' is taken like 'N'. 'O' adds PARENB and
// PARODD, while 'E' adds only PARENB. A stop value of 2 sets CSTOPB, while 0 and 3 give one stop
// bit. Output and local modes, VMIN and VTIME all stay 0.
TEST_F(Port, LineSettings) {
    const LineCase cases[] = {
        {115200, 8, 'N', 1, B115200, CS8 | CREAD | CLOCAL, 0},
        {9600, 8, 'N', 1, B9600, CS8 | CREAD | CLOCAL, 0},
        {19200, 8, 'N', 1, B9600, CS8 | CREAD | CLOCAL, 0},
        {2400, 7, 'N', 1, B2400, CS7 | CREAD | CLOCAL, 0},
        {4800, 6, 'N', 1, B4800, CS5 | CREAD | CLOCAL, 0},
        {115200, 8, 'O', 1, B115200, CS8 | CREAD | CLOCAL | PARENB | PARODD, INPCK | ISTRIP},
        {115200, 8, 'E', 1, B115200, CS8 | CREAD | CLOCAL | PARENB, INPCK | ISTRIP},
        {115200, 8, 'n', 1, B115200, CS8 | CREAD | CLOCAL, 0},
        {115200, 8, 'N', 2, B115200, CS8 | CREAD | CLOCAL | CSTOPB, 0},
        {115200, 8, 'N', 0, B115200, CS8 | CREAD | CLOCAL, 0},
        {115200, 8, 'N', 3, B115200, CS8 | CREAD | CLOCAL, 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " " + std::to_string(c.bits) + c.parity +
                     std::to_string(c.stop));
        ASSERT_EQ(module_.configurePort(pty_.slave, c.speed, c.bits, c.parity, c.stop), 0);
        struct termios t = LastApplied();
        EXPECT_EQ(cfgetispeed(&t), c.want_speed);
        EXPECT_EQ(cfgetospeed(&t), c.want_speed);
        // CBAUD holds the speed bits, which are checked on their own through cfgetispeed and
        // cfgetospeed.
        EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD), c.want_cflag);
        EXPECT_EQ(t.c_iflag, c.want_iflag);
        EXPECT_EQ(t.c_oflag | t.c_lflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN] | t.c_cc[VTIME], 0);
    }
}

// Bytes already waiting before the port is opened are discarded during set-up, so the first read
// returns 0 rather than "stale".
TEST_F(Port, SetUpDropsUnreadInput) {
    Bind(pty_.path, "/dev/ttyUSB0");
    ASSERT_EQ(write(pty_.master, "stale", 5), 5);
    usleep(20000);
    ASSERT_EQ(module_.openModemPort(), 0);
    unsigned char buf[8];
    EXPECT_EQ(module_.readPort(module_.fd, buf, sizeof buf), 0);
    module_.closePort();
}

}  // namespace
