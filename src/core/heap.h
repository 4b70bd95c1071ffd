// The program's use of glibc's heaps: the thresholds it runs with, and the hand-back of free memory
// once a recording's large buffers are freed.
#pragma once

#include <cstdlib>
#include <mutex>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace core::heap {

// The mmap and trim thresholds the program runs with (lib/allocator.h sets them and says why).
inline constexpr int kThreshold = 32 << 20;
// glibc's own trim threshold and top padding (a heap grows by that much beyond each request, and a
// trim leaves that much at its top).
inline constexpr int kGlibcTrimThreshold = 128 << 10;
inline constexpr int kTopPad = 128 << 10;

// Gives the free pages inside every heap back to the system (not the free tops of threads' heaps:
// see below). Once a recording's teardown has freed its buffers, channels and sessions.
inline void give_back() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Serialises the threshold's changes: one lock for every caller, whatever it frees.
inline std::mutex& threshold_mutex() {
  static std::mutex m;
  return m;
}

// Runs `free_them` with no trim threshold and no top padding, so that a heap whose free top grows
// gives all of that top back (see free_and_give_back). With glibc's own settings a thread's heap
// kept up to 128 KiB of free top and the padding's 128 KiB more resident, for every thread that had
// served a recording.
template <class F>
void free_with_trim(F&& free_them) {
#if defined(__GLIBC__)
  std::lock_guard l(threshold_mutex());
  mallopt(M_TRIM_THRESHOLD, 0);
  mallopt(M_TOP_PAD, 0);
  free_them();
  mallopt(M_TOP_PAD, kTopPad);
  mallopt(M_TRIM_THRESHOLD, kThreshold);
#else
  free_them();
#endif
}

// Runs `free_them`, which frees large blocks that will not be needed soon (a speech session's
// decoder buffers, a model: tens of megabytes in blocks below the mmap threshold), and gives the
// freed memory back to the system. malloc_trim returns the free pages inside every heap but not the
// free top of a thread's heap, where such blocks end up once freed: a thread's heap gives its top
// back only in free(), and only past the trim threshold. So there is no threshold while they are
// freed, then the program's again (frees of other threads meanwhile may give back their tops too,
// which costs them page faults later and nothing else).
template <class F>
void free_and_give_back(F&& free_them) {
  free_with_trim(std::forward<F>(free_them));
  give_back();
}

// Gives the free top of the calling thread's heap back to the system: a thread that served a
// recording (its audio blocks, a backlog the consumer caught up with) keeps the heap's high-water
// mark resident otherwise, until it frees that much again. Freeing a block of 64 KiB or more makes
// glibc trim the heap it belongs to, here without a threshold: whether the block came from the top
// or from a free block inside, the top goes back. For a thread about to end, whose heap glibc keeps
// for the next thread.
inline void give_back_this_threads_heap() {
  free_with_trim([] {
    void* volatile block = std::malloc(64 << 10);  // volatile: the pair is not optimised away
    std::free(block);
  });
}

// Gives the calling thread's heap back when it leaves the scope: at the top of a thread's function,
// for every way out of it.
struct GiveBackThreadHeapOnExit {
  GiveBackThreadHeapOnExit() = default;
  GiveBackThreadHeapOnExit(const GiveBackThreadHeapOnExit&) = delete;
  GiveBackThreadHeapOnExit& operator=(const GiveBackThreadHeapOnExit&) = delete;
  ~GiveBackThreadHeapOnExit() { give_back_this_threads_heap(); }
};

}  // namespace core::heap
