// The loopback server's event stream under a fast stream of updates (fw::AppHandle::emit_latest)
// and a page that does not keep up: over a real WebSocket that reads nothing while the updates
// are emitted, then reads them all.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <map>

#include "served_app.h"
#include "sorvanti/framework/app.h"
#include "test_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using fw::json;

class ServeEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("HOME", (tmp_.path() / "home").string());
    data_.emplace("XDG_DATA_HOME", (tmp_.path() / "data").string());
    auto app = fw::Builder().build(fw::Context{}, fw::RunMode::Serve);
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(*app);
    std::string line;
    auto address = served_test::run_and_read_address(app_, run_, line);
    ASSERT_TRUE(address) << line;
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), address->port});
    ws_.handshake("127.0.0.1:" + std::to_string(address->port), "/__events?token=" + address->token);
  }
  void TearDown() override {
    beast::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    if (app_) {
      app_->handle()->exit(0);
      run_.get();
    }
  }

  test_support::TempDir tmp_;
  std::optional<test_support::EnvVar> home_, data_;
  std::unique_ptr<fw::App> app_;
  std::future<int> run_;
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

// An update of one stream: its newest piece, as `delta` and as the part's `text`.
json update(const std::string& stream, const std::string& piece) {
  return json{{"properties", {{"delta", piece}, {"part", {{"id", stream}, {"text", piece}}}}}};
}

std::string piece_of(const std::string& stream, int n) {
  std::string p = stream + std::to_string(n) + ":";
  p.resize(1024, static_cast<char>('a' + n % 26));
  return p;
}

}  // namespace

// Two streams of 1 KiB pieces, 40 MiB in all with `delta` and `text`, emitted while the page
// reads nothing: one event behind the other, they would be far more than the server lets wait
// for a page, which it would then cut off. Waiting updates of a stream become one instead, and
// the page still gets every piece of each stream, in order, with every other event in its place.
// (The 40 MiB are what it takes to pass the server's limit with the socket's buffers full: about
// 7 s of CPU in the Release build and 40 s with the sanitizers.)
TEST_F(ServeEvents, UpdatesOfAStreamWaitingForASlowPageBecomeOneAndNothingIsCut) {
  auto app = app_->handle();
  constexpr int kPieces = 10000;
  const std::vector<std::string> streams = {"a", "b"};
  auto latest_of = [](const std::string& stream) {
    return fw::LatestOf{stream, {json::json_pointer("/properties/delta"), json::json_pointer("/properties/part/text")}};
  };
  std::map<std::string, std::string> sent_before_middle, sent;
  app->emit("first", json{{"n", 1}});
  for (int half = 0; half < 2; ++half) {
    if (half == 1) {
      sent_before_middle = sent;
      app->emit("middle", json{{"n", 2}});
    }
    for (int n = half * kPieces / 2; n < (half + 1) * kPieces / 2; ++n) {
      for (const auto& stream : streams) {
        const std::string piece = piece_of(stream, n);
        sent[stream] += piece;
        app->emit_latest("update", update(stream, piece), latest_of(stream));
      }
    }
  }
  app->emit("last", json{{"n", 3}});

  // Now the page reads, until the last event.
  std::vector<std::string> order;
  std::map<std::string, std::string> deltas, texts, before_middle;
  std::size_t updates = 0;
  for (;;) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    ASSERT_FALSE(ec) << "the event stream was cut after " << order.size() << " events: " << ec.message();
    json frame = json::parse(beast::buffers_to_string(buf.data()));
    const std::string event = frame["event"];
    if (event != "update") {
      order.push_back(event);
      if (event == "middle") before_middle = deltas;
      if (event == "last") break;
      continue;
    }
    ++updates;
    const json& props = frame["payload"]["properties"];
    const std::string stream = props["part"]["id"];
    deltas[stream] += props["delta"].get<std::string>();
    texts[stream] += props["part"]["text"].get<std::string>();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "middle", "last"}));
  for (const auto& stream : streams) {
    EXPECT_TRUE(deltas[stream] == sent[stream]) << "stream " << stream << ": the pieces came whole and in order";
    EXPECT_TRUE(texts[stream] == sent[stream]) << "stream " << stream;
    EXPECT_TRUE(before_middle[stream] == sent_before_middle[stream])
        << "stream " << stream << ": what was emitted before the middle event came before it, and nothing after";
  }
  // Far fewer events than updates reached the page: what waited was joined.
  EXPECT_LT(updates, static_cast<std::size_t>(kPieces) * streams.size() / 10);
}
