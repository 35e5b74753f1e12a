// trace.h: the process-wide trace flags, set once by the dispatch from
// QUORIN_TRACE. Bit 1: debug lines; bit 2: environment dump and row-helper
// names; bit 4: the template services' own trace (NV_TRACE=1).
#pragma once

extern int traceFlags;

inline bool traceOn(int flag) { return (traceFlags & flag) != 0; }
constexpr int TRACE_DEBUG = 1;
constexpr int TRACE_ENVIRONMENT = 2;
constexpr int TRACE_TEMPLATE = 4;
