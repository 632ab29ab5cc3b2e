// Runs an application built for --serve on a thread of its own and reads the address line it
// prints first on standard output (the loopback port and the page's token).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "sorvanti/framework/app.h"

namespace served_test {

struct ServedAddress {
  unsigned short port = 0;
  std::string token;
};

// `line` receives what was read, for a failure message. None when the line names no address.
inline std::optional<ServedAddress> run_and_read_address(std::unique_ptr<fw::App>& app, std::future<int>& run,
                                                          std::string& line) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  run = std::async(std::launch::async, [&app] { return app->run(); });
  // The address line comes once start-up has succeeded, after any log lines of the set-up.
  char c;
  for (;;) {
    line.clear();
    bool more = false;
    while ((more = ::read(fds[0], &c, 1) == 1) && c != '\n') line += c;
    if (!more || line.find("Serving the interface at ") != std::string::npos) break;
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=(\S+))"))) return std::nullopt;
  return ServedAddress{static_cast<unsigned short>(std::stoi(m[1])), m[2]};
}

}  // namespace served_test
