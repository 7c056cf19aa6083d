// The gesture translation without threads: low-level events handed to guiport::ParseEvent with
// a free-standing queue as the desktop queue and the tick counter set for each event.
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "gui/ial.h"
#include "guiport/input/gesture.h"
#include "tests/support/sandbox.h"

namespace {

// Applies to each of the three counters: KEEP means the counter is not set before the stroke and
// keeps what the previous stroke left.
const int KEEP = -1;  // a counter left as the previous stroke left it

struct Ev {
    LWEVENT lwe;
    DWORD tick;         // ticks since the stroke's start
    // A held event's messages stay queued, so later messages of the stroke meet a fuller desktop
    // queue.
    bool hold = false;  // leave the queue as it is after this event
};

struct Got {
    int message;
    WPARAM wparam;
    LPARAM lparam;
    // Compares all three fields; operator<< prints them in hex so that failed vector comparisons
    // are readable.
    bool operator==(const Got& o) const {
        return message == o.message && wparam == o.wparam && lparam == o.lparam;
    }
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{0x" << std::hex << g.message << ", 0x" << g.wparam << ", 0x" << g.lparam
              << std::dec << "}";
}

struct Stroke {
    std::string name;
    const char* adjust;  // MOSE_MOVE_ADJUST, null: unset
    int move_count;      // counters before the first event, or KEEP
    int button1, button0;
    int capacity;  // of the desktop queue
    std::vector<Ev> events;
    std::vector<Got> want;
    const char* err;       // standard error of the whole stroke
    // move_count_after is checked after every stroke; the button counters are checked only for
    // strokes that HasLeftRelease accepts.
    int move_count_after;  // button counters are 0 after every stroke with a left release
};

LWEVENT MouseEv(int event, int x, int y, int status) {
    LWEVENT e = {};
    e.type = LWETYPE_MOUSE;
    // The brace order {event, x, y, status} has to follow the field order of the mouse event
    // struct.
    e.data.me = {event, x, y, status};
    return e;
}

// Default ticks are 0 for a press, 1 for a move and 2 for a release, so a stroke written without
// ticks still moves forward in time.
Ev Down(int x, int y, DWORD t = 0) {
    return {MouseEv(ME_LEFTDOWN, x, y, KS_LEFTBUTTON), t};
}
Ev Dbl(int x, int y, DWORD t = 0) {
    return {MouseEv(ME_LEFTDBLCLICK, x, y, KS_LEFTBUTTON), t};
}
Ev Move(int x, int y, DWORD t = 1) {
    return {MouseEv(ME_MOVED, x, y, KS_LEFTBUTTON), t};
}
Ev Up(int x, int y, DWORD t = 2) {
    return {MouseEv(ME_LEFTUP, x, y, 0), t};
}
Ev Mouse(int event, int x, int y, int status) {
    return {MouseEv(event, x, y, status), 0};
}
Ev Key(int event, int scancode, int status) {
    LWEVENT e = {};
    e.type = LWETYPE_KEY;
    e.data.ke = {event, scancode, status};
    return {e, 0};
}
Ev Timeout(int count) {
    LWEVENT e = {};
    e.type = LWETYPE_TIMEOUT;
    e.count = count;
    return {e, 0};
}
Ev Type(int type) {
    LWEVENT e = {};
    e.type = type;
    return {e, 0};
}

WPARAM Word(int dir, uint32_t magnitude) {
    // The shift is done in 32 bits, so only the magnitude's low 16 bits survive; this is why table
    // values above 65535 are written masked, for example 65582 & 0xFFFF.
    return (WPARAM)(dir | magnitude << 16);
}
Got MDown(int x, int y) {
    return {MSG_LBUTTONDOWN, KS_LEFTBUTTON, MAKELONG(x, y)};
}
Got MUp(int x, int y) {
    return {MSG_LBUTTONUP, 0, MAKELONG(x, y)};
}
Got MMove(int dir, uint32_t speed, int x, int y) {
    return {MSG_MOUSEMOVE, Word(dir, speed), MAKELONG(x, y)};
}
Got MScroll(int dir, uint32_t distance, int x, int y) {
    return {MSG_MOUSE_SCROLL, Word(dir, distance), MAKELONG(x, y)};
}
Got MFling(int dir, uint32_t distance, int x, int y) {
    return {MSG_MOUSE_FLING, Word(dir, distance), MAKELONG(x, y)};
}

const int U = MOUSE_DIR_UP, D = MOUSE_DIR_DOWN, L = MOUSE_DIR_LEFT, R = MOUSE_DIR_RIGHT;

// A press at (500, 500) and a move d pixels to the right (d 0: left), released there without a
// fling (no button samples).
Stroke SpeedStroke(int d, uint32_t word_speed) {
    // One move before the release leaves move_count at 1, and with both button counters 0 no fling
    // is expected.
    return {"speed of a " + std::to_string(d) + "-pixel move",
            nullptr,
            0,
            0,
            0,
            0,
            {Down(500, 500), Move(500 + d, 500), Up(500 + d, 500)},
            {MDown(500, 500), MMove(d ? R : L, word_speed, 500 + d, 500), MUp(500 + d, 500)},
            "",
            1};
}

class MoveAdjust {
  public:
    // Copies any existing value into old_ at construction and restores or unsets it at
    // destruction, so strokes may set the variable freely; the copy is needed because a later
    // setenv can make getenv's pointer invalid.
    MoveAdjust() : had_(getenv("MOSE_MOVE_ADJUST") != nullptr) {
        if (had_)
            old_ = getenv("MOSE_MOVE_ADJUST");
    }
    ~MoveAdjust() { Set(had_ ? old_.c_str() : nullptr); }
    static void Set(const char* value) {
        if (value)
            setenv("MOSE_MOVE_ADJUST", value, 1);
        else
            unsetenv("MOSE_MOVE_ADJUST");
    }

