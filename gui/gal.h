// Graphics abstraction layer (GAL): the video engines and the screen surface.
//
// Engines: "fbcon" (a Linux frame buffer, 32-bit ARGB only), "shadow" (a memory surface that a
// refresh thread copies to a real engine) and "dummy" (memory only). mg_InitGAL chooses one by
// [system] gal_engine and reads that engine's own section (see gui/README.md).
#ifndef GUI_GAL_H
#define GUI_GAL_H

#include <linux/fb.h>

#include "gui/common.h"

// A rectangle of the screen: origin and size in pixels.
typedef struct _GAL_Rect {
    Sint32 x, y;
    Sint32 w, h;
} GAL_Rect;

// A 32-bit ARGB pixel surface; pixels points at the first pixel of the top row.
typedef struct _GAL_Surface {
    int w, h;       // size in pixels
    int pitch;      // bytes from one row to the next
    int bpp;        // bits per pixel (always 32)
    Uint8* pixels;  // w x h pixels, rows pitch bytes apart
} GAL_Surface;

struct GAL_PrivateVideoData;

typedef struct _GAL_VideoDevice {
    const char* name;  // engine name, e.g. "fbcon"
    // Opens the device and makes the screen surface; 0 on success, -1 on failure.
    int (*VideoInit)(struct _GAL_VideoDevice* device);
    // Releases everything VideoInit set up.
    void (*VideoQuit)(struct _GAL_VideoDevice* device);
    // Called around drawing on the screen surface (may be null): the shadow engine locks its
    // surface and records what changed.
    void (*LockScreen)(struct _GAL_VideoDevice* device);
    void (*UnlockScreen)(struct _GAL_VideoDevice* device, const GAL_Rect* dirty);
    GAL_Surface* screen;
    // The frame-buffer engine's record (null for the other engines).
    struct GAL_PrivateVideoData* hidden;
    // Engine state of the shadow and dummy engines.
    void* engine_data;
    // Hands a painted rectangle (screen coordinates) to the display. May be null.
    void (*SyncRect)(struct _GAL_VideoDevice* device, const GAL_Rect* rect);
} GAL_VideoDevice;

// The frame-buffer engine's private record.
struct GAL_PrivateVideoData {
    int console_fd;                        // the frame-buffer device, -1 when closed
    struct fb_fix_screeninfo cache_finfo;  // fixed information read at initialisation
    struct fb_var_screeninfo saved_vinfo;  // variable information read at initialisation
    Uint8* mapped_mem;                     // start of the mapping
    size_t mapped_memlen;                  // length of the mapping
    int mapped_offset;                     // offset of the frame inside the first mapped page
    int fb_sync;                           // 1 when "FB_SYNC" was set at initialisation
};
typedef struct GAL_PrivateVideoData GAL_PrivateVideoData;

// The screen surface and the video device; null while no engine is up.
extern GAL_Surface* __gal_screen;
extern GAL_VideoDevice* current_video;

// Starts the configured engine. 0 on success; -1 with a line on standard error otherwise.
int mg_InitGAL(void);
// Stops the engine (the shadow's refresh thread first); does nothing when none runs.
void mg_TermGAL(void);

// Hands a painted rectangle to the current device's SyncRect, when there is one.
void GAL_SyncRect(const GAL_Rect* rect);

// The video engines' display-sync slot. A display port fills it when it is linked into the
// program; without one the frame-buffer engine asks for no cached mapping and neither engine
// has a SyncRect. Read when a device is made and while the frame-buffer engine starts.
typedef struct _GAL_SyncOps {
    // Frame-buffer start-up: after the fixed information is read, before mapping.
    void (*fb_enable_cached_mapping)(int console_fd);
    // Frame-buffer start-up: its last step, with the mode saved.
    void (*fb_init_sync)(GAL_PrivateVideoData* data);
    // SyncRect of the frame-buffer and of the shadow engine.
    void (*fb_sync_rect)(GAL_VideoDevice* device, const GAL_Rect* rect);
    void (*shadow_sync_rect)(GAL_VideoDevice* device, const GAL_Rect* rect);
} GAL_SyncOps;
// Installs the slot (null empties it). The record must outlive the library's use of it.
void GAL_SetSyncOps(const GAL_SyncOps* ops);
const GAL_SyncOps* GAL_GetSyncOps(void);

// The real device behind a shadow device (null when it has none).
GAL_VideoDevice* SHADOW_GetRealDevice(GAL_VideoDevice* shadow_device);
// Copies what changed in the shadow surface to the real device now (the refresh thread does
// this as well).
void SHADOW_FlushPending(GAL_VideoDevice* shadow_device);

// Bracket every write to __gal_screen's pixels (the GDI does this for its calls).
void GAL_LockScreen(void);
void GAL_UnlockScreen(const GAL_Rect* dirty);

// Writes the screen surface to a file as raw 32-bit ARGB rows of w x 4 bytes (tools/fb2png
// turns it into a PNG). 0 on success, -1 on failure.
int GAL_SaveScreen(const char* path);

#endif
