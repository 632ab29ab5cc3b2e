// The client's own agent launcher, and secure addresses.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent_fixture.h"
#include "acp/client.h"

using namespace ptest;

namespace {

// Sets environment variables for the scope of a test.
struct EnvOverride {
  // An empty optional means the variable wasn't set before, so restoring it means removing it, not
  // setting it to an empty string.
  std::map<std::string, std::optional<std::string>> saved;
  void set(const std::string& k, const std::string& v) {
    // Only the first change of a variable saves its old value. Setting it twice in one test still
    // brings back the original.
    if (!saved.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  // The environment belongs to the whole process, so a value left behind would change the tests
  // that run later.
  ~EnvOverride() {
    for (auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
};

// Port 0 lets the system choose an unused port. The acceptor closes on return, so an agent can
// then bind the number, or a connection to it finds no listener. Nothing holds the port after
// that.
unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

TEST(ClientLauncher, StartsTheAgentWhenNothingAnswersAndStopsItOnDisconnect) {
  Runtime rt;
  TempDir dir;
  EnvOverride env;
  const char* path = std::getenv("PATH");
  // The folder of the fake agent comes first in PATH, so it is found before an installed CLI. The
  // old PATH is kept behind it for other programs the agent may need.
  env.set("PATH", (fake_agent_entry().parent_path()).string() + ":" + (path ? path : "/usr/bin:/bin"));
  auto record = dir.path() / "record.jsonl";
  env.set("FAKE_AGENT_RECORD", record.string());
  env.set("FAKE_AGENT_SCENARIO", "");

  auto o = test_options("ws://localhost:" + std::to_string(free_port()) + "/acp", dir.path());
  o.auto_start_process = true;
  o.stream = true;
  // The address in the options and the start port are chosen separately, so the successful
  // connection shows that the client uses the port it started the agent on.
  o.process_start_port = free_port();
  o.probe_timeout = std::chrono::milliseconds(500);
  auto client = acp::new_client(o);
  auto r = rt.run([&] { return client->connect(); });
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(client->is_connected());
  EXPECT_TRUE(client->session_id().has_value());

  std::vector<json> starts;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions gives a discarded value for a bad line. That is no object, so a
    // line still being written is skipped.
    auto v = json::parse(line, nullptr, false);
    if (v.is_object() && v.value("kind", "") == "start") starts.push_back(v);
  }
  // Exactly one start is expected: connecting must not launch a second agent while the first is
  // coming up.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json({"--experimental-acp", "--port", std::to_string(*o.process_start_port), "--stream"}));
  const int pid = starts[0]["pid"].get<int>();
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);

  ASSERT_TRUE(rt.run([&] { return client->disconnect(); }).ok());
  // The process may take a moment to end, hence the polling. On POSIX systems an ended child still
  // counts as existing until its parent reaps it, so this also requires the client to collect it.
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
}

TEST(ClientLauncher, UsesARunningAgentAndReportsAMissingCli) {
  Runtime rt;
  TempDir dir;
  {
    // The inner scope stops this agent and restores PATH before the second half sets its own
    // values.
    FakeAgent agent;
    auto o = test_options("ws://localhost:" + std::to_string(agent.port()) + "/acp", dir.path());
    o.auto_start_process = true;
    EnvOverride env;
    env.set("PATH", "/nonexistent");  // nothing could be started
    auto client = acp::new_client(o);
    auto r = rt.run([&] { return client->connect(); });
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(rt.run([&] { return client->disconnect(); }).ok());
    EXPECT_EQ(::kill(agent.pid(), 0), 0);  // not ours to stop
  }
  EnvOverride env;
  env.set("PATH", "/nonexistent");
  // HOME points to a folder that doesn't exist, so no CLI in the real home folder can be picked up
  // either.
  env.set("HOME", (dir.path() / "nohome").string());
  auto o = test_options("ws://127.0.0.1:" + std::to_string(free_port()) + "/acp", dir.path());
  o.auto_start_process = true;
  o.probe_timeout = std::chrono::milliseconds(300);
  auto client = acp::new_client(o);
  auto r = rt.run([&] { return client->connect(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Velka CLI not installed: Velka CLI not found. Install with:\n  npm install -g @velka-ai/velka-cli@latest");
}

TEST(SecureAddress, SelfSignedCertificateIsRefused) {
  TempDir dir;
  auto key = dir.path() / "key.pem";
  auto cert = dir.path() / "cert.pem";
  // The certificate is its own issuer and no authority vouches for it; its name matches the
  // address used below.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key.string() + " -out " +
                    cert.string() + " -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1";
  // Key and certificate must exist before the server loads them, so a missing openssl tool stops
  // the test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(cert.string());
  ctx.use_private_key_file(key.string(), asio::ssl::context::pem);
  // The acceptor is already listening before the thread starts, so the client can't arrive too
  // early.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    // Errors go into ec because the handshake is expected to fail, and an exception leaving the
    // thread function would terminate the program.
    boost::system::error_code ec;
    acceptor.accept(s.lowest_layer(), ec);
    if (!ec) s.handshake(asio::ssl::stream_base::server, ec);
  });

  Runtime rt;
  auto o = test_options("wss://127.0.0.1:" + std::to_string(port) + "/acp", dir.path());
  // The server accepts a single connection, so the client must not try again.
  o.connect_attempts = 1;
  o.timeout = std::chrono::seconds(5);
  auto client = acp::new_client(o);
  auto r = rt.run([&] { return client->connect(); });
  // The thread is joined before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), acp::VelkaError::Kind::Connection);
  EXPECT_NE(r.error().display().find("certificate verify failed"), std::string::npos) << r.error().display();
}

// An IPv6 literal is looked up without its brackets and sent in the Host header with them; the
// request target keeps the path and query.
TEST(SecureAddress, Ipv6LiteralReachesTheServerWithItsHostHeader) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure and a machine
  // without IPv6 skips the test.
  if (!ec) acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  const auto port = acceptor.local_endpoint().port();
  std::string request;
  std::thread server([&] {
    asio::ip::tcp::socket s(io);
    boost::system::error_code aec;
    acceptor.accept(s, aec);
    if (aec) return;
    asio::streambuf buf;
    // A blank line ends the HTTP headers. The server then closes the socket without replying, so
    // the connection must fail, and only the request text matters.
    asio::read_until(s, buf, "\r\n\r\n", aec);
    request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  });

  Runtime rt;
  TempDir dir;
  auto o = test_options("ws://[::1]:" + std::to_string(port) + "/acp?x=1", dir.path());
  o.connect_attempts = 1;
  o.timeout = std::chrono::seconds(5);
  auto client = acp::new_client(o);
  auto r = rt.run([&] { return client->connect(); });
  server.join();
  ASSERT_FALSE(r.ok());
  // The position returned by rfind must be 0, so the request has to begin with this line.
  EXPECT_EQ(request.rfind("GET /acp?x=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: [::1]:" + std::to_string(port) + "\r\n"), std::string::npos) << request;
}

TEST(SecureAddress, AddressesRefusedBeforeConnecting) {
  struct Case {
    std::string url, error;
  };
  // Each row fails for a different reason: an unsupported scheme, a missing host, a port above
  // 65535 and a text without a scheme.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/acp", "connection error: failed to connect: URL scheme is not supported: http"},
      {"ws:///acp", "connection error: failed to connect: empty host"},
      {"ws://127.0.0.1:70000/acp", "connection error: failed to connect: invalid port"},
      {"not a url", "connection error: failed to connect: relative URL without a base"},
  };
  Runtime rt;
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = test_options(c.url, dir.path());
    // With one attempt the error comes back at once and its text is that of the single try.
    o.connect_attempts = 1;
    auto client = acp::new_client(o);
    auto r = rt.run([&] { return client->connect(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
}
