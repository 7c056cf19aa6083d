// Windows, messages, timers and painting.
//
// Threads: each thread that creates a main window gets a message queue of its own; the
// window's procedure runs on that thread, inside DispatchMessage or a SendMessage made there.
// PostMessage and SendMessage may be called from any thread.
#ifndef GUI_WINDOW_H
#define GUI_WINDOW_H

#include <atomic>

#include "gui/common.h"
#include "gui/font.h"

typedef GHANDLE HMENU;
typedef GHANDLE HCURSOR;
typedef GHANDLE HICON;

// ---- Messages ----
#define MSG_NULLMSG 0x0000

// Mouse: lParam is the point word (x in the low 16 bits, y in the high 16 bits), in client
// coordinates; with the mouse captured, in screen coordinates and KS_CAPTURED set in wParam.
#define MSG_LBUTTONDOWN 0x0001
#define MSG_LBUTTONUP 0x0002
#define MSG_LBUTTONDBLCLK 0x0003
#define MSG_MOUSEMOVE 0x0004
#define MSG_RBUTTONDOWN 0x0005
#define MSG_RBUTTONUP 0x0006
#define MSG_RBUTTONDBLCLK 0x0007

// Keys: wParam is the scancode, lParam the key status.
#define MSG_KEYDOWN 0x0010
#define MSG_CHAR 0x0011
#define MSG_KEYUP 0x0012
#define MSG_KEYLONGPRESS 0x0016
#define MSG_KEYALWAYSPRESS 0x0017

// Window life: MSG_CREATE's lParam points at the MAINWINCREATE record; a non-zero result
// makes CreateMainWindow fail.
#define MSG_CREATE 0x0060
#define MSG_DESTROY 0x0064
#define MSG_CLOSE 0x0066

// Painting: MSG_ERASEBKGND's wParam is the paint DC, lParam points at the RECT to erase (client
// coordinates).
#define MSG_ERASEBKGND 0x00B0
#define MSG_PAINT 0x00B1

// MSG_TIMEOUT: wParam counts the input time-outs. MSG_TIMER: wParam is the timer id, lParam
// the tick count when it fired.
#define MSG_TIMEOUT 0x0143
#define MSG_TIMER 0x0144

#define MSG_QUIT 0x0153

// First message number free for programs.
#define MSG_USER 0x0800

// Touch gestures, routed by the desktop to the capture window or the window under the point
// (lParam in screen coordinates).
#define MSG_MOUSE_FLING 0x0864
#define MSG_MOUSE_SCROLL 0x0865
#define MSG_FIRSTGESTUREMSG 0x0864
#define MSG_LASTGESTUREMSG 0x0867

// Key and button status bits (wParam of mouse messages, lParam of key messages).
#define KS_REPEATED 0x00000800
#define KS_CAPTURED 0x00000400
#define KS_LEFTBUTTON 0x00001000
#define KS_RIGHTBUTTON 0x00002000

// Point words.
#define LOSWORD(l) ((Sint16)((Uint32)(l)&0xFFFF))
#define HISWORD(l) ((Sint16)(((Uint32)(l) >> 16) & 0xFFFF))
#define MAKELONG(low, high) ((LPARAM)(((Uint32)(low)&0xFFFF) | (((Uint32)(high)&0xFFFF) << 16)))

typedef struct _MSG {
    HWND hwnd;
    int message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // tick count when queued
    void* pAdd;  // the waiting sender of a synchronous message (library use)
} MSG;
typedef MSG* PMSG;

// Results of PostMessage and of SendMessage when the message cannot be handled.
#define ERR_OK 0
#define ERR_INV_HWND -1
#define ERR_QUEUE_FULL -2
#define ERR_MSG_CANCELED -3

// ---- Main windows ----
typedef int (*WNDPROC)(HWND hWnd, int message, WPARAM wParam, LPARAM lParam);

// Styles.
#define WS_NONE 0x00000000
#define WS_VISIBLE 0x08000000
#define WS_EX_NONE 0x00000000
#define WS_EX_TROUNDCNS 0x00000010
#define WS_EX_BROUNDCNS 0x00000020
#define WS_EX_TRANSPARENT 0x00002000
#define WS_EX_TOPMOST 0x00004000

typedef struct _MAINWINCREATE {
    DWORD dwStyle;
    DWORD dwExStyle;
    const char* spCaption;
    HMENU hMenu;
    HCURSOR hCursor;
    HICON hIcon;
    HWND hHosting;
    WNDPROC MainWindowProc;
    int lx, ty, rx, by;  // window rectangle on the screen (right and bottom exclusive)
    gal_pixel iBkColor;  // background pixel value
    DWORD dwAddData;
    DWORD dwReserved;
} MAINWINCREATE;
typedef MAINWINCREATE* PMAINWINCREATE;

// Creates a main window owned by the calling thread (which gets a message queue if it has
// none) and sends MSG_CREATE before returning. The client area is the whole window rectangle.
// HWND_INVALID when the GUI is not started, the record is bad or MSG_CREATE refuses.
HWND CreateMainWindow(PMAINWINCREATE pCreateInfo);
// Sends MSG_DESTROY, kills the window's timers, drops its queued messages (waiting senders get
// ERR_MSG_CANCELED) and takes it off the screen. The record stays until
// MainWindowThreadCleanup. FALSE for a handle that is no live main window.
BOOL DestroyMainWindow(HWND hWnd);
// Frees a destroyed main window, and the calling thread's message queue once no window of the
// thread is left. Nothing for HWND_INVALID or a window that is not destroyed.
void MainWindowThreadCleanup(HWND hMainWnd);

