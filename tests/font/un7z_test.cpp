// The 7z font unpacker against archives made by 7zz at test time.
#include <gtest/gtest.h>
#include <lzma.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "guiport/font/un7z.h"
#include "tests/font/font_test_support.h"

using fonttest::CapturedOutput;
using fonttest::TempDir;

namespace {

// 0x300000 = 3,145,728 bytes: the default buffer size and size word that unpack() hands in.
// CapacityBound packs exactly this many bytes and then one more.
const int kCapacity = 0x300000;
// Fill byte for the destination; untouched() proves that a failing unpack wrote nothing into the
// buffer.
const uint8_t kUntouched = 0xA5;

// One unpack outcome: the return code, the size word after the call, everything printed to stdout
// and stderr during it, and the whole destination buffer.
struct Unpacked {
    int result = -1;
    int size_word = 0;
    std::string out;
    std::string err;
    std::vector<uint8_t> dest;
};

// The size word goes in holding the capacity and comes back with the byte count. The tests show it
// 0 after a failure past the entry list, and unchanged when the archive cannot be read at all.
// CapturedOutput lives across the call, so out() and err() hold only what the unpacker printed.
Unpacked unpack(const std::string& archive, int capacity = kCapacity) {
    Unpacked u;
    u.dest.assign((size_t)capacity, kUntouched);
    u.size_word = capacity;
    CapturedOutput cap;
    u.result = extract_first_7z_entry(archive.c_str(), u.dest.data(), &u.size_word);
    u.out = cap.out();
    u.err = cap.err();
    return u;
}

bool untouched(const Unpacked& u) {
    for (uint8_t b : u.dest) {
        if (b != kUntouched)
            return false;
    }
    return true;
}

// The stdout an entry unpacked without error gives; failures past the name line print the same
// first line followed by an ERROR line.
std::string ok_out(const std::string& name) {
    return "Extracting " + name + "\n\nEverything is Ok\n";
}

// The stderr line with the byte count. Failures after the entries were read print it with 0.
std::string count_line(int n) {
    return "fileOff---------->:" + std::to_string(n) + "\n";
}

class Un7zTest : public ::testing::Test {
  protected:
    // Every archive in this fixture comes from 7zz, so without it the tests are skipped rather
    // than failed.
    void SetUp() override {
        if (!fonttest::have_7zz())
            GTEST_SKIP() << "7zz (Debian package 7zip) is not installed: no archives to test";
        ASSERT_FALSE(dir_.path().empty());
    }
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string p = dir_.file(name);
        EXPECT_TRUE(fonttest::write_file(p, bytes));
        return p;
    }
    // 7zz runs in the temporary directory, so the file names in args are relative to it, and the
    // archive lands there too.
    std::string pack(const std::string& archive, const std::string& args) {
        EXPECT_TRUE(fonttest::run_7zz(dir_.path(), "a -t7z " + archive + " " + args)) << args;
        return dir_.file(archive);
    }
    // Packs font.ufl (put first) with the switches. For a packed header a second file follows
    // it, so that 7zz packs the header; the header kind is checked.
    std::string pack_font(const std::string& archive, const std::string& switches,
                          bool packed_header) {
        // -mhc switches header compression; the second file is what makes 7zz pack the header, and
        // next_header_id below confirms that it did.
        std::string args = switches + (packed_header ? " -mhc=on" : " -mhc=off") + " font.ufl";
        if (packed_header) {
            put("zz_more.ufl", std::vector<uint8_t>(100, 'z'));
            args += " zz_more.ufl";
        }
        std::string path = pack(archive, args);
        std::vector<std::string> entries = fonttest::list_7z(path);
        EXPECT_FALSE(entries.empty());
        EXPECT_EQ("font.ufl", entries.empty() ? "" : entries[0]);
        // 0x17 starts a packed (encoded) header and 0x01 a plain one, so this proves that each run
        // tests the header kind it claims.
        EXPECT_EQ(packed_header ? 0x17 : 0x01, next_header_id(path)) << args;
        return path;
    }
    // Unpacks font.ufl packed with the switches, with a plain and with a packed header; check
    // looks at each outcome.
    template <typename F>
    void unpack_both_headers(const std::string& switches, F check) {
        for (bool packed_header : {false, true}) {
            SCOPED_TRACE(packed_header ? "packed header" : "plain header");
            check(unpack(pack_font(packed_header ? "p.7z" : "h.7z", switches, packed_header)));
        }
    }
    // The signature header is 32 bytes, with the next header's offset as a little-endian 64-bit
    // value at bytes 12 to 19, counted from the end of those 32 bytes. An offset of 100 gives the
    // byte at 132. The result is -1 when the file is shorter than 32 bytes or the offset lands
    // past its end.
    static int next_header_id(const std::string& archive) {
        std::vector<uint8_t> a;
        if (!fonttest::read_file(archive, &a) || a.size() < 32)
            return -1;
        uint64_t off = 0;
        for (int i = 7; i >= 0; i--)
            off = off << 8 | a[12 + (size_t)i];
        return 32 + off < a.size() ? a[32 + (size_t)off] : -1;
    }
    TempDir dir_;
};

// label names the test instance; switches go to 7zz as they stand.
struct MethodCase {
    const char* label;
    const char* switches;
};

