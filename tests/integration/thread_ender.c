/*
 * Asks the user data's decide function, if set, and ends the calling thread unless it answers
 * zero; the user data itself must not be null.
 */
#include "integration/thread_ender.h"

#include <pthread.h>
#include <stddef.h>

HL_RESULT ThreadEnderCallback(uint32_t eventCode, uint32_t paramCount, const uint32_t* params, uint32_t dataLength,
                              const void* data, void* userData)
{
    const ThreadEnder* ender = (const ThreadEnder*)userData;
    (void)paramCount;
    (void)params;
    (void)dataLength;
    (void)data;
    if (ender->decide == NULL || ender->decide(ender->context, eventCode) != 0) {
        pthread_exit(NULL);
    }
    return HL_OK;
}
