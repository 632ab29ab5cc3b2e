/*
 * Builds the default client options and picks the directory to use when the options name none.
 */
#include "acp/options.h"

#include <system_error>

namespace acp {

std::filesystem::path current_dir_or_dot() {
  std::error_code ec;
  // The error_code overload does not throw: a removed working directory gives "." instead.
  auto p = std::filesystem::current_path(ec);
  if (ec || p.empty()) return ".";
  return p;
}

std::filesystem::path VelkaOptions::base_dir() const {
  if (cwd) return *cwd;
  return current_dir_or_dot();
}

VelkaOptions default_options() {
  VelkaOptions o;
  o.url = kDefaultUrl;
  o.cwd = current_dir_or_dot();
  o.timeout = kDefaultTimeout;
  o.process_start_port = kDefaultProcessStartPort;
  o.log_level = LogLevel::Info;
  o.auth_method_id = "velka";
  return o;
}

}  // namespace acp
