// Language strings: small language files bound over the fixed path inside the sandbox, the
// lookups, the cuts and the line reader.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "app/xml_parser.h"
#include "tests/support/sandbox.h"

using namespace std::string_literals;
using ota_test::Capture;

namespace {

using Lines = std::vector<std::string>;
using Strings = std::map<std::string, std::string>;
using Arrays = std::map<std::string, std::vector<std::string>>;

// The declaration and the opening tag each end in a newline, so they become the first two stored
// lines. The file cases expect a file to be accepted only when the second stored piece is the
// resources opening tag, with nothing between the name and the closing bracket.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<resources>\n";
const char kTail[] = "</resources>\n";

// A language file: declaration, opening tag, body, closing tag.
std::string Doc(const std::string& body) {
    // kHead is a char array, so the result comes from std::string's operator+ with a const char*
    // on the left.
    return kHead + body + kTail;
}

// The stream is binary and the write takes an explicit size, so CRLF pairs and embedded NUL bytes
// (built with the s literal) reach the file exactly as given.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A scratch file that stands at the fixed path once Install has run.
class LanguageFile : public testing::Test {
  protected:
    // The static serial gives each test in the process its own scratch file name. The assertion
    // checks that no earlier test left a bind over the fixed path, so every load reads only what
    // this test installs.
    void SetUp() override {
        OTA_REQUIRE_SANDBOX();
        static int serial = 0;
        source_ = ota_test::ScratchDir() + "/lang-" + std::to_string(++serial) + ".xml";
        ASSERT_EQ(fileExists(getLanguageFilePath().c_str()), 0)
            << "the sandbox must not hold a language file before the test";
    }
    // Unbinding here runs even after a failed assertion, so the next test's SetUp check still
    // finds the fixed path empty.
    void TearDown() override { Remove(); }
    // Later calls rewrite the bound file in place.
    void Install(const std::string& content) {
        WriteFile(source_, content);
        // bound_ makes the bind happen once per test and lets Remove unbind exactly once, however
        // many times Install and Remove are called.
        if (!bound_) {
            ASSERT_TRUE(ota_test::BindOver(source_, getLanguageFilePath()));
            bound_ = true;
        }
    }
    // Remove is also called in the middle of a test, so that a later load finds no file at the
    // fixed path.
    void Remove() {
        if (bound_) {
            EXPECT_TRUE(ota_test::Unbind(getLanguageFilePath()));
            bound_ = false;
        }
    }
    // loadFile, which must print nothing.
    void Load(XmlParser& parser) {
        // Every load must be silent on both streams, whether the file is missing, rejected or
        // accepted.
        ota_test::Output output = Capture([&] { parser.loadFile(); });
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "");
    }

    // The scratch file that Install writes and binds over the fixed path.
    std::string source_;
    // Whether a bind is currently in place and still needs undoing.
    bool bound_ = false;
};

// parsed is what parse() must return when rerun over the loaded lines. strings and arrays are
// expected both right after loading and again after that rerun.
struct FileCase {
    const char* name;
    std::string content;
    int parsed;
    Strings strings;
    Arrays arrays;
    std::optional<Lines> lines;  // checked when given
};

// The longest piece the line store keeps in one entry in these cases. In
// long_first_line_second_piece_tested, a 299-byte line comes back as 255 bytes followed by 44
// bytes plus the newline, and that second piece is what gets tested as the resources line.
const std::string kLong255 = std::string(255, 'x');

