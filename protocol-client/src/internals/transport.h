// The WebSocket connection to the agent: one JSON-RPC message per text frame, a receive task
// that fans every incoming text out to the subscribers of a bounded broadcast queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internals/pending.h"  // AsyncMutex
#include "internals/wakeup.h"
#include "acp/error.h"

namespace acp::internals {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

// One frame as a subscriber reads it.
struct Frame {
  std::string text;
  // Frames this subscriber lost just before this one because it fell a whole queue behind.
  std::uint64_t missed = 0;
};

inline constexpr std::size_t kFrameQueueCapacity = 1024;

// A subscriber's view of the incoming frames: every frame that arrives after it subscribed, in
// order. Once the connection has ended (or the subscription is closed) and the frames already
// held have been read, reads answer std::nullopt.
class FrameSubscription {
 public:
  FrameSubscription();
  ~FrameSubscription();

  // Waits for the next frame; std::nullopt when closed and drained.
  awaitable<std::optional<Frame>> next();
  // The next frame if one is held.
  std::optional<Frame> try_next();

  enum class WaitResult { Ready, Closed, TimedOut };
  // Waits until a frame is held (Ready), the subscription is closed and drained (Closed) or the
  // deadline passes (TimedOut). Takes nothing; follow with try_next().
  awaitable<WaitResult> wait_until(std::chrono::steady_clock::time_point deadline);

  // Ends the subscription at once; frames still held are discarded.
  void close();
  bool closed() const;

  // A lossless subscription is never a queue behind: the receive task waits for it to make
  // room instead of dropping its oldest frames (the message handler's subscription).
  void set_lossless() { lossless_ = true; }

  // Used by the queue. False: a lossless subscription is full; wait_space() and retry.
  bool push(std::shared_ptr<const std::string> text);
  awaitable<void> wait_space();
  void finish();  // no further frames; frames held stay readable

 private:
  // wait_until's own wait, run on a strand of its own (sorvanti/own_strand.h).
  awaitable<WaitResult> wait_here(std::chrono::steady_clock::time_point deadline);

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> frames_;
  std::uint64_t missed_ = 0;
  bool finished_ = false;
  bool discarded_ = false;
  bool lossless_ = false;
  Wakeup signal_;  // a frame came, or the subscription ended
  Wakeup space_;   // a lossless subscription made room
};

// Where the receive task puts each text; safe for one sender and many subscribers.
class FrameBroadcast {
 public:
  std::shared_ptr<FrameSubscription> subscribe(bool lossless = false);
  // Dropped when nobody is subscribed. Waits while a lossless subscriber is full.
  awaitable<void> send(std::string text);
  // Tells every current subscriber that no further frame will come.
  void finish_all();
  std::size_t subscriber_count();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<FrameSubscription>> subs_;
};

class WebSocketTransport : public std::enable_shared_from_this<WebSocketTransport> {
 public:
  // ws:// or wss:// (certificates verified; wss without a port means 443). No network yet.
  static std::shared_ptr<WebSocketTransport> create(std::string url,
                                                    std::chrono::milliseconds timeout);
  ~WebSocketTransport();

  const std::string& url() const { return url_; }

  // A new receiving end of the incoming queue. Subscribe before connect() to see the very
  // first frame the peer sends after the upgrade.
  std::shared_ptr<FrameSubscription> subscribe(bool lossless = false);

  // Opens the connection within the time-out and starts the receive task on the calling
  // coroutine's executor.
  awaitable<VResult<void>> connect();
  // Writes one text frame; writes are serialised.
  awaitable<VResult<void>> send(std::string text);
  // Writes a JSON-RPC message as compact text (logged at DEBUG with secrets hidden).
  awaitable<VResult<void>> send_json(const nlohmann::json& message);
  // Sends a close frame (bounded wait), ends the receive task. Always succeeds.
  awaitable<void> close();
  // Same, without waiting: for destructors.
  void close_detached();

  bool is_open() const { return connected_->load(); }

  // Test hook: the number of subscriptions still alive.
  std::size_t subscriber_count() { return incoming_->subscriber_count(); }

  struct Impl;

 private:
  WebSocketTransport(std::string url, std::chrono::milliseconds timeout);

  std::string url_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<FrameBroadcast> incoming_;
  AsyncMutex writer_lock_;
  std::mutex impl_mu_;
  std::shared_ptr<Impl> impl_;  // the live connection, if any
};

// ---- log helpers shared by the client's modules ----------------------------------------

// A copy fit for a log line: MCP server "env" values, "api_key" and "methodInfo" are
// hidden, long strings cut.
nlohmann::json redact_for_log(const nlohmann::json& value);
// Raw text cut to a length fit for a log line.
std::string truncate_for_log(std::string_view text);

// Debug form of a duration as the texts print it: "30s", "2s", "1.5s", "250ms".
std::string duration_debug(std::chrono::milliseconds d);

}  // namespace acp::internals
