// --serve: the page and its bridge over loopback HTTP + WebSocket, for a browser.
//
// Only 127.0.0.1 is listened on. Every call and the event stream need the per-run token; a
// request whose Host or Origin is not our own address is refused (no page of another site, and
// no DNS-rebound name, can reach the backend through the user's browser).
//
// Anything on the machine (and any web page in the user's browser) can reach the port, so the
// server holds out against hostile clients: a request's header is read and checked (address,
// origin, token) before any of its body, and a call's body is small and read with the strict
// JSON reader's depth limit; a header must arrive in time and an idle connection is closed;
// the number of connections is capped below the descriptor limit (a new one pushes out the
// connection that has waited longest for its header), and running out of descriptors backs
// off instead of spinning; an event subscriber that stops reading is dropped once too much is
// queued for it (the page reconnects and reloads its state).
//
// The server runs on a thread of its own, not on the runtime pool: a call's reads and checks
// stay on one thread (on the pool, each step of a call woke another of its threads, about
// fifteen context switches per call). Commands still run where they always do (the command
// thread, the runtime); the thread that answers writes the answer to the connection itself
// (CallAnswer), and only what the socket does not take at once is written here.
//
// The asset protocol (local files the page previews, core/asset_protocol.h) has a listener of
// its own on another port: another origin than the page's, which holds no token and answers
// nothing but the files its addresses name. The page's content security policy is given that
// origin when index.html goes out.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/app_core.h"
#include "core/asset_protocol.h"
#include "core/page_files.h"
#include "core/page_json.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"
#include "sorvanti/url.h"

namespace fw::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

void report_setup_failure(const std::string& text);

namespace {
constexpr std::string_view kLogTarget = "sorvanti::framework::serve";
using Clock = std::chrono::steady_clock;
// Limits of one request. Call arguments are small; assets are only ever fetched.
constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr std::size_t kMaxCallBody = 4 * 1024 * 1024;
// How long a connection may take to send a request's header, to wait between requests, and
// to send a call's body or take an answer.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kTransferTimeout = std::chrono::seconds(30);
// Descriptors kept for the rest of the program (files, the database, agent processes).
constexpr rlim_t kReservedDescriptors = 128;
constexpr std::size_t kMinConnections = 16;
// Back-off when accepting fails for want of descriptors and no connection can be pushed out.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// After refusing a request whose body was not read: how long, and how much of it, is read and
// dropped before closing, so that the client takes the answer before the close (closing with
// unread data resets the connection, and the client may lose the answer).
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
// What may wait for one event subscriber before it is dropped: bursts of a busy agent pass, a
// page that has stopped reading does not. A frame counts at least kQueuedFrameCost bytes (the
// queue's own cost of a small frame).
constexpr std::size_t kMaxQueuedEventBytes = 16 * 1024 * 1024;
constexpr std::size_t kQueuedFrameCost = 256;
// The page sends nothing on the event stream that is used; a big message is no page's.
constexpr std::size_t kMaxEventStreamMessage = 64 * 1024;
// At exit: how long calls still being answered are waited for.
constexpr auto kExitAnswerWait = std::chrono::seconds(2);

std::string random_token() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random numbers for the serve token");
  return sv::text::hex(buf, sizeof buf);
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

using sv::url::percent_decode;

std::string query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view qs = target.substr(q + 1);
  while (!qs.empty()) {
    auto amp = qs.find('&');
    std::string_view kv = qs.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return eq == std::string_view::npos ? "" : percent_decode(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    qs = qs.substr(amp + 1);
  }
  return {};
}

struct Server;

// One WebSocket client of the event stream. Its stream's executor is the connection's strand:
// frames are queued and written there in emit order, and its reads run there too. A client
// that falls too far behind is closed.
//
// A stream's update (AppHandle::emit_latest) that finds an update of its stream still waiting
// here, with no other event queued after it, takes that one's place: the waiting one's joined
// pieces go before its own, and it is written when the other would have been. So what waits for
// a page that reads slowly is one event per stream, however fast the stream goes, and its text
// is never more than the stream has added since its last event went out (the program holds that
// text anyway). Such an update is written to its frame only when its turn comes, and counts
// against the limit as one small frame: the limit is for events that pile up, which updates no
// longer do.
struct EventClient : std::enable_shared_from_this<EventClient> {
  // A frame waiting, or a stream's update waiting to become one.
  struct Waiting {
    std::string frame;
    std::string event;  // an update: its event and payload, written to `frame` at its turn
    nlohmann::ordered_json payload;
    std::string stream;  // an update's stream; empty for a frame
    std::size_t cost = 0;
  };

