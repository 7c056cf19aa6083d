// Pieces of the modem handshake that only the module and its tests use.
#ifndef MODEM_UPDATE_4G_MODULE_INTERNAL_H
#define MODEM_UPDATE_4G_MODULE_INTERNAL_H

#include <stddef.h>

#include <string>

// The reply's value between "+ZFLAG: " and the next "\r\n", searched only within the first
// length bytes and up to a zero byte among them: true with value set when both are there and
// the value fits capacity - 1 bytes (the value buffer keeps its terminator).
bool parseZflagValue(const unsigned char* reply, int length, size_t capacity, std::string* value);
// True when the bytes (up to a zero byte) hold a whole final result line: "OK" or "ERROR"
// ended by "\r\n".
bool hasFinalResult(const unsigned char* reply, int length);

// How long one command waits for the first byte of its answer, and for the whole answer at
// most, in milliseconds.
extern const int kModemReplyWaitMs;
extern const int kModemReplyLimitMs;

#endif
