// The program's use of glibc's heaps: the thresholds it runs with, and the hand-back of free memory
// once a recording's large buffers are freed.
#pragma once

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace core::heap {

// The mmap and trim thresholds the program runs with (lib/allocator.h sets them and says why).
inline constexpr int kThreshold = 32 << 20;
// glibc's own trim threshold, for the frees that give memory back.
inline constexpr int kGiveBackThreshold = 128 << 10;

// Gives the free pages inside every heap back to the system (not the free tops of threads' heaps:
// see below). Once a recording's teardown has freed its buffers, channels and sessions.
inline void give_back() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Runs `free_them`, which frees large blocks that will not be needed soon (a speech session's
// decoder buffers, a model: tens of megabytes in blocks below the mmap threshold), and gives the
// freed memory back to the system. malloc_trim returns the free pages inside every heap but not the
// free top of a thread's heap, where such blocks end up once freed: a thread's heap gives its top
// back only in free(), and only past the trim threshold. So the threshold is glibc's own while they
// are freed, then the program's again (frees of other threads meanwhile may give back their tops
// too, which costs them page faults later and nothing else).
// Serialises the threshold's changes: one lock for every caller, whatever it frees.
inline std::mutex& threshold_mutex() {
  static std::mutex m;
  return m;
}

template <class F>
void free_and_give_back(F&& free_them) {
#if defined(__GLIBC__)
  std::lock_guard l(threshold_mutex());
  mallopt(M_TRIM_THRESHOLD, kGiveBackThreshold);
  free_them();
  mallopt(M_TRIM_THRESHOLD, kThreshold);
  give_back();
#else
  free_them();
#endif
}

}  // namespace core::heap