// Lets gtest print a case by its label instead of as raw bytes.
void PrintTo(const MethodCase& c, std::ostream* os) {
    *os << c.label;
}

class Un7zMethodTest : public Un7zTest, public ::testing::WithParamInterface<MethodCase> {};

// 40000 bytes: the first 20000 repeat the 11-character text, and the rest is pseudo-random noise
// from seed 7.
TEST_P(Un7zMethodTest, FirstEntryUnpackedWhole) {
    // Half text, half noise: something for the filters and the coders to work on.
    std::vector<uint8_t> data = fonttest::pseudo_random_bytes(40000, 7);
    for (size_t i = 0; i < 20000; i++)
        data[i] = (uint8_t)("velto font "[i % 11]);
    put("font.ufl", data);
    unpack_both_headers(GetParam().switches, [&](const Unpacked& u) {
        EXPECT_EQ(0, u.result);
        EXPECT_EQ((int)data.size(), u.size_word);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), u.dest.begin()));
        // The byte right after the data is still the fill byte, so nothing is written past the
        // count.
        EXPECT_EQ(kUntouched, u.dest[data.size()]);
        EXPECT_EQ(ok_out("font.ufl"), u.out);
        EXPECT_EQ(count_line((int)data.size()), u.err);
    });
}

// The methods the unpacker accepts, each run with a plain and with a packed header; the name
// generator turns the label into the test name.
INSTANTIATE_TEST_SUITE_P(
    Methods, Un7zMethodTest,
    ::testing::Values(MethodCase{"Copy", "-m0=Copy"}, MethodCase{"LZMA", "-m0=LZMA"},
                      MethodCase{"LZMA2", "-m0=LZMA2"}, MethodCase{"BCJ", "-m0=BCJ -m1=LZMA"},
                      MethodCase{"ARM", "-m0=ARM -m1=LZMA2"},
                      MethodCase{"BCJ2", "-m0=BCJ2 -m1=LZMA"}),
    [](const ::testing::TestParamInfo<MethodCase>& i) { return std::string(i.param.label); });

// Coders and filters outside the accepted list: refused before libarchive decodes anything.
class Un7zRefusedMethodTest : public Un7zTest, public ::testing::WithParamInterface<MethodCase> {};

// A refused method still prints the name line first; then the size word drops to 0 and the count
// line reports 0.
TEST_P(Un7zRefusedMethodTest, FailsWith4AndLeavesDestination) {
    put("font.ufl", fonttest::pseudo_random_bytes(6000, 13));
    unpack_both_headers(GetParam().switches, [](const Unpacked& u) {
        EXPECT_EQ(1, u.result);
        EXPECT_EQ(0, u.size_word);
        EXPECT_TRUE(untouched(u));
        EXPECT_EQ("Extracting font.ufl\nERROR: decoder doesn't support this archive\n", u.out);
        EXPECT_EQ(count_line(0), u.err);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Un7zRefusedMethodTest,
    ::testing::Values(MethodCase{"PPMd", "-m0=PPMd"}, MethodCase{"Deflate", "-m0=Deflate"},
                      MethodCase{"BZip2", "-m0=BZip2"}, MethodCase{"Delta", "-m0=Delta -m1=LZMA"},
                      MethodCase{"ARMT", "-m0=ARMT -m1=LZMA2"},
                      MethodCase{"PPC", "-m0=PPC -m1=LZMA"}, MethodCase{"AES", "-psecret"}),
    [](const ::testing::TestParamInfo<MethodCase>& i) { return std::string(i.param.label); });

// With a directory as the first entry the result is 0 with no Extracting line, and zfile.ufl is
// not unpacked even though it comes later.
TEST_F(Un7zTest, DirectoryFirstIsSkippedAndLaterFilesIgnored) {
    ASSERT_EQ(0, system(("mkdir " + fonttest::shell_quote(dir_.file("adir"))).c_str()));
    put("adir/inner.ufl", {1, 2, 3});
    put("zfile.ufl", {4, 5, 6});
    std::string archive = pack("d.7z", "adir zfile.ufl");
    std::vector<std::string> entries = fonttest::list_7z(archive);
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ("adir", entries[0]);
    Unpacked u = unpack(archive);
    EXPECT_EQ(0, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
    EXPECT_EQ("\nEverything is Ok\n", u.out);
    EXPECT_EQ(count_line(0), u.err);
}

// The stored order is taken from the listing rather than from the order given to 7zz. Only the
// first listed entry may be unpacked or named in the output.
TEST_F(Un7zTest, SeveralFilesGiveTheFirstListedOnly) {
    put("b.ufl", {'b', 'b'});
    put("a.ufl", {'a', 'a', 'a'});
    put("c.ufl", {'c'});
    std::string archive = pack("s.7z", "c.ufl b.ufl a.ufl");
    std::vector<std::string> entries = fonttest::list_7z(archive);
    ASSERT_EQ(3u, entries.size());
    Unpacked u = unpack(archive);
    EXPECT_EQ(0, u.result);
    std::vector<uint8_t> first;
    ASSERT_TRUE(fonttest::read_file(dir_.file(entries[0]), &first));
    ASSERT_EQ((int)first.size(), u.size_word);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), u.dest.begin()));
    EXPECT_EQ(ok_out(entries[0]), u.out);
    for (size_t i = 1; i < entries.size(); i++)
        EXPECT_EQ(std::string::npos, u.out.find(entries[i]));
}

