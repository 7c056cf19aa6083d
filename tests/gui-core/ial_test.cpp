// The input layer without threads: engine choice, low-level events from engine samples,
// the cursor, time-outs, the translation into desktop messages and the desktop queue.
#include <gtest/gtest.h>
#include <string.h>

#include <regex>
#include <string>

#include "gui/gal.h"
#include "gui/ial.h"
#include "gui_core_util.h"
#include "tests/support/sandbox.h"

namespace {

using gui_test::CfgFile;
using gui_test::EnvVar;

// Builds a regular expression for the line mg_InitIAL writes to standard output when a device path
// key is missing from the configuration. The brackets and the dot are escaped, and the source line
// number is matched as [0-9]+, so the pattern does not depend on where the print sits.
std::string PathLine(const char* key) {
    return std::string(
               "\\[file\\]:ial  \\[fun\\]:mg_InitIAL \\[line\\]:[0-9]+ the "
               "MiniGUI\\.cfg doesn't exit ") +
           key + "!!!!!!!!!\n";
}

// One row of the mg_InitIAL table. Each field is placed into the environment or the configuration
// file before the call, and the remaining fields are the expected outcome.
struct IalCase {
    const char* name;
    const char* env_engine;  // MG_IAL_ENGINE
    const char* env_mdev;    // MG_MDEV
    const char* cfg_engine;  // [system] ial_engine, null: removed
    // Each flag that is set erases that key from the [system] section of the written
    // configuration.
    bool drop_mdev0, drop_mdev1, drop_mtype;
    // init_result is what the scripted engine's start returns; result is the value mg_InitIAL
    // itself must return.
    int init_result;
    int result;
    // A null out_regex means the expected standard output is built from one PathLine per dropped
    // path, in mdev0, mdev1 order.
    const char* out_regex;
    const char* err;
    // Null means the engine's start must not run at all (inits() stays 0). The empty string means
    // it ran with an empty first path.
    const char* mdev0;  // path in the record afterwards (when init_input ran)
};

// Cases that end at -18 never start the engine. In the 16-character case the environment name
// "scripted-and-more" is cut to "scripted-and-mor" in the red line, and the single registered
// engine is still used. With mtype also gone, only the mdev1 line is printed, because mdev0 is
// kept.
const IalCase kIalCases[] = {
    {"configured name", nullptr, nullptr, "scripted", false, false, false, 1, 0, "", "",
     "/dev/input/event0"},
    {"no name anywhere", nullptr, nullptr, nullptr, true, true, false, 1, -18, "", "", nullptr},
    {"name from environment", "scripted", nullptr, "other", false, false, false, 1, 0, "", "",
     "/dev/input/event0"},
    {"unknown name uses the engine anyway", "bogus", nullptr, "scripted", false, false, false, 1, 0,
     "", "\033[0;31mIAL: Does not find the request engine: bogus.\n\033[0m", "/dev/input/event0"},
    {"only 16 characters compared", "scripted-and-more", nullptr, nullptr, false, false, false, 1,
     0, "", "\033[0;31mIAL: Does not find the request engine: scripted-and-mor.\n\033[0m",
     "/dev/input/event0"},
    {"missing paths are reported", nullptr, nullptr, "scripted", true, true, false, 1, 0,
     nullptr /* see PathLines */, "", ""},
    {"power-key path from environment", nullptr, "/dev/keys-from-env", "scripted", true, false,
     false, 1, 0, "", "", "/dev/keys-from-env"},
    {"no mouse type after the paths", nullptr, nullptr, "scripted", false, true, true, 1, -18,
     nullptr, "", nullptr},
    {"engine start fails", nullptr, nullptr, "scripted", false, false, false, 0, -21, "",
     "\033[0;31mIAL: Init IAL engine failure.\n\033[0m", "/dev/input/event0"},
};

class InitIalTest : public ::testing::TestWithParam<IalCase> {};

TEST_P(InitIalTest, ChoiceLinesAndResult) {
    const IalCase& c = GetParam();
    // The scripted engine is registered as the only engine, so every case that gets past the name
    // checks starts it. init_result decides whether that start succeeds.
    gui_test::ScriptedInput input;
    input.init_result = c.init_result;
    mg_SetIALEngines(input.Record(), 1);
    CfgFile cfg;
    if (c.cfg_engine)
        cfg.Set("system", "ial_engine", c.cfg_engine);
    else
        cfg.Erase("system", "ial_engine");
    if (c.drop_mdev0)
        cfg.Erase("system", "mdev0");
    if (c.drop_mdev1)
        cfg.Erase("system", "mdev1");
    if (c.drop_mtype)
        cfg.Erase("system", "mtype");
    // mg_InitIAL reads the file named in ETCFILEPATH. The buffer is emptied again at the end so
    // later tests do not pick up this file.
    strcpy(ETCFILEPATH, cfg.Write().c_str());
    // MG_MTYPE is given a null value in every case, so the mouse type comes only from the file and
    // the dropped-mtype case can fail.
    EnvVar e1("MG_IAL_ENGINE", c.env_engine), e2("MG_MDEV", c.env_mdev), e3("MG_MTYPE", nullptr);

    // rc starts at 1, a value no case expects, so an mg_InitIAL that never assigns it cannot pass
    // by accident.
    int rc = 1;
    auto out = ota_test::Capture([&] { rc = mg_InitIAL(); });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(out.err, c.err);
    std::string expect_out;
    if (c.out_regex) {
        expect_out = c.out_regex;
    } else {
        if (c.drop_mdev0)
            expect_out += PathLine("mdev0");
        if (c.drop_mdev1)
            expect_out += PathLine("mdev1");
    }
    EXPECT_TRUE(std::regex_match(out.out, std::regex(expect_out))) << out.out;
    // The engine must start exactly once in every case that expects a path record, and never in
    // the -18 cases.
    EXPECT_EQ(input.inits(), c.mdev0 ? 1 : 0);
    if (c.mdev0) {
        EXPECT_EQ(__mg_cur_input, input.Record());
        EXPECT_STREQ(input.Record()->mdev0, c.mdev0);
        // A dropped mdev1 leaves an empty string, while mdev2 still holds the configured path.
        EXPECT_STREQ(input.Record()->mdev1, c.drop_mdev1 ? "" : "/dev/input/event1");
        EXPECT_STREQ(input.Record()->mdev2, "/dev/input/event2");
    }
    // Unregistering the engines and clearing the file path leaves the next parameter, or the next
    // test, with no engine and no configuration.
    mg_SetIALEngines(nullptr, 0);
    ETCFILEPATH[0] = '\0';
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_'. For example "engine start fails" becomes engine_start_fails.
INSTANTIATE_TEST_SUITE_P(Kernel, InitIalTest, ::testing::ValuesIn(kIalCases),
                         [](const ::testing::TestParamInfo<IalCase>& p) {
                             std::string n = p.param.name;
                             for (char& ch : n)
                                 ch = isalnum((unsigned char)ch) ? ch : '_';
                             return n;
                         });

// Low-level events read straight from a scripted engine, on a 580 x 154 dummy screen.
class LowLevelEventTest : public ::testing::Test {
  protected:
    // The configuration is written and the engine registered before mg_InitGAL and mg_InitLWEvent
    // run, since both read them. A timeoutusec of 1500000 must come back as 1 s plus 500000 us, as
    // the key test checks.
    void SetUp() override {
        cfg_.Set("system", "ial_engine", "scripted")
            .Set("mouse", "dblclicktime", "600000")  // no press pair can miss it here
            .Set("event", "timeoutusec", "1500000");
        strcpy(ETCFILEPATH, cfg_.Write().c_str());
        mg_SetIALEngines(input_.Record(), 1);
        ASSERT_EQ(mg_InitGAL(), 0);
        ASSERT_TRUE(mg_InitLWEvent());
    }
    // Tears down in the reverse order of SetUp.
    void TearDown() override {
        mg_TerminateLWEvent();
        mg_TermGAL();
        mg_SetIALEngines(nullptr, 0);
        ETCFILEPATH[0] = '\0';
    }
    CfgFile cfg_;
    gui_test::ScriptedInput input_;
};

// One mouse sample (x, y, button) and the expected low-level event. event false means
// kernel_GetLWEvent must report nothing for that sample.
struct MouseStep {
    int x, y, button;
    bool event;
    int type, ex, ey, status;
};

// The screen is 580 x 154, so coordinates are clamped to 0..579 and 0..153. For example (-5, 999)
// becomes (0, 153) and (600, -1) becomes (579, 0). A second press inside dblclicktime becomes
// ME_LEFTDBLCLICK; the third press starts a new pair and is an ordinary ME_LEFTDOWN.
TEST_F(LowLevelEventTest, MouseEventsClampingAndButtonCounts) {
    const MouseStep steps[] = {
        {10, 20, 0, true, ME_MOVED, 10, 20, 0},
        {10, 20, 0, false, 0, 0, 0, 0},  // nothing changed: no event, still counted
        {10, 20, 1, true, ME_LEFTDOWN, 10, 20, KS_LEFTBUTTON},
        {15, 20, 1, true, ME_MOVED, 15, 20, KS_LEFTBUTTON},
        {15, 20, 0, true, ME_LEFTUP, 15, 20, 0},
        {15, 20, 1, true, ME_LEFTDBLCLICK, 15, 20, KS_LEFTBUTTON},
        {15, 20, 0, true, ME_LEFTUP, 15, 20, 0},
        {15, 20, 1, true, ME_LEFTDOWN, 15, 20, KS_LEFTBUTTON},  // a third press: a new pair
        {15, 20, 0, true, ME_LEFTUP, 15, 20, 0},
        {-5, 999, 0, true, ME_MOVED, 0, 153, 0},
        {600, -1, 0, true, ME_MOVED, 579, 0, 0},
        {579, 0, 2, true, ME_RIGHTDOWN, 579, 0, KS_RIGHTBUTTON},
        {579, 0, 0, true, ME_RIGHTUP, 579, 0, 0},
    };
    // Every pushed sample is counted by its button value: non-zero is a press, zero a release.
    // That gives 5 presses and 8 releases, the unchanged step included, and these are matched
    // against button1_count and button0_count.
    int down = 0, up = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const MouseStep& s = steps[i];
        input_.PushMouse(s.x, s.y, s.button);
        (s.button ? down : up)++;
        LWEVENT lwe;
        ASSERT_EQ(kernel_GetLWEvent(IAL_MOUSEEVENT, &lwe), s.event) << "step " << i;
        if (!s.event)
            continue;
        EXPECT_EQ(lwe.type, LWETYPE_MOUSE) << "step " << i;
        EXPECT_EQ(lwe.data.me.event, s.type) << "step " << i;
        EXPECT_EQ(lwe.data.me.x, s.ex) << "step " << i;
        EXPECT_EQ(lwe.data.me.y, s.ey) << "step " << i;
        EXPECT_EQ(lwe.data.me.status, s.status) << "step " << i;
    }
    EXPECT_EQ(button1_count, down);
    EXPECT_EQ(button0_count, up);
    LWEVENT lwe;
    // With no sample pending nothing is reported and the release counter does not move.
    EXPECT_FALSE(kernel_GetLWEvent(IAL_MOUSEEVENT, &lwe));  // no sample: not counted
    EXPECT_EQ(button0_count, up);
    // The cursor stays at the last clamped position.
    POINT pt;
    GetCursorPos(&pt);
    EXPECT_EQ(pt.x, 579);
    EXPECT_EQ(pt.y, 0);
}

// Zeroing __mg_event_timeout makes the next call see the time-out as expired. Each expiry reloads
// the configured 1.5 s, and the count grows while nothing happens between expiries.
TEST_F(LowLevelEventTest, KeyChangesRepeatAndTimeouts) {
    LWEVENT lwe;
    // The configured time-out, normalised into seconds and microseconds.
    EXPECT_EQ(__mg_event_timeout.tv_sec, 1);
    EXPECT_EQ(__mg_event_timeout.tv_usec, 500000);
    EXPECT_FALSE(kernel_GetLWEvent(0, &lwe));  // not run out yet

    __mg_event_timeout = {0, 0};
    ASSERT_TRUE(kernel_GetLWEvent(0, &lwe));
    EXPECT_EQ(lwe.type, LWETYPE_TIMEOUT);
    EXPECT_EQ(lwe.count, 1);
    EXPECT_EQ(__mg_event_timeout.tv_sec, 1);
    __mg_event_timeout = {0, 0};
    ASSERT_TRUE(kernel_GetLWEvent(0, &lwe));
    EXPECT_EQ(lwe.count, 2);

    // PushKeys takes (scancode, state) pairs for one reading. A newly pressed 0x80 yields
    // KE_KEYDOWN.
    input_.PushKeys({{0x80, 1}});
    ASSERT_TRUE(kernel_GetLWEvent(IAL_KEYEVENT, &lwe));
    EXPECT_EQ(lwe.type, LWETYPE_KEY);
    EXPECT_EQ(lwe.data.ke.event, KE_KEYDOWN);
    EXPECT_EQ(lwe.data.ke.scancode, 0x80);
    input_.PushKeys({{0x80, 1}});
    EXPECT_FALSE(kernel_GetLWEvent(IAL_KEYEVENT, &lwe));  // unchanged
    EXPECT_FALSE(kernel_GetLWEvent(IAL_KEYEVENT, &lwe));  // the engine reports nothing

    // An expiry while a key is held produces a repeat of that key instead of a time-out, and
    // reloads the shorter repeat period.
    __mg_event_timeout = {0, 0};  // held through a time-out: a repeat
    ASSERT_TRUE(kernel_GetLWEvent(0, &lwe));
    EXPECT_EQ(lwe.type, LWETYPE_KEY);
    EXPECT_EQ(lwe.data.ke.event, KE_KEYDOWN);
    EXPECT_EQ(lwe.data.ke.scancode, 0x80);
    EXPECT_EQ(lwe.data.ke.status, KS_REPEATED);
    EXPECT_EQ(__mg_event_timeout.tv_sec, 0);
    EXPECT_EQ(__mg_event_timeout.tv_usec, 50000);  // the repeat period

    // An empty reading releases every key. The release also resets the time-out counter, so the
    // next expiry reports count 1 again.
    input_.PushKeys({});
    ASSERT_TRUE(kernel_GetLWEvent(IAL_KEYEVENT, &lwe));
    EXPECT_EQ(lwe.data.ke.event, KE_KEYUP);
    EXPECT_EQ(lwe.data.ke.scancode, 0x80);
    __mg_event_timeout = {0, 0};  // released: time-outs count from 1 again
    ASSERT_TRUE(kernel_GetLWEvent(0, &lwe));
    EXPECT_EQ(lwe.type, LWETYPE_TIMEOUT);
    EXPECT_EQ(lwe.count, 1);
}

// message 0 means ParseEvent must queue nothing. err is the exact text expected on standard error.
struct ParseCase {
    LWEVENT lwe;
    int message;
    WPARAM wparam;
    LPARAM lparam;
    const char* err;
};

// The event is zeroed first so fields not set here compare as 0.
LWEVENT Key(int event, int scancode, int status) {
    LWEVENT e = {};
    e.type = LWETYPE_KEY;
    e.data.ke = {event, scancode, status};
    return e;
}

LWEVENT Mouse(int event, int x, int y, int status) {
    LWEVENT e = {};
    e.type = LWETYPE_MOUSE;
    e.data.me = {event, x, y, status};
    return e;
}

// Key messages print wParam and lParam in decimal, so scancode 0x82 shows as 130 and KS_REPEATED
// in lParam shows as 2048. Mouse messages carry the status in wParam and MAKELONG(x, y) in lParam.
// A time-out carries its count, here 7, in wParam.
TEST(ParseEvent, TranslationIntoDesktopMessages) {
    LWEVENT timeout = {};
    timeout.type = LWETYPE_TIMEOUT;
    timeout.count = 7;
    const ParseCase cases[] = {
        {timeout, MSG_TIMEOUT, 7, 0, ""},
        {Key(KE_KEYDOWN, 0x82, 0), MSG_KEYDOWN, 0x82, 0,
         "ParseEvent Msg.wParam = 130 , Msg.lParam = 0:\n"},
        {Key(KE_KEYUP, 0x82, 0), MSG_KEYUP, 0x82, 0,
         "ParseEvent Msg.wParam = 130 , Msg.lParam = 0:\n"},
        {Key(KE_KEYDOWN, 0x80, KS_REPEATED), MSG_KEYDOWN, 0x80, KS_REPEATED,
         "ParseEvent Msg.wParam = 128 , Msg.lParam = 2048:\n"},
        {Key(KE_KEYLONGPRESS, 0x84, 0), MSG_KEYLONGPRESS, 0x84, 0,
         "ParseEvent Msg.wParam = 132 , Msg.lParam = 0:\n"},
        {Key(KE_KEYALWAYSPRESS, 0x84, 0), MSG_KEYALWAYSPRESS, 0x84, 0,
         "ParseEvent Msg.wParam = 132 , Msg.lParam = 0:\n"},
        {Mouse(ME_MOVED, 3, 4, 0), MSG_MOUSEMOVE, 0, MAKELONG(3, 4), ""},
        {Mouse(ME_LEFTDOWN, 300, 100, KS_LEFTBUTTON), MSG_LBUTTONDOWN, KS_LEFTBUTTON,
         MAKELONG(300, 100), ""},
        {Mouse(ME_LEFTUP, 1, 2, 0), MSG_LBUTTONUP, 0, MAKELONG(1, 2), ""},
        {Mouse(ME_LEFTDBLCLICK, 1, 2, KS_LEFTBUTTON), MSG_LBUTTONDBLCLK, KS_LEFTBUTTON,
         MAKELONG(1, 2), ""},
        {Mouse(ME_RIGHTDOWN, 1, 2, KS_RIGHTBUTTON), MSG_RBUTTONDOWN, KS_RIGHTBUTTON, MAKELONG(1, 2),
         ""},
        {Mouse(ME_RIGHTUP, 1, 2, 0), MSG_RBUTTONUP, 0, MAKELONG(1, 2), ""},
        {Mouse(ME_RIGHTDBLCLICK, 1, 2, KS_RIGHTBUTTON), MSG_RBUTTONDBLCLK, KS_RIGHTBUTTON,
         MAKELONG(1, 2), ""},
        {Key(0x40, 1, 0), 0, 0, 0, ""},       // no such key event: nothing
        {Mouse(0x40, 1, 2, 0), 0, 0, 0, ""},  // no such mouse event: nothing
    };
    // ParseEvent posts to __mg_dsk_msg_queue. Each case takes its message out again, so the
    // 4-entry queue never fills. The global is cleared before the queue is destroyed.
    MSGQUEUE* q = mg_CreateMsgQueue(4);
    __mg_dsk_msg_queue = q;
    for (const ParseCase& c : cases) {
        LWEVENT e = c.lwe;
        auto out = ota_test::Capture([&] { ParseEvent(&e); });
        EXPECT_EQ(out.err, c.err);
        MSG m;
        if (!c.message) {
            EXPECT_FALSE(mg_TakeQueuedMessage(q, &m));
            continue;
        }
        ASSERT_TRUE(mg_TakeQueuedMessage(q, &m)) << c.message;
        EXPECT_EQ(m.hwnd, HWND_DESKTOP);
        EXPECT_EQ(m.message, c.message);
        EXPECT_EQ(m.wParam, c.wparam);
        EXPECT_EQ(m.lParam, c.lparam);
    }
    __mg_dsk_msg_queue = nullptr;
    mg_DestroyMsgQueue(q);
}

// Trace with 4 slots: moves at x 10 and 11 share wParam 1 and merge. x 12 (wParam 2), the
// button-up and x 14 fill the queue. The key-down is dropped, and x 16 still replaces x 14 because
// only the newest entry is compared.
TEST(QueueMessage, MouseMovesMergeOnlyIntoTheNewestEntry) {
    MSGQUEUE* q = mg_CreateMsgQueue(4);
    // The x coordinate goes into the low word of lParam, and that is all the merge check reads
    // back.
    auto post = [&](int message, WPARAM w, int x) {
        MSG m = {HWND_DESKTOP, message, w, MAKELONG(x, 0), 0, nullptr};
        return QueueMessage(q, &m);
    };
    EXPECT_TRUE(post(MSG_MOUSEMOVE, 1, 10));
    EXPECT_TRUE(post(MSG_MOUSEMOVE, 1, 11));  // merged: same window and wParam
    EXPECT_TRUE(post(MSG_MOUSEMOVE, 2, 12));  // other wParam: a new entry
    EXPECT_TRUE(post(MSG_LBUTTONUP, 0, 13));
    EXPECT_TRUE(post(MSG_MOUSEMOVE, 2, 14));    // not merged past the button message
    EXPECT_FALSE(post(MSG_KEYDOWN, 0x80, 15));  // full: dropped
    EXPECT_TRUE(post(MSG_MOUSEMOVE, 2, 16));    // still merges into the newest
    const struct {
        int message;
        WPARAM w;
        int x;
    } expect[] = {{MSG_MOUSEMOVE, 1, 11},
                  {MSG_MOUSEMOVE, 2, 12},
                  {MSG_LBUTTONUP, 0, 13},
                  {MSG_MOUSEMOVE, 2, 16}};
    // Entries come out first in, first out, with the merged values.
    for (const auto& e : expect) {
        MSG m;
        ASSERT_TRUE(mg_TakeQueuedMessage(q, &m));
        EXPECT_EQ(m.message, e.message);
        EXPECT_EQ(m.wParam, e.w);
        EXPECT_EQ(LOSWORD(m.lParam), e.x);
    }
    MSG m;
    EXPECT_FALSE(mg_TakeQueuedMessage(q, &m));
    mg_DestroyMsgQueue(q);
}

}  // namespace
