// JSON-RPC request numbering and the wait for a request's reply.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internals/transport.h"
#include "acp/error.h"

namespace acp::internals {

class ProtocolState {
 public:
  ~ProtocolState();
  ProtocolState(std::shared_ptr<WebSocketTransport> transport,
                std::shared_ptr<FrameSubscription> receiver, std::chrono::milliseconds timeout,
                SharedTables tables);

  const std::shared_ptr<WebSocketTransport>& transport() const { return transport_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  std::uint64_t next_request_id() { return next_id_.fetch_add(1) + 1; }

  // Takes the next id, writes the request envelope, answers the id.
  awaitable<VResult<std::uint64_t>> send_request(std::string method, nlohmann::json params);
  // Sends with a given id (taken earlier with next_request_id()).
  awaitable<VResult<void>> send_request_with_id(std::uint64_t id, std::string method,
                                                nlohmann::json params);

  // The next text of the set-up receiver, waiting at most until the deadline.
  awaitable<VResult<std::string>> receive_message(std::chrono::steady_clock::time_point deadline);

  // The "result" of the reply that carries `id`; frames before it are dropped. Bounded by the
  // time-out; the method name serves the time-out text.
  awaitable<VResult<nlohmann::json>> wait_for_response(std::uint64_t id, std::string method);

  // send_request + wait_for_response.
  awaitable<VResult<nlohmann::json>> request(std::string method, nlohmann::json params);

  // Waits until a frame that is exactly "//ready" (after trimming) arrives, within `bound`.
  awaitable<VResult<void>> wait_for_ready(std::chrono::milliseconds bound);

  // The set-up receiver's lock: held while a wait takes texts.
  AsyncMutex& receiver_lock() { return receiver_lock_; }

 private:
  std::shared_ptr<WebSocketTransport> transport_;
  std::shared_ptr<FrameSubscription> receiver_;
  AsyncMutex receiver_lock_;
  std::atomic<std::uint64_t> next_id_{0};
  std::chrono::milliseconds timeout_;
  SharedTables tables_;
  // Ids of finished waits. The message handler may still have their replies queued, so the
  // turn tracker forgets them only much later (and when the connection's state goes).
  std::mutex finished_mu_;
  std::deque<std::uint64_t> finished_ids_;
  void finish_wait(std::uint64_t id);  // the turn tracker learns which replies a waiter reads
};

// Trims ASCII and Unicode white space at both ends.
std::string_view trim_frame(std::string_view text);

}  // namespace acp::internals