#define SW_HIDE 0x0000
#define SW_SHOW 0x0010
#define SW_SHOWNORMAL 0x0100
// Shows (SW_SHOW, SW_SHOWNORMAL: also brings it to the top of its layer and makes it active)
// or hides a main window. FALSE for an invalid handle.
BOOL ShowWindow(HWND hWnd, int iCmdShow);

// Default handling: MSG_ERASEBKGND fills the rectangle with the window's background colour,
// MSG_PAINT validates the window; everything else gives 0.
int DefaultMainWinProc(HWND hWnd, int message, WPARAM wParam, LPARAM lParam);

// The font selected into the window's paint DCs; returns the previous one.
PLOGFONT SetWindowFont(HWND hWnd, PLOGFONT pLogFont);
PLOGFONT GetWindowFont(HWND hWnd);
gal_pixel GetWindowBkColor(HWND hWnd);

BOOL IsWindow(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
BOOL GetWindowRect(HWND hWnd, RECT* prc);  // screen coordinates
BOOL GetClientRect(HWND hWnd, RECT* prc);  // client coordinates: origin 0, 0
void ClientToScreen(HWND hWnd, int* x, int* y);
void ScreenToClient(HWND hWnd, int* x, int* y);
// The main window of a window (a main window is its own).
HWND GetMainWindowHandle(HWND hWnd);
// The visible main window on top at a screen point (WS_EX_TOPMOST windows above the others),
// HWND_DESKTOP when there is none.
HWND WindowFromPoint(POINT pt);
// The main window that receives key messages (the last shown), HWND_DESKTOP when none.
HWND GetActiveWindow(void);

// Mouse capture: every mouse message goes to the capture window, with KS_CAPTURED in wParam.
extern std::atomic<HWND> __mg_capture_wnd;
HWND SetCapture(HWND hWnd);  // returns the previous capture window
void ReleaseCapture(void);
HWND GetCapture(void);

// ---- Messages ----
// Waits for the next message of the calling thread's queue. FALSE (message MSG_QUIT) once a
// quit request is queued, at once for HWND_INVALID or a thread without a queue. A synchronous
// message is returned like any other; DispatchMessage releases its sender. Order: synchronous
// messages, quit, posted messages, paints, timers.
BOOL GetMessage(PMSG pMsg, HWND hWnd);
// No character translation is made: always FALSE.
BOOL TranslateMessage(const MSG* pMsg);
// Calls the window procedure; for a synchronous message also hands its result to the sender.
int DispatchMessage(PMSG pMsg);
// Queues a message for the window's thread (HWND_DESKTOP: the desktop). ERR_OK, ERR_INV_HWND or
// ERR_QUEUE_FULL.
int PostMessage(HWND hWnd, int message, WPARAM wParam, LPARAM lParam);
// On the window's thread: calls the procedure directly. From another thread: queues the message
// and blocks until the window's thread has handled it; returns the procedure's result.
// ERR_INV_HWND for an invalid handle, ERR_MSG_CANCELED when the window goes away first.
int SendMessage(HWND hWnd, int message, WPARAM wParam, LPARAM lParam);
// Makes the next GetMessage of the window's thread return FALSE.
int PostQuitMessage(HWND hWnd);

// ---- Timers ----
// Ticks of 10 ms since InitGUI. Up to date whenever the library's threads read it; use
// GetTickCount for a value that is current at any time.
extern std::atomic<DWORD> __mg_timer_counter;
DWORD GetTickCount(void);

#define DEF_NR_TIMERS 32
// MSG_TIMER with wParam = id every speed ticks (10 ms each) until killed. Setting an existing
// id of the window again restarts it with the new speed. FALSE for a bad window, speed below 1
// or when all DEF_NR_TIMERS timers are in use.
BOOL SetTimer(HWND hWnd, int id, unsigned int speed);
// Kills the window's timer id (0: all its timers); returns how many were killed.
int KillTimer(HWND hWnd, int id);

// ---- Painting ----
// Adds a rectangle (client coordinates; null: the whole client area) to the area to paint; a
// MSG_PAINT follows, with the background erased first when bErase is TRUE.
BOOL InvalidateRect(HWND hWnd, const RECT* prc, BOOL bErase);
// A paint DC over the client area (window font selected, other attributes the defaults);
// validates the window and erases the invalid area when that was asked for. HDC_INVALID for a
// bad window.
HDC BeginPaint(HWND hWnd);
// Releases the paint DC, then hands the whole client area in screen coordinates to the
// display sync (GAL_SyncRect). Nothing for the desktop or an invalid handle.
void EndPaint(HWND hWnd, HDC hdc);

// ---- Desktop ----
// The desktop's procedure (desktop thread): routes input to the windows and the gesture
// messages 0x864 to 0x867 to the capture window or the main window under the point.
int DesktopWinProc(HWND hWnd, int message, WPARAM wParam, LPARAM lParam);

#endif
