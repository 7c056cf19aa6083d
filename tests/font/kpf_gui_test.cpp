// The kpf engine inside the window system: InitGUI loading section [kpf] of the sample
// configuration (fonts made at build time by ota-mkfont), and text drawn on the dummy screen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "gui/devfont.h"
#include "gui/gal.h"
#include "gui/gdi.h"
#include "gui/minigui.h"
#include "guiport/font/kpf.h"
#include "tests/font/font_test_support.h"
#include "tools/mkfont/ufl_writer.h"

using fonttest::CapturedOutput;
using fonttest::TempDir;

namespace {

// Folder holding the sample MiniGUI.cfg and the made fonts (velto-16.7z among them) that these
// tests read.
const std::string kFontDir = OTA_FONT_DIR;
const char kText[] = "OTA \xE5\x8D\x87\xE7\xBA\xA7 Update";  // "OTA 升级 Update"

bool file_exists(const std::string& path) {
    return std::ifstream(path).good();
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Loaded {
    std::string name;
    int in_memory;
};

void collect(DEVFONT* devfont, void* ctx) {
    // Keeps only devfonts served by the kpf operations with need_unload set, in the order
    // font_ForEachDevFont visits them; their data is read as a UflFontFile.
    if (devfont->font_ops == &__mg_kpf_ops && devfont->need_unload)
        ((std::vector<Loaded>*)ctx)
            ->push_back(Loaded{devfont->name, ((UflFontFile*)devfont->data)->InMemory});
}

class KpfGuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the sample configuration every test here is skipped.
        if (!file_exists(kFontDir + "/MiniGUI.cfg"))
            GTEST_SKIP() << "no fonts were made at build time (needs /usr/share/unifont)";
        sample_ = read_text(kFontDir + "/MiniGUI.cfg");
        ASSERT_FALSE(dir_.path().empty());
    }
    void TearDown() override {
        // Only a successful InitGUI is paired with TerminateGUI.
        if (started_)
            TerminateGUI(0);
        // Clearing the variable keeps this test's configuration from reaching later tests.
        unsetenv("MG_CFG_FILE");
    }
    // Starts the window system with the sample whose [kpf] section is replaced (when given).
    int start(const std::string& kpf_section = "") {
        std::string cfg = sample_;
        if (!kpf_section.empty())
            cfg = std::regex_replace(cfg, std::regex("\\[kpf\\][^\\[]*"), kpf_section + "\n");
        std::string path = dir_.file("MiniGUI.cfg");
        // The temporary stream is flushed and closed at the end of the statement, before InitGUI
        // reads the file.
        std::ofstream(path) << cfg;
        setenv("MG_CFG_FILE", path.c_str(), 1);
        const char* argv[] = {"kpf_gui_test", nullptr};
        // Whatever InitGUI prints, including the font header dumps and 7zz's messages, is
        // captured. cap.out() ends the capture before err() is read.
        CapturedOutput cap;
        int rc = InitGUI(1, argv);
        out_ = cap.out();
        err_ = cap.err();
        started_ = rc == 0;
        return rc;
    }
    std::vector<Loaded> loaded() {
        std::vector<Loaded> fonts;
        font_ForEachDevFont(collect, &fonts);
        return fonts;
    }
    TempDir dir_;
    std::string sample_;
    std::string out_;
    std::string err_;
    bool started_ = false;
};

TEST_F(KpfGuiTest, SampleConfigurationLoadsPlainAndPackedFonts) {
    ASSERT_EQ(0, start()) << err_;
    std::vector<Loaded> fonts = loaded();
    // The expected font count follows the sample: a second font file means a packed font was made
    // too.
    bool packed = sample_.find("fontfile1=") != std::string::npos;
    ASSERT_EQ(packed ? 2u : 1u, fonts.size());
    // Only the first 37 characters, the length of this name, are compared.
    EXPECT_EQ("kpf-font-rrnSnn-16-16-UTF-8,ISO8859-1", fonts[0].name.substr(0, 37));
    EXPECT_EQ(0, fonts[0].in_memory);
    if (packed) {
        EXPECT_EQ(1, fonts[1].in_memory);
        // Loading from an archive prints 7zz's extraction messages on standard output.
        EXPECT_NE(std::string::npos, out_.find("Extracting velto-16.ufl\n\nEverything is Ok\n"));
    }
    EXPECT_NE(std::string::npos, err_.find("Magic: U F L 1\nnSection: 5\n"));
}

