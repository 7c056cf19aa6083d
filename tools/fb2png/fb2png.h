// Turns a frame of 32-bit ARGB pixels (a frame-buffer file or a screen saved with
// GAL_SaveScreen) into an RGB PNG; the alpha byte is dropped, as the display does.
#ifndef TOOLS_FB2PNG_FB2PNG_H
#define TOOLS_FB2PNG_FB2PNG_H

#include <string>

struct Fb2PngFrame {
    int width = 0;
    int height = 0;
    long pitch = 0;   // bytes a row; 0: width x 4
    long offset = 0;  // bytes before the first row
};

// 0 on success; -1 with the reason in err (a frame too short for the geometry, I/O errors).
int fb2png_convert(const std::string& frame_path, const Fb2PngFrame& frame,
                   const std::string& png_path, std::string* err);

#endif
