// The fake devices linked into a test executable.
#include "fakedev.h"
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The partition is 64 KiB in 4 KiB erase blocks, which makes 16 blocks. The same constants size
// the block file and bound the seek cases.
constexpr uint32_t kSize = 65536;
constexpr uint32_t kBlock = 4096;

std::string TempDir() {
    if (ota_test::InSandbox())
        return ota_test::ScratchDir();
    return testing::TempDir();
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

class Fakedev : public testing::Test {
  protected:
    // Each test gets its own node path built from its name. '/' is replaced because parameterised
    // test names contain it. The unlink removes anything left by an earlier run.
    void SetUp() override {
        fakedev_reset();
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        path_ = TempDir() + "/fakedev-" + name;
        unlink(path_.c_str());
    }
    void TearDown() override {
        if (fd_ >= 0)
            close(fd_);
        fakedev_reset();
        unlink(path_.c_str());
    }
    // Registers a NOR partition with two erase regions, 8 blocks of 4096 from 0 and 4 blocks of
    // 8192 from 32768, which together cover 65536 bytes. It then opens the node into fd_. When an
    // ASSERT fails, it returns only from this helper and fd_ stays -1.
    void AddMtd(uint32_t size = kSize, uint32_t block = kBlock) {
        mtd_info_user info{};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = size;
        info.erasesize = block;
        info.writesize = 1;
        region_info_user regions[2] = {{0, 4096, 8, 0}, {32768, 8192, 4, 0}};
        ASSERT_EQ(fakedev_add_mtd(path_.c_str(), &info, regions, 2), 0) << strerror(errno);
        fd_ = open(path_.c_str(), O_RDWR | O_SYNC);
        ASSERT_GE(fd_, 0);
    }
    // pread leaves the file position alone, so checks made with ByteAt do not disturb later
    // write() calls.
    unsigned char ByteAt(off_t at) {
        unsigned char b = 0;
        EXPECT_EQ(pread(fd_, &b, 1, at), 1);
        return b;
    }
    std::string path_;
    int fd_ = -1;
};

TEST_F(Fakedev, MtdFileStartsErasedAndWritesOnlyClearBits) {
    AddMtd();
    std::vector<unsigned char> all = ReadFile(path_);
    ASSERT_EQ(all.size(), kSize);
    // Registering the partition creates the file at its full size with every byte 0xFF, as erased
    // flash reads.
    EXPECT_EQ(std::count(all.begin(), all.end(), 0xFF), static_cast<long>(kSize));

    unsigned char first = 0x0F, second = 0xF3;
    EXPECT_EQ(write(fd_, &first, 1), 1);
    // write() goes through the fake and must still move the position, so the next plain write
    // would land at offset 1.
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 1);  // the position advances like a real write
    EXPECT_EQ(pwrite(fd_, &second, 1, 0), 1);
    EXPECT_EQ(ByteAt(0), 0x03);  // 0x0F & 0xF3: a write over written data keeps the AND
    EXPECT_EQ(ByteAt(1), 0xFF);

    // Erase of the first block restores 0xFF; the second block keeps its data.
    unsigned char zero = 0x00;
    // Offset kBlock is the first byte of the second block, so the erase of block 0 below must
    // leave it at 0x00.
    EXPECT_EQ(pwrite(fd_, &zero, 1, kBlock), 1);
    erase_info_user erase{0, kBlock};
    EXPECT_EQ(ioctl(fd_, MEMERASE, &erase), 0);
    EXPECT_EQ(ByteAt(0), 0xFF);
    EXPECT_EQ(ByteAt(kBlock), 0x00);
}

