/* libTessary: the on-device AI bridge. Language-model sessions with streamed or whole replies,
 * and speech-session entry points. Plain C functions; texts are NUL-terminated UTF-8; handles are
 * opaque and valid from their create call to their destroy call; a returned text belongs to the
 * caller and is freed with ai_free_string; status results are 0 for success. */
#ifndef TESSARY_H
#define TESSARY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARY_API __attribute__((visibility("default")))

typedef void* ai_session_t;
/* A piece of a streamed reply; `is_final` is 1 exactly once, with an empty text, at its end. */
typedef void (*ai_token_callback)(const char* token, int32_t is_final, void* context);
typedef void (*ai_error_callback)(const char* message, void* context);
typedef void (*ai_transcript_callback)(const char* text, double start, double duration, int32_t is_final,
                                       void* context);

/* 0 available, 1 device not eligible (or any other reason), 2 not enabled, 3 model not ready. */
TESSARY_API int32_t ai_llm_check_availability(void);
TESSARY_API ai_session_t ai_llm_create_session(const char* instructions);
TESSARY_API void ai_llm_destroy_session(ai_session_t session);
/* Starts a streamed reply and returns 0 at once; -1 for a null session, prompt or token callback.
 * The callbacks are called later from another thread, one at a time. */
TESSARY_API int32_t ai_llm_respond_streaming(ai_session_t session, const char* prompt, ai_token_callback on_token,
                                             ai_error_callback on_error, void* context);
/* Waits up to 60 s for the whole reply; null on failure or time-out. */
TESSARY_API char* ai_llm_respond_sync(ai_session_t session, const char* prompt);
TESSARY_API void ai_llm_cancel(ai_session_t session);

TESSARY_API int32_t ai_speech_check_availability(void);
TESSARY_API int32_t ai_speech_check_assets(void);
TESSARY_API ai_session_t ai_speech_create_session(const char* locale);
TESSARY_API void ai_speech_destroy_session(ai_session_t session);
TESSARY_API int32_t ai_speech_start(ai_session_t session, ai_transcript_callback on_transcript,
                                    ai_error_callback on_error, void* context);
TESSARY_API int32_t ai_speech_feed_audio(ai_session_t session, const float* samples, int32_t count);
TESSARY_API void ai_speech_end_audio(ai_session_t session);
TESSARY_API void ai_speech_stop(ai_session_t session);

TESSARY_API void ai_free_string(char* text);

#ifdef __cplusplus
}
#endif

#endif
