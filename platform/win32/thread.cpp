/*
 * Runs threads on std::thread behind Windows-style calls. CreateThread gives the new thread and
 * its handle object shared ownership of one ThreadState, so either may go first. The thread stores
 * its exit code there and then signals the event, which waits and GetExitCodeThread look at
 * through the handle. Threads from _beginthread are detached and leave nothing to wait on.
 */
#ifndef _WIN32
#include "platform/win32/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/win32/sync.h"

namespace {
// Each thread has its own copy, so the priority calls need no lock and act on the calling thread
// whatever handle they get.
thread_local int t_priority = THREAD_PRIORITY_NORMAL;
}

uintptr_t _beginthread(void (*start)(void*), unsigned, void* arg) {
  try {
    std::thread([start, arg] { start(arg); }).detach();
    // No handle exists for a detached thread; 1 merely differs from the failure value -1.
    return 1;
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return static_cast<uintptr_t>(-1);
  }
}

DWORD GetCurrentThreadId() {
  // Initialised once per thread, so later calls skip the system call.
  thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
  return id;
}

// A marker value, not the address of an object, so it must not be dereferenced.
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

BOOL SetThreadPriority(HANDLE, int priority) {
  t_priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE) { return t_priority; }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

namespace {

// What the thread and its handle share: the handle may be closed while the
// thread still runs.
struct ThreadState {
  ThreadState() : finished(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ThreadState() { CloseHandle(finished); }
  HANDLE finished;
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

struct ThreadObject : platform::SignalSource {
  std::shared_ptr<ThreadState> state;
  std::thread thread;
  HANDLE SignalEvent() const override { return state->finished; }
  ~ThreadObject() override {
    // Destroying a joinable std::thread ends the program, so every path past this test joins or
    // detaches. A thread that failed to start is not joinable.
    if (!thread.joinable()) return;
    // A thread that has signalled its end is joined; a running one, or the
    // thread closing its own handle, is left to finish by itself.
    if (WaitForSingleObject(state->finished, 0) == WAIT_OBJECT_0 && thread.get_id() != std::this_thread::get_id())
      thread.join();
    else
      thread.detach();
  }
};

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                    LPDWORD threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* object = new ThreadObject;
  object->state = std::make_shared<ThreadState>();
  std::promise<DWORD> started;
  std::future<DWORD> id = started.get_future();
  try {
    object->thread = std::thread([state = object->state, start, parameter, started = std::move(started)]() mutable {
      // Publishes the id first, because CreateThread blocks on it before returning.
      started.set_value(GetCurrentThreadId());
      const DWORD code = start(parameter);
      // The code is stored before the event is set, so a waiter that wakes up reads the final
      // value and not STILL_ACTIVE.
      state->exitCode = code;
      SetEvent(state->finished);
    });
  } catch (const std::system_error&) {
    delete object;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const DWORD tid = id.get();
  if (threadId) *threadId = tid;
  return object;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  // The cast turns away handles of other kinds, such as events.
  auto* object = platform::IsValidHandle(thread) ? dynamic_cast<ThreadObject*>(thread) : nullptr;
  if (object == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = object->state->exitCode.load();
  return TRUE;
}
#endif
