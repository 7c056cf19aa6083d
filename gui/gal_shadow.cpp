// "shadow" video engine: drawing goes to a memory surface ([shadow] defaultmode); a refresh
// thread copies what changed to the real engine ([shadow] real_engine: fbcon or dummy).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "gui/gal_engines.h"
#include "gui/minigui.h"

namespace {

// State shared by the drawers and the refresh thread. lock guards the surface while drawing,
// together with dirty, dirty_rect and quit. real is the device that receives the copies, and it is
// owned here.
struct ShadowData {
    GAL_Surface surface{};
    GAL_VideoDevice* real = NULL;
    std::mutex lock;
    std::condition_variable wake;
    bool dirty = false;
    // Bounding box of all changes since the last copy, in shadow-surface coordinates; valid only
    // while dirty is set.
    GAL_Rect dirty_rect{};
    bool quit = false;
    std::thread refresh;
};

ShadowData* Data(GAL_VideoDevice* device) {
    return static_cast<ShadowData*>(device->engine_data);
}

// Copies the pending rectangle to the real screen; the caller holds the lock.
void CopyPending(ShadowData* d) {
    // dirty is cleared even when nothing could be copied, so the refresh thread's wait condition
    // turns false again instead of spinning.
    if (d->dirty && d->real != NULL && d->real->screen != NULL) {
        gal_CopyRect(&d->surface, d->real->screen, &d->dirty_rect);
    }
    d->dirty = false;
}

// The thread holds the lock except while waiting, so a copy never overlaps drawing done under
// SHADOW_LockScreen. On quit it copies whatever is still pending before it returns.
void RefreshThread(ShadowData* d) {
    std::unique_lock<std::mutex> lk(d->lock);
    for (;;) {
        d->wake.wait(lk, [d] { return d->dirty || d->quit; });
        CopyPending(d);
        if (d->quit) {
            return;
        }
    }
}

// Clips the rectangle to the shadow surface and merges it into the pending box. A pending
// {10,10,20,20} plus {25,5,10,10} gives {10,5,25,25}. A rectangle that clips to nothing is
// dropped.
void AddDirty(ShadowData* d, const GAL_Rect* r) {
    long x0 = r->x < 0 ? 0 : r->x;
    long y0 = r->y < 0 ? 0 : r->y;
    long x1 = (long)r->x + r->w;
    long y1 = (long)r->y + r->h;
    if (x1 > d->surface.w) {
        x1 = d->surface.w;
    }
    if (y1 > d->surface.h) {
        y1 = d->surface.h;
    }
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    if (d->dirty) {
        long ox1 = (long)d->dirty_rect.x + d->dirty_rect.w;
        long oy1 = (long)d->dirty_rect.y + d->dirty_rect.h;
        x0 = x0 < d->dirty_rect.x ? x0 : d->dirty_rect.x;
        y0 = y0 < d->dirty_rect.y ? y0 : d->dirty_rect.y;
        x1 = x1 > ox1 ? x1 : ox1;
        y1 = y1 > oy1 ? y1 : oy1;
    }
    d->dirty_rect = GAL_Rect{(Sint32)x0, (Sint32)y0, (Sint32)(x1 - x0), (Sint32)(y1 - y0)};
    d->dirty = true;
}

// The mutex stays held until SHADOW_UnlockScreen, so the two calls must come in pairs from the
// same thread.
void SHADOW_LockScreen(GAL_VideoDevice* device) {
    Data(device)->lock.lock();
}

void SHADOW_UnlockScreen(GAL_VideoDevice* device, const GAL_Rect* dirty) {
    ShadowData* d = Data(device);
    bool wake = false;
    if (dirty != NULL) {
        AddDirty(d, dirty);
        wake = d->dirty && d->real != NULL;
    }
    // The notify comes after the unlock so the woken thread can take the lock at once.
    d->lock.unlock();
    if (wake) {
        d->wake.notify_one();
    }
}

void SHADOW_VideoQuit(GAL_VideoDevice* device) {
    ShadowData* d = Data(device);
    if (d == NULL) {
        return;
    }
    // quit is set under the lock so the thread cannot miss it between its check and its wait. The
    // thread is joined before gal_DeleteDevice so it is no longer copying when the real screen is
    // freed.
    if (d->refresh.joinable()) {
        {
            std::lock_guard<std::mutex> lk(d->lock);
            d->quit = true;
        }
        d->wake.notify_one();
        d->refresh.join();
    }
    gal_DeleteDevice(d->real);
    free(d->surface.pixels);
    delete d;
    device->engine_data = NULL;
    device->screen = NULL;
}

// The configuration is checked before anything is allocated, so those failures need no cleanup.
int SHADOW_VideoInit(GAL_VideoDevice* device) {
    int w = 0;
    int h = 0;
    if (gal_GetEngineMode("shadow", &w, &h) != 0) {
        return -1;
    }
    char real_name[32];
    if (GetMgEtcValue("shadow", "real_engine", real_name, sizeof real_name) != ETC_OK) {
        fprintf(stderr, "GAL>SHADOW: no [shadow] real_engine\n");
        return -1;
    }
    if (strcmp(real_name, "fbcon") != 0 && strcmp(real_name, "dummy") != 0) {
        fprintf(stderr, "GAL>SHADOW: real_engine must be fbcon or dummy, not \"%s\"\n", real_name);
        return -1;
    }
    ShadowData* d = new (std::nothrow) ShadowData;
    if (d == NULL) {
        return -1;
    }
    d->surface.pixels = static_cast<Uint8*>(calloc((size_t)w * (size_t)h, 4));
    if (d->surface.pixels == NULL) {
        delete d;
        return -1;
    }
    d->surface.w = w;
    d->surface.h = h;
    d->surface.pitch = w * 4;
    d->surface.bpp = 32;
    GAL_VideoDevice* real = gal_CreateDevice(real_name);
    if (real == NULL || real->VideoInit(real) != 0) {
        if (real != NULL) {
            // The real engine's VideoInit has already released its own resources, so only the
            // device record is freed.
            real->VideoQuit = NULL;
            gal_DeleteDevice(real);
        }
        free(d->surface.pixels);
        delete d;
        return -1;
    }
    d->real = real;
    device->engine_data = d;
    device->screen = &d->surface;
    // The thread is started last, after every field it reads is set, so a failed start-up never
    // leaves a thread to stop.
    d->refresh = std::thread(RefreshThread, d);
    return 0;
}

}  // namespace

