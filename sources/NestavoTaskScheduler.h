// The event loop of the RTSP buffer thread: readable-socket handlers and
// delayed tasks, run one step at a time so that the thread can look at its
// stop request between steps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/net/socket.h"

class NestavoTaskScheduler {
 public:
  using Handler = std::function<void()>;
  using TaskToken = uint64_t;

  // The longest a step waits for something to happen, in microseconds.
  static constexpr unsigned kMaxStepWaitMicroseconds = 1000000;

  static NestavoTaskScheduler* createNew() { return new NestavoTaskScheduler(); }
  virtual ~NestavoTaskScheduler();
  NestavoTaskScheduler(const NestavoTaskScheduler&) = delete;
  NestavoTaskScheduler& operator=(const NestavoTaskScheduler&) = delete;

  // Calls `handler` in a step whenever `socket` is readable; an empty
  // handler removes the socket.
  void setBackgroundHandling(platform::net::SocketHandle socket, Handler handler);
  void disableBackgroundHandling(platform::net::SocketHandle socket) { setBackgroundHandling(socket, nullptr); }

  // Runs `task` in the first step that starts `microseconds` from now or
  // later. Tokens are never 0.
  TaskToken scheduleDelayedTask(int64_t microseconds, Handler task);
  // Cancels a task that has not run yet and sets the token to 0.
  void unscheduleDelayedTask(TaskToken& token);

  // Waits at most `maxDelayMicroseconds` (less when a task is due earlier)
  // for a readable socket, then runs the handlers of the readable sockets
  // and every task that is due.
  void SingleStep(unsigned maxDelayMicroseconds);
  // Exactly one step of at most kMaxStepWaitMicroseconds; the buffer thread
  // loops over it itself, so no watch variable is kept.
  void doEventLoop() { SingleStep(kMaxStepWaitMicroseconds); }

  // The monotonic clock that tasks and arrival times are measured on.
  static uint64_t NowMicroseconds();

 protected:
  NestavoTaskScheduler() = default;

 private:
  struct Task {
    uint64_t due;
    Handler task;
  };
  std::map<platform::net::SocketHandle, Handler> m_sockets;
  std::map<TaskToken, Task> m_tasks;
  TaskToken m_nextToken = 1;
};
