// Input layer: engine choice (mg_InitIAL), low-level events, the cursor, the input-event thread
// "GUIEventLoop" and the translation of low-level events into desktop messages.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "gui/gal.h"
#include "gui/ial.h"
#include "gui/kernel_internal.h"

// Buffer limits for the engine and mouse type names. EnvOrCfg copies at most this many bytes and
// then a terminator.
#define LEN_ENGINE_NAME 16
#define LEN_MTYPE_NAME 16

// Lines of the input initialisation begin with the source file, function and line.
#define IAL_TRACE(fmt, ...) \
    printf("[file]:%s  [fun]:%s [line]:%d " fmt, kSourceName, __func__, __LINE__, ##__VA_ARGS__)
// Error lines go to stderr wrapped in ANSI colour sequences.
#define IAL_RED(fmt, ...) fprintf(stderr, "\033[0;31m" fmt "\033[0m", ##__VA_ARGS__)

namespace {

// The source module named in the prefixed lines.
constexpr char kSourceName[] = "ial";

// ---- the library's own engine: no devices; waits end at their time-out or when woken ----

int dummy_wake[2] = {-1, -1};
// Stays all zero, so the dummy keyboard never reports a pressed key.
char dummy_keys[MGUI_NR_KEYS];

// The dummy engine's update callbacks return 0, so kernel_GetLWEvent never builds mouse or key
// events from it.
int DummyUpdateMouse() {
    return 0;
}
void DummyGetXY(int* x, int* y) {
    *x = 0;
    *y = 0;
}
int DummyGetButton() {
    return 0;
}
int DummyUpdateKeyboard() {
    return 0;
}
const char* DummyGetKeyboardState() {
    return dummy_keys;
}

// Waits on the wake pipe's read end plus the caller's out and except sets. The caller's read set
// and its highest descriptor are not used.
int DummyWait(int, int, fd_set*, fd_set* out, fd_set* except, struct timeval* timeout) {
    fd_set in;
    FD_ZERO(&in);
    if (dummy_wake[0] < 0 || dummy_wake[0] >= FD_SETSIZE)
        return select(0, nullptr, out, except, timeout) < 0 ? -1 : 0;
    FD_SET(dummy_wake[0], &in);
    // On Linux, select leaves the unslept time in *timeout. EventLoop passes __mg_event_timeout,
    // so it reaches zero only when the full time-out passes.
    int n = select(dummy_wake[0] + 1, &in, out, except, timeout);
    if (n <= 0)
        return n < 0 ? -1 : 0;
    // The pipe is non-blocking, so this reads until it is empty and the next wait blocks again.
    // Returning -1 makes EventLoop skip event handling and re-check the quitting stage.
    char drain[16];
    while (read(dummy_wake[0], drain, sizeof drain) > 0) {
    }
    return -1;
}

// Closes both pipe ends and marks them -1, so repeated calls and WakeEventLoop see no pipe.
void DummyTerm() {
    for (int& fd : dummy_wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// Closes any earlier pipe before making a new one. Non-blocking ends keep WakeEventLoop's write
// and DummyWait's draining from ever blocking. The engine reports success even without a pipe.
int DummyInit(INPUT* input, const char*, const char*) {
    DummyTerm();
    if (pipe2(dummy_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        dummy_wake[0] = dummy_wake[1] = -1;  // waits still end at their time-out
    input->update_mouse = DummyUpdateMouse;
    input->get_mouse_xy = DummyGetXY;
    input->get_mouse_button = DummyGetButton;
    input->update_keyboard = DummyUpdateKeyboard;
    input->get_keyboard_state = DummyGetKeyboardState;
    input->wait_event = DummyWait;
    return 1;
}

INPUT MakeDummy() {
    INPUT in;
    // Zeroing leaves the optional hooks, such as enable_mouse and set_leds, null, and their
    // callers skip null hooks.
    memset(&in, 0, sizeof in);
    in.id = "dummy";
    in.init_input = DummyInit;
    in.term_input = DummyTerm;
    return in;
}

INPUT dummy_inputs[1] = {MakeDummy()};

// The engine table mg_InitIAL searches. It is the dummy table until mg_SetIALEngines replaces it.
INPUT* inputs = dummy_inputs;
int nr_inputs = 1;

// ---- low-level event state (event thread, and mg_InitLWEvent before it starts) ----

long timeout_usec = 300000;
long repeat_usec = 50000;
// Compared with differences of RefreshTicks values. A configured dblclicktime of 300 gives 30.
DWORD dblclick_ticks = 30;

unsigned char key_old[MGUI_NR_KEYS];  // the key state last reported
unsigned char key_now[MGUI_NR_KEYS];  // the engine's latest key state
int down_key = -1;                    // scancode held for repeats, -1 none
// Tick of the last key press. The time-out handling measures the long press from it.
DWORD down_tick;
bool long_press_sent;
// Consecutive time-outs with no input in between, sent as the count of each time-out event.
int timeout_count;

// Atomic because GetCursorPos reads the position from other threads. The event thread alone writes
// it.
std::atomic<int> cursor_x{0}, cursor_y{0};
int cursor_button;
DWORD left_down_tick, right_down_tick;
bool left_down_seen, right_down_seen;

// Receives every low-level event EventLoop produces. ParseEvent unless mg_SetEventParser sets
// another.
void (*event_parser)(PLWEVENT) = ParseEvent;

// Splits microseconds into the timeval: 1250000 gives 1 s and 250000 us.
void SetTimeout(long usec) {
    __mg_event_timeout.tv_sec = usec / 1000000;
    __mg_event_timeout.tv_usec = usec % 1000000;
}

// dst must hold max + 1 bytes. Longer strings are cut at max bytes.
void CopyCut(char* dst, const char* src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A value from the environment, else from the configuration; false when set in neither.
bool EnvOrCfg(const char* env, const char* key, char* out, size_t max) {
    const char* v = env ? getenv(env) : nullptr;
    if (v) {
        CopyCut(out, v, max);
        return true;
    }
    // Passes max + 1 as the buffer size because out has room for the terminator.
    return GetMgEtcValue("system", key, out, (int)max + 1) == ETC_OK;
}

long CfgLong(const char* section, const char* key, long def) {
    int v;
    // A missing, zero or negative value falls back to def.
    if (GetMgEtcIntValue(section, key, &v) != ETC_OK || v <= 0)
        return def;
    return v;
}

// The first key byte that differs between the last report and the engine's state.
BOOL NextKeyChange(PLWEVENT lwe) {
    for (int i = 0; i < MGUI_NR_KEYS; i++) {
        if (key_old[i] == key_now[i])
            continue;
        // key_old is updated at once, so the next call finds the next differing key. Each call
        // reports one change, and callers loop.
        key_old[i] = key_now[i];
        memset(lwe, 0, sizeof *lwe);
        lwe->type = LWETYPE_KEY;
        lwe->data.ke.scancode = i;
        if (key_now[i]) {
            lwe->data.ke.event = KE_KEYDOWN;
            // A press makes this key the one held for repeats and restarts its long-press timing.
            down_key = i;
            down_tick = gui_kernel::RefreshTicks();
            long_press_sent = false;
        } else {
            lwe->data.ke.event = KE_KEYUP;
            // Releasing a key other than the held one keeps that key repeating.
            if (down_key == i)
                down_key = -1;
        }
        timeout_count = 0;
        // Any key change restarts the normal time-out, so the first repeat comes only after a full
        // timeout_usec.
        SetTimeout(timeout_usec);
        return TRUE;
    }
    return FALSE;
}

int ButtonStatus(int button) {
    // Only the left and right buttons are mapped; other engine button bits are dropped.
    return ((button & IAL_MOUSE_LEFTBUTTON) ? KS_LEFTBUTTON : 0) |
           ((button & IAL_MOUSE_RIGHTBUTTON) ? KS_RIGHTBUTTON : 0);
}

// A press within the double-click time of the previous press of that button is a double click.
int PressEvent(DWORD* last, bool* seen, int single, int dbl) {
    DWORD now = gui_kernel::RefreshTicks();
    // With dblclick_ticks 30, presses at ticks 100 and 120 make a double click. A press at 140 is
    // then a single press, because seen was cleared.
    bool is_dbl = *seen && now - *last <= dblclick_ticks;
    *last = now;
    *seen = !is_dbl;  // a third press starts a new pair
    return is_dbl ? dbl : single;
}

}  // namespace

INPUT* __mg_cur_input;
struct timeval __mg_event_timeout;
int button1_count;
int button0_count;
int move_count;
std::atomic<int> __mg_quiting_stage{0};

void mg_SetIALEngines(INPUT* table, int count) {
    // A null or empty table falls back to the dummy engine.
    if (!table || count < 1) {
        table = dummy_inputs;
        count = 1;
    }
    inputs = table;
    nr_inputs = count;
    // Clearing the current engine makes the next mg_InitIAL choose again from the new table.
    __mg_cur_input = nullptr;
}

void mg_SetEventParser(void (*parser)(PLWEVENT lwe)) {
    event_parser = parser ? parser : ParseEvent;
}

int mg_InitIAL(void) {
    char engine[LEN_ENGINE_NAME + 1];
    char mdev0[MAX_PATH + 1] = "", mdev1[MAX_PATH + 1] = "", mdev2[MAX_PATH + 1] = "";
    char mtype[LEN_MTYPE_NAME + 1];

    // The engine and mouse type names are required (-18 without them). The mouse devices may be
    // missing and are then left empty.
    if (!EnvOrCfg("MG_IAL_ENGINE", "ial_engine", engine, LEN_ENGINE_NAME))
        return -18;
    if (!EnvOrCfg("MG_MDEV", "mdev0", mdev0, MAX_PATH)) {
        IAL_TRACE("the MiniGUI.cfg doesn't exit mdev0!!!!!!!!!\n");
        mdev0[0] = '\0';
    }
    if (!EnvOrCfg(nullptr, "mdev1", mdev1, MAX_PATH)) {
        IAL_TRACE("the MiniGUI.cfg doesn't exit mdev1!!!!!!!!!\n");
        mdev1[0] = '\0';
    }
    if (!EnvOrCfg(nullptr, "mdev2", mdev2, MAX_PATH)) {
        IAL_TRACE("the MiniGUI.cfg doesn't exit mdev2!!!!!!!!!\n");
        mdev2[0] = '\0';
    }
    if (!EnvOrCfg("MG_MTYPE", "mtype", mtype, LEN_MTYPE_NAME))
        return -18;

    INPUT* chosen = nullptr;
    for (int i = 0; i < nr_inputs; i++) {
        // Names are compared over at most LEN_ENGINE_NAME bytes. Entries without an id are
        // skipped.
        if (inputs[i].id && strncmp(engine, inputs[i].id, LEN_ENGINE_NAME) == 0) {
            chosen = &inputs[i];
            break;
        }
    }
    // An unknown name keeps the engine chosen earlier, or else takes the table's first entry.
    if (chosen) {
        __mg_cur_input = chosen;
    } else if (!__mg_cur_input) {
        IAL_RED("IAL: Does not find the request engine: %s.\n", engine);
        __mg_cur_input = &inputs[0];
    }

    INPUT* cur = __mg_cur_input;
    memcpy(cur->mdev0, mdev0, sizeof mdev0);
    memcpy(cur->mdev1, mdev1, sizeof mdev1);
    memcpy(cur->mdev2, mdev2, sizeof mdev2);
    // The engine gets its first mouse device and the mouse type. A failure returns -21 and leaves
    // the engine selected.
    if (!cur->init_input(cur, cur->mdev0, mtype)) {
        IAL_RED("IAL: Init IAL engine failure.\n");
        return -21;
    }
    return 0;
}

void mg_TerminateIAL(void) {
    if (__mg_cur_input && __mg_cur_input->term_input)
        __mg_cur_input->term_input();
}

void EnableInputMouse(int enable) {
    if (__mg_cur_input && __mg_cur_input->enable_mouse)
        __mg_cur_input->enable_mouse(enable);
}

// Clears all key, cursor and click state and the sample counters. mg_InitLWEvent calls this before
// starting the engine.
void gui_kernel::ResetInputState() {
    memset(key_old, 0, sizeof key_old);
    memset(key_now, 0, sizeof key_now);
    down_key = -1;
    down_tick = 0;
    long_press_sent = false;
    timeout_count = 0;
    cursor_x.store(0);
    cursor_y.store(0);
    cursor_button = 0;
    left_down_seen = right_down_seen = false;
    button1_count = button0_count = move_count = 0;
}

void gui_kernel::WakeEventLoop() {
    // Only the dummy engine can be woken. With other engines, or when the pipe failed, nothing
    // happens.
    if (__mg_cur_input == &dummy_inputs[0] && dummy_wake[1] >= 0) {
        char c = 1;
        ssize_t n = write(dummy_wake[1], &c, 1);
        (void)n;  // a full pipe is awake already
    }
}

// Reads the timings first, then resets state, then starts the engine. set_leds and the time-out
// are applied only after a successful start.
BOOL mg_InitLWEvent(void) {
    timeout_usec = CfgLong("event", "timeoutusec", 300000);
    repeat_usec = CfgLong("event", "repeatusec", 50000);
    dblclick_ticks = (DWORD)(CfgLong("mouse", "dblclicktime", 300) / 10);
    gui_kernel::ResetInputState();
    if (mg_InitIAL() != 0)
        return FALSE;
    if (__mg_cur_input->set_leds)
        __mg_cur_input->set_leds(0);
    SetTimeout(timeout_usec);
    return TRUE;
}

void mg_TerminateLWEvent(void) {
    mg_TerminateIAL();
}

// Reads the engine's position and buttons into the shared cursor state and tells whether anything
// changed. It needs a current engine with get_mouse_button.
BOOL RefreshCursor(int* x, int* y, int* button) {
    INPUT* cur = __mg_cur_input;
    int nx = cursor_x.load(), ny = cursor_y.load();
    if (cur->get_mouse_xy)
        cur->get_mouse_xy(&nx, &ny);
    if (__gal_screen) {
        nx = nx < 0 ? 0 : (nx >= __gal_screen->w ? __gal_screen->w - 1 : nx);
        ny = ny < 0 ? 0 : (ny >= __gal_screen->h ? __gal_screen->h - 1 : ny);
        // On a zero-size screen, w - 1 is -1, so these lines bring the result back to 0.
        nx = nx < 0 ? 0 : nx;  // an empty screen
        ny = ny < 0 ? 0 : ny;
    }
    // Counts samples with any button down and with none down.
    int nb = cur->get_mouse_button();
    if (nb)
        button1_count++;
    else
        button0_count++;
    bool changed = nx != cursor_x.load() || ny != cursor_y.load() || nb != cursor_button;
    cursor_x.store(nx);
    cursor_y.store(ny);
    cursor_button = nb;
    if (x)
        *x = nx;
    if (y)
        *y = ny;
    if (button)
        *button = nb;
    return changed;
}

void GetCursorPos(POINT* ppt) {
    if (!ppt)
        return;
    ppt->x = cursor_x.load();
    ppt->y = cursor_y.load();
}

BOOL kernel_GetLWEvent(int event, PLWEVENT lwe) {
    INPUT* cur = __mg_cur_input;
    // Mouse events are checked first, then keys. With neither bit set in event, the time-out
    // handling runs.
    if (!cur || !lwe)
        return FALSE;
    if (event & IAL_MOUSEEVENT) {
        // The old button state is saved before RefreshCursor overwrites it, so the change can be
        // worked out.
        int old_button = cursor_button;
        if (!cur->update_mouse())
            return FALSE;
        int x, y, button;
        // A sample with no change in position or buttons ends the caller's mouse loop.
        if (!RefreshCursor(&x, &y, &button))
            return FALSE;
        memset(lwe, 0, sizeof *lwe);
        lwe->type = LWETYPE_MOUSE;
        lwe->data.me.x = x;
        lwe->data.me.y = y;
        lwe->data.me.status = ButtonStatus(button);
        // XOR leaves the buttons that changed. The left button is checked first; with no button
        // change the event is a move.
        int changed = old_button ^ button;
        if (changed & IAL_MOUSE_LEFTBUTTON) {
            lwe->data.me.event =
                (button & IAL_MOUSE_LEFTBUTTON)
                    ? PressEvent(&left_down_tick, &left_down_seen, ME_LEFTDOWN, ME_LEFTDBLCLICK)
                    : ME_LEFTUP;
        } else if (changed & IAL_MOUSE_RIGHTBUTTON) {
            lwe->data.me.event =
                (button & IAL_MOUSE_RIGHTBUTTON)
                    ? PressEvent(&right_down_tick, &right_down_seen, ME_RIGHTDOWN, ME_RIGHTDBLCLICK)
                    : ME_RIGHTUP;
        } else {
            lwe->data.me.event = ME_MOVED;
        }
        // Mouse input restarts the time-out count and the normal time-out.
        timeout_count = 0;
        SetTimeout(timeout_usec);
        return TRUE;
    }
    if (event & IAL_KEYEVENT) {
        int n = cur->update_keyboard();
        if (n <= 0)
            return FALSE;
        const char* state = cur->get_keyboard_state();
        if (!state)
            return FALSE;
        // Engine states longer than MGUI_NR_KEYS are cut. Keys beyond n count as released.
        if (n > MGUI_NR_KEYS)
            n = MGUI_NR_KEYS;
        memset(key_now, 0, sizeof key_now);
        // Each key becomes 0 or 1, so any non-zero engine byte counts as pressed.
        for (int i = 0; i < n; i++)
            key_now[i] = state[i] != 0;
        return NextKeyChange(lwe);
    }
    // Time-out handling: only once the wait's time-out has run out.
    if (__mg_event_timeout.tv_sec != 0 || __mg_event_timeout.tv_usec != 0)
        return FALSE;
    memset(lwe, 0, sizeof *lwe);
    // A held key repeats on each time-out. It first sends KE_KEYDOWN marked KS_REPEATED. Once 100
    // ticks have passed since the press, it sends a single KE_KEYLONGPRESS, then KE_KEYALWAYSPRESS
    // from then on, every repeat_usec.
    if (down_key >= 0 && key_old[down_key]) {
        lwe->type = LWETYPE_KEY;
        lwe->data.ke.scancode = down_key;
        if (long_press_sent) {
            lwe->data.ke.event = KE_KEYALWAYSPRESS;
        } else if (gui_kernel::RefreshTicks() - down_tick >= 100) {
            lwe->data.ke.event = KE_KEYLONGPRESS;
            long_press_sent = true;
        } else {
            lwe->data.ke.event = KE_KEYDOWN;
            lwe->data.ke.status = KS_REPEATED;
        }
        SetTimeout(repeat_usec);
        return TRUE;
    }
    // Without a held key this is a plain time-out, numbered by how many have come in a row.
    lwe->type = LWETYPE_TIMEOUT;
    lwe->count = ++timeout_count;
    SetTimeout(timeout_usec);
    return TRUE;
}

void ParseEvent(PLWEVENT lwe) {
    // Nothing is queued before the desktop queue exists.
    if (!lwe || !__mg_dsk_msg_queue)
        return;
    // Every message goes to the desktop, stamped with the current timer counter.
    MSG msg = {HWND_DESKTOP, 0, 0, 0, __mg_timer_counter.load(), nullptr};
    switch (lwe->type) {
        case LWETYPE_TIMEOUT:
            msg.message = MSG_TIMEOUT;
            msg.wParam = (WPARAM)lwe->count;
            break;
        case LWETYPE_KEY:
            msg.wParam = (WPARAM)lwe->data.ke.scancode;
            msg.lParam = (LPARAM)lwe->data.ke.status;
            switch (lwe->data.ke.event) {
                case KE_KEYDOWN:
                    msg.message = MSG_KEYDOWN;
                    break;
                case KE_KEYUP:
                    msg.message = MSG_KEYUP;
                    break;
                case KE_KEYLONGPRESS:
                    msg.message = MSG_KEYLONGPRESS;
                    break;
                case KE_KEYALWAYSPRESS:
                    msg.message = MSG_KEYALWAYSPRESS;
                    break;
                default:
                    // Unknown key events are dropped without a message.
                    return;
            }
            fprintf(stderr, "ParseEvent Msg.wParam = %d , Msg.lParam = %d:\n", (int)msg.wParam,
                    (int)msg.lParam);
            break;
        case LWETYPE_MOUSE:
            msg.wParam = (WPARAM)lwe->data.me.status;
            // The position travels in lParam: MAKELONG(x, y). The button state goes in wParam.
            msg.lParam = MAKELONG(lwe->data.me.x, lwe->data.me.y);
            switch (lwe->data.me.event) {
                case ME_MOVED:
                    msg.message = MSG_MOUSEMOVE;
                    break;
                case ME_LEFTDOWN:
                    msg.message = MSG_LBUTTONDOWN;
                    break;
                case ME_LEFTUP:
                    msg.message = MSG_LBUTTONUP;
                    break;
                case ME_LEFTDBLCLICK:
                    msg.message = MSG_LBUTTONDBLCLK;
                    break;
                case ME_RIGHTDOWN:
                    msg.message = MSG_RBUTTONDOWN;
                    break;
                case ME_RIGHTUP:
                    msg.message = MSG_RBUTTONUP;
                    break;
                case ME_RIGHTDBLCLICK:
                    msg.message = MSG_RBUTTONDBLCLK;
                    break;
                default:
                    return;
            }
            break;
        default:
            return;
    }
    QueueMessage(__mg_dsk_msg_queue, &msg);
}

// The input thread. Each wait either handles input or makes a time-out pass, and the loop runs
// until the quitting stage falls below -29.
void* EventLoop(void*) {
    prctl(PR_SET_NAME, "GUIEventLoop", 0, 0, 0);
    INPUT* cur = __mg_cur_input;
    LWEVENT lwe;
    while (__mg_quiting_stage.load() >= -29) {
        int r = cur->wait_event(IAL_MOUSEEVENT | IAL_KEYEVENT, 0, nullptr, nullptr, nullptr,
                                &__mg_event_timeout);
        gui_kernel::RefreshTicks();
        // Checked again after the wait, so a wake during shutdown ends the loop without handling
        // events.
        if (__mg_quiting_stage.load() < -29)
            break;
        // Errors, and the dummy engine's wake, go straight back to waiting.
        if (r < 0)
            continue;
        if (r & IAL_MOUSEEVENT) {
            // Mouse samples are read until one brings no change.
            while (kernel_GetLWEvent(IAL_MOUSEEVENT, &lwe))
                event_parser(&lwe);
        }
        if (r & IAL_KEYEVENT) {
            // One keyboard read, then every further changed key is reported from the same state.
            if (kernel_GetLWEvent(IAL_KEYEVENT, &lwe)) {
                event_parser(&lwe);
                while (NextKeyChange(&lwe))  // a release that cleared several keys
                    event_parser(&lwe);
            }
        }
        // A wait that ends with nothing ready runs the time-out handling: key repeats or a
        // time-out event.
        if (r == 0 && kernel_GetLWEvent(0, &lwe))
            event_parser(&lwe);
    }
    return nullptr;
}