  explicit EventClient(beast::tcp_stream s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<Waiting> queue;  // what waits, after the frame being written
  std::size_t queued_bytes = 0;
  // The stream of each update that later updates may still take the place of, and its place:
  // the count of entries taken from the queue before it (`taken` counts them all).
  std::unordered_map<std::string, std::uint64_t> updates;
  std::uint64_t taken = 0;
  std::string sending;  // the frame being written (kept apart: the queue may be dropped meanwhile)
  bool writing = false;
  bool closed = false;
  bool open = false;  // the handshake is answered: frames queued before it go out after it

  void push(std::string frame) {
    if (closed) return;
    updates.clear();  // later updates go behind this event
    Waiting w;
    w.frame = std::move(frame);
    w.cost = std::max(w.frame.size(), kQueuedFrameCost);
    enqueue(std::move(w));
  }
  void push_update(std::string event, nlohmann::ordered_json payload, const LatestOf& latest) {
    if (closed) return;
    auto at = updates.find(latest.key);
    if (at != updates.end() && at->second >= taken) {
      Waiting& waiting = queue[at->second - taken];
      join_update(payload, waiting.payload, latest.joined);
      waiting.event = std::move(event);
      waiting.payload = std::move(payload);
      return;
    }
    updates[latest.key] = taken + queue.size();
    Waiting w;
    w.event = std::move(event);
    w.payload = std::move(payload);
    w.stream = latest.key;
    w.cost = kQueuedFrameCost;
    enqueue(std::move(w));
  }
  void enqueue(Waiting w) {
    queued_bytes += w.cost;
    queue.push_back(std::move(w));
    if (queued_bytes > kMaxQueuedEventBytes) {
      SV_WARN("an event subscriber fell {} events behind; closing it", queue.size());
      drop();
      return;
    }
    if (open && !writing) write_next();
  }
  void forget_queue() {
    queue.clear();
    updates.clear();
    queued_bytes = 0;
  }
  void drop() {
    closed = true;
    forget_queue();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
  void write_next() {
    if (closed || queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    Waiting next = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= next.cost;
    if (!next.stream.empty()) {
      auto at = updates.find(next.stream);
      if (at != updates.end() && at->second == taken) updates.erase(at);
      sending = nlohmann::ordered_json{{"event", std::move(next.event)}, {"payload", std::move(next.payload)}}.dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else {
      sending = std::move(next.frame);
    }
    ++taken;
    ws.text(true);
    ws.async_write(asio::buffer(sending), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed = true;
        self->forget_queue();
        self->writing = false;
        return;
      }
      self->write_next();
    });
  }
};

// The open connections, so that a new one can push out the one that has waited longest for
// its request's header when the cap is reached.
class Connections {
 public:
  struct Entry {
    asio::any_io_executor strand;
    std::weak_ptr<beast::tcp_stream> stream;
    bool waiting = true;  // for a request's header
    Clock::time_point since = Clock::now();
  };
  using Handle = std::list<Entry>::iterator;

  std::size_t cap = 1024;

  Handle add(asio::any_io_executor strand, std::weak_ptr<beast::tcp_stream> stream) {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{std::move(strand), std::move(stream)});
    return std::prev(entries_.end());
  }
  void remove(Handle h) {
    std::lock_guard lock(mu_);
    entries_.erase(h);
  }
  void set_waiting(Handle h, bool waiting) {
    std::lock_guard lock(mu_);
    h->waiting = waiting;
    h->since = Clock::now();
  }
  bool full() const {
    std::lock_guard lock(mu_);
    return entries_.size() >= cap;
  }
  // Closes the connection that has waited longest for a header; false when none waits.
  bool push_out_oldest_waiting() {
    std::lock_guard lock(mu_);
    Handle oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->waiting && (oldest == entries_.end() || it->since < oldest->since)) oldest = it;
    }
    if (oldest == entries_.end()) return false;
    oldest->waiting = false;  // pushed out once
    asio::post(oldest->strand, [weak = oldest->stream] {
      if (auto stream = weak.lock()) {
        boost::system::error_code ignored;
        stream->socket().close(ignored);
      }
    });
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::list<Entry> entries_;
};

// Raises the soft limit of open descriptors towards the hard one (no further than the server
// can use); returns the limit now in force.
rlim_t raise_descriptor_limit() {
  constexpr rlim_t kWanted = 65536;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < kWanted && rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = std::min(rl.rlim_max, kWanted);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur;
}

// The number of connections the server keeps under a descriptor limit.
std::size_t connection_cap(rlim_t limit) {
  if (limit == RLIM_INFINITY || limit > 1 << 20) limit = 1 << 20;
  rlim_t room = limit > kReservedDescriptors * 2 ? limit - kReservedDescriptors : limit / 2;
  return std::max<std::size_t>(kMinConnections, std::min<std::size_t>(static_cast<std::size_t>(room), 4096));
}

// Whether a header is given more than once (HTTP asks to refuse such a request).
template <class Fields>
bool repeated(const Fields& fields, http::field name) {
  auto range = fields.equal_range(name);
  return range.first != range.second && std::next(range.first) != range.second;
}

// The answer of one call. The thread that produces it (the command thread, a runtime thread)
// writes it straight to the connection, which waits for nothing else meanwhile: the caller has
// its answer without first waking the server's thread. Whatever the socket does not take at
// once is left to the server's thread, which is told in any case that the answer is there (off
// the caller's path by then). The connection's descriptor is lent only while the call is
// answered, and taken back under the lock before the connection goes on or ends, so the
// descriptor is never written after it is closed.
struct CallAnswer {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  CallAnswer(asio::any_io_executor ex, unsigned v, bool k) : ready(std::move(ex), 1), version(v), keep(k) {}
  Channel ready;
  const unsigned version;
  const bool keep;
  std::mutex mu;
  int fd = -1;  // lent while the server's thread waits for the answer
  http::response<http::string_body> res;
  std::optional<http::serializer<false, http::string_body>> out;  // what is written of res

