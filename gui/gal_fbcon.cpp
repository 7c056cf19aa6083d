// "fbcon" video engine: a Linux frame buffer ("FRAMEBUFFER" or "/dev/fb0") of 32-bit ARGB.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gui/gal_engines.h"

namespace {

// Undoes any prefix of FB_VideoInit. Each resource is released only if it is set, then reset to
// its empty value, so one function serves every failure path and a repeated call does nothing.
// screen is still null before the surface is made.
void FB_Release(GAL_VideoDevice* device) {
    GAL_PrivateVideoData* d = device->hidden;
    if (d->mapped_mem != NULL) {
        munmap(d->mapped_mem, d->mapped_memlen);
        d->mapped_mem = NULL;
    }
    if (d->console_fd >= 0) {
        close(d->console_fd);
        d->console_fd = -1;
    }
    free(device->screen);
    device->screen = NULL;
}

// Accepts only 32 bits a pixel, with red, green and blue as whole bytes at bits 16, 8 and 0. The
// top byte is not checked.
bool FB_IsArgb(const struct fb_var_screeninfo& v) {
    return v.bits_per_pixel == 32 && v.red.offset == 16 && v.red.length == 8 &&
           v.green.offset == 8 && v.green.length == 8 && v.blue.offset == 0 && v.blue.length == 8;
}

int FB_VideoInit(GAL_VideoDevice* device) {
    GAL_PrivateVideoData* d = device->hidden;
    // An empty FRAMEBUFFER value counts as unset.
    const char* path = getenv("FRAMEBUFFER");
    if (path == NULL || *path == '\0') {
        path = "/dev/fb0";
    }
    d->console_fd = open(path, O_RDWR);
    if (d->console_fd < 0) {
        fprintf(stderr, "GAL>FBCON: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (ioctl(d->console_fd, FBIOGET_FSCREENINFO, &d->cache_finfo) < 0) {
        fprintf(stderr, "GAL>FBCON: cannot read the fixed screen information of %s\n", path);
        FB_Release(device);
        return -1;
    }
    if (d->cache_finfo.type != FB_TYPE_PACKED_PIXELS) {
        fprintf(stderr, "GAL>FBCON: %s is not a packed-pixel frame buffer\n", path);
        FB_Release(device);
        return -1;
    }
    // The cached-mapping hook runs after the fixed information is read and before the mode is read
    // and mapped.
    const GAL_SyncOps* sync = GAL_GetSyncOps();
    if (sync != NULL && sync->fb_enable_cached_mapping != NULL) {
        sync->fb_enable_cached_mapping(d->console_fd);
    }
    struct fb_var_screeninfo v;
    memset(&v, 0, sizeof v);
    if (ioctl(d->console_fd, FBIOGET_VSCREENINFO, &v) < 0) {
        fprintf(stderr, "GAL>FBCON: cannot read the variable screen information of %s\n", path);
        FB_Release(device);
        return -1;
    }
    if (!FB_IsArgb(v)) {
        fprintf(stderr,
                "GAL>FBCON: %s has %u bits per pixel (red %u/%u, green %u/%u, blue %u/%u); "
                "only 32-bit ARGB is supported\n",
                path, v.bits_per_pixel, v.red.offset, v.red.length, v.green.offset, v.green.length,
                v.blue.offset, v.blue.length);
        FB_Release(device);
        return -1;
    }
    // A zero line length falls back to packed rows. The check below requires whole 4-byte pixels
    // and room for xres of them in each line.
    size_t pitch =
        d->cache_finfo.line_length != 0 ? d->cache_finfo.line_length : (size_t)v.xres * 4;
    if (v.xres == 0 || v.yres == 0 || v.xres > GAL_MAX_SIDE || v.yres > GAL_MAX_SIDE ||
        pitch < (size_t)v.xres * 4 || pitch % 4 != 0) {
        fprintf(stderr, "GAL>FBCON: unusable mode %ux%u with %zu bytes a line\n", v.xres, v.yres,
                pitch);
        FB_Release(device);
        return -1;
    }
    long page = sysconf(_SC_PAGESIZE);
    // mmap starts at file offset 0, so the frame's offset within its first page is added back.
    // With 4096-byte pages and smem_start ending in 0x800, the pixels begin 2048 bytes into the
    // mapping.
    d->mapped_offset = (int)(d->cache_finfo.smem_start & (unsigned long)(page - 1));
    size_t memlen = d->cache_finfo.smem_len;
    // When no memory length is reported, it is taken as the pitch times the larger of the virtual
    // and visible heights.
    if (memlen == 0) {
        memlen = pitch * (v.yres_virtual > v.yres ? v.yres_virtual : v.yres);
    }
    d->mapped_memlen = memlen + (size_t)d->mapped_offset;
    // The visible frame, starting at the offset, must fit inside the mapping.
    if ((size_t)d->mapped_offset + pitch * v.yres > d->mapped_memlen) {
        fprintf(stderr, "GAL>FBCON: frame-buffer memory of %zu bytes is too small for %ux%u\n",
                memlen, v.xres, v.yres);
        FB_Release(device);
        return -1;
    }
    void* mem = mmap(NULL, d->mapped_memlen, PROT_READ | PROT_WRITE, MAP_SHARED, d->console_fd, 0);
    if (mem == MAP_FAILED) {
        fprintf(stderr, "GAL>FBCON: cannot map %s: %s\n", path, strerror(errno));
        FB_Release(device);
        return -1;
    }
    d->mapped_mem = static_cast<Uint8*>(mem);
    GAL_Surface* s = static_cast<GAL_Surface*>(calloc(1, sizeof(GAL_Surface)));
    if (s == NULL) {
        FB_Release(device);
        return -1;
    }
    s->w = (int)v.xres;
    s->h = (int)v.yres;
    s->pitch = (int)pitch;
    s->bpp = 32;
    s->pixels = d->mapped_mem + d->mapped_offset;
    device->screen = s;
    // The mode is saved before fb_init_sync runs, so that hook receives the record with it filled
    // in.
    d->saved_vinfo = v;
    if (sync != NULL && sync->fb_init_sync != NULL) {
        sync->fb_init_sync(d);
    }
    return 0;
}

void FB_VideoQuit(GAL_VideoDevice* device) {
    FB_Release(device);
}

}  // namespace

GAL_VideoDevice* FB_CreateDevice(void) {
    GAL_VideoDevice* device = static_cast<GAL_VideoDevice*>(calloc(1, sizeof(GAL_VideoDevice)));
    if (device == NULL) {
        return NULL;
    }
    // Zero-filled, so fb_sync starts at 0.
    device->hidden = static_cast<GAL_PrivateVideoData*>(calloc(1, sizeof(GAL_PrivateVideoData)));
    if (device->hidden == NULL) {
        free(device);
        return NULL;
    }
    // -1 marks the descriptor as closed, so FB_Release on a device that was never opened does not
    // close descriptor 0.
    device->hidden->console_fd = -1;
    device->name = "fbcon";
    device->VideoInit = FB_VideoInit;
    device->VideoQuit = FB_VideoQuit;
    const GAL_SyncOps* sync = GAL_GetSyncOps();
    // The sync slot is read once, here, so hooks installed later never reach this device.
    device->SyncRect = sync != NULL ? sync->fb_sync_rect : NULL;
    return device;
}
