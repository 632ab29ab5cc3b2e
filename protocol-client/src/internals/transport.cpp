/*
 * Keeps one WebSocket connection and spreads its incoming texts over per-subscriber queues.
 * connect() resolves, connects and upgrades on a new strand, then starts receive_loop there; each
 * message goes through FrameBroadcast::send into the queues that next(), or wait_until() followed
 * by try_next(), drain. Outgoing text passes through send(), which holds writer_lock_ during the
 * write because Beast allows one write at a time. connected_ and incoming_ are shared with the
 * receive loop, so that loop does not keep the transport itself alive. When reading ends or the
 * transport is closed, connected_ turns false before the subscribers are finished.
 */
#include "utils.h"
#include "sorvanti/utf8.h"
#include "internals/transport.h"
#include "sorvanti/fsutil.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "sorvanti/log.h"
#include "sorvanti/own_strand.h"
#include "sorvanti/url.h"

namespace acp::internals {
namespace {
constexpr std::string_view kLogTarget = "velka::internals::transport";

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kCloseBound = std::chrono::seconds(1);
// 67,108,864 bytes. A longer message makes the read fail, which ends receive_loop and with it the
// connection.
constexpr std::size_t kReadMessageMax = 64 * 1024 * 1024;

using sv::utf8::valid_utf8;

// Invalid UTF-8 is replaced instead of raising an exception, so logging a message does not fail
// where the strict dump() in send_json would.
std::string dump_for_log(const nlohmann::json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- log helpers ---------------------------------------------------------------------------

std::string truncate_for_log(std::string_view text) { return utils::truncate_for_log(text, 4096); }

nlohmann::json redact_for_log(const nlohmann::json& value) { return utils::redact_for_log(value); }

// Whole seconds come first, so 0 gives "0s" and 2000 gives "2s"; below a second the value stays in
// milliseconds. Otherwise the remainder is padded to three digits before its trailing zeros go:
// 1050 leaves "050", then "05", and prints "1.05s". Without the padding it would read as 1.5s.
std::string duration_debug(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

// ---- subscriptions -------------------------------------------------------------------------

FrameSubscription::FrameSubscription() = default;
FrameSubscription::~FrameSubscription() = default;

bool FrameSubscription::push(std::shared_ptr<const std::string> text) {
  {
    std::lock_guard lock(mu_);
    // An ended subscription reports the frame as taken. Answering false would leave the sender
    // waiting for room that nobody is going to make.
    if (finished_ || discarded_) return true;
    // With 1024 frames held, a lossy queue drops its oldest and counts it: after the 1025th push
    // the reader gets the second frame with missed = 1. A lossless queue is left untouched, so the
    // sender can retry the same frame.
    if (frames_.size() >= kFrameQueueCapacity) {
      if (lossless_) return false;
      frames_.pop_front();
      ++missed_;
    }
    frames_.push_back(std::move(text));
  }
  signal_.notify();
  return true;
}

awaitable<void> FrameSubscription::wait_space() {
  (void)co_await space_.wait();
}

void FrameSubscription::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  // The state is changed before the notify, so a woken reader already sees finished_. Frames still
  // queued are read first, as closed() stays false until the queue is empty.
  signal_.notify();
}

void FrameSubscription::close() {
  {
    std::lock_guard lock(mu_);
    discarded_ = true;
    finished_ = true;
    frames_.clear();
  }
  signal_.notify();
  // A sender may be parked in wait_space() on this full queue; waking it lets its next push() see
  // finished_ and move on.
  space_.notify();
}

bool FrameSubscription::closed() const {
  std::lock_guard lock(mu_);
  return discarded_ || (finished_ && frames_.empty());
}

std::optional<Frame> FrameSubscription::try_next() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  // The text is copied here because the same string is shared with the other subscribers' queues.
  // The missed count goes out with this frame and restarts at zero.
  Frame f{*frames_.front(), missed_};
  missed_ = 0;
  frames_.pop_front();
  // Only a lossless queue ever makes the sender wait, so only then is there someone to wake.
  if (lossless_) space_.notify();
  return f;
}

awaitable<std::optional<Frame>> FrameSubscription::next() {
  for (;;) {
    if (auto f = try_next()) co_return f;
    if (closed()) co_return std::nullopt;
    // A wake-up promises nothing: the notify may belong to a frame already taken, so the loop
    // checks the queue again. A frame pushed between the checks above and this wait has left its
    // notify behind, and the wait returns at once. An error means cancellation and is thrown to
    // the caller.
    const boost::system::error_code ec = co_await signal_.wait();
    if (ec) throw boost::system::system_error(ec);
  }
}

awaitable<FrameSubscription::WaitResult> FrameSubscription::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // wait_here races two waits against each other, and their completions must not run at the same
  // time on a multi-threaded executor.
  co_return co_await sv::on_own_strand(ex, wait_here(deadline));
}

awaitable<FrameSubscription::WaitResult> FrameSubscription::wait_here(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!frames_.empty() && !discarded_) co_return WaitResult::Ready;
      if (discarded_ || finished_) co_return WaitResult::Closed;
    }
    // Checked after the queue, so a frame already held answers Ready even when the deadline has
    // passed.
    if (std::chrono::steady_clock::now() >= deadline) co_return WaitResult::TimedOut;
    auto r = co_await (signal_.wait() ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer finished first. A frame or the end may have arrived at the same
    // moment, so the state decides once more before TimedOut is returned. Index 0 is a notify and
    // goes round the loop.
    if (r.index() == 1) {
      std::lock_guard lock(mu_);
      if (!frames_.empty() && !discarded_) co_return WaitResult::Ready;
      if (discarded_ || finished_) co_return WaitResult::Closed;
      co_return WaitResult::TimedOut;
    }
  }
}

