// The single-instance plugin. The first copy holds an exclusive lock on
// $XDG_RUNTIME_DIR/<identifier>.lock and listens on $XDG_RUNTIME_DIR/<identifier>.sock; a later
// copy finds the lock taken, sends {"args": [...], "cwd": "..."} over the socket and exits.
// Only a peer of the same user is heard, and spoken to: the folder must be the user's own and
// closed to everyone else, the lock file must be the user's, and the listener's credentials
// are checked before anything is sent.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "sorvanti/framework/plugins.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"

namespace fw::plugins {
namespace {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
constexpr std::string_view kLogTarget = "sorvanti::framework::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;

// Whether `dir` is a folder of this user that no one else may enter or change.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// The folder for the lock and the socket: $XDG_RUNTIME_DIR, else a private folder in /tmp.
// Either must be private; a runtime folder others can reach is not used.
std::optional<std::filesystem::path> runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d == '/') {
    std::filesystem::path dir(d);
    if (is_private_dir(dir)) return dir;
    SV_WARN("the runtime folder {} is not private to this user", dir.string());
    return std::nullopt;
  }
  std::filesystem::path dir = fmt::format("/tmp/sorvanti-runtime-{}", ::getuid());
  ::mkdir(dir.c_str(), 0700);
  // Never trust a folder another user made for us.
  if (!is_private_dir(dir)) return std::nullopt;
  return dir;
}

std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SingleInstanceCallback cb) : callback_(std::move(cb)) {}
  ~SingleInstance() override {
    if (lock_fd_ >= 0) {
      if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
      ::close(lock_fd_);
    }
  }
  std::string name() const override { return "single-instance"; }
  // Nothing for a page: it works between copies of the program.
  std::vector<std::string> commands() const override { return {}; }
  void handle(AppHandle&, const std::string& command, const json&, Responder r) override {
    r.reject(fmt::format("Command plugin:single-instance|{} not found", command));
  }

  void init(AppHandle& app) override {
    auto dir = runtime_dir();
    if (!dir) {
      SV_WARN("no private runtime folder: running without the single-instance check");
      return;
    }
    const std::string& id = app.context().identifier;
    product_ = app.context().product_name.empty() ? id : app.context().product_name;
    auto lock_path = *dir / (id + ".lock");
    socket_path_ = (*dir / (id + ".sock")).string();
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      SV_WARN("cannot open {}: {}", lock_path.string(), sv::sys_error(errno));
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
      SV_WARN("{} is not a file of this user: running without the single-instance check",
              lock_path.string());
      ::close(fd);
      return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      hand_over_and_exit();
    }
    lock_fd_ = fd;
    ::unlink(socket_path_.c_str());  // left behind by a copy that crashed
    auto handle = app.shared_from_this();
    auto acceptor = std::make_shared<local::acceptor>(app.executor());
    boost::system::error_code ec;
    local::endpoint ep(socket_path_);
    acceptor->open(ep.protocol(), ec);
    if (!ec) sv::fsutil::set_close_on_exec(acceptor->native_handle());
    if (!ec) {
      mode_t old = ::umask(077);
      acceptor->bind(ep, ec);
      ::umask(old);
    }
    if (!ec) acceptor->listen(16, ec);
    if (ec) {
      SV_WARN("cannot listen on {}: {}", socket_path_, ec.message());
      return;
    }
    auto cb = callback_;
    asio::co_spawn(app.executor(), accept_loop(acceptor, handle, cb), asio::detached);
  }

 private:
  static asio::awaitable<void> serve(local::socket sock, std::shared_ptr<AppHandle> app, SingleInstanceCallback cb) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      SV_WARN("refused a single-instance message from another user");
      co_return;
    }
    std::string data;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      data.append(buf, n);
      if (ec || data.size() > kMaxMessage) break;
    }
    auto msg = json::parse(data, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) co_return;
    std::vector<std::string> args;
    if (msg.contains("args") && msg["args"].is_array()) {
      for (const auto& a : msg["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
    std::string cwd = msg.value("cwd", "");
    app->post_to_command_thread([app, cb, args, cwd] {
      if (cb) cb(*app, args, cwd);
    });
    co_await asio::async_write(sock, asio::buffer("ok", 2), asio::redirect_error(asio::use_awaitable, ec));
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<local::acceptor> acceptor, std::shared_ptr<AppHandle> app,
                                           SingleInstanceCallback cb) {
    for (;;) {
      boost::system::error_code ec;
      local::socket sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      sv::fsutil::set_close_on_exec(sock.native_handle());
      asio::co_spawn(acceptor->get_executor(), serve(std::move(sock), app, cb), asio::detached);
    }
  }

  // Another copy runs: give it our arguments and working folder, then end this copy.
  [[noreturn]] void hand_over_and_exit() {
    std::error_code ec;
    json msg{{"args", own_args()}, {"cwd", std::filesystem::current_path(ec).string()}};
    std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    bool handed_over = false;
    bool stranger = false;
    // The first copy may still be starting (lock taken, socket not yet bound): retry a while.
    for (int attempt = 0; attempt < 50 && !handed_over && !stranger; ++attempt) {
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
      if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Arguments and the working folder go to a copy of this user only.
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          stranger = true;
          ::close(s);
          break;
        }
        std::size_t off = 0;
        while (off < text.size()) {
          ssize_t n = ::write(s, text.data() + off, text.size() - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        ::shutdown(s, SHUT_WR);
        timeval tv{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char ack[8];
        handed_over = off == text.size() && ::read(s, ack, sizeof ack) > 0;
        ::close(s);
        break;
      }
      if (s >= 0) ::close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fflush(stdout);
    if (handed_over) {
      std::fprintf(stderr, "%s is already running: handed this launch over to the running copy\n",
                   product_.c_str());
    } else if (stranger) {
      std::fprintf(stderr,
                   "%s: the program listening on %s belongs to another user; nothing was sent\n",
                   product_.c_str(), socket_path_.c_str());
    } else {
      std::fprintf(stderr, "%s is already running, but the running copy did not answer on %s\n",
                   product_.c_str(), socket_path_.c_str());
    }
    std::fflush(stderr);
    ::_exit(handed_over ? 0 : 1);
  }

  SingleInstanceCallback callback_;
  int lock_fd_ = -1;
  std::string socket_path_;
  std::string product_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SingleInstanceCallback callback) {
  return std::make_unique<SingleInstance>(std::move(callback));
}

}  // namespace fw::plugins
