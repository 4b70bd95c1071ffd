// The program's settings of glibc's allocator, made once at start before any thread runs.
#pragma once

#include "core/heap.h"

#include <malloc.h>

namespace ostrel {

// glibc hands the free top of a heap back to the kernel once it passes the trim threshold
// (128 KiB at first), and serves blocks above the mmap threshold (also 128 KiB at first, raised
// as such blocks are freed) with mmap of their own. The library's reads build megabytes of row
// text on the database's threads (a 200-row list holds about 7 MB of transcripts, its answer as
// much again), so with those settings every call gave its memory back and faulted it in again:
// sysmalloc, madvise and page faults were most of a common-word search. With both thresholds at
// 32 MiB (the largest the dynamic mmap threshold reaches anyway) such blocks come from the
// thread's heap and stay there for the next call; each heap keeps at most 32 MiB free beyond what
// it uses, and larger blocks are still mapped and returned whole. Setting them also stops glibc's
// own adjustment, which would land on other values depending on the order of frees.
inline constexpr int kAllocatorThreshold = core::heap::kThreshold;

inline void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, kAllocatorThreshold);
  mallopt(M_TRIM_THRESHOLD, kAllocatorThreshold);
}

}  // namespace ostrel
