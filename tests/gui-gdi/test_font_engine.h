// A small font engine of the tests' own ("tfe"): glyphs of 4 x 4 pixels for 'A' (solid),
// 'B' (left column only) and '?' (top row only); every other code is missing (advance 5).
#pragma once

#include <string>
#include <vector>

#include "gui/font.h"

extern FONTOPS tfe_ops;
// The engine's calls, in order, e.g. "load kpf-a-rrnnnn-4-4-UTF-8 /x/y" or "unload 1".
extern std::vector<std::string> tfe_calls;
// 0: every load succeeds; otherwise files whose name contains "missing" fail.
void tfe_reset();

// Writes text to a fresh file and names it the configuration file (ETCFILEPATH).
std::string UseConfig(const std::string& text);