// Each case gives a parser a fresh view of one file. Rejected files still leave their stored
// lines, but no entries. In stored_up_to_nul, each stored line ends at the first NUL, so the text
// after it on that line is lost. In last_line_without_newline, the final unterminated line is not
// stored. Everything after the opening line counts, including lines past the closing tag and
// inside comments. Text is kept raw up to the first '<'.
const FileCase kFileCases[] = {
    {"well_formed",
     Doc("    <string name=\"title\">System update</string>\n"
         "    <string name=\"wait\">\xe8\xaf\xb7\xe7\xa8\x8d\xe5\x80\x99</string>\n"
         "    <string-array name=\"steps\">\n"
         "        <item>one</item>\n"
         "        <item>two</item>\n"
         "    </string-array>\n"),
     1,
     {{"title", "System update"}, {"wait", "\xe8\xaf\xb7\xe7\xa8\x8d\xe5\x80\x99"}},
     {{"steps", {"one", "two"}}},
     Lines{"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", "<resources>\n",
           "    <string name=\"title\">System update</string>\n",
           "    <string name=\"wait\">\xe8\xaf\xb7\xe7\xa8\x8d\xe5\x80\x99</string>\n",
           "    <string-array name=\"steps\">\n", "        <item>one</item>\n",
           "        <item>two</item>\n", "    </string-array>\n", "</resources>\n"}},

    // Rejected content.
    {"resources_on_first_line",
     "<resources>\n<string name=\"a\">A</string>\n</resources>\n",
     0,
     {},
     {},
     std::nullopt},
    {"resources_with_attribute",
     "<?xml?>\n<resources xmlns:tools=\"t\">\n<string name=\"a\">A</string>\n</resources>\n",
     0,
     {},
     {},
     std::nullopt},
    {"resources_in_other_case",
     "<?xml?>\n<Resources>\n<string name=\"a\">A</string>\n</Resources>\n",
     0,
     {},
     {},
     std::nullopt},
    {"empty_file", "", 0, {}, {}, Lines{}},
    {"one_line", "<resources>\n", 0, {}, {}, Lines{"<resources>\n"}},
    {"second_line_without_newline", "<?xml?>\n<resources>", 0, {}, {}, Lines{"<?xml?>\n"}},
    {"long_first_line_second_piece_tested",
     std::string(299, 'x') + "\n<resources>\n<string name=\"a\">A</string>\n",
     0,
     {},
     {},
     Lines{kLong255, std::string(44, 'x') + "\n", "<resources>\n",
           "<string name=\"a\">A</string>\n"}},
    {"long_first_line_second_piece_resources",
     kLong255 + "<resources>\n<string name=\"a\">A</string>\n",
     1,
     {{"a", "A"}},
     {},
     Lines{kLong255, "<resources>\n", "<string name=\"a\">A</string>\n"}},

    // Lines as stored.
    {"crlf_lines",
     "<?xml?>\r\n<resources>\r\n<string name=\"a\">A</string>\r\n</resources>\r\n",
     1,
     {{"a", "A"}},
     {},
     Lines{"<?xml?>\r\n", "<resources>\r\n", "<string name=\"a\">A</string>\r\n",
           "</resources>\r\n"}},
    {"last_line_without_newline",
     Doc("<string name=\"a\">A</string>\n") + "<string name=\"last\">L</string>",
     1,
     {{"a", "A"}},
     {},
     Lines{"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", "<resources>\n",
           "<string name=\"a\">A</string>\n", "</resources>\n"}},
    {"stored_up_to_nul",
     Doc("<string name=\"n\">v</string>\0rest<string name=\"lost\">X</string>\n"
         "<string name=\"m\">w</string>\n"s),
     1,
     {{"n", "v"}, {"m", "w"}},
     {},
     Lines{"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", "<resources>\n",
           "<string name=\"n\">v</string>", "<string name=\"m\">w</string>\n", "</resources>\n"}},

    // Classification.
    {"first_definition_wins",
     Doc("<string name=\"a\">first</string>\n<string name=\"a\">second</string>\n"),
     1,
     {{"a", "first"}},
     {},
     std::nullopt},
    {"empty_element", Doc("<string name=\"e\"></string>\n"), 1, {{"e", ""}}, {}, std::nullopt},
    {"after_resources_end",
     Doc("") + "<string name=\"late\">L</string>\n",
     1,
     {{"late", "L"}},
     {},
     std::nullopt},
    {"inside_comment",
     Doc("<!--\n<string name=\"c\">C</string>\n-->\n"),
     1,
     {{"c", "C"}},
     {},
     std::nullopt},
    {"text_as_written",
     Doc("<string name=\"blank\">  a &amp; b  </string>\n"
         "<string name=\"gt\">a > b</string>\n"
         "<string name=\"lt\">a < b</string>\n"),
     1,
     {{"blank", "  a &amp; b  "}, {"gt", "a > b"}, {"lt", "a "}},
     {},
     std::nullopt},
    {"first_quoted_value_only",
     Doc("<string name=\"a\" translatable=\"false\">A</string>\n"
         "<string-array name=\"l\" tools:x=\"y\">\n<item>i</item>\n</string-array>\n"),
     1,
     {{"a", "A"}},
     {{"l", {"i"}}},
     std::nullopt},
    {"tags_in_other_case",
     Doc("<String name=\"x\">X</String>\n<string-array name=\"l\">\n<Item>i</Item>\n"
         "</string-array>\n"),
     1,
     {},
     {{"l", {}}},
     std::nullopt},
    {"string_and_item_on_one_line",
     Doc("<string name=\"both\">B<item>X</item></string>\n"
         "<string-array name=\"list\">\n</string-array>\n"),
     1,
     {{"both", "B"}},
     {{"list", {}}},
     std::nullopt},
    {"name_in_both_maps",
     Doc("<string name=\"same\">S</string>\n"
         "<string-array name=\"same\">\n<item>i</item>\n</string-array>\n"),
     1,
     {{"same", "S"}},
     {{"same", {"i"}}},
     std::nullopt},
    {"arrays",
     Doc("<string-array name=\"a\">\n<item>a1</item>\n<item>a2</item>\n</string-array>\n"
         "<string-array name=\"a\">\n<item>dropped</item>\n</string-array>\n"
         "<string-array name=\"b\">\n<item>b1</item>\n</string-array>\n"
         "<string-array name=\"empty\">\n</string-array>\n"),
     1,
     {},
     {{"a", {"a1", "a2"}}, {"b", {"b1"}}, {"empty", {}}},
     std::nullopt},

    // Lines whose cut fails add nothing and carry no earlier name or text.
    {"name_without_quotes_first",
     Doc("<string name=plain>P</string>\n<string name=\"a\">A</string>\n"),
     1,
     {{"a", "A"}},
     {},
     std::nullopt},
    {"name_without_closing_quote",
     Doc("<string name=\"open>O</string>\n<string name=\"b\">B</string>\n"),
     1,
     {{"b", "B"}},
     {},
     std::nullopt},
    {"text_without_gt",
     Doc("<string name=\"a\">A</string>\n<string name=\"runs\"\n  >R</string>\n"),
     1,
     {{"a", "A"}},
     {},
     std::nullopt},
    {"text_without_lt",
     Doc("<string name=\"a\">A</string>\n<string name=\"self\"/>\n"
         "<string name=\"multi\">first\nsecond</string>\n"),
     1,
     {{"a", "A"}},
     {},
     std::nullopt},
    {"definition_longer_than_a_stored_line",
     Doc("<string name=\"a\">A</string>\n<string name=\"long\">" + std::string(250, 'x') +
         "</string>\n"),
     1,
     {{"a", "A"}},
     {},
     std::nullopt},
    {"item_without_lt",
     Doc("<string-array name=\"l\">\n<item>one</item>\n<item>runs\non</item>\n"
         "<item>two</item>\n</string-array>\n"),
     1,
     {},
     {{"l", {"one", "two"}}},
     std::nullopt},
    // The array is dropped, never filed under the name of the line before it.
    {"array_name_without_quotes_is_dropped",
     Doc("<string name=\"a\">A</string>\n<string-array name=list>\n<item>x</item>\n"
         "</string-array>\n<string-array name=\"b\">\n<item>y</item>\n</string-array>\n"),
     1,
     {{"a", "A"}},
     {{"b", {"y"}}},
     std::nullopt},
};

