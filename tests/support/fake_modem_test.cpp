// The fake modem, spoken to through its slave set up as the modem updater sets up its port.
#include "fake_modem.h"
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ota_test::FakeModem;
using ota_test::ModemRule;
using ota_test::ModemScript;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The port as the program opens it: blocking after the open, raw, VMIN = VTIME = 0.
class Port {
  public:
    // Opened with O_NONBLOCK so the open itself returns at once. The flag is cleared right after,
    // and a failed open leaves fd_ at -1, which ok() reports.
    explicit Port(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return;
        fcntl(fd_, F_SETFL, 0);
        // Zero-initialised termios means no echo, no canonical mode and no output processing, with
        // VMIN and VTIME both 0, so a read returns whatever is queued, possibly nothing.
        termios t{};
        t.c_cflag = CREAD | CLOCAL | CS8;
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        // Discards any input that reached the slave before this open, so a read sees only replies
        // to what this Port sends.
        tcflush(fd_, TCIFLUSH);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Port() {
        if (fd_ >= 0)
            close(fd_);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The command, then its line end in a write of its own.
    void Send(const std::string& command) {
        EXPECT_EQ(write(fd_, command.data(), command.size()), static_cast<ssize_t>(command.size()));
        EXPECT_EQ(write(fd_, "\r\n", 2), 2);
    }
    // What arrives until `want` bytes are in or nothing more comes for quiet_ms; each read's
    // bytes apart in `pieces` when given.
    std::string Read(size_t want, int quiet_ms, std::vector<std::string>* pieces = nullptr) {
        std::string got;
        char buf[1024];
        while (got.size() < want) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                break;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            if (pieces != nullptr)
                pieces->emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
};

// Taken from the script itself, so the expected reply matches whatever bytes Garbage512 sends.
std::string Garbage() {
    return ModemScript::Garbage512().unsolicited;
}

// An empty reply makes Read return at once; the silence is then checked by the one-byte read after
// the last exchange.
struct Exchange {
    std::string send, reply;  // a line, and every byte that comes back for it
};

struct Conversation {
    const char* name;
    ModemScript script;
    std::vector<Exchange> exchanges;
};

std::vector<Conversation> Conversations() {
    using ota_test::kConfirmation;
    using ota_test::kOkReply;
    using ota_test::kQueryCommand;
    using ota_test::kSetCommand;
    using ota_test::QueryAnswer;
    const std::string answer = QueryAnswer(kConfirmation);
    // Both rules match the query. The first has count 1, so it answers only the first query with
    // "BOOT",1; after that it is used up and the second, unlimited rule answers.
    ModemScript counted;
    counted.rules = {{kQueryCommand, QueryAnswer("\"BOOT\",1"), 0, 0, 0, 1},
                     {kQueryCommand, answer, 0, 0, 0, -1}};
    ModemScript any;
    // "*" matches any line, including the empty one produced when Send writes only "\r\n" for "".
    any.rules = {{"*", "\r\nERROR\r\n", 0, 0, 0, -1}};
    return {
        {"set command gets OK", ModemScript::Normal(), {{kSetCommand, kOkReply}}},
        {"query gets the confirmation", ModemScript::Normal(), {{kQueryCommand, answer}}},
        {"both in turn", ModemScript::Normal(), {{kSetCommand, kOkReply}, {kQueryCommand, answer}}},
        {"echo before the answer",
         ModemScript::Echoing(),
         {{kSetCommand, kSetCommand + std::string("\r") + kOkReply},
          {kQueryCommand, kQueryCommand + std::string("\r") + answer}}},
        {"wrong value",
         ModemScript::WrongValue(),
         {{kQueryCommand, QueryAnswer("\"BOOT\",1,\"MUTI_AMT\",0")}}},
        {"unknown line gets nothing",
         ModemScript::Normal(),
         {{"ATI", ""}, {kSetCommand, kOkReply}}},
        {"silent modem", ModemScript::Silent(), {{kSetCommand, ""}, {kQueryCommand, ""}}},
        {"garbage before the first answer",
         ModemScript::Garbage512(),
         {{kSetCommand, Garbage() + kOkReply}, {kQueryCommand, answer}}},
        {"a counted rule fires once",
         counted,
         {{kQueryCommand, QueryAnswer("\"BOOT\",1")}, {kQueryCommand, answer}}},
        {"any line", any, {{"AT", "\r\nERROR\r\n"}, {"", "\r\nERROR\r\n"}}},
        {"slow answers", ModemScript::Slow(50), {{kSetCommand, kOkReply}}},
        {"split answers", ModemScript::Split(3, 5), {{kQueryCommand, answer}}},
    };
}

TEST(FakeModem, AnswersByItsScript) {
    for (const Conversation& c : Conversations()) {
        FakeModem modem(c.script);
        ASSERT_TRUE(modem.ok()) << modem.why();
        Port port(modem.SlavePath());
        ASSERT_TRUE(port.ok()) << c.name;
        std::vector<std::string> sent;
        for (const Exchange& e : c.exchanges) {
            port.Send(e.send);
            sent.push_back(e.send);
            // Waiting until the fake has recorded the line keeps the read below from timing out on
            // a reply that is merely late.
            ASSERT_TRUE(modem.WaitForReceived(sent.size(), 2000)) << c.name;
            EXPECT_EQ(port.Read(e.reply.size(), 1000), e.reply) << c.name << ": " << e.send;
        }
        // A 100 ms quiet read of one byte proves the fake sent nothing beyond the scripted
        // replies, such as an answer to an unknown line.
        EXPECT_EQ(port.Read(1, 100), "") << c.name << ": nothing more comes";
        EXPECT_EQ(modem.Received(), sent) << c.name;
    }
}

TEST(FakeModem, GarbageHoldsNoZeroByte) {
    std::string garbage = Garbage();
    // Checks the header's promise about Garbage512: 512 bytes, no zero byte, and no "\r\n".
    EXPECT_EQ(garbage.size(), 512u);
    EXPECT_EQ(garbage.find('\0'), std::string::npos);
    EXPECT_EQ(garbage.find("\r\n"), std::string::npos);
}

struct Timing {
    const char* name;
    ModemScript script;
    long long min_first_ms;  // the first byte comes no sooner
    size_t max_piece;        // the fake writes no more at once
};

TEST(FakeModem, LateAndSplitAnswers) {
    const std::string answer = ota_test::QueryAnswer(ota_test::kConfirmation);
    const Timing cases[] = {
        {"late by 200 ms", ModemScript::Slow(200), 190, answer.size()},
        {"pieces of 4 bytes 30 ms apart", ModemScript::Split(4, 30), 0, 4},
        {"first piece late, then pieces",
         [] {
             ModemScript s = ModemScript::Split(10, 30);
             // Only the query is sent and its first byte is expected 140 ms late, so this relies
             // on rules[1] being the query's rule.
             s.rules[1].delay_ms = 150;
             return s;
         }(),
         140, 10},
    };
    for (const Timing& c : cases) {
        FakeModem modem(c.script);
        ASSERT_TRUE(modem.ok()) << modem.why();
        Port port(modem.SlavePath());
        ASSERT_TRUE(port.ok()) << c.name;
        Clock::time_point sent = Clock::now();
        port.Send(ota_test::kQueryCommand);
        std::vector<std::string> pieces;
        // Wanting one byte ends after the first read that brings anything, so first_ms measures
        // the arrival of the first piece. The second Read asks only for the rest of the answer.
        std::string first = port.Read(1, 2000, &pieces);
        long long first_ms = MsSince(sent);
        std::string got = first + port.Read(answer.size() - first.size(), 2000, &pieces);
        EXPECT_EQ(got, answer) << c.name;
        EXPECT_GE(first_ms, c.min_first_ms) << c.name;
        // A reader that wakes late may get several pieces in one read, never one answer in
        // pieces when it was written whole; a split answer comes in more than one read.
        if (c.max_piece < answer.size()) {
            EXPECT_GE(pieces.size(), 2u) << c.name;
        }
    }
}

TEST(FakeModem, LinesAreStampedWhenTheyArrive) {
    FakeModem modem(ModemScript::Silent());
    ASSERT_TRUE(modem.ok()) << modem.why();
    Port port(modem.SlavePath());
    ASSERT_TRUE(port.ok());
    Clock::time_point start = Clock::now();
    // A line in pieces, the end split between "\r" and "\n".
    for (const char* piece : {"AT+Z", "FLAG?\r", "\nATI", "\r\n"}) {
        ASSERT_EQ(write(port.fd(), piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
        usleep(20 * 1000);
    }
    ASSERT_TRUE(modem.WaitForReceived(2, 2000));
    std::vector<ota_test::TimelineEvent> lines = modem.ReceivedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "AT+ZFLAG?");
    EXPECT_EQ(lines[1].text, "ATI");
    // Stamped as the fake reads them: in order, after the start (a late wake-up of its thread
    // can bring two lines in one read, so no gap between them is promised).
    EXPECT_GE(lines[0].at, start);
    EXPECT_GE(lines[1].at, lines[0].at);
}

// Each read of the master and each write of the fake, with its bytes, on one clock.
TEST(FakeModem, ChunksAndRepliesAreRecorded) {
    FakeModem modem(ModemScript::Echoing());
    ASSERT_TRUE(modem.ok()) << modem.why();
    Port port(modem.SlavePath());
    ASSERT_TRUE(port.ok());
    // Nine bytes is the length of "AT+ZFLAG?". The 30 ms pause keeps it and the line end in two
    // reads of the master, which the 20 ms check below relies on.
    ASSERT_EQ(write(port.fd(), ota_test::kQueryCommand, 9), 9);
    usleep(30 * 1000);
    ASSERT_EQ(write(port.fd(), "\r\n", 2), 2);
    const std::string answer = ota_test::QueryAnswer(ota_test::kConfirmation);
    // 10 bytes of echo: the nine-byte command plus the "\r" that follows it.
    EXPECT_EQ(port.Read(10 + answer.size(), 1000), std::string("AT+ZFLAG?\r") + answer);
    std::vector<ota_test::TimelineEvent> chunks = modem.ReceivedChunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, ota_test::kQueryCommand);
    EXPECT_EQ(chunks[1].text, "\r\n");
    EXPECT_GE(chunks[1].at - chunks[0].at, std::chrono::milliseconds(20));
    // The fake records a write once it returns, which may be after the port has read it.
    std::vector<ota_test::TimelineEvent> sent = modem.Sent();
    // Polls up to 100 times at 10 ms, about one second, for the fake to record its second write.
    for (int i = 0; i < 100 && sent.size() < 2; ++i) {
        usleep(10 * 1000);
        sent = modem.Sent();
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text, "AT+ZFLAG?\r") << "the echo first";
    EXPECT_EQ(sent[1].text, answer);
    // The echo can only be written once the line is complete, and the line completes with the
    // second chunk.
    EXPECT_GE(sent[0].at, chunks[1].at);
    EXPECT_GE(sent[1].at, sent[0].at);
}

TEST(FakeModem, KeepsDrainingAndCutsLongLines) {
    FakeModem modem(ModemScript::Silent());
    ASSERT_TRUE(modem.ok()) << modem.why();
    // This raw descriptor keeps O_NONBLOCK, so a full pty makes write fail with EAGAIN; poll then
    // waits up to 2 s for room.
    int fd = open(modem.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Far more than a pty holds unread.
    const std::string line(256 * 1024, 'x');
    size_t written = 0;
    while (written < line.size()) {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        ssize_t n = write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // 256 KiB could only go through if the fake kept reading while no line end had arrived. The
    // whole run must come back below as one line.
    EXPECT_EQ(written, line.size()) << "the fake stopped reading";
    pollfd p = {fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(write(fd, "\r\n", 2), 2);
    ASSERT_TRUE(modem.WaitForReceived(1, 2000));
    EXPECT_EQ(modem.Received(), std::vector<std::string>{line});
    close(fd);
}

TEST(FakeModem, ThePortCanBeClosedAndOpenedAgain) {
    FakeModem modem;
    ASSERT_TRUE(modem.ok()) << modem.why();
    for (int round = 0; round < 3; ++round) {
        // Each round closes its Port; the replies in rounds 2 and 3 show that a close of the slave
        // does not hang up the master. Six bytes is the length of "\r\n" "OK" "\r\n".
        Port port(modem.SlavePath());
        ASSERT_TRUE(port.ok());
        port.Send(ota_test::kSetCommand);
        EXPECT_EQ(port.Read(6, 1000), ota_test::kOkReply) << round;
    }
    EXPECT_EQ(modem.Received().size(), 3u);
}

TEST(FakeModem, VanishesAfterItsLines) {
    // With Vanishing(2), the first line is answered, and the second is recorded but unanswered
    // before both ends close.
    FakeModem modem(ModemScript::Vanishing(2));
    ASSERT_TRUE(modem.ok()) << modem.why();
    Port port(modem.SlavePath());
    ASSERT_TRUE(port.ok());
    port.Send(ota_test::kSetCommand);
    EXPECT_EQ(port.Read(6, 1000), ota_test::kOkReply);
    EXPECT_FALSE(modem.Vanished());
    port.Send(ota_test::kQueryCommand);
    ASSERT_TRUE(modem.WaitForReceived(2, 2000));
    // Polls up to 200 times at 5 ms, about one second, for the close to happen.
    for (int i = 0; i < 200 && !modem.Vanished(); ++i)
        usleep(5 * 1000);
    ASSERT_TRUE(modem.Vanished());
    // Hung up: reads give end of file (or EIO), writes fail.
    char buf[16];
    ssize_t n = read(port.fd(), buf, sizeof buf);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << strerror(errno);
    EXPECT_EQ(write(port.fd(), "AT\r\n", 4), -1);
    EXPECT_EQ(modem.Received(),
              (std::vector<std::string>{ota_test::kSetCommand, ota_test::kQueryCommand}));
}

TEST(FakeModem, StopEndsEverythingAndMayRepeat) {
    // The reply is due 10 s out, so Stop must drop queued output rather than wait for it. The
    // second Stop checks that repeating it is harmless.
    FakeModem modem(ModemScript::Slow(10000));
    ASSERT_TRUE(modem.ok()) << modem.why();
    Port port(modem.SlavePath());
    port.Send(ota_test::kSetCommand);
    ASSERT_TRUE(modem.WaitForReceived(1, 2000));
    Clock::time_point start = Clock::now();
    modem.Stop();
    modem.Stop();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(modem.Received().size(), 1u);
}

class FakeModemBound : public testing::Test {
  protected:
    void SetUp() override { OTA_REQUIRE_SANDBOX(); }
    void TearDown() override {
        // Unbinds only when the port exists, so a test whose bind never happened is not failed in
        // teardown, and the next test starts without /dev/ttyUSB0.
        if (access(kPort, F_OK) == 0) {
            EXPECT_TRUE(ota_test::Unbind(kPort));
        }
    }
    static constexpr const char* kPort = "/dev/ttyUSB0";
};

TEST_F(FakeModemBound, ThePortAppearsLate) {
    FakeModem modem;
    ASSERT_TRUE(modem.ok()) << modem.why();
    ASSERT_NE(access(kPort, F_OK), 0);
    Clock::time_point start = Clock::now();
    modem.BindLater(kPort, 150);
    // The bind makes its target first and mounts over it next: wait for the terminal itself.
    struct stat st;
    // The target appears before the mount, so existence alone is not enough; the port counts as
    // bound only once it is a character device.
    auto bound = [&] { return stat(kPort, &st) == 0 && S_ISCHR(st.st_mode); };
    while (!bound() && MsSince(start) < 3000)
        usleep(5 * 1000);
    ASSERT_TRUE(bound());
    // 140 rather than 150 leaves slack for timer granularity.
    EXPECT_GE(MsSince(start), 140);
    Port port(kPort);
    ASSERT_TRUE(port.ok());
    port.Send(ota_test::kQueryCommand);
    const std::string answer = ota_test::QueryAnswer(ota_test::kConfirmation);
    EXPECT_EQ(port.Read(answer.size(), 1000), answer);
    EXPECT_FALSE(ota_test::HostExists(kPort));
}

TEST_F(FakeModemBound, StopCancelsABindStillWaiting) {
    FakeModem modem;
    ASSERT_TRUE(modem.ok()) << modem.why();
    // A 10 s delay that Stop must cut short: Stop returns within a second and the port never
    // appears.
    modem.BindLater(kPort, 10000);
    Clock::time_point start = Clock::now();
    modem.Stop();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_NE(access(kPort, F_OK), 0);
}

}  // namespace
