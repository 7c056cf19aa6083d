// Input layer: the input-engine record INPUT, low-level events and the input-event thread.
//
// The event thread "GUIEventLoop" waits with the current engine's wait_event, reads what changed
// through kernel_GetLWEvent (which calls the engine's update and get slots and RefreshCursor)
// and hands each low-level event to the event parser (ParseEvent unless replaced), which queues
// messages for the desktop with QueueMessage.
#ifndef GUI_IAL_H
#define GUI_IAL_H

#include <sys/select.h>
#include <sys/time.h>

#include <atomic>

#include "gui/common.h"
#include "gui/minigui.h"
#include "gui/window.h"

// Event bits of wait_event and kernel_GetLWEvent.
#define IAL_MOUSEEVENT 1
#define IAL_KEYEVENT 2

// Buttons reported by get_mouse_button.
#define IAL_MOUSE_LEFTBUTTON 1
#define IAL_MOUSE_RIGHTBUTTON 2

// Size of the library's copy of the key state.
#define MGUI_NR_KEYS 256

// One input engine. The slots init_input, update_mouse, get_mouse_button, update_keyboard,
// get_keyboard_state and wait_event are called without a test and must be set once init_input
// has returned; the others are called only when set.
typedef struct _INPUT {
    const char* id;  // engine name; its first 16 characters are compared
    // Non-zero on success. mdev is mdev0, mtype the configured mouse type.
    int (*init_input)(struct _INPUT* input, const char* mdev, const char* mtype);
    void (*term_input)(void);
    int (*update_mouse)(void);
    void (*get_mouse_xy)(int* x, int* y);
    void (*set_mouse_xy)(int x, int y);
    int (*get_mouse_button)(void);
    void (*set_mouse_range)(int minx, int miny, int maxx, int maxy);
    void (*suspend_mouse)(void);
    int (*resume_mouse)(void);
    void (*enable_mouse)(int enable);
    int (*update_keyboard)(void);  // length of the key state, 0 when unchanged
    const char* (*get_keyboard_state)(void);
    void (*suspend_keyboard)(void);
    int (*resume_keyboard)(void);
    void (*set_leds)(unsigned int leds);
    // Waits at most *timeout (which select() counts down) for the events in which; a bit set of
    // IAL_MOUSEEVENT and IAL_KEYEVENT, 0 when nothing came, -1 for a wait to be ignored.
    int (*wait_event)(int which, int maxfd, fd_set* in, fd_set* out, fd_set* except,
                      struct timeval* timeout);
    char mdev0[MAX_PATH + 1];  // power-key node
    char mdev1[MAX_PATH + 1];  // normal-key node
    char mdev2[MAX_PATH + 1];  // touch device
} INPUT;

// The engine table that mg_InitIAL chooses from: by default the library's one "dummy" engine
// (no input; its waits end at their time-out or when TerminateGUI stops the event thread). An
// input port or a test installs its own table before InitGUI (null restores the default); this
// also forgets the current record.
void mg_SetIALEngines(INPUT* table, int count);

// The current engine, null until mg_InitIAL chooses one. It stays current after
// mg_TerminateIAL.
extern INPUT* __mg_cur_input;

// Reads [system] ial_engine ("MG_IAL_ENGINE"), mdev0 ("MG_MDEV"), mdev1, mdev2 and mtype
// ("MG_MTYPE"), chooses the engine by name (when no entry matches, the table's first entry
// after a red line), copies the paths into it and calls its init_input. 0, -18 for a missing
// engine name or mouse type, -21 when init_input fails.
int mg_InitIAL(void);
// Calls the current engine's term_input when set.
void mg_TerminateIAL(void);
// Calls the current engine's enable_mouse when set.
void EnableInputMouse(int enable);

// ---- Low-level events ----
#define LWETYPE_TIMEOUT 0
#define LWETYPE_KEY 1
#define LWETYPE_MOUSE 2

