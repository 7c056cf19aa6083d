// The pieces of the modem worker that need no modem: the answer's value and its final result
// line, the flashing tool's status, the firmware listing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "modem/update_4g_module.h"
#include "modem/update_4g_module_internal.h"
#include "tests/app/app_test_util.h"

namespace {

// The value a modem reports once the update is confirmed. It is 21 characters, so "+ZFLAG: "
// followed by it spans 29 bytes.
const std::string kConfirm = "\"BOOT\",0,\"MUTI_AMT\",0";

// A length of -1 passes the whole reply; found and value are what parseZflagValue should report.
struct ValueCase {
    const char* name;
    std::string reply;
    int length;  // -1: the whole reply
    bool found;
    std::string value;
};

// A value counts only when "+ZFLAG: " (with its blank) is followed by the value and "\r\n", all
// inside the given length. The 29-byte case stops just before the line end. A capacity of 128
// leaves room for 127 characters. On failure the output string keeps its old text, and only the
// first marker is read.
TEST(ZflagValue, FoundOnlyWithinTheBytesRead) {
    const std::string echo = "AT+ZFLAG?\r";
    const ValueCase cases[] = {
        {"plain", "\r\n+ZFLAG: " + kConfirm + "\r\n\r\nOK\r\n", -1, true, kConfirm},
        {"echo first", echo + "\r\n+ZFLAG: " + kConfirm + "\r\n\r\nOK\r\n", -1, true, kConfirm},
        {"empty value", "+ZFLAG: \r\n", -1, true, ""},
        {"no marker", "\r\nOK\r\n", -1, false, ""},
        {"marker without its blank", "+ZFLAG:" + kConfirm + "\r\n", -1, false, ""},
        {"no line end after the value", "+ZFLAG: " + kConfirm, -1, false, ""},
        {"line end past the bytes read", "+ZFLAG: " + kConfirm + "\r\n", 29, false, ""},
        {"zero byte ends the text", std::string("+ZFLAG: ab\0\r\n", 13), -1, false, ""},
        {"127 characters fit", "+ZFLAG: " + std::string(127, 'v') + "\r\n", -1, true,
         std::string(127, 'v')},
        {"128 do not", "+ZFLAG: " + std::string(128, 'v') + "\r\n", -1, false, ""},
        {"200 do not", "+ZFLAG: " + std::string(200, 'v') + "\r\n", -1, false, ""},
        {"first marker counts", "+ZFLAG: one\r\n+ZFLAG: two\r\n", -1, true, "one"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = "unchanged";
        // Negative lengths select the reply's full size.
        const int length = c.length < 0 ? static_cast<int>(c.reply.size()) : c.length;
        EXPECT_EQ(parseZflagValue(reinterpret_cast<const unsigned char*>(c.reply.data()), length,
                                  128, &value),
                  c.found);
        EXPECT_EQ(value, c.found ? c.value : "unchanged");
    }
}

TEST(ZflagValue, A512ByteReadWithoutZeroByteStaysInside) {
    // The bytes after the buffer would complete the answer; they must not be looked at.
    std::vector<unsigned char> bytes(600, 'x');
    const std::string tail = "+ZFLAG: " + kConfirm;
    // The tail ends at byte 511, the last byte inside length 512, so the line end at bytes 512 and
    // 513 lies outside the read.
    std::copy(tail.begin(), tail.end(), bytes.begin() + 512 - static_cast<long>(tail.size()));
    bytes[512] = '\r';
    bytes[513] = '\n';
    std::string value;
    EXPECT_FALSE(parseZflagValue(bytes.data(), 512, 128, &value));
    // hasFinalResult also stays within the length given.
    EXPECT_FALSE(hasFinalResult(bytes.data(), 512));
}

// With a capacity of 0 not even the empty value fits; 1 takes only the empty value.
TEST(ZflagValue, CapacityBoundsTheValue) {
    const struct {
        size_t capacity;
        std::string reply;
        bool found;
    } cases[] = {
        {0, "+ZFLAG: \r\n", false}, {0, "+ZFLAG: " + kConfirm + "\r\n", false},
        {1, "+ZFLAG: \r\n", true},  {1, "+ZFLAG: v\r\n", false},
        {2, "+ZFLAG: v\r\n", true}, {2, "+ZFLAG: vv\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " " + c.reply);
        std::string value = "unchanged";
        EXPECT_EQ(parseZflagValue(reinterpret_cast<const unsigned char*>(c.reply.data()),
                                  static_cast<int>(c.reply.size()), c.capacity, &value),
                  c.found);
        // Only whether the value was written is checked, since capacity alone decides the outcome
        // here.
        EXPECT_EQ(value != "unchanged", c.found);
    }
}

// A reply is final when a whole line ending in "\r\n" is OK, ERROR or NO CARRIER, or is +CME
// ERROR: or +CMS ERROR: followed by text. The line must start at the reply's start or right after
// a line end. Partial lines, extra letters and text before the code on its line are not final.
TEST(FinalResult, ResultCodeLines) {
    const struct {
        std::string reply;
        bool final;
    } cases[] = {
        {"\r\nOK\r\n", true},
        {"OK\r\n", true},
        {"\r\nERROR\r\n", true},
        {"\r\n+ZFLAG: x\r\n\r\nOK\r\n", true},
        {"\r\n+CME ERROR: 10\r\n", true},
        {"\r\n+CME ERROR: SIM not inserted\r\n", true},
        {"\r\n+CMS ERROR: 500\r\n", true},
        {"\r\nNO CARRIER\r\n", true},
        {"AT+ZFLAG?\r\r\n+CME ERROR: 3\r\n", true},
        {"\r\nOK", false},
        {"\r\n+ZFLAG: x\r\n", false},
        {"\r\nOKAY\r\n", false},
        {"\r\n+CME ERROR: 10", false},
        {"\r\n+CME ERROR\r\n", false},
        {"\r\n x+CMS ERROR: 1\r\n", false},
        {"\r\nNO CARRIERS\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(hasFinalResult(reinterpret_cast<const unsigned char*>(c.reply.data()),
                                 static_cast<int>(c.reply.size())),
                  c.final);
    }
}

// runCommand returns 0 only when the shell exits normally with status 0. A nonzero exit, a missing
// command (127) or the shell's death by signal all give -1. In the last case the inner shell is
// killed and the outer one exits normally with 139.
TEST(RunCommand, SuccessOnlyForANormalExitWithZero) {
    Update4GModule module(HWND_INVALID);
    const struct {
        const char* command;
        int result;
    } cases[] = {
        {"exit 0", 0},
        {"exit 1", -1},
        {"no-such-tool-anywhere 2>/dev/null", -1},  // 127
        {"kill -s SEGV $$", -1},                    // the shell itself killed
        {"sh -c 'kill -s SEGV $$'", -1},            // the tool killed: the shell exits 139
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(module.runCommand(c.command), c.result);
    }
}

// Only names ending in lowercase ".bin" are taken, and names starting with a dot are left out; a
// directory (sub.bin) counts too. Matches are appended after any existing entries, in listing
// order. The call returns -1 for a missing directory and for an empty one, adding nothing.
TEST(FindBinFiles, NamesThatCount) {
    char dir[] = "/tmp/modem-find-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = std::string(dir) + "/";
    const char* files[] = {".bin", "fw.bin", "FW.BIN", "fw.bin.old", "bin", "x.img", "._fw.bin"};
    for (const char* f : files)
        std::ofstream(d + f) << "x";
    ASSERT_EQ(mkdir((d + "sub.bin").c_str(), 0755), 0);
    Update4GModule module(HWND_INVALID);
    // A fresh module has the default firmware directory and no open port.
    EXPECT_EQ(module.dir, "/mnt/extsd/.tmp/.net_4g_version/");
    EXPECT_EQ(module.fd, -1);
    std::vector<std::string> out = {"kept"}, want = {"kept"};
    EXPECT_EQ(module.findBinFiles(out, d), 0);
    for (const std::string& name : app_test::Listing(d))
        if (name == "fw.bin" || name == "sub.bin")
            want.push_back(name);
    EXPECT_EQ(out, want);
    std::vector<std::string> none;
    EXPECT_EQ(module.findBinFiles(none, d + "missing/"), -1);
    for (const char* f : files)
        unlink((d + f).c_str());
    rmdir((d + "sub.bin").c_str());
    EXPECT_EQ(module.findBinFiles(none, d), -1);
    EXPECT_TRUE(none.empty());
    rmdir(dir);
}

}  // namespace
