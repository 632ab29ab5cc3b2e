// A local HTTPS server (tests/support/https_server.py) with a certificate authority made for the
// run by the openssl command, so that downloads are tested over real TLS.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace test_support {

// A certificate authority made for the run and a certificate it signed for localhost (and
// 127.0.0.1, a second name of the same server), in `dir`:
// ca.pem (the authority), server.pem and server.key. False when the openssl command is missing
// or fails.
inline bool make_test_certificates(const fs::path& dir) {
  if (!have_program("openssl")) return false;
  auto ssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return run_program(args, dir) == 0;
  };
  write_file(dir / "san.ext", "subjectAltName=DNS:localhost,DNS:sub.localhost,IP:127.0.0.1\n");
  return ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
              "-days", "2", "-subj", "/CN=Sorvanti Test CA"}) &&
         ssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
              "-subj", "/CN=localhost"}) &&
         ssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
              "-out", "server.pem", "-days", "2", "-extfile", "san.ext"});
}

// A certificate for localhost that signs itself, trusted by nobody: `name`.pem and `name`.key
// in `dir`.
inline bool make_self_signed_certificate(const fs::path& dir, const std::string& name) {
  if (!have_program("openssl")) return false;
  return run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                      "-out", name + ".pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                      "subjectAltName=DNS:localhost"},
                     dir) == 0;
}

class HttpsServer {
 public:
  // Makes the CA and a certificate for localhost in `dir`, then starts the server serving
  // files from `dir`/files.
  explicit HttpsServer(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "files");
    if (!have_program("python3") || !make_test_certificates(dir_)) return;
    int out[2];
    if (::pipe(out) != 0) return;
    std::string script = source_dir().string() + "/tests/support/https_server.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), (dir_ / "server.pem").c_str(),
               (dir_ / "server.key").c_str(), (dir_ / "files").c_str(),
               (dir_ / "requests.log").c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {0};
    if (f && std::fgets(line, sizeof line, f)) port_ = std::atoi(line);
    if (f) std::fclose(f);
  }
  ~HttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  fs::path files() const { return dir_ / "files"; }
  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "requests.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test_support
