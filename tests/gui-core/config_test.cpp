// The configuration reader and the search order of the configuration file.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gui/minigui.h"
#include "gui_core_util.h"

namespace {

// Each test gets a fresh temporary directory holding test.cfg, removed again in TearDown; the file
// text holds the edge cases that the tests below look up.
class EtcFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gui-etc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/test.cfg";
        // Covers both comment markers, a key before any section, padding and a CRLF ending around
        // a key and value, an empty value, a duplicate key, a line with no '=', a value holding
        // '#' and '=', and a second [system] section.
        std::ofstream(path_) << "# comment\n"
                                "; also a comment\n"
                                "orphan=before any section\n"
                                "[system]\n"
                                "gal_engine=fbcon\n"
                                "  spaced key  =  spaced value  \r\n"
                                "empty=\n"
                                "dup=first\n"
                                "dup=second\n"
                                "no equals sign here\n"
                                "path=/a/b#c=d\n"
                                "[numbers]\n"
                                "dec=42\n"
                                "neg=-7\n"
                                "hex=0x1F\n"
                                "blank= 12 \n"
                                "word=abc\n"
                                "tail=12abc\n"
                                "huge=99999999999\n"
                                "[system]\n"
                                "second_section_key=1\n";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

// A null value means only the result code is checked.
struct ValueCase {
    const char* section;
    const char* key;
    int result;
    const char* value;
};

// Every case is looked up twice, by path and through a handle from LoadEtcFile, and both must give
// the same code and text.
TEST_F(EtcFileTest, ValuesFromFileAndLoadedCopyAgree) {
    // The cases pin the parsing rules: names and values are trimmed, the first of two equal keys
    // wins, '#' inside a value is kept, a key before any section belongs to none, and section
    // names are case-sensitive.
    const ValueCase cases[] = {
        {"system", "gal_engine", ETC_OK, "fbcon"},
        {"system", "spaced key", ETC_OK, "spaced value"},
        {"system", "empty", ETC_OK, ""},
        {"system", "dup", ETC_OK, "first"},
        {"system", "path", ETC_OK, "/a/b#c=d"},
        {"system", "missing", ETC_KEYNOTFOUND, nullptr},
        // Only the first section of a name is searched.
        {"system", "second_section_key", ETC_KEYNOTFOUND, nullptr},
        {"system", "orphan", ETC_KEYNOTFOUND, nullptr},
        {"nosuch", "gal_engine", ETC_SECTIONNOTFOUND, nullptr},
        {"System", "gal_engine", ETC_SECTIONNOTFOUND, nullptr},
    };
    GHANDLE etc = LoadEtcFile(path_.c_str());
    ASSERT_NE(etc, 0u);
    for (const ValueCase& c : cases) {
        // The buffers start non-empty so the case of key empty proves that an empty string was
        // written.
        char from_file[64] = "unchanged", from_etc[64] = "unchanged";
        EXPECT_EQ(GetValueFromEtcFile(path_.c_str(), c.section, c.key, from_file, sizeof from_file),
                  c.result)
            << c.section << "." << c.key;
        EXPECT_EQ(GetValueFromEtc(etc, c.section, c.key, from_etc, sizeof from_etc), c.result)
            << c.section << "." << c.key;
        if (c.value) {
            EXPECT_STREQ(from_file, c.value) << c.key;
            EXPECT_STREQ(from_etc, c.value) << c.key;
        }
    }
    EXPECT_EQ(UnloadEtcFile(etc), ETC_OK);
    EXPECT_EQ(UnloadEtcFile(etc), ETC_INVALIDOBJ);  // a stale handle is refused
}

// A buffer of n bytes gets at most n-1 characters plus the terminator: with 4 bytes fbcon becomes
// fbc, and with 1 byte only the terminator is written.
TEST_F(EtcFileTest, LongValueIsCutToTheBuffer) {
    char small[4];
    memset(small, 'x', sizeof small);
    ASSERT_EQ(GetValueFromEtcFile(path_.c_str(), "system", "gal_engine", small, sizeof small),
              ETC_OK);
    EXPECT_STREQ(small, "fbc");
    char one[1] = {'x'};
    ASSERT_EQ(GetValueFromEtcFile(path_.c_str(), "system", "gal_engine", one, 1), ETC_OK);
    EXPECT_EQ(one[0], '\0');
}

// A sign, a 0x prefix (0x1F gives 31) and padding are accepted; letters, text after the digits, or
// a number that does not fit an int give ETC_INTCONV.
TEST_F(EtcFileTest, IntegerValues) {
    const struct {
        const char* key;
        int result;
        int value;
    } cases[] = {
        {"dec", ETC_OK, 42},      {"neg", ETC_OK, -7},          {"hex", ETC_OK, 31},
        {"blank", ETC_OK, 12},    {"word", ETC_INTCONV, 0},     {"tail", ETC_INTCONV, 0},
        {"huge", ETC_INTCONV, 0}, {"none", ETC_KEYNOTFOUND, 0},
    };
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(GetIntValueFromEtcFile(path_.c_str(), "numbers", c.key, &v), c.result) << c.key;
        if (c.result == ETC_OK) {
            EXPECT_EQ(v, c.value) << c.key;
        }
    }
}