std::shared_ptr<FrameSubscription> FrameBroadcast::subscribe(bool lossless) {
  auto sub = std::make_shared<FrameSubscription>();
  // Set before the subscription enters subs_, because lossless_ is read by the sender and this
  // write is not under the subscription's lock.
  if (lossless) sub->set_lossless();
  std::lock_guard lock(mu_);
  // Subscribers do not unregister; dead entries are swept out here, which keeps the list from
  // growing with each new subscription.
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  subs_.push_back(sub);
  return sub;
}

awaitable<void> FrameBroadcast::send(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  // Strong references are collected under the lock and used after it is released: the loop below
  // may suspend, and a std::mutex must not be held across a co_await. They also keep each
  // subscriber alive until it has its frame.
  std::vector<std::shared_ptr<FrameSubscription>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& w : subs_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // A full lossless subscriber holds up the subscribers after it and, through receive_loop, the
  // next read from the socket, so the pressure reaches the peer.
  for (auto& s : live) {
    while (!s->push(shared)) co_await s->wait_space();
  }
}

void FrameBroadcast::finish_all() {
  std::vector<std::shared_ptr<FrameSubscription>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& w : subs_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    // The list is emptied, so a later connection on the same transport reaches only those who
    // subscribe after this point.
    subs_.clear();
  }
  for (auto& s : live) s->finish();
}

std::size_t FrameBroadcast::subscriber_count() {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  return subs_.size();
}

// ---- the connection ------------------------------------------------------------------------

struct WebSocketTransport::Impl {
  explicit Impl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  virtual ~Impl() = default;
  asio::strand<asio::any_io_executor> strand;
  // All of these run on the strand.
  virtual awaitable<boost::system::error_code> write(std::string text) = 0;
  virtual awaitable<void> close() = 0;
  virtual awaitable<void> receive_loop(std::shared_ptr<FrameBroadcast> incoming,
                                       std::shared_ptr<std::atomic<bool>> connected) = 0;
};

namespace {

struct Target {
  bool tls = false;
  std::string host;         // what is looked up: an IPv6 address without brackets
  std::string port;
  std::string host_header;  // the host, with the port when it is not the default
  std::string path;         // with the query
  std::string log_text;     // without credentials or query
};

// Accepts ws and wss; a parse failure or another scheme becomes a connection error before any
// network use.
VResult<Target> parse_target(const std::string& url) {
  auto parsed = sv::url::parse(url);
  if (!parsed) return sv::err(VelkaError::connection(fmt::format("failed to connect: {}", parsed.error())));
  Target t;
  if (parsed->scheme == "wss") t.tls = true;
  else if (parsed->scheme != "ws")
    return sv::err(VelkaError::connection(
        fmt::format("failed to connect: URL scheme is not supported: {}", parsed->scheme)));
  t.host = parsed->host_name();
  t.port = std::to_string(parsed->port_or_default());
  t.host_header = parsed->host_and_port();
  t.path = parsed->target();
  t.log_text = parsed->log_text;
  return t;
}

// Built once, on first use, and shared by the TLS connections. It is a function static because the
// streams refer to it and must not outlive it.
ssl::context& tls_context() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

template <class Stream>
class Connection final : public WebSocketTransport::Impl {
 public:
  // The stream gets the same strand as Impl, so its operations complete there. The extra arguments
  // are the TLS context for TlsConnection and nothing for PlainConnection.
  template <class... Args>
  Connection(asio::strand<asio::any_io_executor> s, Args&&... args)
      : Impl(s), ws(s, std::forward<Args>(args)...) {}

  websocket::stream<Stream> ws;

