// Message queues, main windows, z-order, capture, timers, the desktop thread and painting.
//
// One lock guards all of it; window procedures are always called without it. Each queue has a
// condition variable its owner waits on; the timer thread sleeps until the next timer is due.
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/gal.h"
#include "gui/gdi.h"
#include "gui/ial.h"
#include "gui/kernel_internal.h"
#include "gui/window.h"

namespace {

struct MainWin;

// A SendMessage from another thread, waiting on its own stack for the window's thread.
struct SyncMsg {
    // The request as sent; TakeMessage copies it out and puts this record's address in pAdd so
    // DispatchMessage can find it in g_inflight and reply.
    MSG msg;
    // Set from the window procedure's return by DispatchMessage, or to ERR_MSG_CANCELED by Cancel;
    // the sender returns it once done is true.
    int result = 0;
    bool done = false;
    // The sender waits on this under g_lock until done turns true.
    std::condition_variable cv;
};

}  // namespace

// A thread's queue, the desktop queue or a free-standing one from mg_CreateMsgQueue; all its
// fields are read and written under g_lock.
struct _MSGQUEUE {
    // Bounds posted only; synchronous sends in sync are not counted against it.
    size_t capacity = 0;
    std::deque<MSG> posted;
    std::deque<SyncMsg*> sync;
    // A one-shot request set by PostQuitMessage and StopWindowing; TakeMessage clears it when it
    // returns MSG_QUIT, so two requests before a read give one MSG_QUIT.
    bool quit = false;
    // True only for queues CreateMainWindow makes for a thread; the desktop queue and
    // free-standing queues have no owner and are never in g_thread_queues.
    bool has_owner = false;
    std::thread::id owner;
    // Destroyed entries stay until MainWindowThreadCleanup or StopWindowing frees them;
    // TakeMessage skips their paints.
    std::vector<MainWin*> windows;  // windows of this queue, live or destroyed
    // The owner waits on it in TakeMessage; posts, sends, invalidations, due timers and quit
    // requests notify it.
    std::condition_variable cv;
};

