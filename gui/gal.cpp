// Video engine selection, the screen surface and the helpers shared by the engines.
#include "gui/gal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "gui/gal_engines.h"
#include "gui/minigui.h"

GAL_Surface* __gal_screen = NULL;
GAL_VideoDevice* current_video = NULL;

namespace {
// Display-sync hooks that the engines read when a device is made; null until GAL_SetSyncOps
// installs them.
const GAL_SyncOps* g_sync_ops = NULL;
}

void GAL_SetSyncOps(const GAL_SyncOps* ops) {
    g_sync_ops = ops;
}

const GAL_SyncOps* GAL_GetSyncOps(void) {
    return g_sync_ops;
}

void GAL_SyncRect(const GAL_Rect* rect) {
    GAL_VideoDevice* device = current_video;
    if (device != NULL && device->SyncRect != NULL && rect != NULL) {
        device->SyncRect(device, rect);
    }
}

// Width and height must be 1 to GAL_MAX_SIDE. The depth is returned unchecked, and the outputs are
// written only on success.
int gal_ParseMode(const char* text, int* w, int* h, int* depth) {
    if (text == NULL) {
        return -1;
    }
    // The tail takes at most 7 characters after the depth. "32bpp" leaves "bpp", while "32bppx"
    // leaves "bppx", which fails the strcmp.
    char tail[8] = "";
    int cw = 0;
    int ch = 0;
    int cd = 0;
    // "580x154-32bpp"; anything after "bpp" makes the text invalid.
    if (sscanf(text, "%dx%d-%d%7s", &cw, &ch, &cd, tail) != 4 || strcmp(tail, "bpp") != 0) {
        return -1;
    }
    if (cw <= 0 || ch <= 0 || cw > GAL_MAX_SIDE || ch > GAL_MAX_SIDE) {
        return -1;
    }
    *w = cw;
    *h = ch;
    *depth = cd;
    return 0;
}

int gal_GetEngineMode(const char* engine, int* w, int* h) {
    char mode[64];
    if (GetMgEtcValue(engine, "defaultmode", mode, sizeof mode) != ETC_OK) {
        fprintf(stderr, "GAL: no [%s] defaultmode\n", engine);
        return -1;
    }
    int depth = 0;
    if (gal_ParseMode(mode, w, h, &depth) != 0) {
        fprintf(stderr, "GAL: bad [%s] defaultmode \"%s\" (expected WxH-32bpp)\n", engine, mode);
        return -1;
    }
    // The engines here draw only 32-bit ARGB pixels, so any other depth is refused.
    if (depth != 32) {
        fprintf(stderr, "GAL: [%s] defaultmode asks for %d bpp; only 32-bit ARGB is supported\n",
                engine, depth);
        return -1;
    }
    return 0;
}

GAL_VideoDevice* gal_CreateDevice(const char* engine) {
    if (strcmp(engine, "fbcon") == 0) {
        return FB_CreateDevice();
    }
    if (strcmp(engine, "dummy") == 0) {
        return DUMMY_CreateDevice();
    }
    if (strcmp(engine, "shadow") == 0) {
        return SHADOW_CreateDevice();
    }
    fprintf(stderr, "GAL: unknown video engine \"%s\"\n", engine);
    return NULL;
}

void gal_DeleteDevice(GAL_VideoDevice* device) {
    if (device == NULL) {
        return;
    }
    if (device->VideoQuit != NULL) {
        device->VideoQuit(device);
    }
    free(device->hidden);
    free(device);
}