  // On the producing thread.
  void deliver(http::response<http::string_body> answer) {
    {
      std::lock_guard lock(mu);
      res = std::move(answer);
      out.emplace(res);
      if (fd >= 0) write_now();
    }
    ready.try_send(boost::system::error_code{});
  }
  // Takes the descriptor back; answers whether the whole answer has gone out.
  bool take_back() {
    std::lock_guard lock(mu);
    fd = -1;
    return out && out->is_done();
  }

 private:
  // Writes what the socket takes without waiting. A failure leaves the rest to the server's
  // thread, whose own write then meets the same failure and ends the connection.
  void write_now() {
    constexpr int kMaxPieces = 16;
    while (!out->is_done()) {
      iovec pieces[kMaxPieces];
      int count = 0;
      beast::error_code ec;
      out->next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) {
          if (count == kMaxPieces) break;
          pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
      });
      if (ec || count == 0) return;
      msghdr msg{};
      msg.msg_iov = pieces;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return;
      out->consume(static_cast<std::size_t>(sent));
    }
  }
};

struct Server : std::enable_shared_from_this<Server> {
  Server(AppCore& c, asio::any_io_executor ex) : core(c), acceptor(ex), asset_acceptor(ex) {}
  AppCore& core;
  tcp::acceptor acceptor;
  tcp::acceptor asset_acceptor;  // the asset protocol's listener
  Connections connections;
  std::string token;
  unsigned short port = 0;
  unsigned short asset_port = 0;
  // Calls taken and not yet answered (read at exit from another thread).
  std::atomic<int> calls_in_flight{0};

