// The key-layout tokenizer: triples of words, cut words, codes that are not numbers, an
// incomplete last triple; the same result whatever pieces the text comes in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guiport/input/veltokeytslib_internal.h"

namespace {

// One parse case: the text, the eight codes expected afterwards, and how many triples the parse
// reports as applied.
struct LayoutCase {
    const char* name;
    std::string text;
    // Codes of UP DOWN MENU OK POWER MODE RESET HOME afterwards.
    std::vector<int> codes;
    // Counts triples whose name matched a key, not keys that changed: LaterTripleReplaces sets one
    // key but counts 2.
    int applied;
};

// A 40-letter word, longer than the parser keeps of a word, used as a first word, as a name and,
// with 'P', as a tail glued to UP.
const std::string kLong40(40, 'A');

std::vector<LayoutCase> Cases() {
    return {
        {"AllKeys",
         "key 103 UP\nkey 108 DOWN\nkey 139 MENU\nkey 28 OK\nkey 116 POWER\nkey 50 MODE\n"
         "key 19 RESET\nkey 102 HOME\n",
         {103, 108, 139, 28, 116, 50, 19, 102},
         8},
        {"LaterTripleReplaces", "key 103 UP key 104 UP", {104, 0, 0, 0, 0, 0, 0, 0}, 2},
        {"NamesAreCaseSensitive", "key 103 up key 108 Down", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"TwoNamesOneCode", "key 28 OK key 28 HOME", {0, 0, 0, 28, 0, 0, 0, 28}, 2},
        {"UnknownNamesChangeNothing", "key 1 ENTER key 2 UP", {2, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"LineStructureUnused",
         "key\t103\r\nUP key 108\n\n  DOWN",
         {103, 108, 0, 0, 0, 0, 0, 0},
         2},
        {"LongFirstWordKeepsTheTriples",
         kLong40 + " 103 UP key 108 DOWN",
         {103, 108, 0, 0, 0, 0, 0, 0},
         2},
        {"LongNameKeepsTheTriples",
         "key 103 " + kLong40 + " key 108 DOWN",
         {0, 108, 0, 0, 0, 0, 0, 0},
         1},
        {"NameCutAt31DoesNotMatch",
         "key 103 UP" + std::string(40, 'P') + " key 108 DOWN",
         {0, 108, 0, 0, 0, 0, 0, 0},
         1},
        {"CodeNotANumberSkipsTheTriple", "key 1x3 UP key 108 DOWN", {0, 108, 0, 0, 0, 0, 0, 0}, 1},
        {"CodeBeyondIntSkipsTheTriple",
         "key 2147483648 UP key 2147483647 DOWN",
         {0, 2147483647, 0, 0, 0, 0, 0, 0},
         1},
        {"SignedAndLongCodes",
         "key -5 UP key +7 DOWN key 00000000000000000000139 MENU",
         {-5, 7, 139, 0, 0, 0, 0, 0},
         3},
        {"BareSignIsNotANumber", "key - UP key 108 DOWN", {0, 108, 0, 0, 0, 0, 0, 0}, 1},
        {"IncompleteLastTripleIgnored", "key 108 DOWN key 103", {0, 108, 0, 0, 0, 0, 0, 0}, 1},
        {"NoLineEndAtTheEnd", "key 108 DOWN", {0, 108, 0, 0, 0, 0, 0, 0}, 1},
        {"NulInsideAName",
         std::string("key 103 UP\0X key 108 DOWN", 25),
         {0, 108, 0, 0, 0, 0, 0, 0},
         1},
        {"Empty", "", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
}

class KeyLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Reads each entry's code in table order, so the result lines up with the UP…HOME order of
// LayoutCase::codes; the expected vectors assume eight entries.
std::vector<int> Codes(const KeyLayoutEntry* table) {
    std::vector<int> codes;
    for (int i = 0; i < VELTOKEYTSLIB_NR_KEYS; i++)
        codes.push_back(table[i].code);
    return codes;
}

TEST_P(KeyLayoutTest, WholeAndInPieces) {
    const LayoutCase& c = GetParam();
    KeyLayoutEntry table[VELTOKEYTSLIB_NR_KEYS];
    // The Empty case shows the default table starts every code at 0, which all expectations build
    // on.
    veltokeytslib_default_table(table);
    EXPECT_EQ(c.applied, veltokeytslib_parse_layout(c.text.data(), c.text.size(), table,
                                                    VELTOKEYTSLIB_NR_KEYS));
    EXPECT_EQ(c.codes, Codes(table));

    // Pieces of 1, 2, 3 and 7 bytes cut words, spaces and the NUL at different points; each must
    // give the same count and table as the whole text.
    for (size_t piece : {1, 2, 3, 7}) {
        KeyLayoutEntry t[VELTOKEYTSLIB_NR_KEYS];
        veltokeytslib_default_table(t);
        KeyLayoutParser p;
        veltokeytslib_layout_begin(&p, t, VELTOKEYTSLIB_NR_KEYS);
        // The last piece may be shorter: for the 12-byte "key 108 DOWN" in pieces of 7, the feeds
        // get 7 and then 5 bytes; empty text gets no feed at all.
        for (size_t at = 0; at < c.text.size(); at += piece)
            veltokeytslib_layout_feed(&p, c.text.data() + at, std::min(piece, c.text.size() - at));
        // End finishes any word left pending by the last feed and returns the total applied over
        // all feeds.
        EXPECT_EQ(c.applied, veltokeytslib_layout_end(&p)) << "pieces of " << piece;
        EXPECT_EQ(c.codes, Codes(t)) << "pieces of " << piece;
    }
}

// Each case's name becomes its test name, so names must be distinct and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Veltokeytslib, KeyLayoutTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& p) {
                             return std::string(p.param.name);
                         });

// The start-up ends the text only when it read the file to its end: after a read error the
// last word, which may be cut, stays pending and sets nothing.
TEST(VeltokeytslibLayoutStream, PendingNameSetsNothingBeforeTheEnd) {
    KeyLayoutEntry t[VELTOKEYTSLIB_NR_KEYS];
    veltokeytslib_default_table(t);
    KeyLayoutParser p;
    veltokeytslib_layout_begin(&p, t, VELTOKEYTSLIB_NR_KEYS);
    const std::string text = "key 103 UP key 108 DOWN";
    // No delimiter follows "DOWN", so after this feed that word is still pending and only UP has
    // been set.
    veltokeytslib_layout_feed(&p, text.data(), text.size());
    EXPECT_EQ((std::vector<int>{103, 0, 0, 0, 0, 0, 0, 0}), Codes(t));
    // Ending the text completes "DOWN" into its triple, which sets DOWN and brings the count to 2.
    EXPECT_EQ(2, veltokeytslib_layout_end(&p));
    EXPECT_EQ((std::vector<int>{103, 108, 0, 0, 0, 0, 0, 0}), Codes(t));
}

}  // namespace