// A shadow device is recognised by its VideoInit pointer; a device of any other engine yields
// null.
GAL_VideoDevice* SHADOW_GetRealDevice(GAL_VideoDevice* shadow_device) {
    if (shadow_device == NULL || shadow_device->VideoInit != SHADOW_VideoInit) {
        return NULL;
    }
    ShadowData* d = Data(shadow_device);
    return d != NULL ? d->real : NULL;
}

// Copies the pending box synchronously under the lock, as the refresh thread would, and clears it.
void SHADOW_FlushPending(GAL_VideoDevice* shadow_device) {
    if (SHADOW_GetRealDevice(shadow_device) == NULL) {
        return;
    }
    ShadowData* d = Data(shadow_device);
    std::lock_guard<std::mutex> lk(d->lock);
    CopyPending(d);
}

GAL_VideoDevice* SHADOW_CreateDevice(void) {
    GAL_VideoDevice* device = static_cast<GAL_VideoDevice*>(calloc(1, sizeof(GAL_VideoDevice)));
    if (device == NULL) {
        return NULL;
    }
    device->name = "shadow";
    device->VideoInit = SHADOW_VideoInit;
    device->VideoQuit = SHADOW_VideoQuit;
    device->LockScreen = SHADOW_LockScreen;
    device->UnlockScreen = SHADOW_UnlockScreen;
    const GAL_SyncOps* sync = GAL_GetSyncOps();
    // The slot is read once, at creation. The shadow device's SyncRect comes from the slot, not
    // from the real device.
    device->SyncRect = sync != NULL ? sync->shadow_sync_rect : NULL;
    return device;
}
