// InitGUI and TerminateGUI: the start-up order of the window system and its reverse.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "gui/gal.h"
#include "gui/gdi.h"
#include "gui/ial.h"
#include "gui/kernel_internal.h"
#include "gui/minigui.h"

namespace {

std::mutex init_lock;  // InitGUI and TerminateGUI do not overlap
bool started = false;
pthread_t event_thread;
char sysres_path[MAX_PATH + 1];

bool InitSystemRes() {
    char path[MAX_PATH + 2];
    sysres_path[0] = '\0';
    if (GetMgEtcValue("resinfo", "respath", path, sizeof path) != ETC_OK)
        return true;  // no resource path: font files are taken as configured
    if (strlen(path) > MAX_PATH)
        return false;
    memcpy(sysres_path, path, strlen(path) + 1);
    return true;
}

void UnloadConfig() {
    if (hMgEtc)
        UnloadEtcFile(hMgEtc);
    hMgEtc = 0;
}

}  // namespace

const char* mg_GetSysResPath(void) {
    return sysres_path;
}

namespace {

// Start-up stages, in order; a failure undoes the stages already reached.
enum Stage { kConfig, kGraphics, kSysRes, kGdi, kEvents, kWindowing };

void Unwind(Stage reached) {
    if (reached >= kWindowing)
        gui_kernel::StopWindowing();
    if (reached >= kEvents)
        mg_TerminateLWEvent();
    if (reached >= kGdi) {
        mg_TermScreenDC();
        mg_TermGDI();
    }
    if (reached >= kGraphics)
        mg_TermGAL();
    sysres_path[0] = '\0';
    UnloadConfig();
}

}  // namespace

int InitGUI(int, const char*[]) {
    std::lock_guard<std::mutex> g(init_lock);
    if (started) {
        fprintf(stderr, "KERNEL>InitGUI: The window system is running already!\n");
        return 14;
    }
    if (!mg_LocateCfgFile() || !(hMgEtc = LoadEtcFile(ETCFILEPATH))) {
        fprintf(stderr,
                "KERNEL>InitGUI: Can not locate your MiniGUI.cfg file or bad initialization "
                "file!\n");
        return 2;
    }
    gui_kernel::ResetTicks();
    __mg_quiting_stage.store(0);

    if (mg_InitGAL() != 0) {
        fprintf(stderr, "KERNEL>InitGUI: Can not initialize graphics engine!\n");
        Unwind(kConfig);
        return 3;
    }
    if (!InitSystemRes()) {
        fprintf(stderr, "KERNEL>InitGUI: Can not initialize system resource!\n");
        Unwind(kGraphics);
        return 4;
    }
    if (!mg_InitGDI()) {
        fprintf(stderr, "KERNEL>InitGUI: Initialization of GDI failure!\n");
        Unwind(kSysRes);
        fprintf(stderr,
                "KERNEL>InitGUI: Init failure, please check your MiniGUI configuration or "
                "resource.\n");
        return 5;
    }
    mg_InitScreenDC();
    if (!mg_InitLWEvent()) {
        fprintf(stderr, "KERNEL>InitGUI: Low level event initialization failure!\n");
        Unwind(kGdi);
        return 8;
    }
    if (!gui_kernel::StartWindowing()) {
        fprintf(stderr, "KERNEL>InitGUI: Can not start the desktop and timer threads!\n");
        Unwind(kEvents);
        return 11;
    }
    if (pthread_create(&event_thread, nullptr, EventLoop, nullptr) != 0) {
        fprintf(stderr, "KERNEL>InitGUI: Can not start the input-event thread!\n");
        Unwind(kWindowing);
        return 13;
    }
    started = true;
    return 0;
}

void TerminateGUI(int) {
    std::lock_guard<std::mutex> g(init_lock);
    if (!started)
        return;
    // The event thread leaves at the start of its next pass; the library's own engine is
    // woken, other engines end their wait at the time-out.
    __mg_quiting_stage.store(-30);
    gui_kernel::WakeEventLoop();
    pthread_join(event_thread, nullptr);
    Unwind(kWindowing);
    started = false;
}