namespace {

constexpr size_t kWindowQueueLen = 64;
constexpr size_t kDesktopQueueLen = 64;

// A main window; its address is the HWND handed out, and it is looked up in g_windows before any
// use.
struct MainWin {
    DWORD style = 0;
    DWORD ex_style = 0;
    std::string caption;
    WNDPROC proc = nullptr;
    RECT rc = {0, 0, 0, 0};  // screen coordinates; the client area is all of it
    gal_pixel bkcolor = 0;
    DWORD add_data = 0;
    MSGQUEUE* queue = nullptr;
    PLOGFONT font = nullptr;
    bool visible = false;
    bool destroyed = false;
    bool invalid = false;  // inv holds an area to paint
    RECT inv = {0, 0, 0, 0};
    bool erase = false;
    // Set by Invalidate and cleared when TakeMessage hands out the MSG_PAINT; invalid stays set
    // until BeginPaint takes the area, so a later Invalidate widens the same area.
    bool paint_pending = false;  // a MSG_PAINT is due
};

struct Timer {
    MainWin* win = nullptr;  // null: slot free
    int id = 0;
    // Period in ticks of 10 ms; SetTimer refuses 0, which keeps TimerMain's division defined.
    unsigned int speed = 0;
    // Tick of the next expiry, compared through a signed 32-bit difference so it keeps working
    // when the tick count wraps.
    DWORD next_due = 0;
    // At most one MSG_TIMER waits per slot: TimerMain sets this, TakeMessage clears it, so ticks
    // missed while the owner is busy collapse into one message carrying the latest fired_tick.
    bool fired = false;
    DWORD fired_tick = 0;
};

// Guards everything below and every MSGQUEUE; window procedures, DesktopWinProc and drawing run
// with it released so they can call back into these functions.
std::mutex g_lock;
// True from StartWindowing until StopWindowing begins; GetMessage, SendMessage, CreateMainWindow
// and desktop posts refuse to work while it is false.
bool g_running = false;
std::set<MainWin*> g_windows;    // every window not yet freed
std::vector<MainWin*> g_zorder;  // visible or not, top first; topmost ones ahead
std::map<std::thread::id, MSGQUEUE*> g_thread_queues;
// Lets DispatchMessage tell a live synchronous message from one cancelled meanwhile, and lets
// FreeQueue and StopWindowing release senders whose message was taken but not answered.
std::map<SyncMsg*, MSGQUEUE*> g_inflight;  // taken by GetMessage, not yet dispatched
// Receives key messages from DesktopWinProc; set by ShowWindow on show and moved to the top
// visible window when it is hidden or retired.
MainWin* g_active = nullptr;
// One fixed pool of DEF_NR_TIMERS slots for all windows; SetTimer fails once every slot is taken.
Timer g_timers[DEF_NR_TIMERS];
bool g_timer_stop = false;
std::condition_variable g_timer_cv;
// StopWindowing waits on g_idle_cv for this to reach 0 before freeing windows and queues, so no
// thread is left waiting on freed memory.
int g_waiting = 0;  // threads blocked in GetMessage or SendMessage
std::condition_variable g_idle_cv;
pthread_t g_desktop_thread;
pthread_t g_timer_thread;

// Start of the tick count, as steady-clock nanoseconds (read by any thread).
std::atomic<Sint64> g_tick_base{0};

Sint64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- helpers (g_lock held) ----

MainWin* Win(HWND h) {
    // The handle is dereferenced only after it is found in g_windows, so a freed window's handle
    // gives null here.
    MainWin* w = (MainWin*)h;
    if (h == HWND_DESKTOP || h == HWND_INVALID || g_windows.count(w) == 0)
        return nullptr;
    return w;
}

// Destroyed windows stay in g_windows until freed; most calls use this to treat them as gone,
// while PostQuitMessage, KillTimer and MainWindowThreadCleanup use Win to still reach them.
MainWin* LiveWin(HWND h) {
    MainWin* w = Win(h);
    return w && !w->destroyed ? w : nullptr;
}

// A thread has a queue only after it has created a main window.
MSGQUEUE* ThisQueue() {
    auto it = g_thread_queues.find(std::this_thread::get_id());
    return it == g_thread_queues.end() ? nullptr : it->second;
}

bool OnOwnerThread(const MSGQUEUE* q) {
    return q->has_owner && q->owner == std::this_thread::get_id();
}

// Rectangles are right- and bottom-exclusive; an empty or merely touching overlap gives false and
// leaves *out alone, e.g. {0,0,10,10} and {10,0,20,10} give r.left == r.right.
bool Intersect(const RECT& a, const RECT& b, RECT* out) {
    RECT r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
    if (r.left >= r.right || r.top >= r.bottom)
        return false;
    *out = r;
    return true;
}

// A bounding box, not an exact union: {0,0,10,10} with {5,5,20,8} gives {0,0,20,10}.
void Union(RECT* acc, const RECT& r) {
    acc->left = std::min(acc->left, r.left);
    acc->top = std::min(acc->top, r.top);
    acc->right = std::max(acc->right, r.right);
    acc->bottom = std::max(acc->bottom, r.bottom);
}

RECT ClientRect(const MainWin* w) {
    return RECT{0, 0, w->rc.right - w->rc.left, w->rc.bottom - w->rc.top};
}

// client_rect is in client coordinates, null meaning the whole client area. Hidden or destroyed
// windows ignore it, which is why ShowWindow sets visible before invalidating.
void Invalidate(MainWin* w, const RECT* client_rect, bool erase) {
    if (!w->visible || w->destroyed)
        return;
    RECT all = ClientRect(w), r;
    if (!Intersect(client_rect ? *client_rect : all, all, &r))
        return;
    if (w->invalid)
        Union(&w->inv, r);
    else
        w->inv = r;
    w->invalid = true;
    // Erasing, once asked for, stays asked until BeginPaint takes it, even if later calls pass
    // false.
    w->erase = w->erase || erase;
    w->paint_pending = true;
    w->queue->cv.notify_all();
}

// Repaints what the windows under w showed through w's rectangle.
void ExposeBeneath(const MainWin* w) {
    // Every other visible window overlapping w is invalidated, whatever its place in g_zorder.
    for (MainWin* o : g_zorder) {
        RECT r;
        if (o == w || !o->visible || !Intersect(o->rc, w->rc, &r))
            continue;
        // The overlap is in screen coordinates; subtracting o's origin gives o's client
        // coordinates: o at {100,100,300,300} with overlap {150,120,200,180} gives {50,20,100,80}.
        RECT client = {r.left - o->rc.left, r.top - o->rc.top, r.right - o->rc.left,
                       r.bottom - o->rc.top};
        Invalidate(o, &client, true);
    }
}

// A topmost window goes to the very front; any other goes just after the leading run of topmost
// windows, so topmost windows stay ahead.
void Raise(MainWin* w) {
    g_zorder.erase(std::remove(g_zorder.begin(), g_zorder.end(), w), g_zorder.end());
    auto pos = g_zorder.begin();
    if (!(w->ex_style & WS_EX_TOPMOST)) {
        while (pos != g_zorder.end() && ((*pos)->ex_style & WS_EX_TOPMOST))
            ++pos;
    }
    g_zorder.insert(pos, w);
}

// Null when nothing visible is left, which then leaves no active window.
MainWin* TopVisible() {
    for (MainWin* o : g_zorder) {
        if (o->visible && !o->destroyed)
            return o;
    }
    return nullptr;
}

// s lives on the sender's stack; once the lock is released the sender returns, so s is not touched
// after this.
void Cancel(SyncMsg* s) {
    s->result = ERR_MSG_CANCELED;
    s->done = true;
    s->cv.notify_all();
}

// Drops every queued message and waiting sender of w (or of all windows when w is null).
void PurgeQueue(MSGQUEUE* q, const MainWin* w) {
    HWND h = (HWND)w;
    // With w null every posted message goes; otherwise only those addressed to w.
    q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(),
                                   [&](const MSG& m) { return !w || m.hwnd == h; }),
                    q->posted.end());
    // Cancelled senders leave sync too, so TakeMessage never hands out a request whose sender has
    // returned.
    for (auto it = q->sync.begin(); it != q->sync.end();) {
        if (!w || (*it)->msg.hwnd == h) {
            Cancel(*it);
            it = q->sync.erase(it);
        } else {
            ++it;
        }
    }
}

// id 0 removes every timer of w; *killed grows by the number of slots freed, which KillTimer
// returns.
void KillTimersOf(const MainWin* w, int id, int* killed) {
    for (Timer& t : g_timers) {
        if (t.win && t.win == w && (id == 0 || t.id == id)) {
            t = Timer();
            (*killed)++;
        }
    }
}