  private:
    bool had_;
    std::string old_;
};

void Drain(MSGQUEUE* q, std::vector<Got>* log) {
    MSG m;
    // Empties the queue; every message has to be addressed to HWND_DESKTOP.
    while (mg_TakeQueuedMessage(q, &m)) {
        EXPECT_EQ(m.hwnd, HWND_DESKTOP);
        log->push_back({m.message, m.wParam, m.lParam});
    }
}

bool HasLeftRelease(const Stroke& s) {
    for (const Ev& e : s.events) {
        if (e.lwe.type == LWETYPE_MOUSE && e.lwe.data.me.event == ME_LEFTUP)
            return true;
    }
    return false;
}

// Ticks far ahead of the clock, so that queueing (which brings the counter up to the clock)
// leaves them alone.
DWORD TickBase() {
    return GetTickCount() + 0x40000000u;
}

TEST(GestureTranslation, StrokesIntoMessages) {
    // The exact standard error expected from the key stroke: one ParseEvent line for each key
    // message it queues, five in all; the unknown key event adds none.
    const std::string key_lines =
        "ParseEvent Msg.wParam = 130 , Msg.lParam = 0:\n"
        "ParseEvent Msg.wParam = 130 , Msg.lParam = 0:\n"
        "ParseEvent Msg.wParam = 128 , Msg.lParam = 2048:\n"
        "ParseEvent Msg.wParam = 132 , Msg.lParam = 0:\n"
        "ParseEvent Msg.wParam = 132 , Msg.lParam = 0:\n";
    // clang-format off
    const Stroke strokes[] = {
        // name, MOSE_MOVE_ADJUST, move_count, button1_count, button0_count, queue capacity,
        // events, messages, standard error, move_count after
        {"tap", nullptr, 0, 3, 0, 0,
         {Down(100, 100), Up(100, 100)},
         {MDown(100, 100), MUp(100, 100)}, "", 0},
        {"long press: no scroll without moves, no fling without distance", nullptr, 0, 200, 0, 0,
         {Down(100, 100, 0), Up(100, 100, 200)},
         {MDown(100, 100), MUp(100, 100)}, "", 0},
        {"swipe right", nullptr, 0, 10, 1, 0,
         {Down(100, 200, 0), Move(110, 202, 3), Move(130, 205, 6), Move(150, 204, 9),
          Up(150, 204, 10)},
         {MDown(100, 200), MMove(R, 16, 110, 202), MMove(R, 43, 130, 205),
          MMove(R, 43, 150, 204), MUp(150, 204), MFling(R, 50, 150, 204)}, "", 0},
        {"swipe left", nullptr, 0, 8, 0, 0,
         {Down(300, 200, 0), Move(290, 199, 2), Move(260, 195, 4), Move(240, 190, 6),
          Up(240, 190, 8)},
         {MDown(300, 200), MMove(L, 16, 290, 199), MMove(L, 82, 260, 195),
          MMove(L, 43, 240, 190), MUp(240, 190), MFling(L, 60, 240, 190)}, "", 0},
        {"swipe up", nullptr, 0, 8, 0, 0,
         {Down(200, 300, 0), Move(201, 290, 2), Move(203, 270, 4), Move(204, 250, 6),
          Up(204, 250, 8)},
         {MDown(200, 300), MMove(U, 16, 201, 290), MMove(U, 43, 203, 270),
          MMove(U, 43, 204, 250), MUp(204, 250), MFling(U, 50, 204, 250)}, "", 0},
        {"swipe down", nullptr, 0, 8, 0, 0,
         {Down(200, 100, 0), Move(199, 110, 2), Move(198, 130, 4), Move(198, 160, 6),
          Up(198, 160, 8)},
         {MDown(200, 100), MMove(D, 16, 199, 110), MMove(D, 43, 198, 130),
          MMove(D, 82, 198, 160), MUp(198, 160), MFling(D, 60, 198, 160)}, "", 0},
        {"jitter: no fling, the moves stay counted", nullptr, 0, 10, 0, 0,
         {Down(100, 100, 0), Move(103, 101, 2), Move(99, 104, 4), Move(101, 98, 6),
          Up(101, 98, 8)},
         {MDown(100, 100), MMove(R, 4, 103, 101), MMove(L, 5, 99, 104), MMove(R, 3, 101, 98),
          MUp(101, 98)}, "", 3},
        {"carried move count: one move of its own flings", nullptr, KEEP, 10, 0, 0,
         {Down(100, 100, 0), Move(160, 100, 2), Up(160, 100, 4)},
         {MDown(100, 100), MMove(R, 271, 160, 100), MUp(160, 100), MFling(R, 60, 160, 100)},
         "", 0},
        {"horizontal first: mostly vertical moves stay horizontal", nullptr, 0, 10, 0, 0,
         {Down(100, 100, 0), Move(110, 105, 2), Move(112, 130, 4), Move(111, 160, 6),
          Up(111, 160, 8)},
         {MDown(100, 100), MMove(R, 16, 110, 105), MMove(R, 3, 112, 130), MMove(L, 2, 111, 160),
          MUp(111, 160), MFling(D, 60, 111, 160)}, "", 0},
        {"two vertical moves: horizontal moves stay vertical", nullptr, 0, 10, 0, 0,
         {Down(100, 100, 0), Move(101, 110, 2), Move(102, 130, 4), Move(140, 131, 6),
          Move(180, 131, 8), Up(180, 131, 9)},
         {MDown(100, 100), MMove(D, 16, 101, 110), MMove(D, 43, 102, 130), MMove(D, 2, 140, 131),
          MMove(U, 1, 180, 131), MUp(180, 131), MFling(R, 80, 180, 131)}, "", 0},
        {"one vertical move, then horizontal for good", nullptr, 0, 10, 0, 0,
         {Down(100, 100, 0), Move(101, 110, 2), Move(130, 111, 4), Move(135, 150, 6),
          Up(135, 150, 8)},
         {MDown(100, 100), MMove(D, 16, 101, 110), MMove(R, 77, 130, 111), MMove(R, 7, 135, 150),
          MUp(135, 150), MFling(D, 50, 135, 150)}, "", 0},
        {"diagonal: moves horizontal, fling vertical", nullptr, 0, 10, 0, 0,
         {Down(100, 100, 0), Move(90, 90, 2), Move(70, 70, 4), Move(60, 60, 6), Up(60, 60, 8)},
         {MDown(100, 100), MMove(L, 16, 90, 90), MMove(L, 43, 70, 70), MMove(L, 16, 60, 60),
          MUp(60, 60), MFling(U, 40, 60, 60)}, "", 0},
        {"scroll: 11 ticks after the press and after the last scroll, the way since then",
         nullptr, 0, 20, 0, 0,
         {Down(100, 100, 0), Move(110, 100, 10), Move(120, 103, 11), Move(125, 103, 21),
          Move(125, 140, 22), Up(125, 140, 23)},
         {MDown(100, 100), MMove(R, 16, 110, 100), MMove(R, 16, 120, 103),
          MScroll(R, 20, 120, 103), MMove(R, 7, 125, 103), MMove(L, 1, 125, 140),
          MScroll(D, 37, 125, 140), MUp(125, 140), MFling(D, 40, 125, 140)}, "", 0},
        {"fling: 20 pixels are not enough, the move count stays", nullptr, 3, 5, 0, 0,
         {Down(100, 100), Up(120, 95)},
         {MDown(100, 100), MUp(120, 95)}, "", 3},
        {"fling: 21 pixels", nullptr, KEEP, 5, 0, 0,
         {Down(100, 100), Up(79, 100)},
         {MDown(100, 100), MUp(79, 100), MFling(L, 21, 79, 100)}, "", 0},
        {"fling: button samples 4 apart are not enough", nullptr, 3, 9, 5, 0,
         {Down(100, 100), Up(100, 150)},
         {MDown(100, 100), MUp(100, 150)}, "", 3},
        {"fling: move count 2 queues nothing and clears it", nullptr, 2, 10, 0, 0,
         {Down(100, 100), Up(100, 150)},
         {MDown(100, 100), MUp(100, 150)}, "", 0},
        {"fling: move count 3", nullptr, 3, 10, 0, 0,
         {Down(100, 100), Up(100, 150)},
         {MDown(100, 100), MUp(100, 150), MFling(D, 50, 100, 150)}, "", 0},
        {"double-click press: measured from the earlier press", nullptr, 3, 10, 0, 0,
         {Dbl(300, 300), Up(300, 300)},
         {{MSG_LBUTTONDBLCLK, KS_LEFTBUTTON, MAKELONG(300, 300)}, MUp(300, 300),
          MFling(D, 200, 300, 300)}, "", 0},
        {"lost release: the next stroke keeps the axis", nullptr, 0, 10, 0, 0,
         {Down(100, 100, 0), Move(120, 100, 2), Down(200, 200, 4), Move(200, 230, 6),
          Move(200, 260, 8), Up(200, 260, 9)},
         {MDown(100, 100), MMove(R, 43, 120, 100), MDown(200, 200), MMove(L, 1, 200, 230),
          MMove(L, 1, 200, 260), MUp(200, 260), MFling(D, 60, 200, 260)}, "", 0},
        {"MOSE_MOVE_ADJUST 1: the raw vertical delta", "1", 0, 0, 0, 0,
         {Down(100, 100, 0), Move(120, 93, 2), Move(121, 103, 4), Move(121, 103, 6),
          Move(122, 40103, 8), Move(122, -29897, 9), Up(100, 100, 10)},
         {MDown(100, 100), MMove(U, 7, 120, 93), MMove(D, 10, 121, 103), MMove(U, 0, 121, 103),
          MMove(D, 40000, 122, 40103), MMove(U, 70000 & 0xFFFF, 122, -29897), MUp(100, 100)},
         "", 5},
        {"MOSE_MOVE_ADJUST 0: the speed", "0", 0, 0, 0, 0,
         {Down(100, 100, 0), Move(120, 93, 2), Up(100, 100, 4)},
         {MDown(100, 100), MMove(R, 43, 120, 93), MUp(100, 100)}, "", 1},
        {"MOSE_MOVE_ADJUST unset: the speed", nullptr, 0, 0, 0, 0,
         {Down(100, 100, 0), Move(120, 93, 2), Up(100, 100, 4)},
         {MDown(100, 100), MMove(R, 43, 120, 93), MUp(100, 100)}, "", 1},
        SpeedStroke(0, 1),
        SpeedStroke(1, 2),
        SpeedStroke(5, 7),
        SpeedStroke(10, 16),
        SpeedStroke(20, 43),
        SpeedStroke(50, 196),
        SpeedStroke(100, 691),
        SpeedStroke(200, 2581),
        SpeedStroke(500, 15451),
        SpeedStroke(732, 32809),  // the top bit of the word's 32 bits, no more
        SpeedStroke(1000, 60901),
        SpeedStroke(1037, 65456),
        SpeedStroke(1038, 65582 & 0xFFFF),
        {"1038-pixel jump down and its fling", nullptr, 3, 10, 0, 0,
         {Down(100, 0), Move(100, 1038), Up(100, 1038)},
         {MDown(100, 0), MMove(D, 46, 100, 1038), MUp(100, 1038), MFling(D, 1038, 100, 1038)},
         "", 0},
        {"points at the ends of int: wide deltas, the speed a multiple of 2^36", nullptr, 3, 10, 0,
         0,
         {Down(INT_MIN, 0), Move(INT_MAX, 0), Up(INT_MAX, 0)},
         {MDown(INT_MIN, 0), MMove(R, 0, INT_MAX, 0), MUp(INT_MAX, 0),
          MFling(R, 0xFFFF, INT_MAX, 0)}, "", 0},
        {"move count saturates", nullptr, INT_MAX, 0, 0, 0,
         {Down(100, 100), Move(101, 100)},
         {MDown(100, 100), MMove(R, 2, 101, 100)}, "", INT_MAX},
        {"right button: plain messages", nullptr, 0, 0, 0, 0,
         {Mouse(ME_RIGHTDOWN, 50, 60, KS_RIGHTBUTTON), Mouse(ME_RIGHTUP, 51, 61, 0),
          Mouse(ME_RIGHTDBLCLICK, 52, 62, KS_RIGHTBUTTON), Mouse(0x40, 1, 2, 0)},
         {{MSG_RBUTTONDOWN, KS_RIGHTBUTTON, MAKELONG(50, 60)}, {MSG_RBUTTONUP, 0, MAKELONG(51, 61)},
          {MSG_RBUTTONDBLCLK, KS_RIGHTBUTTON, MAKELONG(52, 62)}}, "", 0},
        {"time-out, keys and unknown events", nullptr, 0, 0, 0, 0,
         {Timeout(7), Key(KE_KEYDOWN, 0x82, 0), Key(KE_KEYUP, 0x82, 0),
          Key(KE_KEYDOWN, 0x80, KS_REPEATED), Key(KE_KEYLONGPRESS, 0x84, 0),
          Key(KE_KEYALWAYSPRESS, 0x84, 0), Key(0x40, 0x84, 0), Type(3)},
         {{MSG_TIMEOUT, 7, 0}, {MSG_KEYDOWN, 0x82, 0}, {MSG_KEYUP, 0x82, 0},
          {MSG_KEYDOWN, 0x80, KS_REPEATED}, {MSG_KEYLONGPRESS, 0x84, 0},
          {MSG_KEYALWAYSPRESS, 0x84, 0}},
         key_lines.c_str(), 0},
        {"full queue: the scroll is dropped, its time mark is kept", nullptr, 0, 0, 0, 2,
         {{MouseEv(ME_LEFTDOWN, 100, 100, KS_LEFTBUTTON), 0, true}, Move(110, 100, 20),
          Move(120, 100, 25), Move(140, 100, 31), Up(140, 100, 32)},
         {MDown(100, 100), MMove(R, 16, 110, 100), MMove(R, 16, 120, 100),
          MMove(R, 43, 140, 100), MScroll(R, 30, 140, 100), MUp(140, 100)}, "", 3},
    };
    // clang-format on

    MoveAdjust restore;
    // The tick counter is global, so it is saved here and restored after the loop.
    DWORD old_ticks = __mg_timer_counter.load();
    // Each stroke starts 100000 ticks after the one before, far enough that no stroke's ticks
    // reach the next stroke's start.
    DWORD base = TickBase();
    for (size_t i = 0; i < sizeof strokes / sizeof strokes[0]; i++) {
        const Stroke& s = strokes[i];
        SCOPED_TRACE(testing::Message() << "stroke " << i << ": " << s.name);
        // Set for every stroke; null unsets the variable, so the unset rows really run without it.
        MoveAdjust::Set(s.adjust);
        // The counters are globals of the gesture code and carry over between strokes: "carried
        // move count" starts from the 3 that the jitter stroke left, and "fling: 21 pixels" from
        // the 3 kept by the 20-pixel stroke.
        if (s.move_count != KEEP)
            move_count = s.move_count;
        if (s.button1 != KEEP)
            button1_count = s.button1;
        if (s.button0 != KEEP)
            button0_count = s.button0;
        // A capacity of 0 in the table means 64; the full-queue row asks for 2, so with its press
        // message held the scroll due at tick 20 finds no room, and the next scroll is measured
        // from tick 20: 11 ticks later at tick 31, covering the 30 pixels from x 110.
        MSGQUEUE* q = mg_CreateMsgQueue(s.capacity ? s.capacity : 64);
        ASSERT_NE(q, nullptr);
        // ParseEvent posts to __mg_dsk_msg_queue, so each stroke installs its own queue and clears
        // the pointer before destroying it.
        __mg_dsk_msg_queue = q;
        std::vector<Got> log;
        DWORD start = base + (DWORD)i * 100000u;
        // out.err receives the standard error written while the lambda runs, and it is compared
        // with the stroke's err below.
        auto out = ota_test::Capture([&] {
            for (const Ev& e : s.events) {
                // The counter is set before each ParseEvent, so the gesture code reads the event's
                // own time from it.
                __mg_timer_counter.store(start + e.tick);
                LWEVENT lwe = e.lwe;
                guiport::ParseEvent(&lwe);
                if (!e.hold)
                    Drain(q, &log);
            }
        });
        // Picks up messages still queued after a held event.
        Drain(q, &log);
        __mg_dsk_msg_queue = nullptr;
        mg_DestroyMsgQueue(q);
        EXPECT_EQ(log, s.want);
        EXPECT_EQ(out.err, s.err);
        EXPECT_EQ(move_count, s.move_count_after);
        if (HasLeftRelease(s)) {
            EXPECT_EQ(button1_count, 0);
            EXPECT_EQ(button0_count, 0);
        }
    }
    __mg_timer_counter.store(old_ticks);
}

// The steps in single precision give the integer part of (d + 7.5)^2 * 0.06 - 2 for every
// delta below 5000, in the word's low 16 bits of the speed.
TEST(GestureTranslation, SpeedOfEveryDeltaBelow5000) {
    // Unset, so the moves report speed rather than the raw delta.
    MoveAdjust restore;
    MoveAdjust::Set(nullptr);
    MSGQUEUE* q = mg_CreateMsgQueue(4);
    ASSERT_NE(q, nullptr);
    __mg_dsk_msg_queue = q;
    // The counter never changes, so every move happens at the press's tick and no scroll is
    // queued; each iteration must yield exactly three messages (press, move and release).
    __mg_timer_counter.store(TickBase());  // no scroll: the press's tick for every move
    // With both button counters 0 the release is expected to queue no fling, as in the SpeedStroke
    // rows; otherwise a fourth message would stay behind and shift the following iterations.
    move_count = button1_count = button0_count = 0;
    int wrong = 0;
    for (int d = 0; d < 5000; d++) {
        LWEVENT down = MouseEv(ME_LEFTDOWN, 0, 100, KS_LEFTBUTTON);
        LWEVENT move = MouseEv(ME_MOVED, 0, 100 + d, KS_LEFTBUTTON);
        LWEVENT up = MouseEv(ME_LEFTUP, 0, 100 + d, 0);
        guiport::ParseEvent(&down);
        guiport::ParseEvent(&move);
        guiport::ParseEvent(&up);
        MSG m[3];
        for (MSG& one : m)
            ASSERT_TRUE(mg_TakeQueuedMessage(q, &one));
        // Computed in double here against the engine's single-precision steps; for example, d 10
        // gives floor(17.5 * 17.5 * 0.06 - 2) = floor(16.375) = 16, as in SpeedStroke(10, 16).
        uint32_t speed = (uint32_t)floor((d + 7.5) * (d + 7.5) * 0.06 - 2);
        // A move straight down gives MOUSE_DIR_DOWN, and d 0 gives MOUSE_DIR_LEFT, as
        // SpeedStroke(0, 1) expects; the speed is masked to 16 bits just as Word does.
        WPARAM want = (WPARAM)((d ? MOUSE_DIR_DOWN : MOUSE_DIR_LEFT) | (speed & 0xFFFF) << 16);
        // Only the first five mismatches are reported, while wrong still counts every one.
        if (m[1].wParam != want && ++wrong <= 5)
            ADD_FAILURE() << "d " << d << ": 0x" << std::hex << m[1].wParam << ", want 0x" << want;
    }
    EXPECT_EQ(wrong, 0);
    __mg_dsk_msg_queue = nullptr;
    mg_DestroyMsgQueue(q);
}

}  // namespace
