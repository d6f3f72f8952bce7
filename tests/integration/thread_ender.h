/* An application callback written in C that ends the thread it runs on,
 * as a language runtime does with a foreign thread that calls into it
 * while the runtime shuts down. */
#ifndef HUBLANE_TESTS_THREAD_ENDER_H
#define HUBLANE_TESTS_THREAD_ENDER_H

#include <hublane/hublane.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user data of ThreadEnderCallback. */
typedef struct ThreadEnder {
    /* Asked first on every call, unless null: nonzero ends the thread with
     * pthread_exit, zero lets the callback return HL_OK. */
    int (*decide)(void* context, uint32_t eventCode);
    void* context;
} ThreadEnder;

HL_RESULT ThreadEnderCallback(uint32_t eventCode, uint32_t paramCount, const uint32_t* params, uint32_t dataLength,
                              const void* data, void* userData);

#ifdef __cplusplus
}
#endif

#endif
