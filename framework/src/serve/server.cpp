// --serve: the page and its bridge over loopback HTTP + WebSocket, for a browser.
//
// Only 127.0.0.1 is listened on. Every call and the event stream need the per-run token; a
// request whose Host or Origin is not our own address is refused (no page of another site, and
// no DNS-rebound name, can reach the backend through the user's browser).
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>

#include "core/app_core.h"
#include "core/page_files.h"
#include "core/page_json.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"

namespace fw::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

void report_setup_failure(const std::string& text);

namespace {
constexpr std::string_view kLogTarget = "sorvanti::framework::serve";
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;

std::string random_token() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random numbers for the serve token");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int h = hexv(s[i + 1]), l = hexv(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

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

// One WebSocket client of the event stream. Frames are queued on its strand in emit order.
struct EventClient : std::enable_shared_from_this<EventClient> {
  explicit EventClient(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::deque<std::string> queue;
  bool writing = false;
  bool closed = false;

  void push(std::string frame) {
    queue.push_back(std::move(frame));
    if (!writing) write_next();
  }
  void write_next() {
    if (closed || queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed = true;
        self->queue.clear();
        self->writing = false;
        return;
      }
      self->queue.pop_front();
      self->write_next();
    });
  }
};

struct Server : std::enable_shared_from_this<Server> {
  Server(AppCore& c, asio::any_io_executor ex) : core(c), acceptor(ex) {}
  AppCore& core;
  tcp::acceptor acceptor;
  std::string token;
  unsigned short port = 0;

  bool host_ok(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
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

  asio::awaitable<http::response<http::string_body>> invoke(std::shared_ptr<http::request<http::string_body>> req,
                                                            std::string command) {
    json args = json::object();
    if (!req->body().empty()) {
      args = json::parse(req->body(), nullptr, false);
      if (args.is_discarded()) {
        co_return text_response(http::status::bad_request, R"({"ok":false,"error":"the body is not JSON"})",
                                "application/json");
      }
    }
    using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool, Answer)>;
    auto answer = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
    core.dispatch(Invocation{std::move(command), std::move(args), Responder([answer](bool ok, Answer value) {
                               answer->try_send(boost::system::error_code{}, ok, std::move(value));
                             })});
    boost::system::error_code ec;
    Answer body;
    // (Received as a tuple and unpacked by hand: GCC 12 mishandles structured bindings here.)
    auto result = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
    ec = std::get<0>(result);
    if (ec) {
      body = Answer{{"ok", false}, {"error", "the command was dropped"}};
    } else if (std::get<1>(result)) {
      body = Answer{{"ok", true}, {"value", to_page_json(std::get<2>(result))}};
    } else {
      body = Answer{{"ok", false}, {"error", error_text(std::get<2>(result))}};
    }
    co_return text_response(http::status::ok, body.dump(-1, ' ', false, Answer::error_handler_t::replace),
                            "application/json");
  }

  asio::awaitable<void> serve_events(tcp::socket socket, std::shared_ptr<http::request<http::string_body>> req) {
    auto client = std::make_shared<EventClient>(std::move(socket));
    boost::system::error_code ec;
    co_await client->ws.async_accept(*req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto strand = asio::make_strand(client->ws.get_executor());
    // (The stream's own executor is not a strand; all writes go through this one.)
    auto sink_id = core.subscribe_events([client, strand](const std::string& event, const json& payload) {
      std::string frame = json{{"event", event}, {"payload", to_page_json(payload)}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
      asio::post(strand, [client, frame = std::move(frame)]() mutable { client->push(std::move(frame)); });
    });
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

  asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      auto req = std::make_shared<http::request<http::string_body>>();
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      *req = parser.release();
      const unsigned version = req->version();
      const bool keep = req->keep_alive();
      std::string target(req->target());
      std::string path = target.substr(0, target.find('?'));

      http::response<http::string_body> res;
      auto host = (*req)[http::field::host];
      auto origin = (*req)[http::field::origin];
      if (!host_ok(host) || (req->find(http::field::origin) != req->end() && !origin_ok(origin))) {
        SV_WARN("refused a request for {} from a foreign host or origin", path);
        res = text_response(http::status::forbidden, "Forbidden");
      } else if (websocket::is_upgrade(*req)) {
        if (path == "/__events" && same_secret(query_param(target, "token"), token)) {
          co_await serve_events(std::move(socket), req);
          co_return;
        }
        res = text_response(path == "/__events" ? http::status::unauthorized : http::status::not_found,
                            path == "/__events" ? "Unauthorized" : "Not Found");
      } else if (path.rfind("/__invoke/", 0) == 0) {
        auto auth = (*req)[http::field::authorization];
        std::string_view bearer = "Bearer ";
        if (auth.substr(0, bearer.size()) != bearer ||
            !same_secret(std::string_view(auth.data() + bearer.size(), auth.size() - bearer.size()), token)) {
          res = text_response(http::status::unauthorized, R"({"ok":false,"error":"Unauthorized"})", "application/json");
        } else if (req->method() != http::verb::post) {
          res = text_response(http::status::method_not_allowed, "Method Not Allowed");
        } else {
          res = co_await invoke(req, percent_decode(std::string_view(path).substr(10)));
        }
      } else if (req->method() == http::verb::get || req->method() == http::verb::head) {
        PageFile file = respond_page_file(core.context().assets, percent_decode(path));
        res = text_response(http::int_to_status(file.status), std::move(file.body), file.content_type);
      } else {
        res = text_response(http::status::method_not_allowed, "Method Not Allowed");
      }
      finish(res, version, keep);
      bool head = req->method() == http::verb::head;
      if (head) {
        http::response<http::empty_body> hres{res.result(), version};
        for (const auto& f : res.base()) hres.set(f.name_string(), f.value());
        hres.keep_alive(keep);
        http::serializer<false, http::empty_body> sr{hres};
        sr.split(true);
        co_await http::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !keep) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      sv::fsutil::set_close_on_exec(socket.native_handle());
      asio::co_spawn(asio::make_strand(acceptor.get_executor()), session(std::move(socket)),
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

}  // namespace

int run_serve(AppCore& core) {
  auto server = std::make_shared<Server>(core, core.executor());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), core.options().serve_port);
  server->acceptor.open(ep.protocol(), ec);
  if (!ec) sv::fsutil::set_close_on_exec(server->acceptor.native_handle());
  if (!ec) server->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(ep, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", core.options().serve_port, ec.message().c_str());
    return 1;
  }
  server->port = server->acceptor.local_endpoint().port();
  server->token = random_token();

  asio::signal_set signals(core.executor(), SIGINT, SIGTERM);
  signals.async_wait([&core](boost::system::error_code e, int) {
    if (!e) core.exit(0);
  });

  // The address is the first line on standard output (tools read it), before the setup step
  // starts writing log lines there.
  std::printf("Serving the interface at http://127.0.0.1:%u/#token=%s\n", server->port, server->token.c_str());
  std::fflush(stdout);
  core.start();
  asio::co_spawn(core.executor(), server->accept_loop(), asio::detached);

  if (auto failure = core.wait_setup()) {
    report_setup_failure(*failure);
    return 1;
  }
  int code = core.wait_exit();
  asio::post(server->acceptor.get_executor(), [server] {
    boost::system::error_code ignored;
    server->acceptor.close(ignored);
  });
  signals.cancel();
  return code;
}

}  // namespace fw::detail