  std::string asset_origin() const { return fmt::format("http://127.0.0.1:{}", asset_port); }

  bool host_ok(std::string_view host, unsigned short p) const {
    return host == fmt::format("127.0.0.1:{}", p) || host == fmt::format("localhost:{}", p);
  }
  bool host_ok(std::string_view host) const { return host_ok(host, port); }
  bool origin_ok(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  template <class Body>
  static void finish(http::response<Body>& res, unsigned version, bool keep_alive) {
    res.version(version);
    res.keep_alive(keep_alive);
    for (auto [name, value] : kPageHeaders) res.set(name, value);
    res.prepare_payload();
  }

  static http::response<http::string_body> text_response(http::status st, std::string body,
                                                         std::string_view type = "text/plain; charset=utf-8") {
    http::response<http::string_body> res{st, 11};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    return res;
  }

  // The answer of a call as it goes out (on the thread that produced it).
  static http::response<http::string_body> call_response(bool ok, Answer value, unsigned version, bool keep) {
    auto res = text_response(http::status::ok, page_answer(ok, std::move(value)), "application/json");
    finish(res, version, keep);
    return res;
  }

  // Dispatches a call and waits for its answer, which its producer has written to the
  // connection as far as the socket took it (CallAnswer). A refused body is answered here.
  asio::awaitable<std::shared_ptr<CallAnswer>> invoke(std::shared_ptr<http::request<http::string_body>> req,
                                                      std::string command, std::shared_ptr<beast::tcp_stream> stream,
                                                      unsigned version, bool keep) {
    auto answer = std::make_shared<CallAnswer>(co_await asio::this_coro::executor, version, keep);
    json args = json::object();
    if (!req->body().empty()) {
      // The strict reader: no text can nest deeper than its limit and exhaust a stack later.
      auto parsed = sv::jsonkit::parse_text(req->body());
      if (!parsed) {
        json refusal{{"ok", false}, {"error", "the body is not JSON: " + parsed.error().text()}};
        answer->res = text_response(http::status::bad_request, refusal.dump(), "application/json");
        co_return answer;
      }
      args = std::move(parsed->value);
    }
    {
      std::lock_guard lock(answer->mu);
      answer->fd = stream->socket().native_handle();
    }
    // Taken back however this coroutine ends (also when the server's context is destroyed at
    // exit with the call unanswered), before the connection's socket can be closed.
    struct TakeBack {
      std::shared_ptr<CallAnswer> answer;
      ~TakeBack() { answer->take_back(); }
    } take_back{answer};
    core.dispatch(Invocation{std::move(command), std::move(args), Responder([answer](bool ok, Answer value) {
                               answer->deliver(call_response(ok, std::move(value), answer->version, answer->keep));
                             })});
    boost::system::error_code ec;
    co_await answer->ready.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    answer->take_back();
    if (ec || !answer->out) {
      answer->out.reset();
      answer->res = text_response(http::status::ok, page_answer(false, Answer("the command was dropped")), "application/json");
    }
    co_return answer;
  }

  // A request of the asset protocol's listener: GET or HEAD of an address it gave out, read on
  // the blocking pool. A request sent by a page of another origin than ours (a preview's own
  // fetch carries "Origin: null") is refused before anything is looked at.
  asio::awaitable<http::response<http::string_body>> asset_request(const http::request<http::empty_body>& head,
                                                                   bool has_body) {
    auto host = head[http::field::host];
    if (!host_ok(host, asset_port) ||
        (head.find(http::field::origin) != head.end() && !origin_ok(head[http::field::origin]))) {
      SV_WARN("refused an asset request from a foreign host or origin");
      co_return text_response(http::status::forbidden, "Forbidden");
    }
    if (has_body) co_return text_response(http::status::payload_too_large, "Payload Too Large");
    if (head.method() != http::verb::get && head.method() != http::verb::head) {
      co_return text_response(http::status::method_not_allowed, "Method Not Allowed");
    }
    std::string target(head.target());
    std::string path = target.substr(0, target.find('?'));
    using FileChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, AssetFile)>;
    auto answer = std::make_shared<FileChannel>(co_await asio::this_coro::executor, 1);
    asio::post(core.blocking_pool(), [this, answer, path] {
      AssetFile file;
      try {
        file = respond_asset_file(core.asset_addresses(), path, core.asset_scope(), core.paths());
      } catch (const std::exception& e) {
        file = AssetFile{500, "text/plain; charset=utf-8", e.what()};
      }
      answer->try_send(boost::system::error_code{}, std::move(file));
    });
    auto result = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
    AssetFile& file = std::get<1>(result);
    if (std::get<0>(result)) co_return text_response(http::status::internal_server_error, "Internal Server Error");
    co_return text_response(http::int_to_status(static_cast<unsigned>(file.status)), std::move(file.body),
                            file.content_type);
  }

