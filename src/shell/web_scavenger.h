/* The pace at which WebKit's allocator gives freed memory back to the system. The allocator
 * (libpas, inside JavaScriptCore) runs a scavenger thread in every process that runs WebKit (the
 * program's own and each web process): while anything has been freed it wakes every 100 ms and
 * walks every thread's cache. The page's status read once a second keeps it at that pace for as
 * long as the program runs, which was most of what an idle bar cost. Waking every 5 s, it gives
 * the same memory back, 5 s later at most: each wake walks the caches whatever was freed, so at
 * once a second its threads still cost the idle program and its bar's web process about 20 ms of
 * CPU a minute (0.035 % of a core), at 5 s about a third of that.
 * The period is a variable the library exports without declaring it in its headers: it is set
 * where the library has it and left alone otherwise. Plain C, for the web process extension. */
#ifndef OSTREL_SHELL_WEB_SCAVENGER_H
#define OSTREL_SHELL_WEB_SCAVENGER_H

#include <dlfcn.h>

#define OSTREL_WEB_SCAVENGER_PERIOD_MS 5000.0

/* Answers whether the period was set. */
static inline int ostrel_pace_web_scavenger(void) {
  double* period = (double*)dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds");
  if (!period) return 0;
  *period = OSTREL_WEB_SCAVENGER_PERIOD_MS;
  return 1;
}

#endif
