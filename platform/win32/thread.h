// Threads started through the C run-time, thread identifiers, priorities
// and Sleep.
#pragma once

#include "platform/win32/types.h"

#ifdef _WIN32
#include <process.h>
#else
// Starts a detached thread running start(arg); returns (uintptr_t)-1 when
// the thread cannot be started. The stack size is the default.
uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arg);

// A stable numeric identifier of the calling thread (the kernel's thread id).
DWORD GetCurrentThreadId();

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15

// The pseudo handle of the calling thread.
HANDLE GetCurrentThread();
// Best effort: the priority is remembered per thread but the scheduler is
// not changed, since raising priorities needs privileges on Linux.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

void Sleep(DWORD milliseconds);

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define STILL_ACTIVE 259L

// Starts a thread running start(parameter). The handle is signalled when the
// thread ends (WaitForSingleObject joins it); CloseHandle on a running
// thread lets it run on. Flags and stack size are ignored. *threadId, when
// given, receives the new thread's GetCurrentThreadId.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId);
// STILL_ACTIVE while the thread runs, then the value its routine returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
#endif