// Besides the queue's own posted messages and senders, synchronous messages already taken from it
// but not yet answered are cancelled. Callers free the queue's windows first.
void FreeQueue(MSGQUEUE* q) {
    PurgeQueue(q, nullptr);
    for (auto it = g_inflight.begin(); it != g_inflight.end();) {
        if (it->second == q) {
            Cancel(it->first);
            it = g_inflight.erase(it);
        } else {
            ++it;
        }
    }
    if (q->has_owner)
        g_thread_queues.erase(q->owner);
    delete q;
}

void FreeWindow(MainWin* w) {
    MSGQUEUE* q = w->queue;
    q->windows.erase(std::remove(q->windows.begin(), q->windows.end(), w), q->windows.end());
    g_zorder.erase(std::remove(g_zorder.begin(), g_zorder.end(), w), g_zorder.end());
    g_windows.erase(w);
    delete w;
}

// Takes a window off the screen and out of the timers and queues (g_lock held).
void Retire(MainWin* w) {
    // The window keeps its memory and its entries in g_windows and its queue, marked destroyed,
    // until MainWindowThreadCleanup or StopWindowing frees it.
    int killed = 0;
    KillTimersOf(w, 0, &killed);
    PurgeQueue(w->queue, w);
    if (__mg_capture_wnd.load() == (HWND)w)
        __mg_capture_wnd.store(0);
    // Other windows repaint the area w covered before it leaves the screen.
    if (w->visible)
        ExposeBeneath(w);
    w->visible = false;
    w->destroyed = true;
    w->paint_pending = false;
    w->invalid = false;
    g_zorder.erase(std::remove(g_zorder.begin(), g_zorder.end(), w), g_zorder.end());
    if (g_active == w)
        g_active = TopVisible();
}

// One tick is 10,000,000 ns (10 ms): 2.5 s after ResetTicks this gives 250. The DWORD cast lets
// the count wrap.
DWORD TicksNow() {
    return (DWORD)((SteadyNs() - g_tick_base.load()) / 10000000);
}

// The steady-clock instant at which tick begins, so TimerMain can sleep until a timer is due.
std::chrono::steady_clock::time_point TickTime(DWORD tick) {
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(g_tick_base.load() + (Sint64)tick * 10000000));
}

// ---- waiting for a message (the lock held through lk) ----

// The next message of q, blocking. FALSE for a quit request or when the GUI stops.
BOOL TakeMessage(std::unique_lock<std::mutex>& lk, MSGQUEUE* q, PMSG pMsg) {
    // The order below sets priority: synchronous sends, then a quit request, then posted messages,
    // then paints, then timers. A quit waits behind pending sends but goes ahead of posted
    // messages.
    memset(pMsg, 0, sizeof *pMsg);
    g_waiting++;
    for (;;) {
        if (!q->sync.empty()) {
            SyncMsg* s = q->sync.front();
            q->sync.pop_front();
            // From here until DispatchMessage replies, the sender stays blocked.
            g_inflight[s] = q;
            *pMsg = s->msg;
            pMsg->pAdd = s;
            break;
        }
        if (q->quit) {
            q->quit = false;
            pMsg->message = MSG_QUIT;
            pMsg->time = gui_kernel::RefreshTicks();
            // The quit path returns from inside the loop, so it counts g_waiting down itself.
            g_waiting--;
            g_idle_cv.notify_all();
            return FALSE;
        }
        if (!q->posted.empty()) {
            *pMsg = q->posted.front();
            q->posted.pop_front();
            break;
        }
        // Paints and timers are produced on demand rather than queued, so they never take space in
        // posted.
        MainWin* paint = nullptr;
        // The first window of the queue in creation order wins; others get their MSG_PAINT on
        // later calls.
        for (MainWin* w : q->windows) {
            if (w->paint_pending && !w->destroyed) {
                paint = w;
                break;
            }
        }
        if (paint) {
            paint->paint_pending = false;
            pMsg->hwnd = (HWND)paint;
            pMsg->message = MSG_PAINT;
            pMsg->time = gui_kernel::RefreshTicks();
            break;
        }
        Timer* fired = nullptr;
        for (Timer& t : g_timers) {
            if (t.win && t.fired && t.win->queue == q) {
                fired = &t;
                break;
            }
        }
        if (fired) {
            fired->fired = false;
            pMsg->hwnd = (HWND)fired->win;
            pMsg->message = MSG_TIMER;
            pMsg->wParam = (WPARAM)fired->id;
            // lParam and time both carry the tick at which the timer last fired, not the time of
            // this read.
            pMsg->lParam = (LPARAM)fired->fired_tick;
            pMsg->time = fired->fired_tick;
            break;
        }
        // The wait releases g_lock; a spurious wake-up just runs the checks again.
        q->cv.wait(lk);
    }
    g_waiting--;
    g_idle_cv.notify_all();
    return TRUE;
}

// ---- threads ----

void* DesktopMain(void* arg) {
    // The desktop queue has no owner, so only this thread reads it; TakeMessage returns FALSE once
    // StopWindowing or a failed StartWindowing sets quit.
    MSGQUEUE* q = (MSGQUEUE*)arg;
    pthread_setname_np(pthread_self(), "GUIDesktop");
    std::unique_lock<std::mutex> lk(g_lock);
    MSG msg;
    while (TakeMessage(lk, q, &msg)) {
        // DesktopWinProc calls WindowFromPoint and PostMessage, which take g_lock, so the lock is
        // dropped around it.
        lk.unlock();
        DesktopWinProc(HWND_DESKTOP, msg.message, msg.wParam, msg.lParam);
        lk.lock();
    }
    return nullptr;
}

