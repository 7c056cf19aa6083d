// Internals shared by the video engines of gal*.cpp.
#ifndef GUI_GAL_ENGINES_H
#define GUI_GAL_ENGINES_H

#include "gui/gal.h"

// Largest width or height a memory engine accepts.
#define GAL_MAX_SIDE 8192

GAL_VideoDevice* FB_CreateDevice(void);
GAL_VideoDevice* DUMMY_CreateDevice(void);
GAL_VideoDevice* SHADOW_CreateDevice(void);

// Makes a device of an engine by name ("fbcon", "dummy", "shadow"); null for others.
GAL_VideoDevice* gal_CreateDevice(const char* engine);
// Stops (VideoQuit) and frees a device.
void gal_DeleteDevice(GAL_VideoDevice* device);

// Parses "WxH-Dbpp"; 0 on success.
int gal_ParseMode(const char* text, int* w, int* h, int* depth);
// Reads [engine] defaultmode, which must be a 32 bpp mode; 0 on success, else a line and -1.
int gal_GetEngineMode(const char* engine, int* w, int* h);
// Copies the rectangle from src to dst, clipped to both surfaces.
void gal_CopyRect(const GAL_Surface* src, GAL_Surface* dst, const GAL_Rect* r);

#endif