// A missing file gives ETC_FILENOTFOUND; a null section, a zero-length buffer or handle 0 give
// ETC_INVALIDOBJ; LoadEtcFile returns 0 for a missing path and for a directory.
TEST_F(EtcFileTest, BadArgumentsAndMissingFiles) {
    char v[8];
    EXPECT_EQ(GetValueFromEtcFile((dir_ + "/nothere.cfg").c_str(), "a", "b", v, sizeof v),
              ETC_FILENOTFOUND);
    EXPECT_EQ(GetValueFromEtcFile(path_.c_str(), nullptr, "b", v, sizeof v), ETC_INVALIDOBJ);
    EXPECT_EQ(GetValueFromEtcFile(path_.c_str(), "system", "gal_engine", v, 0), ETC_INVALIDOBJ);
    EXPECT_EQ(GetValueFromEtc(0, "system", "gal_engine", v, sizeof v), ETC_INVALIDOBJ);
    EXPECT_EQ(LoadEtcFile((dir_ + "/nothere.cfg").c_str()), 0u);
    EXPECT_EQ(LoadEtcFile(dir_.c_str()), 0u);  // a directory is no configuration
}

// While hMgEtc is 0 the GetMgEtc calls read the file named in ETCFILEPATH; once hMgEtc holds a
// handle loaded from another file, its value wins though ETCFILEPATH still names this one.
TEST_F(EtcFileTest, MgEtcReadsTheLoadedCopyBeforeTheFile) {
    // strcpy has no bound, so the path must fit ETCFILEPATH with its terminator.
    ASSERT_LT(path_.size(), sizeof ETCFILEPATH);
    strcpy(ETCFILEPATH, path_.c_str());
    char v[32];
    ASSERT_EQ(GetMgEtcValue("system", "gal_engine", v, sizeof v), ETC_OK);
    EXPECT_STREQ(v, "fbcon");
    int n = 0;
    ASSERT_EQ(GetMgEtcIntValue("numbers", "dec", &n), ETC_OK);
    EXPECT_EQ(n, 42);

    gui_test::CfgFile other;
    other.Set("system", "gal_engine", "dummy");
    hMgEtc = LoadEtcFile(other.Write().c_str());
    ASSERT_NE(hMgEtc, 0u);
    ASSERT_EQ(GetMgEtcValue("system", "gal_engine", v, sizeof v), ETC_OK);
    EXPECT_STREQ(v, "dummy");
    // Both globals are reset so later tests start with no handle and no path, and with neither
    // there is nothing to read.
    UnloadEtcFile(hMgEtc);
    hMgEtc = 0;
    ETCFILEPATH[0] = '\0';
    EXPECT_EQ(GetMgEtcValue("system", "gal_engine", v, sizeof v), ETC_FILENOTFOUND);
}

// The search order: MG_CFG_FILE alone when set, then ./MiniGUI.cfg, then $HOME/.MiniGUI.cfg.
TEST(CfgSearchOrder, EnvironmentThenWorkingDirectoryThenHome) {
    // One temporary directory serves as working directory and as HOME, so the local file and the
    // dot-file under HOME sit side by side.
    char tmpl[] = "/tmp/gui-search-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, cwd_file = dir + "/MiniGUI.cfg",
                      home_file = dir + "/.MiniGUI.cfg";
    const std::string named = dir + "/named.cfg";
    for (const std::string& f : {cwd_file, home_file, named})
        std::ofstream(f) << "[system]\n";
    // The working directory is saved and restored because the local lookup goes through it.
    char old_cwd[PATH_MAX];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    {
        gui_test::EnvVar home("HOME", dir.c_str());
        {
            gui_test::EnvVar cfg("MG_CFG_FILE", named.c_str());
            // MG_CFG_FILE wins although the working-directory file exists.
            ASSERT_TRUE(mg_LocateCfgFile());
            EXPECT_EQ(std::string(ETCFILEPATH), named);
        }
        {
            // A named file that is missing is an error, not a reason to look elsewhere.
            gui_test::EnvVar cfg("MG_CFG_FILE", (dir + "/missing.cfg").c_str());
            EXPECT_FALSE(mg_LocateCfgFile());
            EXPECT_STREQ(ETCFILEPATH, "");
        }
        // From here MG_CFG_FILE is unset; removing the working-directory file then shows the HOME
        // file is the next choice.
        gui_test::EnvVar cfg("MG_CFG_FILE", nullptr);
        ASSERT_TRUE(mg_LocateCfgFile());
        EXPECT_EQ(std::string(ETCFILEPATH), cwd_file);
        unlink(cwd_file.c_str());
        ASSERT_TRUE(mg_LocateCfgFile());
        EXPECT_EQ(std::string(ETCFILEPATH), home_file);
    }
    ASSERT_EQ(chdir(old_cwd), 0);
    unlink(home_file.c_str());
    unlink(named.c_str());
    rmdir(dir.c_str());
    // mg_LocateCfgFile fills this global, so it is cleared for the tests that run after.
    ETCFILEPATH[0] = '\0';
}

}  // namespace
