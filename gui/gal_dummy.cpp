// "dummy" video engine: the screen is a block of memory ([dummy] defaultmode).
#include <stdlib.h>

#include "gui/gal_engines.h"

namespace {

// The dummy engine's only state, kept in engine_data; device->screen points into it.
struct DummyData {
    GAL_Surface surface;
};

int DUMMY_VideoInit(GAL_VideoDevice* device) {
    int w = 0;
    int h = 0;
    if (gal_GetEngineMode("dummy", &w, &h) != 0) {
        return -1;
    }
    DummyData* d = static_cast<DummyData*>(calloc(1, sizeof(DummyData)));
    if (d == NULL) {
        return -1;
    }
    // Pixels start zero-filled, and rows are packed at w x 4 bytes with no padding. The mode check
    // has already bounded w and h by GAL_MAX_SIDE.
    d->surface.pixels = static_cast<Uint8*>(calloc((size_t)w * (size_t)h, 4));
    if (d->surface.pixels == NULL) {
        free(d);
        return -1;
    }
    d->surface.w = w;
    d->surface.h = h;
    d->surface.pitch = w * 4;
    d->surface.bpp = 32;
    device->engine_data = d;
    device->screen = &d->surface;
    return 0;
}

void DUMMY_VideoQuit(GAL_VideoDevice* device) {
    DummyData* d = static_cast<DummyData*>(device->engine_data);
    if (d != NULL) {
        free(d->surface.pixels);
        free(d);
    }
    // Both pointers are cleared so the device keeps nothing that points at the freed surface.
    device->engine_data = NULL;
    device->screen = NULL;
}

}  // namespace

// calloc leaves LockScreen, UnlockScreen, SyncRect and hidden null. Drawing therefore takes no
// lock, and gal_DeleteDevice frees a null hidden.
GAL_VideoDevice* DUMMY_CreateDevice(void) {
    GAL_VideoDevice* device = static_cast<GAL_VideoDevice*>(calloc(1, sizeof(GAL_VideoDevice)));
    if (device == NULL) {
        return NULL;
    }
    device->name = "dummy";
    device->VideoInit = DUMMY_VideoInit;
    device->VideoQuit = DUMMY_VideoQuit;
    return device;
}
