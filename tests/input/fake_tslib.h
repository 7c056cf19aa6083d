// A link-time fake of the five tslib calls the input engine makes (ts_open, ts_config, ts_fd,
// ts_read, ts_close), for executables that compile the engine without the real library. Every
// ts_read takes the next scripted result, so samples carry exact time stamps.
#pragma once

#include <tslib.h>

#include <stddef.h>

#include <string>

namespace fake_tslib {

// What ts_read gives: result, errno for a negative result, and the sample for a result of 1.
// With drains set it first reads the (non-blocking) descriptor of SetFd empty, as tslib does with a
// report that a filter then drops; with takes, it first reads that many reports from it (one
// read() of the report size each).
struct Read {
    int result;
    int err;
    struct ts_sample sample;
    bool drains = false;
    int takes = 0;
};

// Back to the start: ts_open opens, ts_config gives 0, ts_fd gives -1, nothing scripted.
void Reset();
void SetOpens(bool opens);
void SetConfigResult(int result);
void SetFd(int fd);
// Bytes of one report on that descriptor (1 unless set; 8 for an eventfd).
void SetReportSize(size_t size);
// Queued for the following ts_read calls; with nothing queued ts_read gives -1 (EAGAIN), or
// what SetWhenEmpty gave (Reset: back to -1).
void PushRead(const Read& read);
void SetWhenEmpty(const Read& read);
void PushSample(int x, int y, unsigned pressure, long sec, long usec);

int Opens();    // successful ts_open calls
int Configs();  // ts_config calls
int Closes();   // ts_close calls
int Reads();    // ts_read calls
const std::string& OpenedPath();
int OpenedNonblock();

}  // namespace fake_tslib
