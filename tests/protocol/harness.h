// Drives the message handler over scripted frames and records what it answers and sends.
#pragma once

#include <boost/asio.hpp>

#include <deque>
#include <string>
#include <vector>

#include "internals/dispatch.h"

namespace inbound {

using json = nlohmann::json;
namespace vi = acp::internals;

// The tables, the queue and the recorded answers live as long as the harness, while each run gets
// a new handler state and io_context. That is how a request from one run can still be pending in
// the next.
struct Harness {
  vi::SharedTables tables = vi::make_pending_tables();
  acp::MessageQueuePair queue = acp::make_message_queue();
  std::vector<std::string> answers;
  std::optional<vi::FileHandler> file_handler;

  vi::MessageHandlerState state() {
    vi::MessageHandlerState s;
    // The writer captures this, so the harness must stay in place while a state made here is in
    // use.
    s.write = [this](const json& frame) -> boost::asio::awaitable<acp::VResult<void>> {
      answers.push_back(frame.dump());
      co_return acp::VResult<void>{};
    };
    s.message_sender = queue.sender;
    s.tables = tables;
    s.file_handler = file_handler;
    return s;
  }

  // Feeds the frames to a fresh handler task and runs it until the frames run out.
  void run(std::vector<std::string> frames) {
    // The queue is shared, so copies of the source continue where the last one stopped instead of
    // replaying frames.
    auto items = std::make_shared<std::deque<std::string>>(frames.begin(), frames.end());
    vi::FrameSource source = [items]() -> boost::asio::awaitable<vi::FrameItem> {
      vi::FrameItem item;
      if (items->empty()) {
        // Reporting the end as Closed stops the handler loop; without it run() would not return.
        item.kind = vi::FrameItem::Kind::Closed;
      } else {
        item.text = std::move(items->front());
        items->pop_front();
      }
      co_return item;
    };
    boost::asio::io_context io;
    auto s = state();
    s.blocking = io.get_executor();  // file requests run their blocking work here
    boost::asio::co_spawn(io, vi::run_client_loop(source, std::move(s)), boost::asio::detached);
    io.run();
  }

  std::vector<acp::Message> messages() {
    // Empties the queue, so a second call returns only newer messages.
    std::vector<acp::Message> out;
    while (auto m = queue.receiver.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Calls make to get a coroutine and runs it to its end. The future passes on the result or
  // rethrows its exception, and use_future needs a result type with a default constructor.
  template <class F>
  auto run_coro(F make) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
    io.run();
    return fut.get();
  }
};

inline std::string notify(const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
}
// The id is JSON, so tests can use numbers and strings alike.
inline std::string request(const json& id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}
inline std::string update(const json& u) {
  return notify("session/update", json{{"sessionId", "s1"}, {"update", u}});
}

}  // namespace inbound