#define ME_MOVED 0x0000
#define ME_LEFTDOWN 0x0001
#define ME_LEFTUP 0x0002
#define ME_LEFTDBLCLICK 0x0003
#define ME_RIGHTDOWN 0x0010
#define ME_RIGHTUP 0x0020
#define ME_RIGHTDBLCLICK 0x0030

#define KE_KEYDOWN 0x0001
#define KE_KEYUP 0x0002
#define KE_KEYLONGPRESS 0x0004
#define KE_KEYALWAYSPRESS 0x0008

typedef struct _MOUSEEVENT {
    int event;
    int x;
    int y;
    int status;  // KS_LEFTBUTTON, KS_RIGHTBUTTON
} MOUSEEVENT;

typedef struct _KEYEVENT {
    int event;
    int scancode;
    int status;  // KS_REPEATED for a repeated key-down
} KEYEVENT;

typedef struct _LWEVENT {
    int type;
    int count;  // time-outs in a row (LWETYPE_TIMEOUT)
    int status;
    union {
        MOUSEEVENT me;
        KEYEVENT ke;
    } data;
} LWEVENT;
typedef LWEVENT* PLWEVENT;

// Reads [event] timeoutusec (default 300000) and repeatusec (default 50000) and [mouse]
// dblclicktime (milliseconds, default 300), starts the input engine (mg_InitIAL) and sets
// __mg_event_timeout. TRUE on success.
BOOL mg_InitLWEvent(void);
void mg_TerminateLWEvent(void);

// The event thread's wait time-out; the engine's select() counts it down. Event thread only.
extern struct timeval __mg_event_timeout;

// Reads one low-level event: event is IAL_MOUSEEVENT (one update_mouse), IAL_KEYEVENT (one
// update_keyboard) or 0 (time-out handling: when __mg_event_timeout has run out, a key repeat,
// long press or time-out event). TRUE when *lwe holds an event.
BOOL kernel_GetLWEvent(int event, PLWEVENT lwe);
// Takes the engine's position (clamped into the screen) and buttons, counts the sample in
// button1_count or button0_count; TRUE when position or buttons changed.
BOOL RefreshCursor(int* x, int* y, int* button);
// The cursor position (screen coordinates).
void GetCursorPos(POINT* ppt);

// Mouse samples read with a button down / none down, and move events since the last swipe;
// written by the event thread only.
extern int button1_count;
extern int button0_count;
extern int move_count;

// Translates one low-level event into messages for the desktop queue: MSG_TIMEOUT, key messages
// (with a line on standard error) and mouse messages.
void ParseEvent(PLWEVENT lwe);
// Replaces the parser that the event thread calls (null: ParseEvent again).
void mg_SetEventParser(void (*parser)(PLWEVENT lwe));

// The input-event thread's body (named "GUIEventLoop"); leaves once __mg_quiting_stage < -29.
void* EventLoop(void* data);
// 0 while running; TerminateGUI sets it to -30 before it stops the event thread.
extern std::atomic<int> __mg_quiting_stage;

// ---- Message queues ----
typedef struct _MSGQUEUE MSGQUEUE;
// The desktop thread's queue, consumed by DesktopWinProc (null while the GUI is down).
extern MSGQUEUE* __mg_dsk_msg_queue;
// Stores a copy of the message (with the current tick count as its time) in the queue. A
// MSG_MOUSEMOVE of the same window and wParam as the newest message waiting there replaces its
// point and time instead. FALSE when the queue is full (the message is dropped).
BOOL QueueMessage(MSGQUEUE* msg_que, const MSG* msg);
// A free-standing queue of capacity messages (for tests and tools), its next message without
// waiting (FALSE when empty), and its release.
MSGQUEUE* mg_CreateMsgQueue(int capacity);
BOOL mg_TakeQueuedMessage(MSGQUEUE* msg_que, MSG* msg);
void mg_DestroyMsgQueue(MSGQUEUE* msg_que);

#endif
