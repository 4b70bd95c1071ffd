/* libSyscap: captures what the computer plays and hands it out as mono 32-bit float samples.
 *
 * Call sck_start once with the wanted rate, poll sck_read as often as you like (each call returns
 * at once with what is waiting), then sck_stop. Start and stop come from one control thread; reads
 * may come from another. The library keeps the most recent 480000 samples; counts are samples,
 * never bytes. */
#ifndef SYSCAP_H
#define SYSCAP_H

#include <stdint.h>

#if defined(SYSCAP_BUILDING)
#define SYSCAP_API __attribute__((visibility("default")))
#else
#define SYSCAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts capture at `sample_rate` samples per second. 0: started or already running; -1: the start
 * failed; -2: no display (output device) to capture. */
SYSCAP_API int32_t sck_start(int32_t sample_rate);

/* Copies up to `max_count` of the oldest waiting samples into `dest` and returns how many it
 * copied; 0 while capture is not running. `dest` must have room for `max_count` samples. */
SYSCAP_API int32_t sck_read(float* dest, int32_t max_count);

/* Ends capture; always 0. */
SYSCAP_API int32_t sck_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSCAP_H */