void* TimerMain(void*) {
    pthread_setname_np(pthread_self(), "GUITimer");
    std::unique_lock<std::mutex> lk(g_lock);
    // Each pass marks due timers, then sleeps until the earliest next_due or until SetTimer or
    // StopWindowing notifies g_timer_cv.
    while (!g_timer_stop) {
        DWORD now = gui_kernel::RefreshTicks();
        bool any = false;
        DWORD earliest = 0;
        for (Timer& t : g_timers) {
            if (!t.win)
                continue;
            if ((Sint32)(now - t.next_due) >= 0) {
                t.fired = true;  // an unhandled tick is not queued twice
                t.fired_tick = now;
                // Skips periods missed while late: speed 5, next_due 100 and now 112 add 5 * (12 /
                // 5 + 1) = 15, giving 115, the first due tick after now.
                t.next_due += t.speed * ((now - t.next_due) / t.speed + 1);
                t.win->queue->cv.notify_all();
            }
            if (!any || (Sint32)(t.next_due - earliest) < 0)
                earliest = t.next_due;
            any = true;
        }
        if (!any) {
            g_timer_cv.wait(lk);
        } else {
            g_timer_cv.wait_until(lk, TickTime(earliest));
        }
    }
    return nullptr;
}

}  // namespace

// The window that receives all mouse messages; read without g_lock by DesktopWinProc and
// GetCapture.
std::atomic<HWND> __mg_capture_wnd{0};
std::atomic<DWORD> __mg_timer_counter{0};
MSGQUEUE* __mg_dsk_msg_queue;

// ---- kernel internals ----

namespace gui_kernel {

// The counter is raised to now only when now is later; a failed compare_exchange_weak reloads
// seen, and the loop stops once another thread has stored a value at least as late. Callers get
// their own reading, not the counter.
DWORD RefreshTicks() {
    DWORD now = TicksNow();
    DWORD seen = __mg_timer_counter.load();
    while ((Sint32)(now - seen) > 0 && !__mg_timer_counter.compare_exchange_weak(seen, now)) {
    }
    return now;
}

void ResetTicks() {
    g_tick_base.store(SteadyNs());
    __mg_timer_counter.store(0);
}

bool StartWindowing() {
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Without an owner the desktop queue is never returned by ThisQueue, so GetMessage on
        // application threads does not read it.
        __mg_dsk_msg_queue = new MSGQUEUE;
        __mg_dsk_msg_queue->capacity = kDesktopQueueLen;
        g_timer_stop = false;
        __mg_capture_wnd.store(0);
        g_active = nullptr;
        g_running = true;
    }
    if (pthread_create(&g_desktop_thread, nullptr, DesktopMain, __mg_dsk_msg_queue) != 0) {
        std::lock_guard<std::mutex> g(g_lock);
        delete __mg_dsk_msg_queue;
        __mg_dsk_msg_queue = nullptr;
        g_running = false;
        return false;
    }
    // The desktop thread is already running on the queue, so it is told to quit and joined before
    // the queue is deleted.
    if (pthread_create(&g_timer_thread, nullptr, TimerMain, nullptr) != 0) {
        {
            std::lock_guard<std::mutex> g(g_lock);
            __mg_dsk_msg_queue->quit = true;
            __mg_dsk_msg_queue->cv.notify_all();
        }
        pthread_join(g_desktop_thread, nullptr);
        std::lock_guard<std::mutex> g(g_lock);
        delete __mg_dsk_msg_queue;
        __mg_dsk_msg_queue = nullptr;
        g_running = false;
        return false;
    }
    return true;
}

void StopWindowing() {
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Cleared first so no new window, send or desktop post starts during shutdown.
        g_running = false;
        __mg_dsk_msg_queue->quit = true;
        __mg_dsk_msg_queue->cv.notify_all();
        g_timer_stop = true;
        g_timer_cv.notify_all();
    }
    // DesktopWinProc may still post to windows until its thread leaves, so both threads are joined
    // before anything is freed.
    pthread_join(g_desktop_thread, nullptr);
    pthread_join(g_timer_thread, nullptr);

    std::unique_lock<std::mutex> lk(g_lock);
    // Release everyone still waiting: senders are cancelled, GetMessage returns FALSE.
    for (auto& tq : g_thread_queues) {
        // Purging cancels queued senders; quit makes each blocked GetMessage return FALSE, and
        // later calls see g_running false.
        PurgeQueue(tq.second, nullptr);
        tq.second->quit = true;
        tq.second->cv.notify_all();
    }
    for (auto& f : g_inflight)
        Cancel(f.first);
    g_inflight.clear();
    g_idle_cv.wait(lk, [] { return g_waiting == 0; });

    for (Timer& t : g_timers)
        t = Timer();
    // FreeWindow erases from g_windows, so the loop ends; live and destroyed windows go alike.
    while (!g_windows.empty())
        FreeWindow(*g_windows.begin());
    while (!g_thread_queues.empty())
        FreeQueue(g_thread_queues.begin()->second);
    // The desktop queue is not in g_thread_queues, so it is deleted on its own.
    delete __mg_dsk_msg_queue;
    __mg_dsk_msg_queue = nullptr;
    __mg_capture_wnd.store(0);
    g_active = nullptr;
}

}  // namespace gui_kernel

