// The market download: checking a skill archive's address and fetching it over HTTPS into a
// file, with a size cap and one progress report per received chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/result.h"
#include "sorvanti/url.h"

namespace sorvanti::skills {

inline constexpr std::uint64_t kSkillDownloadMaxBytes = 104857600;  // 100 MiB, inclusive

struct DownloadSettings {
  // The maker's two download hosts: its media host, then its API host. A host matches itself and
  // its subdomains at any depth.
  std::vector<std::string> allowed_hosts = {"media.sorvanti.example", "api.sorvanti.example"};
  // A PEM file of trusted certificate authorities; none: the system's store.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than this many bytes per second for `low_speed_time` is given up.
  long low_speed_limit = 1;
  std::chrono::seconds low_speed_time{60};
  long max_redirects = 10;
  std::uint64_t max_bytes = kSkillDownloadMaxBytes;
  // The market's list of skills (on the API host).
  std::string market_list_url = "https://api.sorvanti.example/v1/skills/list";
};

// The largest market list taken.
inline constexpr std::uint64_t kMarketListMaxBytes = 16 * 1024 * 1024;

// The settings every download uses; tests point them at a local server.
DownloadSettings download_settings();
void set_download_settings(DownloadSettings settings);

// An address parsed by the one address parser (sorvanti/url.h).
using ParsedUrl = sv::url::Address;

// Steps of the address check, with the command's texts: "Invalid URL format: {}", "Only HTTPS
// URLs are allowed", "URL must have a valid host", "Domain '{}' is not in the allowed list",
// "URLs with credentials are not allowed".
sv::Result<ParsedUrl> check_download_url(std::string_view text, const DownloadSettings& settings);

// Whether the host is an allowed host or a subdomain of one.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);

// "skill.tar.gz" when the address text ends with ".tar.gz" or ".tgz", else "skill.zip".
std::string archive_file_name(std::string_view download_url);

// "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long code);

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
using ProgressFn = std::function<void(const DownloadProgress&)>;

// Receives one response: the final status and length first, then the body chunk by chunk.
// Creates the file only once the response is known to be wanted. Separated from the transfer so
// that its rules can be shown without a network.
class DownloadSink {
 public:
  DownloadSink(std::filesystem::path file, std::uint64_t max_bytes, ProgressFn progress);
  ~DownloadSink();
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  // Errors: "Download failed with status: {}", "File size ({} MB) exceeds maximum allowed size
  // ({} MB)", "Failed to create archive file: {}".
  sv::Status on_response(long status, std::optional<std::uint64_t> content_length);
  // Errors: "Download exceeded maximum allowed size", "Failed to write chunk: {}".
  sv::Status on_chunk(std::string_view chunk);
  // Closes the file. Error: "Failed to write chunk: {}".
  sv::Status finish();

  bool responded() const { return responded_; }
  std::uint64_t downloaded() const { return downloaded_; }
  bool exceeded() const { return exceeded_; }

 private:
  std::filesystem::path file_;
  std::uint64_t max_bytes_;
  ProgressFn progress_;
  int fd_ = -1;
  bool responded_ = false;
  bool exceeded_ = false;
  std::optional<std::uint64_t> total_;
  std::uint64_t downloaded_ = 0;
};

// One GET of the checked address into `file`. Redirects are followed at most `max_redirects`
// times, each new address passing check_download_url first (https only, an allowed host, no
// credentials): a refused one fails with "Failed to download: redirect refused: {}". Errors are the command's texts:
// "Failed to download: {}" (before a response), "Failed to read chunk: {}" (in the body), and
// those of DownloadSink. Answers the number of bytes written.
sv::Result<std::uint64_t> download_to_file(const ParsedUrl& url, const std::filesystem::path& file,
                                           const DownloadSettings& settings, const ProgressFn& progress);

// The market's list: one POST of the list request (page 1, size 1000, public and published
// skills) to `market_list_url`, which must pass check_download_url; no redirect is followed.
// Answers the reply's body whatever its HTTP status (what it says is read by the caller).
// Errors: "Failed to fetch market skills: {}" with the cause, and "Failed to fetch market
// skills: the answer is too large" above kMarketListMaxBytes.
sv::Result<std::string> fetch_market_list(const DownloadSettings& settings);

}  // namespace sorvanti::skills