// GoogleTest finds this overload by argument-dependent lookup in the same namespace. It prints
// only the case name instead of dumping the whole file content.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

// Combines the bind fixture with a FileCase parameter.
class LanguageFileCase : public LanguageFile, public testing::WithParamInterface<FileCase> {};

// Loads through the fixed path, then reruns parse over the stored lines to check that both paths
// give the same maps.
TEST_P(LanguageFileCase, LoadsAndParsesAgainAlike) {
    const FileCase& c = GetParam();
    Install(c.content);
    XmlParser parser;
    Load(parser);
    // Only some cases pin down the stored lines exactly.
    if (c.lines) {
        EXPECT_EQ(parser.lines, *c.lines);
    }
    // The parser is fresh, so a rejected file must show empty maps here. That shows loadFile fills
    // the maps itself when it accepts.
    EXPECT_EQ(parser.strings, c.strings);
    EXPECT_EQ(parser.stringArrays, c.arrays);
    // A second parse over the same lines must give the same accept flag and rebuild identical
    // maps.
    EXPECT_EQ(parser.parse(), c.parsed);
    EXPECT_EQ(parser.strings, c.strings);
    EXPECT_EQ(parser.stringArrays, c.arrays);
}

// The case names are used as test names, so each must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, LanguageFileCase, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase>& param) {
                             return std::string(param.param.name);
                         });

