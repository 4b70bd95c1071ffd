/* How much garbage the JavaScript heap of a page may gather before it is collected. WebKit lets a
 * page's heap grow to 32 MiB before a collection. The program's pages hold a few MiB of live
 * objects and, while recording, make garbage all the time (each level reading and transcript line
 * they are sent), so a window's memory swung by 20 MiB and more, and a window gone quiet (the
 * recording stopped) kept whatever garbage it had then for as long as it stayed open: only new
 * objects bring a collection. At 8 MiB the dashboard's swing is about 4 MiB, for a collection every
 * 30-50 s while recording, with its CPU within what it used before.
 * WebKit's web processes read the setting from their environment, which they inherit: set it
 * before the first window, while no other thread runs (setenv). A value given by the user stays.
 * Plain C so that the page benchmarks' C windows run as the program's windows do. */
#ifndef OSTREL_SHELL_WEB_HEAP_H
#define OSTREL_SHELL_WEB_HEAP_H

#include <stdlib.h>

#define OSTREL_WEB_HEAP_BYTES "8388608"

static inline void ostrel_limit_web_garbage(void) { setenv("JSC_largeHeapSize", OSTREL_WEB_HEAP_BYTES, 0); }

#endif
