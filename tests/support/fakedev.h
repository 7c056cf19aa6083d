/* Fake MTD and frame-buffer devices: regular files registered by path, recognised by the file
 * a descriptor refers to (device and inode, so bind-mounted, renamed and reopened paths all
 * match). Linking ota_fakedev interposes ioctl, write, pwrite, pwrite64, writev, lseek, lseek64,
 * fsync, fdatasync, open, open64, openat and openat64 for the whole process (opens inside libc,
 * as fopen's, do not pass); everything not registered is forwarded to the next
 * definition. Registered devices answer as the kernel's devices do where it is stricter than a
 * file. Writes made
 * through stdio inside libc do not pass the interposer. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <linux/ioctl.h>
#include <mtd/mtd-user.h>
#include <linux/fb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MTD character device (NOR semantics): MEMGETINFO (0x80204d01) answers the given
 * mtd_info_user; MEMERASE (0x40084d02) checks that start/length lie within size and are
 * erase-block aligned (else EINVAL) and fills that range with 0xFF; MEMGETREGIONCOUNT
 * (0x80044d07) gives nregions; MEMGETREGIONINFO (0xc0104d08) answers regions[regionindex]
 * (EINVAL past the count). write/pwrite/writev only clear bits: new = old & data, at the file
 * position; a write starting at the end is ENOSPC, one crossing it is cut short. MEMLOCK,
 * MEMUNLOCK, MEMISLOCKED: EOPNOTSUPP. A known request with a null record: EFAULT; other
 * requests: ENOTTY. lseek below 0 or past size: EINVAL; fsync, fdatasync: EINVAL. An open
 * for writing (O_WRONLY, O_RDWR) when info->flags lacks MTD_WRITEABLE (0x400): EACCES, the
 * file untouched; O_RDONLY opens. The file is created or extended with 0xFF up to info->size.
 * 0, or -1. */
int fakedev_add_mtd(const char* path, const struct mtd_info_user* info,
                    const struct region_info_user* regions, int nregions);
/* Frame buffer: FBIOGET_VSCREENINFO 0x4600, FBIOPUT_VSCREENINFO 0x4601 (only the mode set up
 * here, else EINVAL; stores it), FBIOGET_FSCREENINFO 0x4602, FBIOPAN_DISPLAY 0x4606 (offsets
 * that are multiples of the pan steps and keep the screen inside the virtual one, else EINVAL;
 * stores xoffset/yoffset), FBIOBLANK 0x4611 (the value itself, logged), FBIO_CACHE_SYNC 0x4630
 * (two u32 words {start,end}, logged), FBIO_ENABLE_CACHE 0x4631 (pointer to int, logged). A
 * zero line_length becomes xres_virtual x bpp / 8, a zero smem_len line_length x yres_virtual,
 * a zero xpanstep or ypanstep 1; the file is created or extended to smem_len bytes so mmap
 * MAP_SHARED works. Other requests: ENOTTY. 0, or -1. */
int fakedev_add_fb(const char* path, const struct fb_var_screeninfo* var,
                   const struct fb_fix_screeninfo* fix);
/* Frames of a registered frame buffer: at every FBIOPAN_DISPLAY it answers (not one a failure
 * rule fails), before answering, the whole memory (smem_len bytes read from the file, which is
 * what a MAP_SHARED mapping shows) goes to the next free <dir>/frame-NNNN.raw, NNNN counting
 * from 0000 (O_EXCL: a name that exists, e.g. written by a forked child, is skipped, never
 * overwritten), and one line to <dir>/frames.log:
 *   frame-0000.raw realtime=1718000000.000000123 x=0 y=0 w=480 h=272 yoffset=0
 * realtime is CLOCK_REALTIME at the pan; x y w h are the pan's reserved[0..3], as in the log.
 * A frame that cannot be written does not fail the pan; the first such failure of the process
 * (until fakedev_reset) prints "fakedev: cannot capture frame: <reason>" on standard error.
 * dir NULL stops capturing. 0, or -1 with errno: ENOENT (not registered), EINVAL (no frame
 * buffer), ENOTDIR, or stat's error for dir. */
int fakedev_capture_frames(const char* fb_path, const char* dir);
/* Any other existing file whose writes (and ioctls, forwarded) should be recorded. A regular
 * file stands in for a block device and keeps its size: a write starting at its end is ENOSPC,
 * one crossing it is cut short, lseek past the end is EINVAL. */
int fakedev_add_file(const char* path);

/* Request value standing for write/pwrite/writev in failure rules and the log. */
#define FAKEDEV_WRITE 0xFFFFFFFFu
/* Make the next `count` matching calls fail with errno `err` (count -1: always). request is
 * an ioctl number, or FAKEDEV_WRITE. path NULL: any registered device; otherwise a registered
 * path (-1 when it is not). A failed write changes nothing. */
int fakedev_fail(const char* path, uint32_t request, int err, int count);
/* Make writes on a registered file deliver at most `max_bytes` per call, count as above. */
int fakedev_short_write(const char* path, uint32_t max_bytes, int count);
/* Forget all devices, failures and the log. */
void fakedev_reset(void);

/* The log: every intercepted call on a registered file, in order. */
struct fakedev_call {
    char path[256];    /* the registered path */
    uint32_t request;  /* ioctl number, or FAKEDEV_WRITE */
    uint64_t offset;   /* write: file offset of the write */
    uint32_t length;   /* write: bytes asked */
    uint32_t words[4]; /* MEMERASE: start,length; CACHE_SYNC: start,end; ENABLE_CACHE: value;
                          PAN: reserved[0..3]; REGIONINFO: regionindex */
    uint32_t yoffset;  /* PAN: yoffset */
    int result;        /* the call's result */
    int err;           /* errno when result < 0 */
};
int fakedev_log_count(void);
int fakedev_log_get(int i, struct fakedev_call* out); /* 0, or -1 past the end */
/* Empties the log, keeping devices and rules. */
void fakedev_log_clear(void);

/* One log line without newline, e.g. "MEMERASE /dev/x start=0x0 length=0x10000 -> 0". Returns
 * the length snprintf reports. */
int fakedev_format_call(const struct fakedev_call* call, char* buf, size_t size);
/* Also append every log line to this file (NULL: stop). Opened with O_APPEND per line. */
int fakedev_set_log_file(const char* path);
/* Reads a configuration file (format in tests/support/README.md) and registers what it names.
 * 0, or -1 with "file:line: problem" in err. */
int fakedev_load_config(const char* path, char* err, size_t err_size);

#ifdef __cplusplus
}

#include <string>
#include <vector>

std::vector<fakedev_call> fakedev_log();
std::string fakedev_format(const fakedev_call& call);
/* The whole log as lines joined by "\n" (each ends with "\n"), as in the log file. */
std::string fakedev_log_text();
#endif