// The smallest accepted file with both one string and one array. It is used as an earlier good
// load.
const char kGood[] =
    "<?xml?>\n<resources>\n<string name=\"title\">T</string>\n"
    "<string-array name=\"steps\">\n<item>s</item>\n</string-array>\n</resources>\n";

// SetUp confirmed that nothing is at the fixed path, so the first load has no file to read.
TEST_F(LanguageFile, NoFileLeavesEverythingAsItWas) {
    XmlParser fresh;
    Load(fresh);
    EXPECT_TRUE(fresh.lines.empty());
    EXPECT_TRUE(fresh.strings.empty());
    EXPECT_TRUE(fresh.stringArrays.empty());
    // An empty line store is rejected, and a lookup that misses leaves the caller's output
    // untouched.
    EXPECT_EQ(fresh.parse(), 0);
    std::string out = "keep";
    fresh.getString("title", out);
    EXPECT_EQ(out, "keep");

    Install(kGood);
    XmlParser loaded;
    Load(loaded);
    const Lines lines = loaded.lines;
    const Strings strings = loaded.strings;
    const Arrays arrays = loaded.stringArrays;
    // After the file is removed, reloading must keep the lines and both maps from the earlier load
    // rather than clear them.
    Remove();
    Load(loaded);
    EXPECT_EQ(loaded.lines, lines);
    EXPECT_EQ(loaded.strings, strings);
    EXPECT_EQ(loaded.stringArrays, arrays);
}

// Rejection replaces the stored lines but leaves the maps from the last accepted file.
TEST_F(LanguageFile, RejectedReReadKeepsTheEarlierMaps) {
    Install(kGood);
    XmlParser parser;
    Load(parser);
    const Strings strings = parser.strings;
    const Arrays arrays = parser.stringArrays;
    ASSERT_EQ(strings, (Strings{{"title", "T"}}));

    // With no declaration line, the resources tag is the first line, which is rejected. It still
    // becomes the first stored line.
    Install("<resources>\n<string name=\"other\">O</string>\n");
    Load(parser);
    EXPECT_EQ(parser.lines, (Lines{"<resources>\n", "<string name=\"other\">O</string>\n"}));
    EXPECT_EQ(parser.strings, strings);
    EXPECT_EQ(parser.stringArrays, arrays);
    // Rerunning parse over the rejected lines also leaves the maps alone.
    EXPECT_EQ(parser.parse(), 0);
    EXPECT_EQ(parser.strings, strings);
}

// An accepted reload replaces both maps wholesale. The steps array from kGood must not survive,
// because the new file has no arrays.
TEST_F(LanguageFile, AcceptedReReadReplacesTheMaps) {
    Install(kGood);
    XmlParser parser;
    Load(parser);
    Install(Doc("<string name=\"other\">O</string>\n"));
    Load(parser);
    EXPECT_EQ(parser.strings, (Strings{{"other", "O"}}));
    EXPECT_TRUE(parser.stringArrays.empty());
}

