// The fake sml and pidof scripts, and the parser of the fake sml's argument records.
#include "fake_sml.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace ota_test {
namespace {

// Byte lengths (${#a}) need the C locale. The record of one call is written by one group so
// that its lines stay together.
const char kSmlBody[] = R"sh(# fake sml: records its arguments, then acts by its script
LC_ALL=C
export LC_ALL
ulimit -c 0 2>/dev/null
sml_count=${OTA_SML_COUNT:-}
if [ -z "$sml_count" ] && [ -n "${OTA_SML_ARGS:-}" ]; then
  sml_count=$OTA_SML_ARGS.count
fi
sml_call=1
if [ -n "$sml_count" ]; then
  sml_call=0
  if [ -f "$sml_count" ]; then read -r sml_call < "$sml_count"; fi
  case $sml_call in ''|*[!0-9]*) sml_call=0 ;; esac
  sml_call=$((sml_call + 1))
  printf '%d\n' "$sml_call" > "$sml_count"
fi
if [ -n "${OTA_SML_ARGS:-}" ]; then
  {
    printf 'call %d\n' $#
    for sml_arg do printf '%d %s\n' ${#sml_arg} "$sml_arg"; done
  } >> "$OTA_SML_ARGS"
fi
if [ -n "${OTA_SML_TIMELINE:-}" ]; then printf 'sml\n' > "$OTA_SML_TIMELINE"; fi
sml_action=
if [ -n "${OTA_SML_SCRIPT:-}" ] && [ -r "$OTA_SML_SCRIPT" ]; then
  sml_k=0
  while IFS= read -r sml_line || [ -n "$sml_line" ]; do
    sml_k=$((sml_k + 1))
    sml_action=$sml_line
    if [ "$sml_k" -ge "$sml_call" ]; then break; fi
  done < "$OTA_SML_SCRIPT"
fi
sml_bad() {
  printf 'sml: bad script line: %s\n' "$sml_action" >&2
  exit 2
}
set -f
IFS=' '
set -- $sml_action
while :; do
  case ${1:-} in
  '')
    exit "${OTA_SML_EXIT:-0}" ;;
  exit)
    case ${2:-} in ''|*[!0-9]*) sml_bad ;; esac
    exit "$2" ;;
  signal)
    [ -n "${2:-}" ] || sml_bad
    kill -s "$2" $$ || sml_bad
    exit 125 ;;
  killshell)
    # Only a shell: should the caller have exec'd us, the parent is the program itself.
    sml_parent=
    { read -r sml_parent < /proc/$PPID/comm; } 2>/dev/null
    case $sml_parent in sh|dash|bash|busybox) kill -s KILL $PPID ;; esac
    kill -s KILL $$
    exit 125 ;;
  delay)
    case ${2:-} in ''|*[!0-9]*) sml_bad ;; esac
    sleep "$(($2 / 1000)).$(printf '%03d' $(($2 % 1000)))"
    shift 2 ;;
  *)
    sml_bad ;;
  esac
done
)sh";

// Each call appends "pidof" and its arguments, joined by single spaces through IFS, to
// OTA_PIDOF_RECORD when that is set. It always exits 1 and prints no pid.
const char kPidofScript[] = R"sh(#!/bin/sh
# fake pidof: finds nothing
IFS=' '
if [ -n "${OTA_PIDOF_RECORD:-}" ]; then
  if [ $# -gt 0 ]; then sml_line="pidof $*"; else sml_line="pidof"; fi
  printf '%s\n' "$sml_line" >> "$OTA_PIDOF_RECORD"
fi
exit 1
)sh";

// Unlinking first lets O_EXCL create a fresh file where an older one stood. A single write is not
// retried, so a short write is reported as failure. Mode 0755 is still reduced by the umask.
bool WriteExecutable(const std::string& path, const std::string& text, std::string* why) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) {
        if (why != nullptr)
            *why = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        if (why != nullptr)
            *why = "short write to " + path;
        return false;
    }
    return true;
}

}  // namespace

// The body lacks the "#!/bin/sh" line so that InstallFakeTools can prepend it. The function-local
// static builds the string once.
const std::string& FakeSmlBody() {
    static const std::string body = kSmlBody;
    return body;
}

bool InstallFakeTools(const std::string& dir, std::string* why) {
    // The && skips pidof once sml fails, so `why` holds the first failure's reason.
    return WriteExecutable(dir + "/sml", "#!/bin/sh\n" + FakeSmlBody(), why) &&
           WriteExecutable(dir + "/pidof", kPidofScript, why);
}

// Reads records of the form "call N\n" followed by N lines of "length text\n", as the sml script
// appends them. Lengths are in bytes under LC_ALL=C, so arguments containing spaces or newlines
// come back intact. For example, "call 2\n2 -a\n3 x y\n" gives {{"-a", "x y"}}. Parsing stops at
// the first malformed or truncated record, and the calls before it are returned; empty text gives
// none.
std::vector<std::vector<std::string>> ParseSmlCalls(const std::string& text) {
    std::vector<std::vector<std::string>> calls;
    size_t at = 0;
    // A decimal number ended by `end`; false when there is none.
    auto number = [&](char end, size_t* value) {
        size_t start = at;
        *value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            *value = *value * 10 + static_cast<size_t>(text[at++] - '0');
        if (at == start || at >= text.size() || text[at] != end)
            return false;
        ++at;
        return true;
    };
    static const std::string kCall = "call ";
    while (text.compare(at, kCall.size(), kCall) == 0) {
        at += kCall.size();
        size_t argc = 0;
        if (!number('\n', &argc))
            break;
        std::vector<std::string> args;
        for (size_t i = 0; i < argc; ++i) {
            size_t length = 0;
            // Needs `length` bytes plus the closing "\n" still in the text, and the "\n" exactly
            // there; otherwise the argument is incomplete.
            if (!number(' ', &length) || text.size() - at < length + 1 || text[at + length] != '\n')
                break;
            args.push_back(text.substr(at, length));
            at += length + 1;
        }
        // A record cut short is dropped whole, and nothing after it is parsed.
        if (args.size() != argc)
            break;
        calls.push_back(args);
    }
    return calls;
}

}  // namespace ota_test
