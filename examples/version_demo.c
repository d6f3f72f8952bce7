/* Prints the library's version, then initialises and terminates it. */
#include <hublane/hublane.h>
#include <hublane/hl_bluetooth.h>
#include <hublane/iomodule.h>
#include <hublane/tracelog.h>

#include <stdio.h>

/* Exits with 0 only if all three library calls return HL_OK; a failed HL_Initialize returns
   without calling HL_Terminate. */
int main(void)
{
    HL_WCHAR wide[16];
    char text[16];
    HL_RESULT result;
    unsigned i;

    /* The capacity counts HL_WCHAR elements, here 16, not bytes. */
    result = HLS_GetVersion(wide, (uint32_t)(sizeof(wide) / sizeof(wide[0])));
    if (result != HL_OK) {
        fprintf(stderr, "HLS_GetVersion failed: %s (0x%08lx)\n", HL_ResultName(result), (unsigned long)result);
        return 1;
    }
    /* Copies at most 15 characters, so index 15 stays free for the terminator; the cast preserves
       only characters that fit a char. */
    for (i = 0; i < sizeof(text) - 1 && wide[i] != 0; ++i) {
        text[i] = (char)wide[i];
    }
    text[i] = '\0';
    printf("Hublane version %s\n", text);

    result = HL_Initialize();
    printf("HL_Initialize: %s\n", HL_ResultName(result));
    if (result != HL_OK) {
        return 1;
    }
    result = HL_Terminate();
    printf("HL_Terminate: %s\n", HL_ResultName(result));
    return result == HL_OK ? 0 : 1;
}