// Lookups over a parser built from lines; every output starts as "keep" / {"keep"}.
TEST(XmlParserLookup, SetsOrLeavesTheOutput) {
    // Lines are set directly, so parse can be tested without a file.
    XmlParser parser;
    parser.lines = {"<?xml?>\n",
                    "<resources>\n",
                    "<string name=\"title\">T</string>\n",
                    "<string name=\"blank\"></string>\n",
                    "<string-array name=\"steps\">\n",
                    "<item>s1</item>\n",
                    "<item>s2</item>\n",
                    "</string-array>\n",
                    "<string-array name=\"none\">\n",
                    "</string-array>\n"};
    ASSERT_EQ(parser.parse(), 1);
    const std::string keep = "keep";
    const std::vector<std::string> keepList = {"keep"};
    // For each name, the expected string and array outputs. keep and keepList mean the output must
    // be left as it was.
    struct Lookup {
        const char* name;
        std::string text;
        std::vector<std::string> items;
    } lookups[] = {
        {"title", "T", keepList},   {"blank", "", keepList},   {"steps", keep, {"s1", "s2"}},
        {"none", keep, {}},         {"Title", keep, keepList}, {"tit", keep, keepList},
        {"title ", keep, keepList}, {"", keep, keepList},      {"missing", keep, keepList},
    };
    // Names must match exactly: a different case, a prefix, a trailing space and the empty name
    // all miss. A found empty value still overwrites the output, as blank and none show. Each map
    // is searched only by its own lookup, so steps leaves the text alone and title leaves the
    // items alone.
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(lookup.name);
        std::string text = keep;
        parser.getString(lookup.name, text);
        EXPECT_EQ(text, lookup.text);
        std::vector<std::string> items = keepList;
        parser.getStringArray(lookup.name, items);
        EXPECT_EQ(items, lookup.items);
    }
}

// parse rebuilds from the lines as they are now, not from what it saw before.
TEST(XmlParserParse, RebuildsFromTheCurrentLines) {
    XmlParser parser;
    parser.lines = {"<?xml?>\n", "<resources>\n", "<string name=\"a\">A</string>\n",
                    "<string-array name=\"l\">\n", "</string-array>\n"};
    ASSERT_EQ(parser.parse(), 1);
    // After this edit and the pop_back, the array l has an opening line but no closing line. No
    // array is then expected, which shows that an array is filed only when its closing line
    // arrives and that the old l was cleared.
    parser.lines[2] = "<string name=\"b\">B</string>\n";
    parser.lines.pop_back();
    EXPECT_EQ(parser.parse(), 1);
    EXPECT_EQ(parser.strings, (Strings{{"b", "B"}}));
    EXPECT_TRUE(parser.stringArrays.empty());
}

// parse rejects three kinds of line store: one that is empty, one with a single line, and one
// whose second line has a space inside the tag. Each rejection must keep the map from the accepted
// parse.
TEST(XmlParserParse, RejectedLinesKeepTheMaps) {
    XmlParser parser;
    parser.lines = {"<?xml?>\n", "<resources>\n", "<string name=\"a\">A</string>\n"};
    ASSERT_EQ(parser.parse(), 1);
    // Each rejected line store replaces the one before, while the maps from the first parse stay.
    const Lines rejected[] = {{}, {"<resources>\n"}, {"<?xml?>\n", "<resources >\n"}};
    for (const Lines& lines : rejected) {
        parser.lines = lines;
        EXPECT_EQ(parser.parse(), 0);
        EXPECT_EQ(parser.strings, (Strings{{"a", "A"}}));
    }
}