  awaitable<boost::system::error_code> handshake(Target t, std::chrono::milliseconds timeout) {
    // One deadline covers lookup, TCP connect, TLS and upgrade together: with a 30 s time-out and
    // a 4 s lookup, 26 s remain for the rest.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    tcp::resolver resolver(strand);
    asio::steady_timer timer(strand, deadline);
    // The resolver has no time-out of its own, so it is raced against a timer. The later steps use
    // the expiry of the Beast stream instead.
    auto r = co_await (resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return beast::error::timeout;
    auto [ec, endpoints] = std::get<0>(r);
    if (ec) co_return ec;
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_at(deadline);
    auto connected = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (auto cec = std::get<0>(connected)) co_return cec;
    sv::fsutil::set_close_on_exec(lowest.socket().native_handle());
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      // The server name travels in the first TLS message, so it has to be set before the handshake
      // starts.
      if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str()))
        co_return boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                            asio::error::get_ssl_category());
      // verify_peer checks the certificate chain; this ties the certificate to the host that was
      // asked for.
      ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
      auto tls_done = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                               asio::as_tuple(asio::use_awaitable));
      if (auto hec = std::get<0>(tls_done)) co_return hec;
    }
    auto ws_done = co_await ws.async_handshake(t.host_header, t.path, asio::as_tuple(asio::use_awaitable));
    if (auto wec = std::get<0>(ws_done)) co_return wec;
    // The connect deadline would otherwise still apply to the long-lived reads and end a healthy
    // connection.
    lowest.expires_never();
    ws.read_message_max(kReadMessageMax);
    co_return boost::system::error_code{};
  }

  awaitable<boost::system::error_code> write(std::string text) override {
    ws.text(true);
    // The buffer only points at text, which lives in this coroutine's frame until the write
    // completes.
    auto written = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return std::get<0>(written);
  }

  awaitable<void> close() override {
    auto& lowest = beast::get_lowest_layer(ws);
    // receive_loop may have closed the socket already; then no close frame is attempted and the
    // calls below merely ignore their errors.
    if (lowest.socket().is_open()) {
      lowest.expires_after(kCloseBound);
      co_await ws.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.socket().close(ignored);
  }

  awaitable<void> receive_loop(std::shared_ptr<FrameBroadcast> incoming,
                               std::shared_ptr<std::atomic<bool>> connected) override {
    for (;;) {
      beast::flat_buffer buffer;
      auto got = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      const boost::system::error_code ec = std::get<0>(got);
      if (ec) {
        if (ec == websocket::error::closed) {
          SV_LIB_DEBUG("Connection closed by the peer");
        } else if (ec != asio::error::operation_aborted) {
          SV_LIB_DEBUG("WebSocket read ended: {}", ec.message());
        }
        break;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      if (ws.got_binary()) {
        // A binary message is handed on like a text one if it is valid UTF-8, and skipped
        // otherwise; the loop carries on in both cases.
        if (!valid_utf8(text)) continue;
        SV_LIB_DEBUG("Received {} bytes (binary)", text.size());
      } else if (sv::log::lib_enabled(sv::log::Level::Debug, kLogTarget)) {
        // Parsed for the log line only, hence the level check before it. Subscribers receive the
        // raw text whether or not it is JSON.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
          SV_LIB_DEBUG("[RECV] WebSocket message:\n{}", dump_for_log(redact_for_log(parsed), 2));
        } else {
          SV_LIB_DEBUG("[RECV] WebSocket message (non-JSON): {}", truncate_for_log(text));
        }
        SV_LIB_DEBUG("Received {} bytes", text.size());
      }
      co_await incoming->send(std::move(text));
    }
    // Cleared before finish_all(), so a subscriber that sees the end also finds is_open() false.
    connected->store(false);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    incoming->finish_all();
  }
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    SV_LIB_DEBUG("transport task ended: {}", ex.what());
  } catch (...) {
  }
}

// Closes the transport it keeps alive: what close_detached spawns.
awaitable<void> close_owned(std::shared_ptr<WebSocketTransport> transport) {
  co_await transport->close();
}

}  // namespace

// ---- the transport -------------------------------------------------------------------------

std::shared_ptr<WebSocketTransport> WebSocketTransport::create(std::string url,
                                                               std::chrono::milliseconds timeout) {
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<WebSocketTransport>(new WebSocketTransport(std::move(url), timeout));
}

WebSocketTransport::WebSocketTransport(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)),
      timeout_(timeout),
      connected_(std::make_shared<std::atomic<bool>>(false)),
      incoming_(std::make_shared<FrameBroadcast>()) {}

WebSocketTransport::~WebSocketTransport() = default;

std::shared_ptr<FrameSubscription> WebSocketTransport::subscribe(bool lossless) {
  return incoming_->subscribe(lossless);
}