TEST_F(Fakedev, EraseRefusesUnalignedOrOutOfRangeRequests) {
    AddMtd();
    unsigned char zero = 0;
    ASSERT_EQ(pwrite(fd_, &zero, 1, 0), 1);
    // In the last entry, start plus length overflows 32 bits: 0xFFFFF000 + 0x2000 wraps to 0x1000.
    // The request must still be refused and not taken as a small in-range erase.
    const erase_info_user bad[] = {
        {1, kBlock},          // start not on a block
        {0, kBlock + 1},      // length not whole blocks
        {0, kSize + kBlock},  // past the end
        {kSize, kBlock},      // starts at the end
        {0xFFFFF000u, 0x2000u},
    };
    for (const erase_info_user& e : bad) {
        erase_info_user arg = e;
        errno = 0;
        EXPECT_EQ(ioctl(fd_, MEMERASE, &arg), -1) << e.start << "+" << e.length;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(ByteAt(0), 0x00);  // nothing was erased
    erase_info_user whole{0, kSize};
    EXPECT_EQ(ioctl(fd_, MEMERASE, &whole), 0);
    EXPECT_EQ(ByteAt(0), 0xFF);
}

TEST_F(Fakedev, WritesStopAtTheEndOfThePartition) {
    AddMtd();
    std::vector<unsigned char> data(100, 0);
    // Only the 10 bytes before the end fit, so the count returned is shortened to 10. A write that
    // starts exactly at the end gets ENOSPC. The file never grows past kSize.
    EXPECT_EQ(pwrite(fd_, data.data(), data.size(), kSize - 10), 10);
    errno = 0;
    EXPECT_EQ(pwrite(fd_, data.data(), data.size(), kSize), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ReadFile(path_).size(), kSize);
}

TEST_F(Fakedev, InformationAndRegionRequests) {
    AddMtd();
    mtd_info_user info{};
    ASSERT_EQ(ioctl(fd_, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
    EXPECT_EQ(info.size, kSize);
    EXPECT_EQ(info.erasesize, kBlock);
    int count = -1;
    ASSERT_EQ(ioctl(fd_, MEMGETREGIONCOUNT, &count), 0);
    EXPECT_EQ(count, 2);
    region_info_user r{};
    // regionindex selects the second region that AddMtd registered. Index 2 is past the two
    // regions and gets EINVAL.
    r.regionindex = 1;
    ASSERT_EQ(ioctl(fd_, MEMGETREGIONINFO, &r), 0);
    EXPECT_EQ(r.offset, 32768u);
    EXPECT_EQ(r.erasesize, 8192u);
    EXPECT_EQ(r.numblocks, 4u);
    EXPECT_EQ(r.regionindex, 1u);
    r.regionindex = 2;
    errno = 0;
    EXPECT_EQ(ioctl(fd_, MEMGETREGIONINFO, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ioctl(fd_, MEMLOCK, &r), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);  // a driver without lock support
}

// count is how many calls the rule affects, with -1 meaning every call. calls is how many requests
// the test makes. results gives the expected outcome of each request.
struct Injection {
    const char* name;
    uint32_t request;  // rule request, or 0 for a short-write rule
    int count;
    int calls;
    std::vector<int> results;  // per call: bytes written, erase 0, or -errno
};

void PrintTo(const Injection& c, std::ostream* os) {
    *os << c.name;
}

class FakedevInjection : public Fakedev, public testing::WithParamInterface<Injection> {};

TEST_P(FakedevInjection, FailsOrShortensTheNextCalls) {
    const Injection& c = GetParam();
    AddMtd();
    // Request 0 stands for a short-write rule capped at 100 bytes. Any other request installs a
    // failure rule with EIO.
    if (c.request == 0)
        ASSERT_EQ(fakedev_short_write(path_.c_str(), 100, c.count), 0);
    else
        ASSERT_EQ(fakedev_fail(path_.c_str(), c.request, EIO, c.count), 0);
    std::vector<unsigned char> data(1000, 0x00);
    for (int i = 0; i < c.calls; ++i) {
        errno = 0;
        int r;
        // Write rules and short rules are both exercised with a 1000-byte pwrite at offset 0. Only
        // MEMERASE cases use the erase request.
        if (c.request == MEMERASE) {
            erase_info_user e{0, kSize};
            r = ioctl(fd_, MEMERASE, &e);
        } else {
            r = static_cast<int>(pwrite(fd_, data.data(), data.size(), 0));
        }
        // A failure is folded to -errno, so a single int can be compared with the expected list.
        EXPECT_EQ(r < 0 ? -errno : r, c.results[static_cast<size_t>(i)]) << "call " << i;
    }
    // A failed write changes nothing.
    if (c.request == FAKEDEV_WRITE && c.count < 0) {
        EXPECT_EQ(ByteAt(0), 0xFF);
    }
}

// For example, EraseTwice installs count 2 and makes three calls: the first two fail with EIO and
// the third erases.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakedevInjection,
    testing::Values(Injection{"EraseOnce", MEMERASE, 1, 2, {-EIO, 0}},
                    Injection{"EraseTwice", MEMERASE, 2, 3, {-EIO, -EIO, 0}},
                    Injection{"WriteAlways", FAKEDEV_WRITE, -1, 3, {-EIO, -EIO, -EIO}},
                    Injection{"WriteOnce", FAKEDEV_WRITE, 1, 2, {-EIO, 1000}},
                    Injection{"ShortOnce", 0, 1, 2, {100, 1000}},
                    Injection{"ShortAlways", 0, -1, 2, {100, 100}}),
    [](const testing::TestParamInfo<Injection>& p) { return std::string(p.param.name); });

TEST_F(Fakedev, RulesNeedARegisteredPathAndAnyDeviceRuleMatchesAll) {
    AddMtd();
    // A rule for a path that no registration names is refused. A nullptr path makes a rule for
    // every device, which here fails one MEMGETINFO with EPERM before the next one succeeds.
    EXPECT_EQ(fakedev_fail("/no/such/device", MEMERASE, EIO, 1), -1);
    EXPECT_EQ(fakedev_fail(nullptr, MEMGETINFO, EPERM, 1), 0);
    mtd_info_user info{};
    errno = 0;
    EXPECT_EQ(ioctl(fd_, MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(ioctl(fd_, MEMGETINFO, &info), 0);
}

TEST_F(Fakedev, LogKeepsTheOrderAndReadsAsLines) {
    AddMtd();
    mtd_info_user info{};
    ioctl(fd_, MEMGETINFO, &info);
    erase_info_user e{0, kSize};
    ioctl(fd_, MEMERASE, &e);
    // Start 3 is not on a block boundary, so this erase is logged as failing with EINVAL.
    e.start = 3;
    ioctl(fd_, MEMERASE, &e);
    region_info_user r{};
    r.regionindex = 1;
    ioctl(fd_, MEMGETREGIONINFO, &r);
    std::vector<unsigned char> data(4096, 0x55);
    // 0x10000 - 8192 is 0xe000. The 4096-byte write then leaves the position at 0xf000, where the
    // writev of 10 + 6 bytes is logged as a single 16-byte write.
    lseek(fd_, 0x10000 - 8192, SEEK_SET);
    write(fd_, data.data(), data.size());
    struct iovec iov[2] = {{data.data(), 10}, {data.data(), 6}};
    writev(fd_, iov, 2);
    ioctl(fd_, 0x1234u, nullptr);
    EXPECT_EQ(fakedev_log_text(),
              "MEMGETINFO " + path_ + " -> 0\n" +                                     //
                  "MEMERASE " + path_ + " start=0x0 length=0x10000 -> 0\n" +          //
                  "MEMERASE " + path_ + " start=0x3 length=0x10000 -> -1 EINVAL\n" +  //
                  "MEMGETREGIONINFO " + path_ + " index=1 -> 0\n" +                   //
                  "write " + path_ + " offset=0xe000 length=4096 -> 4096\n" +         //
                  "write " + path_ + " offset=0xf000 length=16 -> 16\n" +             //
                  "ioctl " + path_ + " request=0x00001234 -> -1 ENOTTY\n");
    std::vector<fakedev_call> log = fakedev_log();
    ASSERT_EQ(log.size(), 7u);
    // log[1] is the first erase, and its second word holds the length 0x10000.
    EXPECT_EQ(log[1].words[1], kSize);
    EXPECT_EQ(log[4].offset, 0xe000u);
    EXPECT_EQ(log[4].length, 4096u);
    fakedev_call one{};
    // With 7 entries, index 6 is the last valid one and index 7 is refused.
    EXPECT_EQ(fakedev_log_get(6, &one), 0);
    EXPECT_EQ(fakedev_log_get(7, &one), -1);
    EXPECT_EQ(fakedev_log_count(), 7);
}

TEST_F(Fakedev, UnregisteredFilesAreForwarded) {
    AddMtd();
    std::string other = path_ + ".plain";
    int fd = open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "\x0f", 1), 1);
    EXPECT_EQ(pwrite(fd, "\xf0", 1, 0), 1);  // plain file: overwritten, not ANDed
    mtd_info_user info{};
    errno = 0;
    EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), -1);
    // qemu-user answers requests it does not know itself, with ENOSYS.
    EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << strerror(errno);
    close(fd);
    EXPECT_EQ(ReadFile(other), std::vector<unsigned char>{0xf0});
    // A file that was never registered leaves no entries in the device log.
    EXPECT_EQ(fakedev_log_count(), 0);
    unlink(other.c_str());
}

// The device is still recognised when the same file is reached through a bind mount or after a
// rename. Each log entry records the path it was registered under, not the path used to open it.
TEST_F(Fakedev, RecognisedUnderABoundPathAndAfterARename) {
    OTA_REQUIRE_SANDBOX();
    AddMtd();
    close(fd_);
    const std::string bound = "/dev/mtd_name/char_overlay";
    ASSERT_TRUE(ota_test::BindOver(path_, bound));
    fd_ = open(bound.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    mtd_info_user info{};
    EXPECT_EQ(ioctl(fd_, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, kSize);
    close(fd_);
    ASSERT_TRUE(ota_test::Unbind(bound));
    std::string renamed = path_ + ".renamed";
    ASSERT_EQ(rename(path_.c_str(), renamed.c_str()), 0);
    fd_ = open(renamed.c_str(), O_RDWR);
    EXPECT_EQ(ioctl(fd_, MEMGETINFO, &info), 0);
    // The rename is undone so that TearDown's unlink of path_ removes the file.
    rename(renamed.c_str(), path_.c_str());
    std::vector<fakedev_call> log = fakedev_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(std::string(log[0].path), path_);  // the registered path
}

// A recorded file stands in for a block device: it keeps its size.
TEST_F(Fakedev, RecordedFileForwardsLogsWritesAndKeepsItsSize) {
    // Trace on "-----": "abc" at 2 gives "--abc". write() at position 0, untouched by pwrite,
    // gives "xyabc". "pqr" at 4 fits one byte, giving "xyabp". A write at 5 is at the end and gets
    // ENOSPC.
    std::ofstream(path_) << "-----";
    ASSERT_EQ(fakedev_add_file(path_.c_str()), 0);
    // Registering a file node needs an existing file.
    EXPECT_EQ(fakedev_add_file((path_ + ".missing").c_str()), -1);
    fd_ = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    EXPECT_EQ(pwrite(fd_, "abc", 3, 2), 3);
    EXPECT_EQ(write(fd_, "xy", 2), 2);
    EXPECT_EQ(pwrite(fd_, "pqr", 3, 4), 1);  // across the end: cut short
    errno = 0;
    EXPECT_EQ(pwrite(fd_, "z", 1, 5), -1);  // at the end
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ReadFile(path_), (std::vector<unsigned char>{'x', 'y', 'a', 'b', 'p'}));
    EXPECT_EQ(fakedev_log_text(), "write " + path_ + " offset=0x2 length=3 -> 3\n" +      //
                                      "write " + path_ + " offset=0x0 length=2 -> 2\n" +  //
                                      "write " + path_ + " offset=0x4 length=3 -> 1\n" +  //
                                      "write " + path_ + " offset=0x5 length=1 -> -1 ENOSPC\n");
}

TEST_F(Fakedev, FrameBufferRequests) {
    fb_var_screeninfo var{};
    var.xres = var.xres_virtual = 480;
    var.yres = 272;
    var.yres_virtual = 544;
    var.yoffset = 272;
    var.bits_per_pixel = 32;
    fb_fix_screeninfo fix{};
    // fix is all zero, so the fake derives line_length from xres_virtual times bpp / 8 (480 × 4 =
    // 1920) and sizes the file as 1920 × 544 bytes.
    ASSERT_EQ(fakedev_add_fb(path_.c_str(), &var, &fix), 0);
    std::vector<unsigned char> empty = ReadFile(path_);
    EXPECT_EQ(empty.size(), 480u * 4 * 544);  // line_length x yres_virtual
    fd_ = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);

    fb_fix_screeninfo got_fix{};
    ASSERT_EQ(ioctl(fd_, FBIOGET_FSCREENINFO, &got_fix), 0);
    EXPECT_EQ(got_fix.line_length, 1920u);
    EXPECT_EQ(got_fix.smem_len, 1920u * 544);
    int one = 1;
    // The log shows this request as FBIO_ENABLE_CACHE with value=1.
    EXPECT_EQ(ioctl(fd_, 0x4631, &one), 0);
    fb_var_screeninfo v{};
    ASSERT_EQ(ioctl(fd_, FBIOGET_VSCREENINFO, &v), 0);
    EXPECT_EQ(v.yoffset, 272u);
    void* mem = mmap(nullptr, got_fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(mem, MAP_FAILED);
    static_cast<unsigned char*>(mem)[got_fix.smem_len - 1] = 0x7e;  // the last byte is there
    munmap(mem, got_fix.smem_len);
    // The range ends at 0x1000 + 522240 = 0x80800, and both ends appear in the FBIO_CACHE_SYNC log
    // line.
    uint32_t range[2] = {0x1000, 0x1000 + 522240};
    EXPECT_EQ(ioctl(fd_, 0x4630, range), 0);
    // reserved[0..3] hold the pan region. h is set to all ones, and the log prints it as -1.
    v.reserved[0] = 10;
    v.reserved[1] = 20;
    v.reserved[2] = 470;
    v.reserved[3] = static_cast<uint32_t>(-1);
    v.yoffset = 0;
    EXPECT_EQ(ioctl(fd_, FBIOPAN_DISPLAY, &v), 0);
    fb_var_screeninfo after{};
    ASSERT_EQ(ioctl(fd_, FBIOGET_VSCREENINFO, &after), 0);
    EXPECT_EQ(after.yoffset, 0u);  // the pan is stored
    after.yoffset = 272;
    EXPECT_EQ(ioctl(fd_, FBIOPUT_VSCREENINFO, &after), 0);  // the same mode, panned
    ASSERT_EQ(ioctl(fd_, FBIOGET_VSCREENINFO, &v), 0);
    EXPECT_EQ(v.yoffset, 272u);
    // The byte stored through the mapping is in the file, so the mapping is shared with the node's
    // file.
    EXPECT_EQ(ReadFile(path_).back(), 0x7e);
    EXPECT_EQ(fakedev_log_text(),
              "FBIOGET_FSCREENINFO " + path_ + " -> 0\n" +                                 //
                  "FBIO_ENABLE_CACHE " + path_ + " value=1 -> 0\n" +                       //
                  "FBIOGET_VSCREENINFO " + path_ + " -> 0\n" +                             //
                  "FBIO_CACHE_SYNC " + path_ + " start=0x1000 end=0x80800 -> 0\n" +        //
                  "FBIOPAN_DISPLAY " + path_ + " x=10 y=20 w=470 h=-1 yoffset=0 -> 0\n" +  //
                  "FBIOGET_VSCREENINFO " + path_ + " -> 0\n" +                             //
                  "FBIOPUT_VSCREENINFO " + path_ + " -> 0\n" +                             //
                  "FBIOGET_VSCREENINFO " + path_ + " -> 0\n");
}

// Where a kernel device is stricter than a plain file, the fakes answer as the kernel's MTD
// character device, block device and frame buffer do.
enum KernelDevice { kMtdDevice, kBlockFile, kFrameBuffer };

struct KernelAnswer {
    const char* name;
    KernelDevice device;
    // call runs one request on the opened node. result is its expected return, and err is the
    // expected errno, which is 0 for a success because errno is cleared first.
    long (*call)(int fd);
    long result;  // -1 with err
    int err;
};

void PrintTo(const KernelAnswer& c, std::ostream* os) {
    *os << c.name;
}

// The 480 x 272 frame buffer's mode (32-bit, no alpha, as a DRM frame buffer gives it).
fb_var_screeninfo Xrgb(uint32_t yres_virtual) {
    fb_var_screeninfo v{};
    v.xres = v.xres_virtual = 480;
    v.yres = 272;
    v.yres_virtual = yres_virtual;
    v.bits_per_pixel = 32;
    v.red = {16, 8, 0};
    v.green = {8, 8, 0};
    v.blue = {0, 8, 0};
    return v;
}

// Pans with a full 480 × 272 mode whose yres_virtual is 272, so any yoffset above 0 leaves the
// single screen.
long Pan(int fd, uint32_t xoffset, uint32_t yoffset) {
    fb_var_screeninfo v = Xrgb(272);
    v.xoffset = xoffset;
    v.yoffset = yoffset;
    return ioctl(fd, FBIOPAN_DISPLAY, &v);
}

long Put(int fd, fb_var_screeninfo v) {
    return ioctl(fd, FBIOPUT_VSCREENINFO, &v);
}

const KernelAnswer kKernelAnswers[] = {
    {"mtd_seek_to_the_end", kMtdDevice, [](int fd) -> long { return lseek(fd, kSize, SEEK_SET); },
     kSize, 0},
    {"mtd_seek_past_the_end", kMtdDevice,
     [](int fd) -> long { return lseek(fd, kSize + 1, SEEK_SET); }, -1, EINVAL},
    {"mtd_seek_from_the_end", kMtdDevice, [](int fd) -> long { return lseek(fd, -16, SEEK_END); },
     kSize - 16, 0},
    {"mtd_seek_past_the_end_from_it", kMtdDevice,
     [](int fd) -> long { return lseek(fd, 1, SEEK_END); }, -1, EINVAL},
    {"mtd_seek_before_the_start", kMtdDevice,
     [](int fd) -> long { return lseek(fd, -1, SEEK_SET); }, -1, EINVAL},
    {"mtd_seek_back_from_here", kMtdDevice,
     [](int fd) -> long {
         // The seek to 100 followed by -50 from the current position gives 50.
         lseek(fd, 100, SEEK_SET);
         return lseek(fd, -50, SEEK_CUR);
     },
     50, 0},
    {"mtd_fdatasync", kMtdDevice, [](int fd) -> long { return fdatasync(fd); }, -1, EINVAL},
    {"mtd_fsync", kMtdDevice, [](int fd) -> long { return fsync(fd); }, -1, EINVAL},
    {"mtd_unknown_request_without_argument", kMtdDevice,
     [](int fd) -> long { return ioctl(fd, 0x1234u, nullptr); }, -1, ENOTTY},
    {"mtd_information_without_record", kMtdDevice,
     [](int fd) -> long { return ioctl(fd, MEMGETINFO, nullptr); }, -1, EFAULT},
    {"mtd_unlock", kMtdDevice,
     [](int fd) -> long {
         erase_info_user e{0, kBlock};
         return ioctl(fd, MEMUNLOCK, &e);
     },
     -1, EOPNOTSUPP},
    {"file_seek_to_the_end", kBlockFile, [](int fd) -> long { return lseek(fd, 0, SEEK_END); },
     kBlock, 0},
    {"file_seek_past_the_end", kBlockFile,
     [](int fd) -> long { return lseek(fd, kBlock + 1, SEEK_SET); }, -1, EINVAL},
    {"file_fdatasync", kBlockFile, [](int fd) -> long { return fdatasync(fd); }, 0, 0},
    {"fb_pan_with_yoffset_at_yres", kFrameBuffer, [](int fd) { return Pan(fd, 0, 272); }, -1,
     EINVAL},
    {"fb_pan_with_an_xoffset", kFrameBuffer, [](int fd) { return Pan(fd, 1, 0); }, -1, EINVAL},
    {"fb_pan_to_the_start", kFrameBuffer, [](int fd) { return Pan(fd, 0, 0); }, 0, 0},
    {"fb_put_the_same_mode", kFrameBuffer, [](int fd) { return Put(fd, Xrgb(272)); }, 0, 0},
    {"fb_put_another_resolution", kFrameBuffer,
     [](int fd) {
         fb_var_screeninfo v = Xrgb(272);
         v.xres = v.xres_virtual = 320;
         return Put(fd, v);
     },
     -1, EINVAL},
    {"fb_put_argb_on_xrgb", kFrameBuffer,
     [](int fd) {
         fb_var_screeninfo v = Xrgb(272);
         v.transp = {24, 8, 0};
         return Put(fd, v);
     },
     -1, EINVAL},
    {"fb_put_a_back_buffer", kFrameBuffer, [](int fd) { return Put(fd, Xrgb(544)); }, -1, EINVAL},
    {"fb_blank", kFrameBuffer, [](int fd) -> long { return ioctl(fd, FBIOBLANK, 0); }, 0, 0},
    {"fb_unknown_request_without_argument", kFrameBuffer,
     [](int fd) -> long { return ioctl(fd, 0x4619u, nullptr); }, -1, ENOTTY},
    // Kept on purpose: the device's display driver answers its own cache requests.
    {"fb_enable_cache", kFrameBuffer,
     [](int fd) -> long {
         int one = 1;
         return ioctl(fd, 0x4631u, &one);
     },
     0, 0},
};

class FakedevKernelAnswer : public Fakedev, public testing::WithParamInterface<KernelAnswer> {};

TEST_P(FakedevKernelAnswer, AsTheKernelDoes) {
    const KernelAnswer& c = GetParam();
    if (c.device == kMtdDevice) {
        AddMtd();
    } else if (c.device == kBlockFile) {
        // The block file is made 4096 bytes long before registering it, because a file node keeps
        // the size it has.
        std::ofstream(path_) << "";
        ASSERT_EQ(truncate(path_.c_str(), kBlock), 0);
        ASSERT_EQ(fakedev_add_file(path_.c_str()), 0);
    } else {
        fb_var_screeninfo var = Xrgb(272);
        fb_fix_screeninfo fix{};
        ASSERT_EQ(fakedev_add_fb(path_.c_str(), &var, &fix), 0);
    }
    // AddMtd already opens fd_. The other two kinds are opened here.
    if (fd_ < 0)
        fd_ = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    errno = 0;
    EXPECT_EQ(c.call(fd_), c.result);
    EXPECT_EQ(errno, c.err) << strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Requests, FakedevKernelAnswer, testing::ValuesIn(kKernelAnswers),
                         [](const testing::TestParamInfo<KernelAnswer>& p) {
                             return std::string(p.param.name);
                         });

// The kernel's MTD character device refuses an open for writing of a device whose flags lack
// MTD_WRITEABLE (EACCES) before anything reaches the flash; reading it still opens.
struct OpenCase {
    const char* name;
    uint32_t flags;
    int (*open)(const std::string& path);  // the descriptor, or -1 with errno
    int err;                               // 0: it opens
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Folder(const std::string& path) {
    // For a path without '/', rfind returns npos: Folder returns the whole path, and Base returns
    // it too, because npos + 1 wraps to 0.
    return path.substr(0, path.rfind('/'));
}

std::string Base(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

int OpenAt(const std::string& path, int flags) {
    // Opening through a directory descriptor sends the call through openat rather than open. errno
    // from openat is kept across the close.
    int dir = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return -1;
    int fd = openat(dir, Base(path).c_str(), flags);
    int err = errno;
    close(dir);
    errno = err;
    return fd;
}

int OpenThroughLink(const std::string& path, int flags) {
    std::string link = path + ".link";
    unlink(link.c_str());
    // The link target is the bare file name, so it resolves inside the same folder. errno from the
    // open is kept across the unlink.
    if (symlink(Base(path).c_str(), link.c_str()) != 0)
        return -1;
    int fd = open(link.c_str(), flags);
    int err = errno;
    unlink(link.c_str());
    errno = err;
    return fd;
}

constexpr uint32_t kRom = 0;  // MTD_CAP_ROM

const OpenCase kOpenCases[] = {
    {"nor_read_write", MTD_CAP_NORFLASH,
     [](const std::string& p) { return open(p.c_str(), O_RDWR); }, 0},
    {"nor_write_only", MTD_CAP_NORFLASH,
     [](const std::string& p) { return open(p.c_str(), O_WRONLY); }, 0},
    {"writeable_without_bit_writeable", MTD_WRITEABLE,
     [](const std::string& p) { return open(p.c_str(), O_RDWR); }, 0},
    {"rom_read_only", kRom, [](const std::string& p) { return open(p.c_str(), O_RDONLY); }, 0},
    {"rom_read_write", kRom, [](const std::string& p) { return open(p.c_str(), O_RDWR); }, EACCES},
    {"rom_read_write_sync", kRom,
     [](const std::string& p) { return open(p.c_str(), O_RDWR | O_SYNC); }, EACCES},
    {"rom_write_only_truncating", kRom,
     [](const std::string& p) { return open(p.c_str(), O_WRONLY | O_TRUNC); }, EACCES},
    {"rom_creating", kRom,
     [](const std::string& p) { return open(p.c_str(), O_RDWR | O_CREAT, 0644); }, EACCES},
    {"bit_writeable_only", MTD_BIT_WRITEABLE,
     [](const std::string& p) { return open(p.c_str(), O_RDWR); }, EACCES},
    {"rom_open64", kRom, [](const std::string& p) { return open64(p.c_str(), O_RDWR); }, EACCES},
    {"rom_openat", kRom, [](const std::string& p) { return OpenAt(p, O_RDWR); }, EACCES},
    {"rom_through_a_symlink", kRom, [](const std::string& p) { return OpenThroughLink(p, O_RDWR); },
     EACCES},
    {"rom_path_only", kRom, [](const std::string& p) { return open(p.c_str(), O_PATH | O_RDWR); },
     0},
};

class FakedevOpen : public Fakedev, public testing::WithParamInterface<OpenCase> {};

TEST_P(FakedevOpen, AsTheKernelsMtdDevice) {
    const OpenCase& c = GetParam();
    // The file already holds kSize bytes with a 0x5A at offset 7. The final comparison shows that
    // neither the registration nor the open, including the O_TRUNC and O_CREAT cases, changed it.
    std::vector<unsigned char> before(kSize, 0xFF);
    before[7] = 0x5A;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(before.data()), kSize);
    mtd_info_user info{};
    // The type follows the flags, so a case with no capability bits registers as MTD_ROM.
    info.type = c.flags == kRom ? MTD_ROM : MTD_NORFLASH;
    info.flags = c.flags;
    info.size = kSize;
    info.erasesize = kBlock;
    ASSERT_EQ(fakedev_add_mtd(path_.c_str(), &info, nullptr, 0), 0) << strerror(errno);
    errno = 0;
    fd_ = c.open(path_);
    if (c.err == 0) {
        EXPECT_GE(fd_, 0) << strerror(errno);
    } else {
        EXPECT_EQ(fd_, -1);
        EXPECT_EQ(errno, c.err) << strerror(errno);
    }
    EXPECT_EQ(ReadFile(path_), before);  // a refused open leaves the flash as it was
}

INSTANTIATE_TEST_SUITE_P(Flags, FakedevOpen, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(Fakedev, ReadOnlyMtdAnswersItsRequestsOnAReadOnlyDescriptor) {
    mtd_info_user info{};
    info.type = MTD_ROM;
    info.size = kSize;
    info.erasesize = kBlock;
    ASSERT_EQ(fakedev_add_mtd(path_.c_str(), &info, nullptr, 0), 0);
    fd_ = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    mtd_info_user got{};
    EXPECT_EQ(ioctl(fd_, MEMGETINFO, &got), 0);
    EXPECT_EQ(got.type, MTD_ROM);
    EXPECT_EQ(got.flags, 0u);
    // The same file registered again as writeable opens for writing.
    info.flags = MTD_CAP_NORFLASH;
    // Registering the same path again with writeable flags replaces the earlier entry, so a
    // read-write open now succeeds.
    ASSERT_EQ(fakedev_add_mtd(path_.c_str(), &info, nullptr, 0), 0);
    int rw = open(path_.c_str(), O_RDWR);
    EXPECT_GE(rw, 0) << strerror(errno);
    if (rw >= 0)
        close(rw);
}

TEST_F(Fakedev, BlankIsLoggedWithItsValue) {
    fb_var_screeninfo var = Xrgb(544);
    fb_fix_screeninfo fix{};
    ASSERT_EQ(fakedev_add_fb(path_.c_str(), &var, &fix), 0);
    fd_ = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    fb_fix_screeninfo got{};
    ASSERT_EQ(ioctl(fd_, FBIOGET_FSCREENINFO, &got), 0);
    EXPECT_EQ(got.xpanstep, 1u);  // as a DRM frame buffer reports them
    EXPECT_EQ(got.ypanstep, 1u);
    // FBIOBLANK's argument is the value itself, not a pointer, and the log reports it as value=4.
    EXPECT_EQ(ioctl(fd_, FBIOBLANK, 4), 0);
    var.yoffset = 272;  // a back buffer: the second screen can be shown
    // Xrgb(544) leaves room for a second screen, so yoffset 272 is accepted here, while it fails
    // with yres_virtual 272.
    EXPECT_EQ(ioctl(fd_, FBIOPAN_DISPLAY, &var), 0);
    EXPECT_EQ(fakedev_log_text(), "FBIOGET_FSCREENINFO " + path_ + " -> 0\n" +    //
                                      "FBIOBLANK " + path_ + " value=4 -> 0\n" +  //
                                      "FBIOPAN_DISPLAY " + path_ +
                                      " x=0 y=0 w=0 h=0 yoffset=272 -> 0\n");
}

std::string ReadText(const std::string& path) {
    std::vector<unsigned char> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat counts a dangling symlink as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Removes a directory of plain files.
void RemoveDir(const std::string& dir) {
    // Only plain files are removed. A nested directory would stay, and the rmdir would then fail
    // without a report.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// frames.log with each realtime value replaced by "T"; the values go to `times`. A value
// without exactly nine digits after the point is left in place (and so fails the comparison).
std::string WithoutTimes(std::string text, std::vector<int64_t>* times) {
    // Example: "realtime=12.345678901 x" has its dot 10 characters before the space, so it becomes
    // "realtime=T x" and times gets 12345678901. at has already passed the key, so a skipped value
    // cannot make the loop find the same key again.
    const std::string key = "realtime=";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        at += key.size();
        size_t end = text.find(' ', at), dot = text.find('.', at);
        // A missing dot gives npos, which is greater than end. dot == at means there are no
        // seconds digits.
        if (end == std::string::npos || dot == at || dot > end || end - dot != 10)
            continue;
        std::string sec = text.substr(at, dot - at), nsec = text.substr(dot + 1, 9);
        if (sec.find_first_not_of("0123456789") != std::string::npos ||
            nsec.find_first_not_of("0123456789") != std::string::npos)
            continue;
        times->push_back(std::stoll(sec) * 1000000000 + std::stoll(nsec));
        text.replace(at, end - at, "T");
    }
    return text;
}

// An 8 x 4 frame buffer of 32 bpp with a back buffer (yres_virtual 8), mapped, and an empty
// directory for its frames.
class FakedevFrames : public Fakedev {
  protected:
    void SetUp() override {
        Fakedev::SetUp();
        frames_ = path_ + ".frames";
        // Removing the folder first lets the mkdir succeed after an earlier run left it in place.
        RemoveDir(frames_);
        ASSERT_EQ(mkdir(frames_.c_str(), 0755), 0) << strerror(errno);
        fb_var_screeninfo var{};
        var.xres = var.xres_virtual = 8;
        var.yres = 4;
        var.yres_virtual = 8;
        var.bits_per_pixel = 32;
        fb_fix_screeninfo fix{};
        ASSERT_EQ(fakedev_add_fb(path_.c_str(), &var, &fix), 0) << strerror(errno);
        fd_ = open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd_, 0);
        // kBytes is 8 pixels × 4 bytes × 8 rows, which is 256. That is both screens, line_length
        // 32 times yres_virtual 8.
        void* mem = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(mem, MAP_FAILED);
        mem_ = static_cast<unsigned char*>(mem);
    }
    void TearDown() override {
        // The mapping is released before the base TearDown resets the fakes and unlinks the node.
        if (mem_ != nullptr)
            munmap(mem_, kBytes);
        Fakedev::TearDown();
        RemoveDir(frames_);
    }
    // Only the region words and yoffset are set. All other mode fields stay zero.
    int Pan(uint32_t w, uint32_t h, uint32_t yoffset) {
        fb_var_screeninfo v{};
        v.reserved[2] = w;
        v.reserved[3] = h;
        v.yoffset = yoffset;
        return ioctl(fd_, FBIOPAN_DISPLAY, &v);
    }
    std::string Frame(int n) {
        char name[32];
        // Example: n = 3 gives "/frame-0003.raw".
        snprintf(name, sizeof name, "/frame-%04d.raw", n);
        return frames_ + name;
    }
    static constexpr size_t kBytes = 8 * 4 * 8;  // line_length x yres_virtual
    std::string frames_;
    unsigned char* mem_ = nullptr;
};

TEST_F(FakedevFrames, EveryAnsweredPanWritesTheWholeMemoryAndALine) {
    ASSERT_EQ(fakedev_capture_frames(path_.c_str(), frames_.c_str()), 0);
    ASSERT_EQ(fakedev_fail(path_.c_str(), FBIOPAN_DISPLAY, EIO, 1), 0);
    memset(mem_, 0x11, kBytes);
    // The failed pan neither writes a frame nor uses up a number, so the first successful pan
    // writes frame-0000.
    EXPECT_EQ(Pan(8, 4, 0), -1);
    EXPECT_FALSE(Exists(Frame(0))) << "a failed pan shows nothing";
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(Pan(8, 4, 0), 0);
    // kBytes / 4 is 64 bytes, the first two rows of the first screen. Frame 1 is still the whole
    // 256-byte memory, whatever the region and yoffset.
    memset(mem_, 0x22, kBytes / 4);  // the top half of the first screen
    EXPECT_EQ(Pan(8, 2, 4), 0);
    clock_gettime(CLOCK_REALTIME, &after);

    std::vector<unsigned char> first(kBytes, 0x11), second = first;
    std::fill(second.begin(), second.begin() + kBytes / 4, 0x22);
    EXPECT_EQ(ReadFile(Frame(0)), first);
    EXPECT_EQ(ReadFile(Frame(1)), second);
    EXPECT_FALSE(Exists(Frame(2)));
    std::vector<int64_t> times;
    EXPECT_EQ(WithoutTimes(ReadText(frames_ + "/frames.log"), &times),
              "frame-0000.raw realtime=T x=0 y=0 w=8 h=4 yoffset=0\n"
              "frame-0001.raw realtime=T x=0 y=0 w=8 h=2 yoffset=4\n");
    ASSERT_EQ(times.size(), 2u);
    // The recorded times must fall between the two clock readings and must not go backwards.
    EXPECT_LE(Nanoseconds(before), times[0]);
    EXPECT_LE(times[0], times[1]);
    EXPECT_LE(times[1], Nanoseconds(after));
    // The device log is the same with or without capture.
    EXPECT_EQ(fakedev_log_text(),
              "FBIOPAN_DISPLAY " + path_ + " x=0 y=0 w=8 h=4 yoffset=0 -> -1 EIO\n" +  //
                  "FBIOPAN_DISPLAY " + path_ + " x=0 y=0 w=8 h=4 yoffset=0 -> 0\n" +   //
                  "FBIOPAN_DISPLAY " + path_ + " x=0 y=0 w=8 h=2 yoffset=4 -> 0\n");
}

TEST_F(FakedevFrames, FramesAreNeverOverwrittenAndAFailureWarnsOnce) {
    std::ofstream(Frame(0)) << "kept";
    std::ofstream(Frame(1)) << "kept";
    ASSERT_EQ(fakedev_capture_frames(path_.c_str(), frames_.c_str()), 0);
    // Existing frame files are not overwritten, so numbering skips 0 and 1 and this pan writes
    // frame-0002.
    EXPECT_EQ(Pan(8, 4, 0), 0);
    EXPECT_EQ(ReadText(Frame(0)), "kept");
    EXPECT_EQ(ReadFile(Frame(2)).size(), kBytes);
    std::vector<int64_t> times;
    EXPECT_EQ(WithoutTimes(ReadText(frames_ + "/frames.log"), &times),
              "frame-0002.raw realtime=T x=0 y=0 w=8 h=4 yoffset=0\n");

    RemoveDir(frames_);
    // With the folder gone, both pans still succeed, and only one warning is printed, naming the
    // next number, 3. The log counts all three pans.
    ota_test::Output o = ota_test::Capture([&] {
        EXPECT_EQ(Pan(8, 4, 0), 0);
        EXPECT_EQ(Pan(8, 4, 0), 0);
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "fakedev: cannot capture frame: " + Frame(3) +
                         ": No such file or directory\n");  // once
    EXPECT_EQ(fakedev_log_count(), 3);
}

struct CaptureRefusal {
    const char* name;
    int fb;   // 0: nullptr, 1: the frame buffer, 2: a recorded plain file, 3: unregistered
    int dir;  // 0: the frames folder, 1: a missing folder, 2: a file
    int err;
};

void PrintTo(const CaptureRefusal& c, std::ostream* os) {
    *os << c.name;
}

class FakedevCaptureRefusal : public FakedevFrames,
                              public testing::WithParamInterface<CaptureRefusal> {};

TEST_P(FakedevCaptureRefusal, NamesTheProblemInErrno) {
    const CaptureRefusal& c = GetParam();
    std::string plain = path_ + ".plain";
    std::ofstream(plain) << "";
    // A recorded plain file gives the NotAFrameBuffer case a registered node that is not a frame
    // buffer.
    ASSERT_EQ(fakedev_add_file(plain.c_str()), 0);
    const char* fbs[] = {nullptr, path_.c_str(), plain.c_str(), "/no/such/fb"};
    const std::string dirs[] = {frames_, frames_ + "/missing", plain};
    errno = 0;
    EXPECT_EQ(fakedev_capture_frames(fbs[c.fb], dirs[c.dir].c_str()), -1);
    EXPECT_EQ(errno, c.err) << strerror(errno);
    // After a refused capture request, the fixture's frame buffer is not capturing: the pan
    // succeeds and writes no frame.
    EXPECT_EQ(Pan(8, 4, 0), 0);
    EXPECT_FALSE(Exists(Frame(0)));
    unlink(plain.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, FakedevCaptureRefusal,
                         testing::Values(CaptureRefusal{"NoPath", 0, 0, EINVAL},
                                         CaptureRefusal{"NotAFrameBuffer", 2, 0, EINVAL},
                                         CaptureRefusal{"Unregistered", 3, 0, ENOENT},
                                         CaptureRefusal{"MissingFolder", 1, 1, ENOENT},
                                         CaptureRefusal{"FileForFolder", 1, 2, ENOTDIR}),
                         [](const testing::TestParamInfo<CaptureRefusal>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(FakedevFrames, NoFolderStopsTheCapture) {
    ASSERT_EQ(fakedev_capture_frames(path_.c_str(), frames_.c_str()), 0);
    EXPECT_EQ(Pan(8, 4, 0), 0);
    // A nullptr folder turns capture off, so the second pan writes no frame.
    ASSERT_EQ(fakedev_capture_frames(path_.c_str(), nullptr), 0);
    EXPECT_EQ(Pan(8, 4, 0), 0);
    EXPECT_TRUE(Exists(Frame(0)));
    EXPECT_FALSE(Exists(Frame(1)));
}

TEST_F(Fakedev, BadRegistrationsAreRefused) {
    mtd_info_user info{};
    info.size = kSize;
    info.erasesize = kBlock;
    EXPECT_EQ(fakedev_add_mtd(nullptr, &info, nullptr, 0), -1);
    EXPECT_EQ(fakedev_add_mtd(path_.c_str(), nullptr, nullptr, 0), -1);
    // A region count of 1 with a nullptr region array is refused.
    EXPECT_EQ(fakedev_add_mtd(path_.c_str(), &info, nullptr, 1), -1);
    EXPECT_EQ(fakedev_add_mtd("/no/such/dir/mtd", &info, nullptr, 0), -1);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    // All-zero var and fix give no resolution to size the buffer from.
    EXPECT_EQ(fakedev_add_fb(path_.c_str(), &var, &fix), -1);  // no size at all
    EXPECT_EQ(fakedev_fail(nullptr, MEMERASE, 0, 1), -1);
    // errno 0 is refused, and so is a count below -1, since -1 means every call.
    EXPECT_EQ(fakedev_fail(nullptr, MEMERASE, EIO, -2), -1);
}

}  // namespace