// Lines out of place file nothing under a name from another line; the entries of the lines
// around them stay as in a well-formed file.
TEST(XmlParserParse, StrayLinesBorrowNoName) {
    // The cases show how lines out of place are handled. An item outside an open array is dropped.
    // A string line inside an array is still filed, and the array goes on. A new opening line
    // discards the array that is still open. A one-line array with a quoted name is filed empty,
    // even if it holds an item. One with an unquoted name files nothing and leaves the outer array
    // open. Because the first definition wins, a later e with an item stays empty.
    const struct {
        const char* name;
        Lines body;
        Strings strings;
        Arrays arrays;
    } cases[] = {
        {"closing_line_without_array",
         {"<string name=\"a\">A</string>\n", "</string-array>\n"},
         {{"a", "A"}},
         {}},
        {"closing_line_after_an_array",
         {"<string-array name=\"l\">\n", "<item>i</item>\n", "</string-array>\n",
          "<string name=\"a\">A</string>\n", "<item>stray</item>\n", "</string-array>\n"},
         {{"a", "A"}},
         {{"l", {"i"}}}},
        {"string_line_inside_array",
         {"<string-array name=\"list\">\n", "<item>i</item>\n", "<string name=\"b\">B</string>\n",
          "<item>j</item>\n", "</string-array>\n"},
         {{"b", "B"}},
         {{"list", {"i", "j"}}}},
        {"items_outside_any_array",
         {"<item>stray</item>\n", "<string-array name=\"l\">\n", "<item>in</item>\n",
          "</string-array>\n", "<item>late</item>\n", "<string-array name=\"m\">\n",
          "</string-array>\n"},
         {},
         {{"l", {"in"}}, {"m", {}}}},
        {"opening_line_inside_array",
         {"<string-array name=\"open\">\n", "<item>lost</item>\n", "<string-array name=\"l\">\n",
          "<item>in</item>\n", "</string-array>\n"},
         {},
         {{"l", {"in"}}}},
        // An array on one line is filed empty under its own name; an open array stays open.
        {"one_line_arrays_inside_array",
         {"<string-array name=\"l\">\n", "<item>i</item>\n",
          "<string-array name=\"e\"></string-array>\n", "<item>j</item>\n",
          "<string-array name=e></string-array>\n", "<item>k</item>\n", "</string-array>\n"},
         {},
         {{"l", {"i", "j", "k"}}, {"e", {}}}},
        {"one_line_arrays_outside_array",
         {"<string name=\"a\">A</string>\n", "<string-array name=\"e\"></string-array>\n",
          "<item>stray</item>\n", "<string-array name=\"f\"><item>x</item></string-array>\n",
          "<string-array name=\"e\">\n", "<item>late</item>\n", "</string-array>\n"},
         {{"a", "A"}},
         {{"e", {}}, {"f", {}}}},
        // A closing tag before an opening tag is a closing line only.
        {"closing_then_opening_on_one_line",
         {"<string-array name=\"l\">\n", "<item>i</item>\n",
          "</string-array><string-array name=\"n\">\n", "<item>lost</item>\n", "</string-array>\n"},
         {},
         {{"l", {"i"}}}},
    };
    // Each body is wrapped in an accepted declaration and opening tag and in the closing tag, so
    // every case must parse to 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlParser parser;
        parser.lines = {"<?xml?>\n", "<resources>\n"};
        parser.lines.insert(parser.lines.end(), c.body.begin(), c.body.end());
        parser.lines.push_back(kTail);
        EXPECT_EQ(parser.parse(), 1);
        EXPECT_EQ(parser.strings, c.strings);
        EXPECT_EQ(parser.stringArrays, c.arrays);
    }
}

// The expected result of one call to extractBetween on text, with the given delimiters.
struct CutCase {
    const char* name;
    std::string text;
    const char* open;
    const char* close;  // null: the one-delimiter form with open
    long at;            // offset of the returned start; -1 for null
    std::string out;    // "keep" when unchanged
};

// The returned start is one past the first byte of the first open delimiter. In quoted_name, the
// first quote sits at offset 13, so the start is 14. In first_open_counts, ">" at 1 gives start 2,
// and the cut runs to "<" at 5, giving "b>c". In the "<<" case, the start 2 still holds '<', so
// the cut is "<y". Cuts are kept to 255 bytes. Empty delimiters give null and leave the output
// untouched.
const CutCase kCutCases[] = {
    {"quoted_name", "<string name=\"title\">T</string>", "\"", nullptr, 14, "title"},
    {"text_between_tags", "<string name=\"t\">Text</string>", ">", "<", 17, "Text"},
    {"empty_cut", "<a></a>", ">", "<", 3, ""},
    {"adjacent_quotes", "x\"\"y", "\"", nullptr, 2, ""},
    {"close_before_open_ignored", "a<b>c<d", ">", "<", 4, "c"},
    {"first_open_counts", "a>b>c<", ">", "<", 2, "b>c"},
    {"no_open", "no delimiters", ">", "<", -1, "keep"},
    {"no_close", "<a>open", ">", "<", -1, "keep"},
    {"one_quote", "name=\"open", "\"", nullptr, -1, "keep"},
    {"open_at_end", "abc\"", "\"", nullptr, -1, "keep"},
    {"empty_text", "", "\"", nullptr, -1, "keep"},
    {"empty_open", "a\"b\"", "", "\"", -1, "keep"},
    {"empty_close", "a\"b\"", "\"", "", -1, "keep"},
    {"longer_open_cuts_after_its_first_byte", "x<<y>>z", "<<", ">>", 2, "<y"},
    {"cut_of_255", "\"" + std::string(255, 'c') + "\"", "\"", nullptr, 1, std::string(255, 'c')},
    {"cut_of_300_shortened", "\"" + std::string(300, 'c') + "\"", "\"", nullptr, 1,
     std::string(255, 'c')},
};