// ---- queues ----

MSGQUEUE* mg_CreateMsgQueue(int capacity) {
    // Such a queue has no owner and no windows; QueueMessage and mg_TakeQueuedMessage use it.
    if (capacity < 1)
        return nullptr;
    MSGQUEUE* q = new MSGQUEUE;
    q->capacity = (size_t)capacity;
    return q;
}

void mg_DestroyMsgQueue(MSGQUEUE* msg_que) {
    if (!msg_que)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    PurgeQueue(msg_que, nullptr);
    delete msg_que;
}

BOOL mg_TakeQueuedMessage(MSGQUEUE* msg_que, MSG* msg) {
    if (!msg_que || !msg)
        return FALSE;
    std::lock_guard<std::mutex> g(g_lock);
    // Reads posted messages only and never blocks.
    if (msg_que->posted.empty())
        return FALSE;
    *msg = msg_que->posted.front();
    msg_que->posted.pop_front();
    return TRUE;
}

namespace {

// Stores a copy of msg in the queue (g_lock held). False when the queue is full; *wake tells
// whether its reader must be woken (not for a merged move: that one is waiting already).
bool StoreQueued(MSGQUEUE* q, const MSG* msg, DWORD now, bool* wake) {
    *wake = false;
    // Only the newest message is merged with: moves to (10,10) then (12,11) for the same window
    // and buttons leave one message at (12,11), but a key message between them keeps both.
    if (msg->message == MSG_MOUSEMOVE && !q->posted.empty()) {
        MSG& last = q->posted.back();
        if (last.message == MSG_MOUSEMOVE && last.hwnd == msg->hwnd && last.wParam == msg->wParam) {
            last.lParam = msg->lParam;
            last.time = now;
            return true;
        }
    }
    // A merge above succeeds even with the queue full, since it adds no entry.
    if (q->posted.size() >= q->capacity)
        return false;
    MSG m = *msg;
    m.time = now;
    m.pAdd = nullptr;
    q->posted.push_back(m);
    *wake = true;
    return true;
}

}  // namespace

BOOL QueueMessage(MSGQUEUE* msg_que, const MSG* msg) {
    if (!msg_que || !msg)
        return FALSE;
    DWORD now = gui_kernel::RefreshTicks();
    std::unique_lock<std::mutex> lk(g_lock);
    bool wake;
    if (!StoreQueued(msg_que, msg, now, &wake))
        return FALSE;
    // Woken after the lock is released, the reader does not block on it again at once. The
    // caller keeps the queue alive over the call (the event thread is stopped before the
    // desktop queue goes).
    lk.unlock();
    if (wake)
        msg_que->cv.notify_all();
    return TRUE;
}

// ---- messages ----

BOOL GetMessage(PMSG pMsg, HWND hWnd) {
    // hWnd does not filter: any message of the thread's queue is returned.
    if (!pMsg)
        return FALSE;
    if (hWnd == HWND_INVALID) {
        memset(pMsg, 0, sizeof *pMsg);
        pMsg->message = MSG_QUIT;
        return FALSE;
    }
    std::unique_lock<std::mutex> lk(g_lock);
    MSGQUEUE* q = ThisQueue();
    // A thread that has created no main window has no queue and gets MSG_QUIT at once.
    if (!q || !g_running) {
        memset(pMsg, 0, sizeof *pMsg);
        pMsg->message = MSG_QUIT;
        return FALSE;
    }
    return TakeMessage(lk, q, pMsg);
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

int DispatchMessage(PMSG pMsg) {
    if (!pMsg)
        return ERR_INV_HWND;
    WNDPROC proc = nullptr;
    SyncMsg* s = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // A non-null pAdd marks a synchronous message; one whose record is no longer in g_inflight
        // is refused without calling the procedure.
        if (pMsg->pAdd) {
            auto it = g_inflight.find((SyncMsg*)pMsg->pAdd);
            if (it == g_inflight.end())
                return ERR_MSG_CANCELED;  // not a message this library handed out, or cancelled
            s = it->first;
        }
        MainWin* w = LiveWin(pMsg->hwnd);
        if (w)
            proc = w->proc;
        // The window went away between GetMessage and here, so the sender is released with
        // ERR_MSG_CANCELED.
        if (s && !proc) {
            g_inflight.erase(s);
            Cancel(s);
            return ERR_INV_HWND;
        }
    }
    if (!proc)
        return ERR_INV_HWND;
    // Called without g_lock, so the procedure may send, post or destroy windows itself.
    int result = proc(pMsg->hwnd, pMsg->message, pMsg->wParam, pMsg->lParam);
    if (s) {
        std::lock_guard<std::mutex> g(g_lock);
        // erase returns 0 when StopWindowing or FreeQueue cancelled the message during the call;
        // the sender has then returned and s is left alone.
        if (g_inflight.erase(s)) {
            s->result = result;
            s->done = true;
            s->cv.notify_all();
        }
    }
    return result;
}

