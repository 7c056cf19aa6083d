// Fake flashing tool "sml" and a pidof recorder, as POSIX sh scripts, for the modem updater's
// tests: in-process (a directory put first in PATH) and inside ota-sandbox (its sml recorder
// runs the same body).
#pragma once

#include <string>
#include <vector>

namespace ota_test {

// The fake sml's body (sh, no "#!" line), driven by these variables (environment, or set by a
// prefix as the runner does):
//   OTA_SML_ARGS      file that gets, per call, "call <argc>\n" and per argument
//                     "<byte length> <bytes>\n"
//   OTA_SML_SCRIPT    line k is what call k does (the last line repeats): "exit N",
//                     "signal NAME" (kills itself), "killshell" (kills its parent shell with
//                     SIGKILL), "delay MS" optionally followed by one of these
//   OTA_SML_COUNT     call counter file; default "$OTA_SML_ARGS.count"; without both every
//                     call is call 1
//   OTA_SML_TIMELINE  gets "sml\n" at every call (the reset control's FIFO)
//   OTA_SML_EXIT      status when the script gives none (no script, empty line); default 0
// A script line it does not understand: "sml: bad script line: <line>" on stderr, exit 2.
const std::string& FakeSmlBody();

// Writes `sml` (the body above) and `pidof` into dir, both 0755. The pidof prints nothing,
// exits 1 and appends "pidof <args>" (as "$*") to $OTA_PIDOF_RECORD when that is set.
// False and the reason when a file cannot be written.
bool InstallFakeTools(const std::string& dir, std::string* why = nullptr);

// The calls recorded in an OTA_SML_ARGS file, each its argument vector. Parsing stops at the
// first malformed record (a call still being written, say).
std::vector<std::vector<std::string>> ParseSmlCalls(const std::string& text);

}  // namespace ota_test
