// The device's display-sync step: after each paint the painted rectangle goes to the display
// driver (cache flush, then a pan request carrying the rectangle). Linked into a program, the
// port fills the video engines' sync slot (GAL_SetSyncOps) before main runs.
#ifndef GUIPORT_DISPLAY_SYNC_H
#define GUIPORT_DISPLAY_SYNC_H

#include "gui/gal.h"

// Requests of the device's display driver.
#define FBIO_CACHE_SYNC 0x4630
#define FBIO_ENABLE_CACHE 0x4631

// SyncRect of the frame-buffer engine: with fb_sync set, flushes the frame when the rectangle
// lies within the current mode, then pans with the rectangle in reserved[0..3] and yoffset 0.
void FB_SyncRect(GAL_VideoDevice* device, const GAL_Rect* rect);
// SyncRect of the shadow engine: hands the rectangle, unchanged, to the real engine's SyncRect.
void SHADOW_SyncRect(GAL_VideoDevice* device, const GAL_Rect* rect);

// Parts of the frame-buffer initialisation: ask for the cached mapping (after the fixed
// information has been read, before mapping) and set fb_sync from "FB_SYNC" (at its end).
void FB_EnableCachedMapping(int console_fd);
void FB_InitSync(GAL_PrivateVideoData* data);

#endif
