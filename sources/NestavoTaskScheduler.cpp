#include "sources/NestavoTaskScheduler.h"

#include <chrono>

NestavoTaskScheduler::~NestavoTaskScheduler() = default;

uint64_t NestavoTaskScheduler::NowMicroseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void NestavoTaskScheduler::setBackgroundHandling(platform::net::SocketHandle socket, Handler handler) {
  if (handler) {
    m_sockets[socket] = std::move(handler);
  } else {
    m_sockets.erase(socket);
  }
}

NestavoTaskScheduler::TaskToken NestavoTaskScheduler::scheduleDelayedTask(int64_t microseconds, Handler task) {
  const TaskToken token = m_nextToken++;
  m_tasks[token] = Task{NowMicroseconds() + static_cast<uint64_t>(microseconds > 0 ? microseconds : 0), std::move(task)};
  return token;
}

void NestavoTaskScheduler::unscheduleDelayedTask(TaskToken& token) {
  m_tasks.erase(token);
  token = 0;
}

void NestavoTaskScheduler::SingleStep(unsigned maxDelayMicroseconds) {
  uint64_t wait = maxDelayMicroseconds;
  const uint64_t now = NowMicroseconds();
  for (const auto& [token, task] : m_tasks) {
    const uint64_t left = task.due > now ? task.due - now : 0;
    if (left < wait) wait = left;
  }

  std::vector<platform::net::PollItem> items;
  items.reserve(m_sockets.size());
  for (const auto& entry : m_sockets) items.push_back(platform::net::PollItem{entry.first, false});
  // Rounded up, so that a task due in 300 us does not spin through 0 ms polls.
  const int timeoutMs = static_cast<int>((wait + 999) / 1000);
  if (platform::net::WaitReadable(items.data(), items.size(), timeoutMs) > 0) {
    for (const platform::net::PollItem& item : items) {
      if (!item.ready) continue;
      // A handler may remove sockets (its own or others'): look it up anew.
      auto it = m_sockets.find(item.socket);
      if (it == m_sockets.end()) continue;
      Handler handler = it->second;
      handler();
    }
  }

  // Due tasks run in the order they were scheduled; a task may schedule others,
  // which wait for a later step.
  const uint64_t after = NowMicroseconds();
  std::vector<TaskToken> due;
  for (const auto& [token, task] : m_tasks) {
    if (task.due <= after) due.push_back(token);
  }
  for (TaskToken token : due) {
    auto it = m_tasks.find(token);
    if (it == m_tasks.end()) continue;
    Handler task = std::move(it->second.task);
    m_tasks.erase(it);
    task();
  }
}
