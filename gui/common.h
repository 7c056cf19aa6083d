// Basic types of the window system, shared by every header of gui/ and guiport/.
#ifndef GUI_COMMON_H
#define GUI_COMMON_H

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef uint8_t Uint8;
typedef int8_t Sint8;
typedef uint16_t Uint16;
typedef int16_t Sint16;
typedef uint32_t Uint32;
typedef int32_t Sint32;
typedef uint64_t Uint64;
typedef int64_t Sint64;

typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;

// Message parameters and results are pointer-wide (32 bits on the device).
typedef uintptr_t WPARAM;
typedef uintptr_t LPARAM;
typedef intptr_t LRESULT;

// Handles are opaque pointer-wide values; 0 is the null handle.
typedef uintptr_t GHANDLE;
typedef GHANDLE HWND;
typedef GHANDLE HDC;

#define HWND_NULL ((HWND)0)
#define HWND_DESKTOP ((HWND)0)
#define HWND_INVALID ((HWND)-1)
#define HDC_INVALID ((HDC)0)
#define HDC_SCREEN ((HDC)-1)

// A pixel value of the screen surface: 32-bit ARGB (0xAARRGGBB).
typedef Uint32 gal_pixel;

// A glyph value: a code point, with the top bit selecting the multi-byte device font.
typedef Uint32 Glyph32;

typedef struct _RECT {
    int left;
    int top;
    int right;   // exclusive
    int bottom;  // exclusive
} RECT;
typedef RECT* PRECT;

typedef struct _POINT {
    int x;
    int y;
} POINT;
typedef POINT* PPOINT;

#define RECTW(rc) ((rc).right - (rc).left)
#define RECTH(rc) ((rc).bottom - (rc).top)

#endif
