#pragma once

// A thread that runs posted work one piece at a time, in the order posted:
// what a host does in answer to a filter's callback must not run on the
// filter's thread that called it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace host {

class CSerialWorker {
 public:
  CSerialWorker() : m_thread([this] { Run(); }) {}
  // Runs what is still posted, then ends the thread.
  ~CSerialWorker() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  CSerialWorker(const CSerialWorker&) = delete;
  CSerialWorker& operator=(const CSerialWorker&) = delete;

  void Post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_queue.push_back(std::move(work));
    }
    m_changed.notify_all();
  }
  // Waits until everything posted has run.
  void Drain() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return m_queue.empty() && !m_busy; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_changed.wait(lock, [&] { return m_quit || !m_queue.empty(); });
      if (m_queue.empty()) return;
      std::function<void()> work = std::move(m_queue.front());
      m_queue.pop_front();
      m_busy = true;
      lock.unlock();
      work();
      lock.lock();
      m_busy = false;
      m_changed.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_queue;
  bool m_busy = false;
  bool m_quit = false;
  std::thread m_thread;  // last: it starts once the rest is set up
};

}  // namespace host
