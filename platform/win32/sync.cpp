/*
 * Builds critical sections on recursive mutexes, and events with single and multiple waits on one
 * shared mutex and condition variable. SetEvent raises a flag under that mutex and wakes the
 * waiters; each then tests its own events under the same mutex and sleeps on if they do not
 * satisfy it. A critical section must be initialized before it is entered, and deleted only when
 * no thread holds it.
 */
#ifndef _WIN32
#include "platform/win32/sync.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

// A recursive mutex lets the owning thread enter again, as on Windows; it must leave as many times
// as it entered.
void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex; }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<std::recursive_mutex*>(cs->impl);
  cs->impl = nullptr;
}
void EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return static_cast<std::recursive_mutex*>(cs->impl)->try_lock() ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }

namespace {

// All events share one mutex and condition variable. That makes waits on
// several events at once simple and exact; events are few and rarely set,
// so the shared wake-ups cost nothing that matters.
// Both are never destroyed: a detached thread may still set an event while
// the process runs its exit handlers.
std::mutex& EventMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& EventChanged() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// Once the event exists, signalled is read and written under EventMutex; manualReset is fixed at
// creation and needs no lock.
struct EventObject : PlatformObject {
  EventObject(bool manual, bool initial) : manualReset(manual), signalled(initial) {}
  bool manualReset;
  bool signalled;
};

// Accepts an event or an object that owns one, and gives null for other handles. The pointer is
// borrowed, so the handle must stay open while it is in use.
EventObject* AsEvent(HANDLE h) {
  if (!platform::IsValidHandle(h)) return nullptr;
  if (auto* e = dynamic_cast<EventObject*>(h)) return e;
  if (auto* source = dynamic_cast<platform::SignalSource*>(h)) return dynamic_cast<EventObject*>(source->SignalEvent());
  return nullptr;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
  return new EventObject(manualReset != FALSE, initialState != FALSE);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
  return new EventObject(manualReset != FALSE, initialState != FALSE);
}

BOOL SetEvent(HANDLE event) {
  EventObject* e = AsEvent(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(EventMutex());
    e->signalled = true;
  }
  // Waking a single thread would not do: with one shared condition variable it might be waiting
  // for a different event.
  EventChanged().notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  EventObject* e = AsEvent(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(EventMutex());
  e->signalled = false;
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  EventObject* events[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    events[i] = AsEvent(handles[i]);
    if (!events[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // Returns the index of the satisfied wait, or -1; consumes auto-reset events.
  auto ready = [&]() -> long {
    if (waitAll) {
      // All events are checked before the first is reset, so an unsatisfied wait takes nothing:
      // with A set and B not, A stays set.
      for (DWORD i = 0; i < count; ++i)
        if (!events[i]->signalled) return -1;
      for (DWORD i = 0; i < count; ++i)
        if (!events[i]->manualReset) events[i]->signalled = false;
      return 0;
    }
    // The lowest signalled index wins and only that event is reset; others set at the same time
    // remain for later waits.
    for (DWORD i = 0; i < count; ++i) {
      if (events[i]->signalled) {
        if (!events[i]->manualReset) events[i]->signalled = false;
        return static_cast<long>(i);
      }
    }
    return -1;
  };

  std::unique_lock<std::mutex> lock(EventMutex());
  // Tested before the timeout is looked at, so a wait of 0 milliseconds can succeed and serves as
  // a poll.
  long index = ready();
  if (index >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(index);
  if (milliseconds == 0) return WAIT_TIMEOUT;
  if (milliseconds == INFINITE) {
    // The predicate stores the index because ready() may reset the event it finds; calling it
    // again afterwards could miss that event.
    EventChanged().wait(lock, [&] { return (index = ready()) >= 0; });
    return WAIT_OBJECT_0 + static_cast<DWORD>(index);
  }
  // A fixed deadline keeps wake-ups for other events from extending the wait, and the steady clock
  // ignores changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  if (EventChanged().wait_until(lock, deadline, [&] { return (index = ready()) >= 0; }))
    return WAIT_OBJECT_0 + static_cast<DWORD>(index);
  return WAIT_TIMEOUT;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}
#endif