TEST_F(KpfGuiTest, PackedFontAlone) {
    if (!file_exists(kFontDir + "/velto-16.7z"))
        GTEST_SKIP() << "7zz was not found at build time: no packed font";
    // The replaced section lists the archive as the only font.
    ASSERT_EQ(0, start("[kpf]\nfont_number=1\nname0=kpf-font-rrnSnn-16-16-UTF-8,ISO8859-1\n"
                       "fontfile0=" +
                       kFontDir + "/velto-16.7z\n"))
        << err_;
    std::vector<Loaded> fonts = loaded();
    ASSERT_EQ(1u, fonts.size());
    EXPECT_EQ(1, fonts[0].in_memory);
    // A size of 26 on the 16-row font gives scale 2.
    PLOGFONT font = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'S', 'n', 'n', 26, 0);
    ASSERT_NE(nullptr, font);
    EXPECT_EQ(2, font->mbc_scale);
    DestroyLogFont(font);
    // The engine turns no glyph: a rotated font is drawn upright.
    font = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'S', 'n', 'n', 26, 900);
    ASSERT_NE(nullptr, font);
    EXPECT_EQ(0, font->rotation);
    DestroyLogFont(font);
}

TEST_F(KpfGuiTest, NoFontLoadsFailsWith5) {
    std::string missing = dir_.file("missing.ufl");
    // With no font loaded, InitGUI fails with 5 and reports the GDI failure.
    EXPECT_EQ(5, start("[kpf]\nfont_number=1\nname0=kpf-font-rrnSnn-16-16-UTF-8\nfontfile0=" +
                       missing + "\n"));
    EXPECT_NE(std::string::npos, out_.find("Cann't open : " + missing + "\n"));
    EXPECT_NE(std::string::npos, err_.find("KERNEL>InitGUI: Initialization of GDI failure!\n"));
}

// The window's font: 16-row glyphs at scale 2 for a size of 26, Chinese and Latin drawn from
// the Unifont bitmaps, pixel for pixel.
TEST_F(KpfGuiTest, DrawTextChineseAndLatinAtScale2) {
    ASSERT_EQ(0, start()) << err_;
    PLOGFONT font = CreateLogFont("kpf", "font", "UTF-8", 'r', 'r', 'n', 'S', 'n', 'n', 26, 0);
    ASSERT_NE(nullptr, font);
    EXPECT_EQ(2, font->mbc_scale);
    EXPECT_EQ(2, font->sbc_scale);
    // 32 is the 16 glyph rows drawn at scale 2.
    EXPECT_EQ(32, font->size);
    EXPECT_EQ(0, font->rotation);

    HDC dc = HDC_SCREEN;
    const gal_pixel ink = MakeRGB(0x20, 0x40, 0xC0);
    const gal_pixel paper = MakeRGB(0xFF, 0xFF, 0xFF);
    SetBrushColor(dc, paper);
    // The paper fill covers more than the text rectangle, so stray ink past the text would show.
    FillBox(dc, 0, 0, 580, 154);
    SelectFont(dc, font);
    SetTextColor(dc, ink);
    // In transparent mode, glyph pixels that are not set keep the paper colour, which the
    // comparison below relies on.
    SetBkMode(dc, BM_TRANSPARENT);
    RECT rc = {10, 20, 570, 100};
    // DrawText returns the height of the drawn line: one line of 32 rows.
    EXPECT_EQ(32, DrawText(dc, kText, -1, &rc, DT_LEFT));

    // The expected picture from the same .hex file.
    std::map<uint16_t, mkfont::Glyph> glyphs;
    std::string error;
    ASSERT_TRUE(mkfont::read_unifont_hex("/usr/share/unifont/unifont.hex", {}, &glyphs, &error));
    // One code per character of kText, in order.
    const uint16_t codes[] = {'O', 'T', 'A', ' ', 0x5347, 0x7EA7, ' ',
                              'U', 'p', 'd', 'a', 't',    'e'};
    int x = rc.left;
    int mismatches = 0;
    for (uint16_t code : codes) {
        const mkfont::Glyph& g = glyphs.at(code);
        // Bytes per glyph row, rounded up: 16 wide gives 2 and 8 wide gives 1.
        int pitch = (g.width + 7) / 8;
        for (int row = 0; row < 32; row++) {
            for (int col = 0; col < g.width * 2; col++) {
                // Each screen pixel maps back by halving: row 5, column 9 reads glyph row 2,
                // column 4.
                int gy = row / 2, gx = col / 2;
                // Bits run from the most significant bit down: glyph column 10 is byte 1 of the
                // row, mask 0x20.
                bool set = g.rows[(size_t)(gy * pitch + gx / 8)] & (0x80 >> (gx % 8));
                gal_pixel want = set ? ink : paper;
                if (GetPixel(dc, x + col, rc.top + row) != want)
                    mismatches++;
            }
        }
        // Glyphs sit side by side, each advancing twice its width, with no spacing.
        x += g.width * 2;
    }
    EXPECT_EQ(0, mismatches);
    // Nothing drawn past the text.
    for (int y = rc.top; y < rc.top + 32; y++)
        EXPECT_EQ(paper, GetPixel(dc, x, y));
    // The font is deselected before it is destroyed.
    SelectFont(dc, nullptr);
    DestroyLogFont(font);
}

}  // namespace