// Prints only the case name when GoogleTest shows a parameter.
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

// Parameter-only fixture for the cut cases.
class Cut : public testing::TestWithParam<CutCase> {};

TEST_P(Cut, ReturnsTheStartAndTheCut) {
    const CutCase& c = GetParam();
    std::string out = "keep";
    // A null close selects the one-delimiter overload, which uses open on both sides.
    const char* at = c.close != nullptr ? extractBetween(c.text.c_str(), c.open, c.close, out)
                                        : extractBetween(c.text.c_str(), c.open, out);
    if (c.at < 0) {
        EXPECT_EQ(at, nullptr);
    } else {
        // The return value must point into the caller's own text buffer, at the offset given in
        // the case.
        EXPECT_EQ(at, c.text.c_str() + c.at);
    }
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cuts, Cut, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& param) {
                             return std::string(param.param.name);
                         });

// Each null argument acts like a missing delimiter: the call gives null and leaves the output as
// "keep".
TEST(CutArguments, NullsAreMissingDelimiters) {
    std::string out = "keep";
    EXPECT_EQ(extractBetween(nullptr, ">", "<", out), nullptr);
    EXPECT_EQ(extractBetween("a>b<", nullptr, "<", out), nullptr);
    EXPECT_EQ(extractBetween("a>b<", ">", nullptr, out), nullptr);
    EXPECT_EQ(extractBetween("a\"b\"", nullptr, out), nullptr);
    EXPECT_EQ(out, "keep");
}

// result is readLine's return value, and capacity is the buffer size after that call.
struct ReadStep {
    int result;
    std::string stored;  // the buffer's characters before its terminator
    size_t capacity;
};

// The file content, the caller's starting buffer if any, and the expected state after each
// successive read.
struct ReadCase {
    const char* name;
    std::string content;
    std::optional<std::string> given;  // a caller's buffer holding this; null buffer when absent
    std::vector<ReadStep> steps;
};