// Only one engine is up at a time; a second call fails until mg_TermGAL has run.
int mg_InitGAL(void) {
    if (current_video != NULL) {
        fprintf(stderr, "GAL: the video engine is already up\n");
        return -1;
    }
    char engine[32];
    if (GetMgEtcValue("system", "gal_engine", engine, sizeof engine) != ETC_OK) {
        fprintf(stderr, "GAL: no [system] gal_engine\n");
        return -1;
    }
    if (strcmp(engine, "shadow") != 0 && strcmp(engine, "fbcon") != 0 &&
        strcmp(engine, "dummy") != 0) {
        fprintf(stderr, "GAL: unknown video engine \"%s\"\n", engine);
        return -1;
    }
    GAL_VideoDevice* device = gal_CreateDevice(engine);
    if (device == NULL) {
        return -1;
    }
    // On failure nothing is published, and current_video and __gal_screen stay null.
    if (device->VideoInit(device) != 0) {
        fprintf(stderr, "GAL: cannot start the video engine \"%s\"\n", engine);
        device->VideoQuit = NULL;  // VideoInit has released what it set up
        gal_DeleteDevice(device);
        return -1;
    }
    // The screen surface belongs to the device and lives until mg_TermGAL.
    current_video = device;
    __gal_screen = device->screen;
    return 0;
}

// The globals are cleared before the device is freed. From then on, the Lock, Unlock and SyncRect
// wrappers, which test current_video, find no device. With no engine up, this only passes null to
// gal_DeleteDevice.
void mg_TermGAL(void) {
    GAL_VideoDevice* device = current_video;
    __gal_screen = NULL;
    current_video = NULL;
    gal_DeleteDevice(device);
}

void GAL_LockScreen(void) {
    if (current_video != NULL && current_video->LockScreen != NULL) {
        current_video->LockScreen(current_video);
    }
}

void GAL_UnlockScreen(const GAL_Rect* dirty) {
    if (current_video != NULL && current_video->UnlockScreen != NULL) {
        current_video->UnlockScreen(current_video, dirty);
    }
}

// Only w x 4 bytes of each row are written, so row padding is dropped. A 580x154 screen gives 154
// rows of 2320 bytes, 357,280 bytes in all.
int GAL_SaveScreen(const char* path) {
    const GAL_Surface* s = __gal_screen;
    if (s == NULL || path == NULL) {
        return -1;
    }
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        fprintf(stderr, "GAL: cannot write %s\n", path);
        return -1;
    }
    int rc = 0;
    // The lock is held for the whole copy, so the shadow engine's refresh thread cannot copy from
    // the surface meanwhile. Unlocking with a null rectangle records no change.
    GAL_LockScreen();
    for (int y = 0; y < s->h && rc == 0; ++y) {
        if (fwrite(s->pixels + (size_t)y * (size_t)s->pitch, 4, (size_t)s->w, f) != (size_t)s->w) {
            rc = -1;
        }
    }
    GAL_UnlockScreen(NULL);
    // A failed close also counts as failure, since buffered rows may not have reached the file.
    if (fclose(f) != 0) {
        rc = -1;
    }
    return rc;
}

// Negative origins are clipped to 0, and the ends stop at the smaller surface on each axis; the
// sums are done in long so x + w cannot overflow. For r = {-10, 5, 100, 20}, a 64x64 src and an
// 80x48 dst, rows 5 to 24 are copied at 64 pixels each. A zero or negative size copies nothing.
void gal_CopyRect(const GAL_Surface* src, GAL_Surface* dst, const GAL_Rect* r) {
    long x0 = r->x < 0 ? 0 : r->x;
    long y0 = r->y < 0 ? 0 : r->y;
    long x1 = (long)r->x + r->w;
    long y1 = (long)r->y + r->h;
    long maxw = src->w < dst->w ? src->w : dst->w;
    long maxh = src->h < dst->h ? src->h : dst->h;
    if (x1 > maxw) {
        x1 = maxw;
    }
    if (y1 > maxh) {
        y1 = maxh;
    }
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    for (long y = y0; y < y1; ++y) {
        // Both surfaces are taken as 4 bytes a pixel, each stepped by its own pitch.
        memcpy(dst->pixels + (size_t)y * (size_t)dst->pitch + (size_t)x0 * 4,
               src->pixels + (size_t)y * (size_t)src->pitch + (size_t)x0 * 4,
               (size_t)(x1 - x0) * 4);
    }
}
