/*
 * Flushes all C output streams first, because TerminateProcess skips the normal exit that would
 * flush them.
 */
#include "ProcessEnd.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

int EndProcess(int AStatus)
{
    std::fflush(nullptr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), UINT(AStatus));
#endif
    return AStatus;
}
