// The device's event translation: the library's ParseEvent, with direction and speed in
// MSG_MOUSEMOVE and the scroll and fling messages of touch strokes.
// Runs on the event thread alone; the gesture state and the counters need no lock.
#include "guiport/input/gesture.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

struct TouchGestureState {
    int last_x, last_y;  // the previous press, move or scroll point
    int horz_count;      // moves counted as horizontal
    int vert_count;      // moves counted as vertical
    int last_time;       // tick of the press or of the last scroll step
    int down_x, down_y;  // the press point
};

TouchGestureState gesture;

// Where the scroll distance is measured from: the press point, then the point of each scroll
// step, so a scroll message covers the way since the previous one.
int scroll_x, scroll_y;

// Differences of two points are taken in long long, where no pair of ints overflows.
long long Abs(long long v) {
    return v < 0 ? -v : v;
}

void Count(int* n) {
    if (*n < INT_MAX)
        ++*n;
}

// Direction code in the low half, magnitude's low 16 bits in the high half, as a 32-bit value.
WPARAM GestureWord(int dir, long long magnitude) {
    return (WPARAM)((uint32_t)dir | ((uint32_t)magnitude & 0xFFFFu) << 16);
}

// The dominant axis of a point difference; equal distances go vertical.
WPARAM Stroke(long long dx, long long dy) {
    if (Abs(dx) > Abs(dy))
        return GestureWord(dx <= 0 ? MOUSE_DIR_LEFT : MOUSE_DIR_RIGHT, Abs(dx));
    return GestureWord(dy <= 0 ? MOUSE_DIR_UP : MOUSE_DIR_DOWN, Abs(dy));
}

// (d + 7.5)^2 * 0.06 - 2.5 + 0.5 in single precision (0.06f is 0x3D75C28F), each step rounded,
// then truncated. The product goes through a volatile so that it is not fused with the
// subtraction.
long long Speed(long long d) {
    float f = (float)d;
    f = f + 7.5f;
    f = f * f;
    volatile float scaled = f * 0.06f;
    f = scaled - 2.5f;
    f = f + 0.5f;
    return (long long)f;
}

bool RawVerticalMoves() {
    const char* v = getenv("MOSE_MOVE_ADJUST");
    return v && atoi(v) != 0;
}

void Press(int x, int y) {
    gesture.last_time = (int)__mg_timer_counter.load();
    gesture.last_x = gesture.down_x = scroll_x = x;
    gesture.last_y = gesture.down_y = scroll_y = y;
}

void Release() {
    gesture.horz_count = gesture.vert_count = 0;
}

WPARAM Move(int x, int y) {
    long long dx = (long long)x - gesture.last_x;
    long long dy = (long long)y - gesture.last_y;
    gesture.last_x = x;
    gesture.last_y = y;
    Count(&move_count);

    if (RawVerticalMoves())
        return GestureWord(dy <= 0 ? MOUSE_DIR_UP : MOUSE_DIR_DOWN, Abs(dy));

    if (Abs(dx) < Abs(dy))
        Count(&gesture.vert_count);
    else
        Count(&gesture.horz_count);
    int dir;
    long long d;
    if (gesture.vert_count > gesture.horz_count) {
        dir = dy <= 0 ? MOUSE_DIR_UP : MOUSE_DIR_DOWN;
        d = Abs(dy);
        gesture.horz_count = 0;
    } else {
        dir = dx <= 0 ? MOUSE_DIR_LEFT : MOUSE_DIR_RIGHT;
        d = Abs(dx);
        gesture.vert_count = 0;
    }
    return GestureWord(dir, Speed(d));
}

void Queue(int message, WPARAM wparam, LPARAM lparam) {
    MSG msg = {HWND_DESKTOP, message, wparam, lparam, __mg_timer_counter.load(), nullptr};
    QueueMessage(__mg_dsk_msg_queue, &msg);  // a full queue drops it
}

void Scroll(int x, int y, LPARAM point) {
    DWORD now = __mg_timer_counter.load();
    if (now <= (DWORD)gesture.last_time + 10u)
        return;
    gesture.last_time = (int)now;
    WPARAM word = Stroke((long long)x - scroll_x, (long long)y - scroll_y);
    gesture.last_x = scroll_x = x;
    gesture.last_y = scroll_y = y;
    Queue(MSG_MOUSE_SCROLL, word, point);
}

void Fling(int x, int y, LPARAM point) {
    if ((long long)button1_count - button0_count > 4) {
        long long dx = (long long)x - gesture.down_x;
        long long dy = (long long)y - gesture.down_y;
        if (Abs(dx) > 20 || Abs(dy) > 20) {
            if (move_count > 2)
                Queue(MSG_MOUSE_FLING, Stroke(dx, dy), point);
            move_count = 0;
        }
    }
    button1_count = button0_count = 0;
}

}  // namespace

void guiport::ParseEvent(PLWEVENT lwe) {
    // Without a desktop queue nothing is queued and the gesture state stays as it is.
    if (!lwe || !__mg_dsk_msg_queue)
        return;
    if (lwe->type != LWETYPE_MOUSE) {
        ::ParseEvent(lwe);
        return;
    }
    const MOUSEEVENT& me = lwe->data.me;
    LPARAM point = MAKELONG(me.x, me.y);
    switch (me.event) {
        case ME_MOVED:  // the gesture word in place of the button status
            Queue(MSG_MOUSEMOVE, Move(me.x, me.y), point);
            Scroll(me.x, me.y, point);
            return;
        case ME_LEFTDOWN:
            Press(me.x, me.y);
            ::ParseEvent(lwe);
            return;
        case ME_LEFTUP:
            Release();
            ::ParseEvent(lwe);
            Fling(me.x, me.y, point);
            return;
        default:
            ::ParseEvent(lwe);
            return;
    }
}