  asio::awaitable<void> serve_events(std::shared_ptr<beast::tcp_stream> stream, http::request<http::empty_body> req) {
    stream->expires_never();  // the WebSocket keeps its own time-outs from here on
    auto client = std::make_shared<EventClient>(std::move(*stream));
    websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // A page that stops answering pings (a gone peer, a half-open connection) is dropped.
    limits.idle_timeout = std::chrono::seconds(60);
    limits.keep_alive_pings = true;
    client->ws.set_option(limits);
    client->ws.read_message_max(kMaxEventStreamMessage);
    // The connection's strand, which this coroutine runs on too.
    auto strand = client->ws.get_executor();
    // Subscribed before the handshake is answered: the page counts its events as flowing once
    // the socket opens, so an event emitted right then must already be queued for it.
    auto sink_id = core.subscribe_page([client, strand](const std::string& event, const json& payload,
                                                         const LatestOf* latest) {
      if (latest) {
        asio::post(strand, [client, event, page = to_page_json(payload), latest = *latest]() mutable {
          client->push_update(std::move(event), std::move(page), latest);
        });
        return;
      }
      // Written around the payload's own text: a payload without page forms is never copied.
      std::string frame = "{\"event\":" + dump_for_page(json(event)) + ",\"payload\":" + dump_for_page(payload) + "}";
      asio::post(strand, [client, frame = std::move(frame)]() mutable { client->push(std::move(frame)); });
    });
    boost::system::error_code ec;
    co_await client->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      core.unsubscribe_events(sink_id);
      client->closed = true;
      co_return;
    }
    client->open = true;
    if (!client->writing && !client->queue.empty()) client->write_next();
    // Read until the page goes away (the page sends nothing we use).
    beast::flat_buffer buf;
    for (;;) {
      std::size_t n = co_await client->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      (void)n;
      if (ec) break;
      buf.consume(buf.size());
    }
    core.unsubscribe_events(sink_id);
    asio::post(strand, [client] { client->closed = true; });
  }

  asio::awaitable<void> session(tcp::socket socket, bool assets) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto handle = connections.add(co_await asio::this_coro::executor, stream);
    struct Leave {
      Connections& c;
      Connections::Handle h;
      ~Leave() { c.remove(h); }
    } leave{connections, handle};
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    bool first = true;
    for (;;) {
      // The header first, alone, in limited time: nothing of a body is read before the request
      // has been checked.
      connections.set_waiting(handle, true);
      stream->expires_after(first ? kHeaderTimeout : kIdleTimeout);
      first = false;
      http::request_parser<http::empty_body> head_parser;
      head_parser.header_limit(kMaxHeader);
      // No body is read through this parser; the announced length is judged once the request
      // has been checked (a limit here would end the connection without an answer).
      head_parser.body_limit(boost::none);
      co_await http::async_read_header(*stream, buffer, head_parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      connections.set_waiting(handle, false);
      const auto& head = head_parser.get();
      const unsigned version = head.version();
      bool keep = head.keep_alive();
      std::string target(head.target());
      std::string path = target.substr(0, target.find('?'));
      const bool has_body = !head_parser.is_done();

      http::response<http::string_body> res;
      std::shared_ptr<CallAnswer> call;  // a call's answer, written (at least partly) by its producer
      auto host = head[http::field::host];
      auto origin = head[http::field::origin];
      bool is_call = false;
      bool asset_answer = false;
      // Counts this request as a call until its answer is written (or the connection ends).
      struct InFlight {
        std::atomic<int>* count = nullptr;
        void take(std::atomic<int>& c) {
          count = &c;
          count->fetch_add(1);
        }
        ~InFlight() {
          if (count) count->fetch_sub(1);
        }
      } in_flight;
      if (repeated(head, http::field::host) || repeated(head, http::field::origin) || target.empty() ||
          target.front() != '/') {
        // Only the origin form ("/path") is ours: an absolute address or "*" names no page here.
        res = text_response(http::status::bad_request, "Bad Request");
      } else if (assets) {
        res = co_await asset_request(head, has_body);
        asset_answer = true;
      } else if (!host_ok(host) || (head.find(http::field::origin) != head.end() && !origin_ok(origin))) {
        SV_WARN("refused a request for {} from a foreign host or origin", path);
        res = text_response(http::status::forbidden, "Forbidden");
      } else if (websocket::is_upgrade(head)) {
        if (path == "/__events" && !has_body && same_secret(query_param(target, "token"), token)) {
          co_await serve_events(stream, head_parser.release());
          co_return;
        }
        res = text_response(path == "/__events" ? http::status::unauthorized : http::status::not_found,
                            path == "/__events" ? "Unauthorized" : "Not Found");
      } else if (path.rfind("/__invoke/", 0) == 0) {
        auto auth = head[http::field::authorization];
        std::string_view bearer = "Bearer ";
        if (auth.substr(0, bearer.size()) != bearer ||
            !same_secret(std::string_view(auth.data() + bearer.size(), auth.size() - bearer.size()), token)) {
          res = text_response(http::status::unauthorized, R"({"ok":false,"error":"Unauthorized"})", "application/json");
        } else if (head.method() != http::verb::post) {
          res = text_response(http::status::method_not_allowed, "Method Not Allowed");
        } else if (head_parser.content_length() && *head_parser.content_length() > kMaxCallBody) {
          res = text_response(http::status::payload_too_large, R"({"ok":false,"error":"the call's arguments are too large"})",
                              "application/json");
        } else {
          is_call = true;
          in_flight.take(calls_in_flight);
        }
      } else if (has_body) {
        // Assets are only fetched; a body here is no page's.
        res = text_response(http::status::payload_too_large, "Payload Too Large");
      } else if (head.method() == http::verb::get || head.method() == http::verb::head) {
        PageFile file = respond_page_file(core.context().assets, percent_decode(path));
        // The page's policy names the asset protocol's origin, known only now.
        if (file.status == 200 && file.content_type.starts_with("text/html")) {
          file.body = with_asset_origin(std::move(file.body), asset_origin());
        }
        res = text_response(http::int_to_status(file.status), std::move(file.body), file.content_type);
      } else {
        res = text_response(http::status::method_not_allowed, "Method Not Allowed");
      }

      const bool head_request = head.method() == http::verb::head;
      bool body_unread = false;
      if (is_call) {
        // Checked: now the body, small and in limited time.
        http::request_parser<http::string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(kMaxCallBody);
        stream->expires_after(kTransferTimeout);
        co_await http::async_read(*stream, buffer, body_parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          res = text_response(http::status::payload_too_large, R"({"ok":false,"error":"the call's arguments are too large"})",
                              "application/json");
          keep = false;
          body_unread = true;
        } else if (ec) {
          break;
        } else {
          auto req = std::make_shared<http::request<http::string_body>>(body_parser.release());
          stream->expires_never();  // a command may take its time
          call = co_await invoke(req, percent_decode(std::string_view(path).substr(10)), stream, version, keep);
          if (!call->out) {
            res = std::move(call->res);  // answered here: written below like any other
            call.reset();
          }
        }
      } else if (has_body) {
        // A refused request's body stays unread: the connection cannot go on.
        keep = false;
        body_unread = true;
      }
      if (call) {
        if (!call->out->is_done()) {
          stream->expires_after(kTransferTimeout);
          co_await http::async_write(*stream, *call->out, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (const std::size_t sent = call->res.body().size(); sent > 0) {
          call->out.reset();
          std::string().swap(call->res.body());
          release_after_large_answer(sent);
        }
        if (ec || !keep) break;
        continue;
      }
      finish(res, version, keep);
      if (asset_answer) {
        // The asset protocol's own policy, never the page's headers.
        for (auto [name, value] : kAssetHeaders) res.set(name, value);
      }
      stream->expires_after(kTransferTimeout);
      if (head_request) {
        http::response<http::empty_body> hres{res.result(), version};
        for (const auto& f : res.base()) hres.set(f.name_string(), f.value());
        hres.keep_alive(keep);
        http::serializer<false, http::empty_body> sr{hres};
        sr.split(true);
        co_await http::async_write_header(*stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (const std::size_t sent = res.body().size(); sent > 0) {
        std::string().swap(res.body());
        release_after_large_answer(sent);
      }
      if (!ec && body_unread) {
        co_await drain(*stream, handle);
        co_return;
      }
      if (ec || !keep) break;
    }
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Ends a connection whose request body was left unread: the answer is sent, so the sending
  // side is shut, then what the client still sends is read and dropped (a little, for a short
  // time) so that closing does not reset the connection under the answer. Meanwhile the
  // connection counts as waiting: a new one may push it out.
  asio::awaitable<void> drain(beast::tcp_stream& stream, Connections::Handle handle) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    connections.set_waiting(handle, true);
    stream.expires_after(kDrainTimeout);
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    while (drained < kMaxDrain) {
      std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
  }

  asio::awaitable<void> accept_loop(bool assets) {
    auto self = shared_from_this();
    tcp::acceptor& acceptor = assets ? asset_acceptor : this->acceptor;
    asio::steady_timer backoff(acceptor.get_executor());
    for (;;) {
      boost::system::error_code ec;
      auto strand = asio::make_strand(acceptor.get_executor());
      tcp::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
          // Out of descriptors: make room and wait a little rather than retry at once (the
          // pending connection keeps the acceptor ready, so retrying at once only spins).
          connections.push_out_oldest_waiting();
          backoff.expires_after(kAcceptBackoff);
          co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        continue;
      }
      sv::fsutil::set_close_on_exec(socket.native_handle());
      if (connections.full() && !connections.push_out_oldest_waiting()) {
        // Every connection is busy with a call or the event stream: none is pushed out.
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(strand, session(std::move(socket), assets),
                     [self](std::exception_ptr e) {
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         SV_WARN("a loopback connection failed: {}", ex.what());
                       }
                     });
    }
  }
};

// Binds and listens on 127.0.0.1:port; false (with the reason in ec) when the port is taken.
bool listen_on(tcp::acceptor& acceptor, unsigned short port, boost::system::error_code& ec) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  ec.clear();
  boost::system::error_code ignored;
  if (acceptor.is_open()) acceptor.close(ignored);
  acceptor.open(ep.protocol(), ec);
  if (!ec) sv::fsutil::set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) acceptor.close(ignored);
  return !ec;
}

// The page keeps its settings in the browser's local storage, which belongs to the page's
// origin, and so to the port: the port of the first run is kept in the application's data
// folder and asked for again at every start, so that the settings are still there after a
// restart. The token stays new at every start. A port taken by another program gives a new
// one (the settings of the old origin wait there until it is free again).
std::filesystem::path port_file(AppCore& core) {
  auto dir = core.app_data_dir();
  return dir ? *dir / "serve-port" : std::filesystem::path();
}

unsigned short remembered_port(const std::filesystem::path& file) {
  if (file.empty()) return 0;
  auto text = sv::fsutil::read_file(file);
  if (!text) return 0;
  unsigned value = 0;
  auto trimmed = sv::text::trim(*text);
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || value < 1024 || value > 65535) return 0;
  return static_cast<unsigned short>(value);
}

