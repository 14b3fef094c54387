#ifndef _WIN32
#include "platform/win32/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace {
thread_local int t_priority = THREAD_PRIORITY_NORMAL;
}

uintptr_t _beginthread(void (*start)(void*), unsigned, void* arg) {
  try {
    std::thread([start, arg] { start(arg); }).detach();
    return 1;
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return static_cast<uintptr_t>(-1);
  }
}

DWORD GetCurrentThreadId() {
  thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
  return id;
}

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

BOOL SetThreadPriority(HANDLE, int priority) {
  t_priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE) { return t_priority; }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
#endif
