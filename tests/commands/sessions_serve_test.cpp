// The session events reach the page over the loopback server (--serve): the page's event
// WebSocket receives "session:status", "message:part:updated", "todo:updated" and
// "permission:asked" with the payloads the program emitted, while the page drives the session
// with commands over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <regex>

#include "serve_call.h"
#include "served_app.h"

#include "session_fixture.h"

namespace sessions_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Records the same events at two points: emitted_ is filled by a subscription inside the program,
// frames_ by a thread reading the page's WebSocket. The test compares the two lists, so a lost,
// reordered or altered event shows up as a difference.
class ServedSession : public ::testing::Test {
 protected:
  // The directories and environment variables are set before the app is built, so that
  // setup_sessions already runs under the temporary root.
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "workspace");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    agent_ = std::make_unique<test_support::FakeAgent>();
    sv::logging::LogOptions options;
    options.console = false;
    options.read_environment = false;
    options.filter = "info";
    fw::Builder b;
    b.setup([options](fw::AppHandle& app) { return setup_sessions(app, options); });
    b.invoke_handler(sorvanti::commands::invoke_handler);
    auto app = b.build(fw::Context{}, fw::RunMode::Serve);
    // A fatal failure here skips the test body but not TearDown, which therefore checks app_
    // before using it.
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(*app);

    // The address line on standard output names the address and the token.
    std::string line;
    auto address = served_test::run_and_read_address(app_, run_, line);
    ASSERT_TRUE(address) << line;
    port_ = address->port;
    token_ = address->token;
    auto handle = app_->handle();
    // The callback captures this, so it has to be unsubscribed before the fixture goes away. It
    // takes the lock because the test thread reads emitted_ as well.
    sink_ = handle->subscribe_events([this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex_);
      emitted_.push_back(json{{"event", name}, {"payload", payload}});
    });
  }

  // The order matters: the reader is joined first, then the sink is removed, the app is told to
  // exit and its run result is awaited. Only then is the store closed and the app released.
  void TearDown() override {
    if (ws_) {
      // Shutting the socket down wakes the reader's blocking read.
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
    if (reader_.joinable()) reader_.join();
    if (app_) {
      app_->handle()->unsubscribe_events(sink_);
      app_->handle()->exit(0);
      run_.get();
      if (auto store = app_->handle()->try_state<sorvanti::velka::VelkaStore>()) store->close();
      app_.reset();
    }
    sv::logging::shutdown_logging();
  }

  // Opens the page's event stream and collects its frames on a thread of its own.
  void open_events() {
    ws_ = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io_);
    beast::get_lowest_layer(*ws_).connect({asio::ip::make_address("127.0.0.1"), port_});
    ws_->handshake("127.0.0.1:" + std::to_string(port_), "/__events?token=" + token_);
    reader_ = std::thread([this] {
      for (;;) {
        // A fresh buffer for each read keeps one message's bytes out of the next parse.
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_->read(buf, ec);
        if (ec) return;
        // The lock is taken only after the blocking read returns, so the test thread can look at
        // frames_ while the reader waits.
        std::lock_guard lock(mutex_);
        frames_.push_back(json::parse(beast::buffers_to_string(buf.data())));
      }
    });
  }

  json invoke(const std::string& command, const json& args) {
    return json::parse(test_support::serve_call(port_, token_, command, args.dump()).text);
  }

  // Returns a copy made under the lock, so callers can iterate while the reader keeps appending.
  std::vector<json> frames(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& f : frames_)
      if (f["event"] == event) out.push_back(f);
    return out;
  }
  std::vector<json> emitted(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& f : emitted_)
      if (f["event"] == event) out.push_back(f);
    return out;
  }
  // The count runs over the whole connection and is never reset, so the second turn is awaited
  // with 2, not 1.
  bool idle_frames(std::size_t count) {
    std::size_t n = 0;
    for (const auto& f : frames("session:status"))
      if (f["payload"]["status"]["type"] == "idle") ++n;
    return n >= count;
  }

  test_support::TempDir tmp_;
  fs::path root_;
  std::unique_ptr<test_support::FakeAgent> agent_;
  std::unique_ptr<fw::App> app_;
  std::future<int> run_;
  unsigned short port_ = 0;
  std::string token_;
  std::uint64_t sink_ = 0;
  asio::io_context io_;
  // Declared after io_, so it is destroyed before the context it uses.
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> ws_;
  // Must be joined before destruction, since destroying a joinable std::thread terminates the
  // process.
  std::thread reader_;
  std::mutex mutex_;
  std::vector<json> frames_;
  std::vector<json> emitted_;
};

TEST_F(ServedSession, TheFourSessionEventsReachThePage) {
  // The stream is opened before the session exists, so that its first events are not missed.
  open_events();
  auto created = invoke("velka_session_create",
                        {{"input", {{"directory", (root_ / "workspace").string()}, {"baseUrl", agent_->url()}}}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string id = created["value"]["id"];

  ASSERT_EQ(invoke("velka_prompt", {{"sessionId", id}, {"text", "plan"}, {"files", nullptr}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return idle_frames(1); }, std::chrono::seconds(20)));
  ASSERT_EQ(invoke("velka_prompt", {{"sessionId", id}, {"text", "permission"}, {"files", nullptr}})["ok"], true);
  // The turn cannot go idle until the request is answered, so the test waits for the question
  // before replying.
  ASSERT_TRUE(wait_until([&] { return !frames("permission:asked").empty(); }, std::chrono::seconds(20)));
  auto answered = invoke("velka_permission_respond", {{"requestId", "1001"}, {"optionId", "proceed_once"}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  ASSERT_TRUE(wait_until([&] { return idle_frames(2); }, std::chrono::seconds(20)));

  // Every event the program emitted reached the page, in order and with the same payload.
  for (const std::string event : {"session:status", "message:part:updated", "todo:updated", "permission:asked"}) {
    // Frames cross a socket and may lag behind the emitted list, so the sizes must match before
    // the contents are compared. Filtering by name means order is checked within each event kind,
    // not between kinds.
    ASSERT_TRUE(wait_until([&] { return frames(event).size() == emitted(event).size(); })) << event;
    // Two empty lists would compare equal, so this keeps the comparison from passing on nothing.
    EXPECT_FALSE(frames(event).empty()) << event;
    EXPECT_EQ(frames(event), emitted(event)) << event;
  }
  EXPECT_EQ(frames("permission:asked")[0]["payload"]["properties"]["permission"]["sessionId"], id);
  EXPECT_EQ(frames("todo:updated")[0]["payload"]["sessionId"], id);
  EXPECT_EQ(frames("todo:updated")[0]["payload"]["properties"]["todos"].size(), 3u);
}

}  // namespace
}  // namespace sessions_test