awaitable<VResult<void>> WebSocketTransport::connect() {
  if (connected_->load()) {
    SV_LIB_WARN("Transport already connected");
    co_return VResult<void>{};
  }
  auto target = parse_target(url_);
  if (!target) co_return sv::err(target.error());
  SV_LIB_INFO("Connecting to {}", target->log_text);

  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::shared_ptr<Impl> impl;
  boost::system::error_code ec;
  if (target->tls) {
    auto conn = std::make_shared<TlsConnection>(strand, tls_context());
    auto done = co_await asio::co_spawn(strand, conn->handshake(*target, timeout_),
                                        asio::as_tuple(asio::use_awaitable));
    // An exception out of the handshake coroutine is reported as an aborted operation; otherwise
    // its own error code counts.
    ec = std::get<0>(done) ? asio::error::operation_aborted : std::get<1>(done);
    impl = conn;
  } else {
    auto conn = std::make_shared<PlainConnection>(strand);
    auto done = co_await asio::co_spawn(strand, conn->handshake(*target, timeout_),
                                        asio::as_tuple(asio::use_awaitable));
    ec = std::get<0>(done) ? asio::error::operation_aborted : std::get<1>(done);
    impl = conn;
  }
  if (ec) {
    if (ec == beast::error::timeout)
      co_return sv::err(VelkaError::timeout(
          fmt::format("connect timeout after {}", duration_debug(timeout_))));
    co_return sv::err(VelkaError::connection(fmt::format("failed to connect: {}", ec.message())));
  }
  {
    // Taking writer_lock_ first means no send() or close() is midway while the connection is
    // swapped. impl_mu_ guards the pointer as well, for close_detached(), which cannot await the
    // writer lock.
    auto guard = co_await writer_lock_.lock();
    std::lock_guard lock(impl_mu_);
    impl_ = impl;
  }
  // Set before the receive loop starts: that loop stores false when it ends, and a later store
  // here could overwrite it. The handler's copy of impl keeps the connection alive while the loop
  // runs.
  connected_->store(true);
  asio::co_spawn(impl->strand, impl->receive_loop(incoming_, connected_),
                 [impl](std::exception_ptr e) { log_task_failure(e); });
  SV_LIB_INFO("Connected to {}", target->log_text);
  co_return VResult<void>{};
}

awaitable<VResult<void>> WebSocketTransport::send_json(const nlohmann::json& message) {
  std::string text;
  try {
    // dump() throws on strings that are not valid UTF-8; that becomes a json error and nothing is
    // sent.
    text = message.dump();
  } catch (const std::exception& e) {
    co_return sv::err(VelkaError::json(e.what()));
  }
  if (sv::log::lib_enabled(sv::log::Level::Debug, kLogTarget)) {
    SV_LIB_DEBUG("[SEND] WebSocket message:\n{}", dump_for_log(redact_for_log(message), 2));
  }
  co_return co_await send(std::move(text));
}

awaitable<VResult<void>> WebSocketTransport::send(std::string text) {
  if (!connected_->load()) co_return sv::err(VelkaError::connection("not connected"));
  auto guard = co_await writer_lock_.lock();
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lock(impl_mu_);
    impl = impl_;
  }
  // Checked again because the connection may have closed while this call waited for the lock.
  if (!impl || !connected_->load()) co_return sv::err(VelkaError::connection("not connected"));
  const std::size_t size = text.size();
  auto done = co_await asio::co_spawn(impl->strand, impl->write(std::move(text)),
                                      asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec = std::get<0>(done) ? asio::error::operation_aborted : std::get<1>(done);
  if (ec) co_return sv::err(VelkaError::transport(fmt::format("send failed: {}", ec.message())));
  SV_LIB_DEBUG("Sent {} bytes", size);
  co_return VResult<void>{};
}

awaitable<void> WebSocketTransport::close() {
  // Cleared before waiting for the lock, so sends queued ahead of this close give up instead of
  // writing.
  connected_->store(false);
  std::shared_ptr<Impl> impl;
  {
    auto guard = co_await writer_lock_.lock();
    {
      std::lock_guard lock(impl_mu_);
      // Moving the pointer out makes a second close() find nothing to close.
      impl = std::move(impl_);
    }
    if (impl) {
      co_await asio::co_spawn(impl->strand, impl->close(), asio::as_tuple(asio::use_awaitable));
    }
  }
  incoming_->finish_all();
  SV_LIB_INFO("Transport closed");
}

void WebSocketTransport::close_detached() {
  connected_->store(false);
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lock(impl_mu_);
    impl = impl_;
  }
  if (!impl) {
    // With no connection there is no close to run, but waiting subscribers still have to be
    // released.
    incoming_->finish_all();
    return;
  }
  // shared_from_this() needs a live owner, so this belongs in the destructor of whoever holds the
  // transport, not in the transport's own. The spawned task then keeps the transport alive until
  // close() is done.
  asio::co_spawn(impl->strand, close_owned(shared_from_this()),
                 [](std::exception_ptr e) { log_task_failure(e); });
}

}  // namespace acp::internals
