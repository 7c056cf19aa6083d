// The 7z font unpacker against archives made by 7zz at test time.
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guiport/font/un7z.h"
#include "tests/font/font_test_support.h"

using fonttest::CapturedOutput;
using fonttest::TempDir;

namespace {

const int kCapacity = 0x300000;
const uint8_t kUntouched = 0xA5;

struct Unpacked {
    int result = -1;
    int size_word = 0;
    std::string out;
    std::string err;
    std::vector<uint8_t> dest;
};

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

std::string ok_out(const std::string& name) {
    return "Extracting " + name + "\n\nEverything is Ok\n";
}

std::string count_line(int n) {
    return "fileOff---------->:" + std::to_string(n) + "\n";
}

class Un7zTest : public ::testing::Test {
  protected:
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
    std::string pack(const std::string& archive, const std::string& args) {
        EXPECT_TRUE(fonttest::run_7zz(dir_.path(), "a -t7z " + archive + " " + args)) << args;
        return dir_.file(archive);
    }
    TempDir dir_;
};

struct MethodCase {
    const char* label;
    const char* switches;
};

void PrintTo(const MethodCase& c, std::ostream* os) {
    *os << c.label;
}

class Un7zMethodTest : public Un7zTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(Un7zMethodTest, FirstEntryUnpackedWhole) {
    // Half text, half noise: something for the filters and the coders to work on.
    std::vector<uint8_t> data = fonttest::pseudo_random_bytes(40000, 7);
    for (size_t i = 0; i < 20000; i++)
        data[i] = (uint8_t)("velto font "[i % 11]);
    put("font.ufl", data);
    std::string archive = pack("m.7z", std::string(GetParam().switches) + " font.ufl");
    Unpacked u = unpack(archive);
    EXPECT_EQ(0, u.result);
    EXPECT_EQ((int)data.size(), u.size_word);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), u.dest.begin()));
    EXPECT_EQ(kUntouched, u.dest[data.size()]);
    EXPECT_EQ(ok_out("font.ufl"), u.out);
    EXPECT_EQ(count_line((int)data.size()), u.err);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Un7zMethodTest,
    ::testing::Values(MethodCase{"Copy", "-m0=Copy"}, MethodCase{"LZMA", "-m0=LZMA"},
                      MethodCase{"LZMA2", "-m0=LZMA2"}, MethodCase{"BCJ", "-m0=BCJ -m1=LZMA"},
                      MethodCase{"ARM", "-m0=ARM -m1=LZMA2"},
                      MethodCase{"BCJ2", "-m0=BCJ2 -m1=LZMA"}),
    [](const ::testing::TestParamInfo<MethodCase>& i) { return std::string(i.param.label); });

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

TEST_F(Un7zTest, CapacityBound) {
    std::vector<uint8_t> data = fonttest::pseudo_random_bytes(kCapacity + 1, 3);
    put("big.ufl", data);
    put("exact.ufl", std::vector<uint8_t>(data.begin(), data.end() - 1));
    std::string over = pack("over.7z", "-m0=LZMA2 big.ufl");
    std::string exact = pack("exact.7z", "-m0=LZMA2 exact.ufl");

    Unpacked u = unpack(exact);
    EXPECT_EQ(0, u.result);
    EXPECT_EQ(kCapacity, u.size_word);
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
    u = unpack(pack("small.7z", "small.ufl"), 4);
    EXPECT_EQ(1, u.result);
    EXPECT_EQ(0, u.size_word);
    EXPECT_TRUE(untouched(u));
}

TEST_F(Un7zTest, NonBmpNameIsPrintedAsFourUtf8Bytes) {
    // U+1D11E, musical symbol G clef; the test process runs in the C locale.
    std::string name = "\xF0\x9D\x84\x9E.ufl";
    put(name, {9, 8, 7});
    Unpacked u = unpack(pack("n.7z", fonttest::shell_quote(name)));
    EXPECT_EQ(0, u.result);
    EXPECT_EQ(3, u.size_word);
    EXPECT_EQ(ok_out(name), u.out);
}

// Rewrites the CRCs of the start header after the next header was patched.
void fix_header_crcs(std::vector<uint8_t>* a) {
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
    size_t off = 32 + (size_t)u64(12);
    size_t len = (size_t)u64(20);
    ASSERT_LE(off + len, a->size());
    put32(28, (uint32_t)crc32(0, a->data() + off, (uInt)len));
    put32(8, (uint32_t)crc32(0, a->data() + 12, 20));
}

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

struct BadFileCase {
    const char* label;
    std::vector<uint8_t> bytes;  // empty label "missing": no file at all
    const char* out;
};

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
    };
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir_.file(std::string(c.label) + ".7z");
        if (std::string(c.label) != "missing") {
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

struct Utf16Case {
    const char* label;
    std::vector<uint16_t> src;
    bool ok;
    std::string utf8;  // the bytes produced (before the failing unit)
};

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
        EXPECT_EQ(0xEE, out[len]);  // no terminator
    }
}

TEST(Utf16ToUtf8Test, LeadByteBases) {
    const unsigned char expected[5] = {0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    EXPECT_EQ(0, memcmp(expected, kUtf8Limits, 5));
}

TEST(PrintErrorTest, Line) {
    CapturedOutput cap;
    PrintError("CRC error");
    EXPECT_EQ("\nERROR: CRC error\n", cap.out());
    EXPECT_EQ("", cap.err());
}

}  // namespace