int PostMessage(HWND hWnd, int message, WPARAM wParam, LPARAM lParam) {
    // Desktop posts go through StoreQueued, so mouse moves merge there; posts to windows below
    // never merge.
    if (hWnd == HWND_DESKTOP) {
        // Any thread: the desktop queue is used under the lock only, as TerminateGUI frees it.
        MSG m = {HWND_DESKTOP, message, wParam, lParam, 0, nullptr};
        DWORD now = gui_kernel::RefreshTicks();
        std::lock_guard<std::mutex> g(g_lock);
        MSGQUEUE* q = g_running ? __mg_dsk_msg_queue : nullptr;
        if (!q)
            return ERR_INV_HWND;
        bool wake;
        if (!StoreQueued(q, &m, now, &wake))
            return ERR_QUEUE_FULL;
        if (wake)
            q->cv.notify_all();
        return ERR_OK;
    }
    DWORD now = gui_kernel::RefreshTicks();
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w)
        return ERR_INV_HWND;
    if (w->queue->posted.size() >= w->queue->capacity)
        return ERR_QUEUE_FULL;
    w->queue->posted.push_back(MSG{hWnd, message, wParam, lParam, now, nullptr});
    w->queue->cv.notify_all();
    return ERR_OK;
}

int SendMessage(HWND hWnd, int message, WPARAM wParam, LPARAM lParam) {
    std::unique_lock<std::mutex> lk(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w || !g_running)
        return ERR_INV_HWND;
    // On the window's own thread the procedure is called directly, with g_lock released and
    // without queueing.
    if (OnOwnerThread(w->queue)) {
        WNDPROC proc = w->proc;
        lk.unlock();
        return proc(hWnd, message, wParam, lParam);
    }
    // Across threads the request lives on this stack until the owner's DispatchMessage replies or
    // it is cancelled; if the owner never calls GetMessage this waits until StopWindowing.
    SyncMsg s;
    s.msg = MSG{hWnd, message, wParam, lParam, gui_kernel::RefreshTicks(), nullptr};
    w->queue->sync.push_back(&s);
    w->queue->cv.notify_all();
    g_waiting++;
    s.cv.wait(lk, [&] { return s.done; });
    g_waiting--;
    g_idle_cv.notify_all();
    return s.result;
}

int PostQuitMessage(HWND hWnd) {
    std::lock_guard<std::mutex> g(g_lock);
    // Win also accepts a destroyed window whose queue still exists; the flag is on the queue, so
    // it ends GetMessage for every window of that thread.
    MainWin* w = Win(hWnd);
    if (!w)
        return ERR_INV_HWND;
    w->queue->quit = true;
    w->queue->cv.notify_all();
    return ERR_OK;
}

// ---- main windows ----

HWND CreateMainWindow(PMAINWINCREATE pCreateInfo) {
    // A null procedure or a reversed rectangle is refused; an empty one such as lx == rx is
    // allowed.
    if (!pCreateInfo || !pCreateInfo->MainWindowProc || pCreateInfo->rx < pCreateInfo->lx ||
        pCreateInfo->by < pCreateInfo->ty)
        return HWND_INVALID;
    MainWin* w = new MainWin;
    w->style = pCreateInfo->dwStyle;
    w->ex_style = pCreateInfo->dwExStyle;
    w->caption = pCreateInfo->spCaption ? pCreateInfo->spCaption : "";
    w->proc = pCreateInfo->MainWindowProc;
    w->rc = RECT{pCreateInfo->lx, pCreateInfo->ty, pCreateInfo->rx, pCreateInfo->by};
    w->bkcolor = pCreateInfo->iBkColor;
    w->add_data = pCreateInfo->dwAddData;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_running) {
            delete w;
            return HWND_INVALID;
        }
        // A thread's first main window creates its queue; its later windows share it.
        MSGQUEUE* q = ThisQueue();
        if (!q) {
            q = new MSGQUEUE;
            q->capacity = kWindowQueueLen;
            q->has_owner = true;
            q->owner = std::this_thread::get_id();
            g_thread_queues[q->owner] = q;
        }
        w->queue = q;
        q->windows.push_back(w);
        g_windows.insert(w);
        Raise(w);
    }
    HWND h = (HWND)w;
    // MSG_CREATE runs without g_lock; a non-zero result undoes the creation, and Win is checked
    // again because the procedure may have destroyed and freed the window itself.
    if (w->proc(h, MSG_CREATE, 0, (LPARAM)pCreateInfo) != 0) {
        std::lock_guard<std::mutex> g(g_lock);
        if (Win(h)) {
            MSGQUEUE* q = w->queue;
            Retire(w);
            FreeWindow(w);
            // The queue goes only when this was the thread's only window.
            if (q->windows.empty())
                FreeQueue(q);
        }
        return HWND_INVALID;
    }
    // Showing also makes it the active window.
    if (pCreateInfo->dwStyle & WS_VISIBLE)
        ShowWindow(h, SW_SHOWNORMAL);
    return h;
}

BOOL DestroyMainWindow(HWND hWnd) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!LiveWin(hWnd))
            return FALSE;
    }
    // May block while another thread owns the window; no lock is held so the procedure can call
    // back.
    SendMessage(hWnd, MSG_DESTROY, 0, 0);
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w)
        return FALSE;  // destroyed while handling MSG_DESTROY
    // The handle stops being live here; the memory is kept for MainWindowThreadCleanup.
    Retire(w);
    return TRUE;
}

void MainWindowThreadCleanup(HWND hMainWnd) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = Win(hMainWnd);
    // Only windows already retired are freed; a live window is left untouched.
    if (!w || !w->destroyed)
        return;
    MSGQUEUE* q = w->queue;
    FreeWindow(w);
    // Only the owner thread frees the queue, so another thread's cleanup never removes a queue its
    // owner may be waiting on.
    if (q->windows.empty() && OnOwnerThread(q))
        FreeQueue(q);
}

