// Pieces of the modem handshake that only the module and its tests use.
#ifndef MODEM_UPDATE_4G_MODULE_INTERNAL_H
#define MODEM_UPDATE_4G_MODULE_INTERNAL_H

#include <stddef.h>

#include <string>

// The reply's value between "+ZFLAG: " and the next "\r\n", searched only within the first
// length bytes and up to a zero byte among them: true with value set when both are there and
// the value fits capacity - 1 bytes (the value buffer keeps its terminator; with a capacity of
// 0 no value fits).
bool parseZflagValue(const unsigned char* reply, int length, size_t capacity, std::string* value);
// True when the bytes (up to a zero byte) hold a whole final result line ended by "\r\n":
// "OK", "ERROR", "NO CARRIER", or one that begins with "+CME ERROR:" or "+CMS ERROR:".
bool hasFinalResult(const unsigned char* reply, int length);

// An answer without a final result line is read until kModemReplyWaitMs have passed since the
// command and kModemReplyQuietMs since its last byte, and never past kModemReplyLimitMs (all in
// milliseconds).
extern const int kModemReplyWaitMs;
extern const int kModemReplyQuietMs;
extern const int kModemReplyLimitMs;

#endif