// A first port below the system's range of ports for outgoing connections (32768 and up on
// Linux), where no outgoing connection takes it while the program is not running.
unsigned short first_port(tcp::acceptor& acceptor, boost::system::error_code& ec) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    unsigned short candidate = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&candidate), sizeof candidate) != 1) break;
    candidate = static_cast<unsigned short>(20000 + candidate % 12000);
    if (listen_on(acceptor, candidate, ec)) return candidate;
  }
  listen_on(acceptor, 0, ec);
  return 0;
}

// The server's own I/O. It outlives run_serve: answers of commands still running when the program
// ends, and events emitted while the framework shuts down, are posted to it after its thread has
// stopped (they are dropped with it at exit, after the framework's threads have ended).
asio::io_context& serve_context() {
  static asio::io_context io;
  return io;
}

// Runs the server's I/O on its thread until the scope ends.
class ServeThread {
 public:
  explicit ServeThread(asio::io_context& io) : io_(io), work_(asio::make_work_guard(io)) {
    io_.restart();
    thread_ = std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          SV_WARN("the loopback server's thread caught: {}", e.what());
        }
      }
    });
  }
  ~ServeThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }
  ServeThread(const ServeThread&) = delete;
  ServeThread& operator=(const ServeThread&) = delete;

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

int run_serve(AppCore& core) {
  asio::io_context& io = serve_context();
  auto server = std::make_shared<Server>(core, io.get_executor());
  server->connections.cap = connection_cap(raise_descriptor_limit());
  boost::system::error_code ec;
  unsigned short asked = core.options().serve_port;
  if (asked != 0 || !core.options().remember_serve_port) {
    listen_on(server->acceptor, asked, ec);
  } else {
    auto file = port_file(core);
    unsigned short kept = remembered_port(file);
    if (kept == 0 || !listen_on(server->acceptor, kept, ec)) {
      if (kept != 0) SV_WARN("the port of the last run ({}) is taken: {}; the page's settings of that run stay behind it", kept, ec.message());
      first_port(server->acceptor, ec);
    }
    if (!ec && !file.empty()) {
      auto port = server->acceptor.local_endpoint().port();
      if (port != kept) {
        if (auto st = sv::fsutil::atomic_write(file, std::to_string(port) + "\n"); !st) {
          SV_WARN("cannot keep the serve port in {}: {}", file.string(), st.error());
        }
      }
    }
  }
  if (ec) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", asked, ec.message().c_str());
    return 1;
  }
  // The asset protocol's listener: a port of its own, chosen by the system.
  if (!listen_on(server->asset_acceptor, 0, ec)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1 for the asset protocol: %s\n", ec.message().c_str());
    return 1;
  }
  server->port = server->acceptor.local_endpoint().port();
  server->asset_port = server->asset_acceptor.local_endpoint().port();
  server->token = random_token();
  core.set_asset_origin(server->asset_origin());

  asio::signal_set signals(core.executor(), SIGINT, SIGTERM);
  signals.async_wait([&core](boost::system::error_code e, int) {
    if (!e) core.exit(0);
  });

  core.start();
  ServeThread serve_thread(io);
  asio::co_spawn(server->acceptor.get_executor(), server->accept_loop(false), asio::detached);
  asio::co_spawn(server->asset_acceptor.get_executor(), server->accept_loop(true), asio::detached);

  if (auto failure = core.wait_setup()) {
    report_setup_failure(*failure);
    return 1;
  }
  // The address goes out only once the program is up: a tool that reads it (a line of its own
  // on standard output, among the log lines) never gets one of a program about to end.
  std::printf("Serving the interface at http://127.0.0.1:%u/#token=%s\n", server->port, server->token.c_str());
  std::fflush(stdout);
  int code = core.wait_exit();
  asio::post(server->acceptor.get_executor(), [server] {
    boost::system::error_code ignored;
    server->acceptor.close(ignored);
    server->asset_acceptor.close(ignored);
  });
  signals.cancel();
  // Calls answered as the program ends (the call that ended it, for one) still reach their
  // callers; a call that takes longer is not waited for.
  const auto deadline = Clock::now() + kExitAnswerWait;
  while (server->calls_in_flight.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  serve_thread.stop();
  return code;
}

}  // namespace fw::detail