BOOL ShowWindow(HWND hWnd, int iCmdShow) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w)
        return FALSE;
    switch (iCmdShow) {
        // A hidden window loses capture and activity; the windows it covered repaint.
        case SW_HIDE:
            if (w->visible) {
                ExposeBeneath(w);
                w->visible = false;
                w->invalid = false;
                w->paint_pending = false;
                if (__mg_capture_wnd.load() == hWnd)
                    __mg_capture_wnd.store(0);
                if (g_active == w)
                    g_active = TopVisible();
            }
            return TRUE;
        case SW_SHOW:
        case SW_SHOWNORMAL:
            // Showing raises and activates even an already visible window; only a newly visible
            // one is invalidated, with erasing.
            Raise(w);
            if (!w->visible) {
                w->visible = true;
                Invalidate(w, nullptr, true);
            }
            g_active = w;
            return TRUE;
        // Only SW_HIDE, SW_SHOW and SW_SHOWNORMAL are handled.
        default:
            return FALSE;
    }
}

int DefaultMainWinProc(HWND hWnd, int message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case MSG_ERASEBKGND: {
            gal_pixel bk;
            RECT rc;
            {
                std::lock_guard<std::mutex> g(g_lock);
                MainWin* w = LiveWin(hWnd);
                if (!w)
                    return 0;
                bk = w->bkcolor;
                // A given lParam is a client-coordinate rectangle, as BeginPaint passes; otherwise
                // the whole client area is filled.
                rc = lParam ? *(const RECT*)lParam : ClientRect(w);
            }
            HDC hdc = (HDC)wParam;
            // HDC_INVALID in wParam means no DC came with the message, so one is made over the
            // window's screen rectangle and released afterwards.
            bool own = hdc == HDC_INVALID;
            if (own) {
                RECT screen;
                GetWindowRect(hWnd, &screen);
                hdc = mg_CreateClientDC(&screen);
                if (hdc == HDC_INVALID)
                    return 0;
            }
            gal_pixel old = SetBrushColor(hdc, bk);
            FillBox(hdc, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
            SetBrushColor(hdc, old);
            if (own)
                mg_ReleaseDC(hdc);
            return 0;
        }
        case MSG_PAINT: {
            // BeginPaint takes and clears the invalid area, erasing it when asked; without it the
            // area stays invalid and only grows.
            HDC hdc = BeginPaint(hWnd);
            EndPaint(hWnd, hdc);
            return 0;
        }
        default:
            return 0;
    }
}

PLOGFONT SetWindowFont(HWND hWnd, PLOGFONT pLogFont) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w)
        return nullptr;
    PLOGFONT old = w->font;
    // Only the pointer is stored; the font must outlive its use by the window.
    w->font = pLogFont;
    return old;
}

PLOGFONT GetWindowFont(HWND hWnd) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    return w ? w->font : nullptr;
}

gal_pixel GetWindowBkColor(HWND hWnd) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    return w ? w->bkcolor : 0;
}

BOOL IsWindow(HWND hWnd) {
    std::lock_guard<std::mutex> g(g_lock);
    return LiveWin(hWnd) != nullptr;
}

BOOL IsWindowVisible(HWND hWnd) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    return w && w->visible;
}

BOOL GetWindowRect(HWND hWnd, RECT* prc) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w || !prc)
        return FALSE;
    *prc = w->rc;
    return TRUE;
}

BOOL GetClientRect(HWND hWnd, RECT* prc) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w || !prc)
        return FALSE;
    *prc = ClientRect(w);
    return TRUE;
}

void ClientToScreen(HWND hWnd, int* x, int* y) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w)
        return;
    if (x)
        *x += w->rc.left;
    if (y)
        *y += w->rc.top;
}

void ScreenToClient(HWND hWnd, int* x, int* y) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w)
        return;
    if (x)
        *x -= w->rc.left;
    if (y)
        *y -= w->rc.top;
}

HWND GetMainWindowHandle(HWND hWnd) {
    std::lock_guard<std::mutex> g(g_lock);
    // Every window is a main window, so a live handle is its own main window; others give
    // HWND_INVALID.
    return LiveWin(hWnd) ? hWnd : HWND_INVALID;
}

HWND WindowFromPoint(POINT pt) {
    std::lock_guard<std::mutex> g(g_lock);
    // g_zorder is front first, so the first visible hit is the top window at pt; right and bottom
    // edges lie outside.
    for (MainWin* w : g_zorder) {
        if (w->visible && !w->destroyed && pt.x >= w->rc.left && pt.x < w->rc.right &&
            pt.y >= w->rc.top && pt.y < w->rc.bottom)
            return (HWND)w;
    }
    return HWND_DESKTOP;
}

HWND GetActiveWindow(void) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_active ? (HWND)g_active : HWND_DESKTOP;
}

HWND SetCapture(HWND hWnd) {
    std::lock_guard<std::mutex> g(g_lock);
    // An unknown or destroyed window leaves the capture as it is and returns it; otherwise the
    // previous capture is returned.
    if (hWnd != HWND_DESKTOP && !LiveWin(hWnd))
        return __mg_capture_wnd.load();
    return __mg_capture_wnd.exchange(hWnd);
}

void ReleaseCapture(void) {
    __mg_capture_wnd.store(0);
}

HWND GetCapture(void) {
    return __mg_capture_wnd.load();
}

// ---- timers ----