// result counts the bytes read, including the newline, but the newline is replaced by the
// terminator; a CR is kept. A null buffer starts at 35 bytes. A line of 34 bytes plus its
// terminator fits, while 35 needs 36 and gets 70. A 100-byte line needs 101, which the expected
// 140 reaches by doubling twice. The caller's buffer of 4 doubles to 8 for "hello". At end of
// file, -1 leaves the last contents.
const ReadCase kReadCases[] = {
    {"at_end", "", std::nullopt, {{-1, "", 35}}},
    {"at_end_keeps_the_callers_buffer", "", "old"s, {{-1, "old", 4}}},
    {"empty_line", "\n", std::nullopt, {{1, "", 35}, {-1, "", 35}}},
    {"line_of_100",
     std::string(100, 'a') + "\n",
     std::nullopt,
     {{101, std::string(100, 'a'), 140}}},
    {"line_of_34_fits",
     std::string(34, 'a') + "\n",
     std::nullopt,
     {{35, std::string(34, 'a'), 35}}},
    {"line_of_35_grows",
     std::string(35, 'a') + "\n",
     std::nullopt,
     {{36, std::string(35, 'a'), 70}}},
    {"line_of_69_fits_70",
     std::string(69, 'a') + "\n",
     std::nullopt,
     {{70, std::string(69, 'a'), 70}}},
    {"last_line_without_newline", "abcde", std::nullopt, {{5, "abcde", 35}, {-1, "abcde", 35}}},
    {"lines_in_turn",
     "ab\r\n\ncd\n",
     std::nullopt,
     {{4, "ab\r", 35}, {1, "", 35}, {3, "cd", 35}, {-1, "cd", 35}}},
    {"nul_stored_like_any_character", "a\0b\n"s, std::nullopt, {{4, "a\0b"s, 35}}},
    {"callers_buffer_grows_to_twice_k", "hello\n", "old"s, {{6, "hello", 8}}},
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadLine : public testing::TestWithParam<ReadCase> {};

// Reads each step in turn from an in-memory stream and checks the return value, the capacity and
// the stored bytes.
TEST_P(ReadLine, StoresTheLineAndGrowsTheBuffer) {
    const ReadCase& c = GetParam();
    std::string content = c.content;
    // The content is copied so that fmemopen gets a writable buffer. The explicit size keeps any
    // embedded NUL inside the stream.
    FILE* file = fmemopen(&content[0], content.size(), "r");
    ASSERT_NE(file, nullptr);
    char* buffer = nullptr;
    size_t capacity = 0;
    if (c.given) {
        // The starting buffer is allocated with malloc, holding the text and its terminator. It
        // has to be, because readLine may grow it and the test frees the final pointer with free.
        capacity = c.given->size() + 1;
        buffer = static_cast<char*>(malloc(capacity));
        ASSERT_NE(buffer, nullptr);
        memcpy(buffer, c.given->c_str(), capacity);
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        const ReadStep& step = c.steps[i];
        EXPECT_EQ(readLine(&buffer, &capacity, file), step.result);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(capacity, step.capacity);
        // The stored text plus its terminator must fit within the reported capacity.
        ASSERT_LT(step.stored.size(), capacity);
        EXPECT_EQ(std::string(buffer, step.stored.size()), step.stored);
        EXPECT_EQ(buffer[step.stored.size()], '\0');
    }
    // free takes the pointer as readLine last left it, which may differ from the one allocated at
    // the start.
    free(buffer);
    fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadLine, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& param) {
                             return std::string(param.param.name);
                         });

// Reading from a write-only stream fails with -1. The buffer is still freed afterwards, in case
// readLine allocated one.
TEST(ReadLineFailure, ReadErrorAndNullArguments) {
    char bytes[16] = {};
    FILE* writeOnly = fmemopen(bytes, sizeof bytes, "w");
    ASSERT_NE(writeOnly, nullptr);
    char* buffer = nullptr;
    size_t capacity = 0;
    EXPECT_EQ(readLine(&buffer, &capacity, writeOnly), -1);
    fclose(writeOnly);
    free(buffer);

    FILE* file = fmemopen(bytes, sizeof bytes, "r");
    ASSERT_NE(file, nullptr);
    buffer = nullptr;
    capacity = 0;
    // With any null argument, readLine gives -1 and leaves the buffer pointer and the capacity
    // untouched.
    EXPECT_EQ(readLine(nullptr, &capacity, file), -1);
    EXPECT_EQ(readLine(&buffer, nullptr, file), -1);
    EXPECT_EQ(readLine(&buffer, &capacity, nullptr), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(capacity, 0u);
    fclose(file);
}

// fileExists gives 1 for both a regular file and a directory. It gives 0 for a missing entry, an
// empty path and a null pointer.
TEST(FileExists, AnswersForThePath) {
    OTA_REQUIRE_SANDBOX();
    static int serial = 0;
    // The serial keeps the directory name unique if the test is repeated in one process, so mkdir
    // does not fail on a leftover directory.
    const std::string dir = ota_test::ScratchDir() + "/exists-" + std::to_string(++serial);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/file", "x");
    struct {
        std::string path;
        int result;
    } cases[] = {{dir + "/file", 1}, {dir, 1}, {dir + "/missing", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileExists(c.path.c_str()), c.result);
    }
    EXPECT_EQ(fileExists(nullptr), 0);
    // The fixed path that the LanguageFile fixture binds over, checked here as an exact string.
    EXPECT_EQ(getLanguageFilePath(), "/usr/share/minigui/res/lang/zh-CN.xml");
}

}  // namespace
