// The display-sync step: painted rectangles go to the frame-buffer driver.
#include "guiport/display/sync.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

void FB_SyncRect(GAL_VideoDevice* device, const GAL_Rect* rect) {
    GAL_PrivateVideoData* d = device != NULL ? device->hidden : NULL;
    if (d == NULL || rect == NULL || d->fb_sync == 0) {
        return;
    }
    struct fb_var_screeninfo v;
    memset(&v, 0, sizeof v);
    if (ioctl(d->console_fd, FBIOGET_VSCREENINFO, &v) < 0) {
        return;
    }
    Uint32 right = (Uint32)rect->x + (Uint32)rect->w;
    Uint32 bottom = (Uint32)rect->y + (Uint32)rect->h;
    if (right <= v.xres && bottom <= v.yres) {
        // The whole frame of the mode saved at start-up, from its first pixel. The driver
        // takes 32-bit addresses (the device's own pointer width).
        Uint32 start = (Uint32)(uintptr_t)(d->mapped_mem + d->mapped_offset);
        Uint32 end = start + d->saved_vinfo.xres * d->saved_vinfo.yres *
                                 (d->saved_vinfo.bits_per_pixel >> 3);
        Uint32 range[2] = {start, end};
        ioctl(d->console_fd, FBIO_CACHE_SYNC, range);
    }
    v.reserved[0] = (Uint32)rect->x;
    v.reserved[1] = (Uint32)rect->y;
    v.reserved[2] = (Uint32)rect->w;
    v.reserved[3] = (Uint32)rect->h;
    v.yoffset = 0;
    ioctl(d->console_fd, FBIOPAN_DISPLAY, &v);
}

void SHADOW_SyncRect(GAL_VideoDevice* device, const GAL_Rect* rect) {
    GAL_VideoDevice* real = SHADOW_GetRealDevice(device);
    if (real == NULL || real->SyncRect == NULL) {
        return;
    }
    // What was painted must be on the real screen before the driver flushes it.
    SHADOW_FlushPending(device);
    real->SyncRect(real, rect);
}

void FB_EnableCachedMapping(int console_fd) {
    int enable = 1;
    if (ioctl(console_fd, FBIO_ENABLE_CACHE, &enable) < 0) {
        fprintf(stderr, "enable FBIO_ENABLE_CACHE filed\n");
    }
}

void FB_InitSync(GAL_PrivateVideoData* data) {
    data->fb_sync = 0;
    if (data->saved_vinfo.bits_per_pixel >= 8 && getenv("FB_SYNC") != NULL) {
        data->fb_sync = 1;
    }
}

namespace {

// Fills the video engines' sync slot when the port is linked into a program.
const GAL_SyncOps kSyncOps = {FB_EnableCachedMapping, FB_InitSync, FB_SyncRect, SHADOW_SyncRect};

struct InstallSync {
    InstallSync() { GAL_SetSyncOps(&kSyncOps); }
} install_sync;

}  // namespace
