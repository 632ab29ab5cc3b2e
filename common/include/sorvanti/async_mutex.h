// A mutex for coroutines: waiting for it suspends the task, never the thread. The one
// asynchronous lock of the program (the engine's registry, the protocol client's writer and
// receiver locks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <optional>

namespace sv {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  // Waits for the lock; a wait that is cancelled throws (boost::system::system_error) and
  // takes nothing.
  boost::asio::awaitable<Guard> lock();
  // Takes the lock only when it is free at once.
  std::optional<Guard> try_lock();

 private:
  void release();
  // One slot: holding the lock means the slot is full.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace sv