DWORD GetTickCount(void) {
    return gui_kernel::RefreshTicks();
}

// speed counts 10 ms ticks, so 50 fires every 500 ms. Reusing an id of the same window restarts
// that timer with the new speed and drops any pending tick.
BOOL SetTimer(HWND hWnd, int id, unsigned int speed) {
    if (speed < 1)
        return FALSE;
    DWORD now = gui_kernel::RefreshTicks();
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w)
        return FALSE;
    Timer* slot = nullptr;
    for (Timer& t : g_timers) {
        if (t.win == w && t.id == id) {
            slot = &t;
            break;
        }
    }
    // Otherwise the first free slot is used; FALSE when none is free.
    for (Timer& t : g_timers) {
        if (!slot && !t.win)
            slot = &t;
    }
    if (!slot)
        return FALSE;
    *slot = Timer();
    slot->win = w;
    slot->id = id;
    slot->speed = speed;
    slot->next_due = now + speed;
    // TimerMain recomputes its sleep for the new due time.
    g_timer_cv.notify_all();
    return TRUE;
}

int KillTimer(HWND hWnd, int id) {
    std::lock_guard<std::mutex> g(g_lock);
    // Retire already removed a destroyed window's timers, so such a handle gives 0.
    MainWin* w = Win(hWnd);
    if (!w)
        return 0;
    int killed = 0;
    KillTimersOf(w, id, &killed);
    return killed;
}

// ---- painting ----

BOOL InvalidateRect(HWND hWnd, const RECT* prc, BOOL bErase) {
    std::lock_guard<std::mutex> g(g_lock);
    MainWin* w = LiveWin(hWnd);
    if (!w)
        return FALSE;
    Invalidate(w, prc, bErase != FALSE);
    return TRUE;
}

HDC BeginPaint(HWND hWnd) {
    RECT screen, inv = {0, 0, 0, 0};
    bool erase = false;
    PLOGFONT font;
    {
        std::lock_guard<std::mutex> g(g_lock);
        MainWin* w = LiveWin(hWnd);
        if (!w)
            return HDC_INVALID;
        screen = w->rc;
        if (w->invalid) {
            inv = w->inv;
            erase = w->erase;
        }
        // From here the area counts as painted; Invalidate calls while painting start a new area
        // and a new MSG_PAINT.
        w->invalid = false;
        w->erase = false;
        w->paint_pending = false;
        font = w->font;
    }
    // The DC covers the window's screen rectangle and is made outside g_lock.
    HDC hdc = mg_CreateClientDC(&screen);
    if (hdc == HDC_INVALID)
        return HDC_INVALID;
    if (font)
        SelectFont(hdc, font);
    if (erase)
        SendMessage(hWnd, MSG_ERASEBKGND, (WPARAM)hdc, (LPARAM)&inv);
    return hdc;
}

void EndPaint(HWND hWnd, HDC hdc) {
    // The whole window rectangle is synced with GAL_SyncRect, even when only part was painted.
    mg_ReleaseDC(hdc);
    RECT rc;
    {
        std::lock_guard<std::mutex> g(g_lock);
        MainWin* w = LiveWin(hWnd);
        if (!w)
            return;
        rc = w->rc;
    }
    GAL_Rect sync = {rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
    GAL_SyncRect(&sync);
}

// ---- desktop ----

int DesktopWinProc(HWND, int message, WPARAM wParam, LPARAM lParam) {
    // Gestures go to the capture window, else to the window under the point, with lParam left in
    // screen coordinates.
    if (message >= MSG_FIRSTGESTUREMSG && message <= MSG_LASTGESTUREMSG) {
        HWND target = __mg_capture_wnd.load();
        if (!target) {
            POINT pt = {LOSWORD(lParam), HISWORD(lParam)};
            target = WindowFromPoint(pt);
            if (target != HWND_DESKTOP)
                target = GetMainWindowHandle(target);
        }
        if (target != HWND_DESKTOP && target != HWND_INVALID)
            PostMessage(target, message, wParam, lParam);
        return 0;
    }
    switch (message) {
        case MSG_LBUTTONDOWN:
        case MSG_LBUTTONUP:
        case MSG_LBUTTONDBLCLK:
        case MSG_MOUSEMOVE:
        case MSG_RBUTTONDOWN:
        case MSG_RBUTTONUP:
        case MSG_RBUTTONDBLCLK: {
            HWND capture = __mg_capture_wnd.load();
            if (capture) {
                // A captured window gets KS_CAPTURED in wParam and the point still in screen
                // coordinates.
                PostMessage(capture, message, wParam | KS_CAPTURED, lParam);
                return 0;
            }
            int x = LOSWORD(lParam), y = HISWORD(lParam);
            HWND target = WindowFromPoint(POINT{x, y});
            if (target == HWND_DESKTOP)
                return 0;
            // Point (130,70) over a window whose rc starts at left 100, top 50 becomes client
            // (30,20).
            ScreenToClient(target, &x, &y);
            PostMessage(target, message, wParam, MAKELONG(x, y));
            return 0;
        }
        case MSG_KEYDOWN:
        case MSG_CHAR:
        case MSG_KEYUP:
        case MSG_KEYLONGPRESS:
        case MSG_KEYALWAYSPRESS: {
            // With no active window key messages are dropped.
            HWND active = GetActiveWindow();
            if (active != HWND_DESKTOP)
                PostMessage(active, message, wParam, lParam);
            return 0;
        }
        default:
            return 0;
    }
}