// Adding a file and then deleting it ("d") leaves an archive with no entries: the result is 0 with
// no Extracting line. An empty first file does print its name line, with a size of 0.
TEST_F(Un7zTest, EmptyArchiveAndEmptyFirstFile) {
    put("only.ufl", {1});
    std::string empty = pack("e.7z", "only.ufl");
    ASSERT_TRUE(fonttest::run_7zz(dir_.path(), "d e.7z only.ufl"));
    ASSERT_TRUE(fonttest::list_7z(empty).empty());
    Unpacked u = unpack(empty);
    EXPECT_EQ(0, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_EQ("\nEverything is Ok\n", u.out);
    EXPECT_EQ(count_line(0), u.err);

    put("empty.ufl", {});
    std::string first_empty = pack("f.7z", "empty.ufl");
    u = unpack(first_empty);
    EXPECT_EQ(0, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
    EXPECT_EQ(ok_out("empty.ufl"), u.out);
    EXPECT_EQ(count_line(0), u.err);
}

// exact.ufl is exactly kCapacity bytes and fits; big.ufl is one byte more and fails with ERROR #7,
// leaving the buffer unwritten rather than partly filled.
TEST_F(Un7zTest, CapacityBound) {
    std::vector<uint8_t> data = fonttest::pseudo_random_bytes(kCapacity + 1, 3);
    put("big.ufl", data);
    put("exact.ufl", std::vector<uint8_t>(data.begin(), data.end() - 1));
    std::string over = pack("over.7z", "-m0=LZMA2 big.ufl");
    std::string exact = pack("exact.7z", "-m0=LZMA2 exact.ufl");

    Unpacked u = unpack(exact);
    EXPECT_EQ(0, u.result);
    EXPECT_EQ(kCapacity, u.size_word);
    // The whole buffer is compared, so every one of its kCapacity bytes must match the data.
    EXPECT_TRUE(std::equal(u.dest.begin(), u.dest.end(), data.begin()));
    EXPECT_EQ(count_line(kCapacity), u.err);

    u = unpack(over);
    EXPECT_EQ(1, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
    EXPECT_EQ("Extracting big.ufl\nERROR #7\n", u.out);
    EXPECT_EQ(count_line(0), u.err);

    // The bound is the capacity the caller gives, not a fixed size.
    put("small.ufl", {1, 2, 3, 4, 5});
    // Five bytes against a capacity of 4 fail the same way, so the bound follows the size word.
    u = unpack(pack("small.7z", "small.ufl"), 4);
    EXPECT_EQ(1, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
}

TEST_F(Un7zTest, NonBmpNameIsPrintedAsFourUtf8Bytes) {
    // U+1D11E, musical symbol G clef; the test process runs in the C locale.
    std::string name = "\xF0\x9D\x84\x9E.ufl";
    put(name, {9, 8, 7});
    // The name holds non-ASCII bytes, so it is quoted for the shell.
    Unpacked u = unpack(pack("n.7z", fonttest::shell_quote(name)));
    EXPECT_EQ(0, u.result);
    EXPECT_EQ(3, u.size_word);
    EXPECT_EQ(ok_out(name), u.out);
}

// Rewrites the CRCs of the start header after the next header was patched.
void fix_header_crcs(std::vector<uint8_t>* a) {
    // Reads the little-endian 64-bit value at a given offset.
    auto u64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--)
            v = v << 8 | (*a)[at + (size_t)i];
        return v;
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            (*a)[at + (size_t)i] = (uint8_t)(v >> (8 * i));
    };
    // The next header starts at 32 plus the offset at bytes 12 to 19, and its length sits at bytes
    // 20 to 27.
    size_t off = 32 + (size_t)u64(12);
    size_t len = (size_t)u64(20);
    ASSERT_LE(off + len, a->size());
    // The next header's CRC goes into bytes 28 to 31 first, because the start header's CRC at byte
    // 8 covers bytes 12 to 31, that field included.
    put32(28, (uint32_t)crc32(0, a->data() + off, (uInt)len));
    put32(8, (uint32_t)crc32(0, a->data() + 12, 20));
}

// Copy with a plain header leaves the UTF-16LE name visible in the file. The 'x' unit becomes
// 0xDC00, a lone low surrogate. After the CRCs are rewritten the archive still parses, so the
// failure comes from converting the name. The name line is printed empty, then ERROR #11.
TEST_F(Un7zTest, LoneLowSurrogateInNameFailsWith11) {
    put("xname.ufl", {1, 2, 3});
    std::string archive = pack("ls.7z", "-m0=Copy -mhc=off xname.ufl");
    std::vector<uint8_t> a;
    ASSERT_TRUE(fonttest::read_file(archive, &a));
    const uint8_t utf16_x[] = {'x', 0, 'n', 0, 'a', 0};
    auto at = std::search(a.begin(), a.end(), std::begin(utf16_x), std::end(utf16_x));
    ASSERT_NE(a.end(), at);
    at[0] = 0x00;
    at[1] = 0xDC;
    fix_header_crcs(&a);
    ASSERT_TRUE(fonttest::write_file(archive, a));
    Unpacked u = unpack(archive);
    EXPECT_EQ(1, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
    EXPECT_EQ("Extracting \nERROR #11\n", u.out);
    EXPECT_EQ(count_line(0), u.err);
}

// Copy stores the data right after the 32-byte signature header, so byte 132 is one of the 3000
// 'q's. Changing it leaves the headers intact and fails only the data CRC.
TEST_F(Un7zTest, DamagedDataLeavesDestinationUntouched) {
    std::vector<uint8_t> data(3000, 'q');
    put("c.ufl", data);
    std::string archive = pack("crc.7z", "-m0=Copy -mhc=off c.ufl");
    std::vector<uint8_t> a;
    ASSERT_TRUE(fonttest::read_file(archive, &a));
    ASSERT_EQ('q', a[32 + 100]);
    a[32 + 100] = 'r';
    ASSERT_TRUE(fonttest::write_file(archive, a));
    Unpacked u = unpack(archive);
    EXPECT_EQ(1, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
    EXPECT_EQ("Extracting c.ufl\nERROR: CRC error\n", u.out);
    EXPECT_EQ(count_line(0), u.err);

    // Broken LZMA data: a decoder error.
    put("r.ufl", fonttest::pseudo_random_bytes(20000, 11));
    archive = pack("lz.7z", "-m0=LZMA r.ufl");
    ASSERT_TRUE(fonttest::read_file(archive, &a));
    // Bytes 40 to 59 lie inside the LZMA stream that starts at byte 32. Only the name line is
    // checked, because the decoder's message is not fixed here.
    for (size_t i = 40; i < 60; i++)
        a[i] ^= 0xFF;
    ASSERT_TRUE(fonttest::write_file(archive, a));
    u = unpack(archive);
    EXPECT_EQ(1, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
    EXPECT_EQ(0u, u.out.find("Extracting r.ufl\n"));
    EXPECT_EQ(count_line(0), u.err);
}

// ARM64 is not on the accepted list. It is refused after the name line, like the refused methods
// above.
TEST_F(Un7zTest, UnsupportedMethod) {
    put("u.ufl", fonttest::pseudo_random_bytes(5000, 5));
    Unpacked u = unpack(pack("arm64.7z", "-m0=ARM64 -m1=LZMA2 u.ufl"));
    EXPECT_EQ(1, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
    EXPECT_EQ("Extracting u.ufl\nERROR: decoder doesn't support this archive\n", u.out);

    // An encrypted header cannot be read at all: the size word stays as it was.
    u = unpack(pack("hdr.7z", "-psecret -mhe=on u.ufl"));
    EXPECT_EQ(1, u.result);
    EXPECT_EQ(kCapacity, u.size_word);
    EXPECT_TRUE(untouched(u));
    EXPECT_EQ("\nERROR: decoder doesn't support this archive\n", u.out);
    EXPECT_EQ("", u.err);
}

// One file that the unpacker cannot open as an archive, with the stdout it must print.
struct BadFileCase {
    const char* label;
    std::vector<uint8_t> bytes;  // empty label "missing": no file at all
    const char* out;
};

// The next header sits at the end of the file, so flipping the byte 10 from the end damages it and
// gives ERROR #16. In every case the failure comes before any entry: the size word stays, stderr
// is empty and the buffer is unwritten.
TEST_F(Un7zTest, FilesThatAreNoReadableArchive) {
    std::vector<uint8_t> good;
    put("g.ufl", fonttest::pseudo_random_bytes(4000, 9));
    ASSERT_TRUE(fonttest::read_file(pack("g.7z", "g.ufl"), &good));
    std::vector<uint8_t> damaged_header = good;
    damaged_header[good.size() - 10] ^= 0x55;
    const BadFileCase cases[] = {
        {"text", std::vector<uint8_t>{'U', 'F', 'L', '1', 0, 0}, "\nERROR #17\n"},
        {"empty", {}, "\nERROR #17\n"},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + (long)good.size() / 2),
         "\nERROR #16\n"},
        {"header-damaged", damaged_header, "\nERROR #16\n"},
        {"missing", {}, "\nERROR: can not open input file\n"},
        {"directory", {}, "\nERROR #8\n"},
    };
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir_.file(std::string(c.label) + ".7z");
        // For "directory" a directory takes the archive's path; for "missing" nothing is created.
        if (std::string(c.label) == "directory") {
            ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        } else if (std::string(c.label) != "missing") {
            ASSERT_TRUE(fonttest::write_file(path, c.bytes));
        }
        Unpacked u = unpack(path);
        EXPECT_EQ(1, u.result);
        EXPECT_EQ(kCapacity, u.size_word);
        EXPECT_TRUE(untouched(u));
        EXPECT_EQ(c.out, u.out);
        EXPECT_EQ("", u.err);
    }
}

// Archives built byte by byte: a signature header, the pack streams and the next header.
using Bytes = std::vector<uint8_t>;

// Joins byte strings in order.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The low n bytes of v, little-endian; n of 0 gives nothing.
Bytes le(uint64_t v, int n) {
    Bytes out;
    for (int i = 0; i < n; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
    return out;
}

// A 7z number in its shortest form.
Bytes num(uint64_t v) {
    // The first byte carries n leading 1 bits, then the high bits of v, followed by the low n
    // bytes little-endian. For example, 300 = 0x12C fails n = 0 (it is not below 128) but is below
    // 16384, so it encodes as 0x81 0x2C. Likewise 100,000,000 = 0x05F5E100 takes n = 3 and gives
    // E5 00 E1 F5, the k1e8 used below.
    for (int n = 0; n < 8; n++) {
        if (v < (1ull << (7 * (n + 1))))
            return cat({{(uint8_t)((uint8_t)(0xFF00 >> n) | (uint8_t)(v >> (8 * n)))}, le(v, n)});
    }
    // Values of 2^56 and above take 0xFF followed by all 8 bytes.
    return cat({{0xFF}, le(v, 8)});
}

uint32_t crc(const Bytes& b) {
    return (uint32_t)crc32(0, b.data(), (uInt)b.size());
}

// The signature header for a next header of size bytes at offset (after the signature header).
Bytes signature(uint64_t offset, uint64_t size, uint32_t header_crc) {
    // The 20-byte start header: the next header's offset and size, then its CRC.
    Bytes start = cat({le(offset, 8), le(size, 8), le(header_crc, 4)});
    // The signature bytes and version 0.4, then the CRC of the start header, which makes 32 bytes
    // in all.
    return cat({{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4}, le(crc(start), 4), start});
}

// The data follows the signature header directly, so the next header's offset equals the data
// size.
Bytes archive_of(const Bytes& data, const Bytes& header) {
    return cat({signature(data.size(), header.size(), crc(header)), data, header});
}

// Coders are laid out the way abc_packed_header_archive builds one: a flag byte (0x20 or-ed with
// the id length when properties follow), the id, the property count and the properties.
const Bytes kCopyCoder = {0x01, 0x00};
const Bytes kLzmaCoder = {0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x01, 0x00};
// kLzmaCoder with its last four property bytes all 0xFF, which the crafted cases call a 4 GiB
// dictionary.
const Bytes kLzma4GCoder = {0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kPpmdCoder = {0x23, 0x03, 0x04, 0x01, 0x05, 0x06, 0x00, 0x00, 0x10, 0x00};

// A StreamsInfo: one pack stream and one folder of one coder, with the folder's CRC (kCRC
// and digests) and a SubStreamsInfo when given.
Bytes streams(uint64_t pack_pos, uint64_t pack_size, const Bytes& coder, uint64_t unpack_size,
              const Bytes& folder_crc = {}, const Bytes& substreams = {}) {
    // PackInfo (0x06) holds the position, one stream and its size (0x09). UnpackInfo (0x07) holds
    // one folder (0x0B) of one coder and its unpack size (0x0C), with folder_crc placed after
    // that. Any SubStreamsInfo follows, and each part ends with 0x00.
    return cat({{0x06},
                num(pack_pos),
                num(1),
                {0x09},
                num(pack_size),
                {0x00},
                {0x07, 0x0B},
                num(1),
                {0x00, 0x01},
                coder,
                {0x0C},
                num(unpack_size),
                folder_crc,
                {0x00},
                substreams,
                {0x00}});
}

// The main streams: libarchive wants a SubStreamsInfo there, if empty.
Bytes main_streams(uint64_t pack_pos, uint64_t pack_size, const Bytes& coder, uint64_t unpack_size,
                   const Bytes& substreams = {0x08, 0x00}) {
    // The default {0x08, 0x00} is an empty SubStreamsInfo.
    return streams(pack_pos, pack_size, coder, unpack_size, {}, substreams);
}

// A plain header: the main streams, then one file "font.ufl" with data.
Bytes plain_header(const Bytes& main_streams) {
    // A leading 0x00 byte, then the name in UTF-16LE with a two-byte terminator.
    Bytes name = {0x00};
    for (char c : std::string("font.ufl"))
        name.insert(name.end(), {(uint8_t)c, 0});
    name.insert(name.end(), {0, 0});
    // The header (0x01), the main streams (0x04) and the files info (0x05) for one file, with its
    // names property (0x11) and its size, then two end bytes.
    return cat(
        {{0x01, 0x04}, main_streams, {0x05}, num(1), {0x11}, num(name.size()), name, {0x00, 0x00}});
}

const Bytes kAbc = {'a', 'b', 'c'};

// The header of a three-byte stored font.ufl, after its data.
Bytes abc_header() {
    // Three bytes stored at pack position 0, unpacking to three bytes.
    return plain_header(main_streams(0, 3, kCopyCoder, 3));
}

// abc_header() packed by liblzma's raw encoder (filter LZMA1 or LZMA2), as a header after the
// data and the packed bytes.
Bytes abc_packed_header_archive(lzma_vli filter) {
    // Preset 6 with a 64 KiB dictionary. The output buffer has 256 bytes of room beyond the input,
    // because a header this small may not shrink.
    Bytes plain = abc_header();
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 1 << 16;
    lzma_filter filters[2] = {{filter, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint32_t props_size = 0;
    lzma_properties_size(&props_size, filters);
    Bytes props(props_size);
    lzma_properties_encode(filters, props.data());
    Bytes packed(plain.size() + 256);
    size_t pos = 0;
    EXPECT_EQ(LZMA_OK, lzma_raw_buffer_encode(filters, nullptr, plain.data(), plain.size(),
                                              packed.data(), &pos, packed.size()));
    packed.resize(pos);
    // Id 03 01 01 for LZMA1 and 21 for LZMA2; the coder byte takes 0x20 for the properties that
    // follow.
    Bytes id = filter == LZMA_FILTER_LZMA1 ? Bytes{0x03, 0x01, 0x01} : Bytes{0x21};
    Bytes coder = cat({{(uint8_t)(0x20 | id.size())}, id, num(props.size()), props});
    // The folder CRC (0x0A, all defined) is that of the plain header, so a wrong decode of the
    // header is detected.
    Bytes folder_crc = cat({{0x0A, 0x01}, le(crc(plain), 4)});
    // The packed header is the pack stream at position 3, after the three data bytes that the
    // header itself describes.
    return archive_of(cat({kAbc, packed}),
                      cat({{0x17}, streams(3, packed.size(), coder, plain.size(), folder_crc)}));
}

// The start header of a rewritten with another next-header offset and size.
Bytes with_next_header(Bytes a, uint64_t offset, uint64_t size) {
    // Keeps the next-header CRC in bytes 28 to 31 and rewrites only the offset, size and start
    // CRC, so the pointer alone is wrong.
    Bytes sig = signature(offset, size,
                          (uint32_t)(a[28] | a[29] << 8 | a[30] << 16 | (uint32_t)a[31] << 24));
    std::copy(sig.begin(), sig.end(), a.begin());
    return a;
}

// Toggles bit 0x40 of one byte; at byte 8 this breaks the start header CRC.
Bytes flipped(Bytes a, size_t at) {
    a[at] ^= 0x40;
    return a;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__; Clang reports the sanitizer through __has_feature.
#define UN7Z_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UN7Z_TEST_ASAN 1
#endif
#endif

// While armed, the largest single allocation asked for through malloc, calloc and realloc by
// this program and the libraries it loads (libarchive, liblzma); requests over the limit fail,
// so a header that asks for gigabytes cannot have them. Not under ASan, whose allocator this
// would bypass: there the sizes are not watched.
const size_t kAllocationLimit = 64u << 20;
// Armed only inside unpack_watched.
std::atomic<bool> g_allocations_watched{false};
std::atomic<size_t> g_largest_allocation{0};

#ifndef UN7Z_TEST_ASAN
// glibc's own allocators, which the replacements below forward to.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

// Any request is recorded, and only those over 64 MiB are refused. The compare-exchange loop
// reloads largest when it fails and stops once size is stored or is no longer larger.
bool allocation_refused(size_t size) {
    if (!g_allocations_watched.load(std::memory_order_relaxed))
        return false;
    size_t largest = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > largest && !g_largest_allocation.compare_exchange_weak(largest, size)) {
    }
    if (size <= kAllocationLimit)
        return false;
    errno = ENOMEM;
    return true;
}

// Defining malloc here replaces it for the whole process, so requests made inside libarchive and
// liblzma pass through the same check.
extern "C" void* malloc(size_t size) {
    return allocation_refused(size) ? nullptr : __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    size_t total;
    // A product that overflows counts as SIZE_MAX, so it is refused instead of wrapping to a small
    // size.
    if (__builtin_mul_overflow(count, size, &total))
        total = SIZE_MAX;
    return allocation_refused(total) ? nullptr : __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, size_t size) {
    return allocation_refused(size) ? nullptr : __libc_realloc(p, size);
}
#endif

// unpack() with the allocations watched; *largest gets the largest one asked for (0 when they
// cannot be watched).
Unpacked unpack_watched(const std::string& archive, int capacity, size_t* largest) {
    // Reset before arming and disarmed right after, so only the unpacker's requests are measured.
    // Under ASan nothing records, and largest stays 0.
    g_largest_allocation = 0;
    g_allocations_watched = true;
    Unpacked u = unpack(archive, capacity);
    g_allocations_watched = false;
    *largest = g_largest_allocation;
    return u;
}

// Archives here are built in memory, so unlike Un7zTest nothing is skipped when 7zz is absent.
class Un7zCraftedTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string put(const std::string& name, const Bytes& bytes) {
        std::string p = dir_.file(name);
        EXPECT_TRUE(fonttest::write_file(p, bytes));
        return p;
    }
    TempDir dir_;
};

// The "stored header" case puts the plain header after the data, as a Copy pack stream at position
// 3, and points a 0x17 header at it.
TEST_F(Un7zCraftedTest, WellFormedArchivesUnpack) {
    const struct {
        const char* label;
        Bytes bytes;
    } cases[] = {
        {"plain header", archive_of(kAbc, abc_header())},
        {"stored header",
         archive_of(
             cat({kAbc, abc_header()}),
             cat({{0x17}, streams(3, abc_header().size(), kCopyCoder, abc_header().size())}))},
        {"LZMA header", abc_packed_header_archive(LZMA_FILTER_LZMA1)},
        {"LZMA2 header", abc_packed_header_archive(LZMA_FILTER_LZMA2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case writes over the same ok.7z.
        Unpacked u = unpack(put("ok.7z", c.bytes));
        EXPECT_EQ(0, u.result);
        ASSERT_EQ(3, u.size_word);
        EXPECT_EQ(kAbc, Bytes(u.dest.begin(), u.dest.begin() + 3));
        EXPECT_EQ(ok_out("font.ufl"), u.out);
        EXPECT_EQ(count_line(3), u.err);
    }
}

struct CraftedCase {
    const char* label;
    Bytes bytes;
    const char* out;
    // Failed before the entries were read: the size word stays and stderr stays empty.
    bool entry_read;  // failed after the entries were read: size word 0, byte count line
};

TEST_F(Un7zCraftedTest, MalformedOrOversizedHeadersFailWithoutBigAllocations) {
    const uint64_t k554G = 0x8100000000ull;       // 554,050,781,184 bytes
    const Bytes k1e8 = {0xE5, 0x00, 0xE1, 0xF5};  // 100,000,000 as a 7z number
    const Bytes header = abc_header();
    const Bytes good = archive_of(kAbc, header);
    const Bytes junk = fonttest::pseudo_random_bytes(20, 17);
    const char* k16 = "\nERROR #16\n";
    // A small buffer, so that no case fits by chance of size.
    const int kSmallCapacity = 4096;
    const CraftedCase cases[] = {
        // Counts and sizes beyond what the header or the file can hold.
        {"38 bytes, 1e8 files", archive_of({}, cat({{0x01, 0x05}, k1e8})), k16, false},
        {"44 bytes, 554 GB name", archive_of({}, cat({{0x01, 0x05, 0x01, 0x11, 0xFE}, le(k554G, 7)})),
         k16, false},
        {"1e8 pack streams", archive_of({}, cat({{0x01, 0x04, 0x06, 0x00}, k1e8, {9, 0, 0, 0, 0}})),
         k16, false},
        // More folders or pack streams than any font archive has, each within the header.
        {"1025 folders", archive_of({}, cat({{0x01, 0x04, 0x07, 0x0B, 0x84, 0x01, 0x00}, Bytes(2100, 0)})),
         "\nERROR: decoder doesn't support this archive\n", false},
        {"1025 pack streams", archive_of({}, cat({{0x01, 0x04, 0x06, 0x00, 0x84, 0x01}, Bytes(2100, 0)})),
         "\nERROR: decoder doesn't support this archive\n", false},
        {"1e8 folders", archive_of({}, cat({{0x01, 0x04, 0x07, 0x0B}, k1e8, {0, 1, 0, 0x0C}})), k16,
         false},
        {"1e8 substreams",
         archive_of(kAbc, plain_header(main_streams(0, 3, kCopyCoder, 3, cat({{0x08, 0x0D}, k1e8, {0}})))),
         k16, false},
        {"pack size beyond the file", archive_of(kAbc, plain_header(main_streams(0, 1000, kCopyCoder, 3))),
         k16, false},
        {"pack position beyond the file",
         archive_of(kAbc, plain_header(main_streams(1ull << 40, 3, kCopyCoder, 3))), k16, false},
        {"pack end past 2^64", archive_of(kAbc, plain_header(main_streams(~0ull - 1, 3, kCopyCoder, 3))),
         k16, false},
        {"two files with data, no streams", archive_of({}, {0x01, 0x05, 0x02, 0x00, 0x00}), k16, false},
        {"empty-stream bits short",
         archive_of({}, {0x01, 0x05, 0x09, 0x0E, 0x01, 0xFF, 0x00, 0x00}), k16, false},
        {"truncated number", archive_of({}, {0x01, 0x05, 0xFE, 0x01}), k16, false},
        {"truncated header",
         archive_of(kAbc, Bytes(header.begin(), header.end() - 5)), k16, false},
        {"next header past the file", with_next_header(good, 3, abc_header().size() + 1), k16,
         false},
        {"next header offset 2^62", with_next_header(good, 1ull << 62, abc_header().size()), k16,
         false},
        {"start header CRC", flipped(good, 8), k16, false},
        {"major version 1", [&] {
             Bytes a = good;
             a[6] = 1;
             return a;
         }(),
         "\nERROR: decoder doesn't support this archive\n", false},
        {"signature header cut", Bytes(good.begin(), good.begin() + 20), "\nERROR #17\n", false},
        // Found by fuzzing: forged sizes that once made libarchive ask for about 5 EiB.
        {"51 bytes, forged sizes",
         Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04, 0x59, 0x93, 0x6F, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5A, 0x00, 0x0A, 0x01, 0x00, 0x81, 0x99, 0xD1, 0x46, 0xD1, 0xE1, 0x00, 0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0xED, 0xFF, 0x14, 0x0A, 0x01, 0x00, 0x81, 0x99, 0xD1, 0x46, 0xE1},
         k16, false},
        // Packed headers.
        {"packed header of 554 GB", archive_of(junk, cat({{0x17}, streams(0, 20, kLzmaCoder, k554G)})),
         k16, false},
        {"packed header with a 4 GiB dictionary",
         archive_of(junk, cat({{0x17}, streams(0, 20, kLzma4GCoder, 100)})),
         "\nERROR: can not allocate memory\n", false},
        {"packed header in PPMd", archive_of(junk, cat({{0x17}, streams(0, 20, kPpmdCoder, 100)})),
         "\nERROR: decoder doesn't support this archive\n", false},
        {"packed header of broken LZMA",
         archive_of(junk, cat({{0x17}, streams(0, 20, kLzmaCoder, 200)})), k16, false},
        {"packed header CRC",
         archive_of(cat({kAbc, abc_header()}),
                    cat({{0x17}, streams(3, abc_header().size(), kCopyCoder, abc_header().size(),
                                         {0x0A, 0x01, 1, 2, 3, 4})})),
         k16, false},
        // A first entry refused from its header, after its name line.
        {"entry of 554 GB", archive_of(kAbc, plain_header(main_streams(0, 3, kCopyCoder, k554G))),
         "Extracting font.ufl\nERROR #7\n", true},
        {"entry with a 4 GiB dictionary",
         archive_of(kAbc, plain_header(main_streams(0, 3, kLzma4GCoder, 3))),
         "Extracting font.ufl\nERROR: can not allocate memory\n", true},
    };
    // 32 signature bytes plus the six header bytes 01 05 E5 00 E1 F5 make 38; the second case adds
    // 5 + 7 bytes to make 44. These checks keep the labels honest.
    EXPECT_EQ(38u, cases[0].bytes.size());
    EXPECT_EQ(44u, cases[1].bytes.size());
    for (const CraftedCase& c : cases) {
        SCOPED_TRACE(c.label);
        size_t largest = 0;
        Unpacked u = unpack_watched(put("bad.7z", c.bytes), kSmallCapacity, &largest);
        // Under ASan largest stays 0, so this holds without watching.
        EXPECT_LE(largest, kAllocationLimit);
        EXPECT_EQ(1, u.result);
        // Cases failing after the entries were read set the size word to 0 and print the count
        // line; the rest leave both as they were.
        EXPECT_EQ(c.entry_read ? 0 : kSmallCapacity, u.size_word);
        EXPECT_TRUE(untouched(u));
        EXPECT_EQ(c.out, u.out);
        EXPECT_EQ(c.entry_read ? count_line(0) : "", u.err);
    }
}

// The bytes written before any failing unit; a failure still reports them in the length.
struct Utf16Case {
    const char* label;
    std::vector<uint16_t> src;
    bool ok;
    std::string utf8;  // the bytes produced (before the failing unit)
};

// Each case runs twice. With a null buffer the call only measures, so the preset 12345 must be
// replaced by the byte count. The second run writes into a buffer four 0xEE bytes longer than
// needed. The pair D834 DD1E gives ((0x34 << 10) | 0x11E) + 0x10000 = 0x1D11E, four bytes.
TEST(Utf16ToUtf8Test, Conversions) {
    const Utf16Case cases[] = {
        {"empty", {}, true, ""},
        {"ascii", {'A', 'z', 0x7F}, true, "Az\x7F"},
        {"two-byte", {0x80, 0x7FF}, true, "\xC2\x80\xDF\xBF"},
        {"three-byte", {0x800, 0x4E2D, 0xFFFF}, true, "\xE0\xA0\x80\xE4\xB8\xAD\xEF\xBF\xBF"},
        {"pair", {'a', 0xD834, 0xDD1E}, true, "a\xF0\x9D\x84\x9E"},
        {"top-pair", {0xDBFF, 0xDFFF}, true, "\xF4\x8F\xBF\xBF"},
        {"lone-low", {'a', 0xDC00, 'b'}, false, "a"},
        {"high-at-end", {'a', 'b', 0xD800}, false, "ab"},
        {"high-then-other", {0x4E2D, 0xD800, 'x'}, false, "\xE4\xB8\xAD"},
        {"high-then-high", {0xD800, 0xD800, 0xDC00}, false, ""},
    };
    for (const Utf16Case& c : cases) {
        SCOPED_TRACE(c.label);
        size_t len = 12345;
        EXPECT_EQ(c.ok, Utf16_To_Utf8(nullptr, &len, c.src.data(), c.src.size()));
        EXPECT_EQ(c.utf8.size(), len);
        std::vector<unsigned char> out(c.utf8.size() + 4, 0xEE);
        len = 0;
        EXPECT_EQ(c.ok, Utf16_To_Utf8(out.data(), &len, c.src.data(), c.src.size()));
        ASSERT_EQ(c.utf8.size(), len);
        EXPECT_EQ(c.utf8, std::string(out.begin(), out.begin() + (long)len));
        // The byte after the output keeps its fill, so nothing is written past len.
        EXPECT_EQ(0xEE, out[len]);  // no terminator
    }
}

// The lead-byte bases for sequences of two to six bytes.
TEST(Utf16ToUtf8Test, LeadByteBases) {
    const unsigned char expected[5] = {0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    EXPECT_EQ(0, memcmp(expected, kUtf8Limits, 5));
}

// PrintError writes to stdout, with a blank line before ERROR, as in the unpack outputs above.
TEST(PrintErrorTest, Line) {
    CapturedOutput cap;
    PrintError("CRC error");
    EXPECT_EQ("\nERROR: CRC error\n", cap.out());
    EXPECT_EQ("", cap.err());
}

}  // namespace
