/*
 * Downloads an archive over HTTPS into a local file under a size cap, and fetches the market list
 * into memory with a JSON POST. For a download, curl calls on_header and on_body, which pass the
 * final response to a DownloadSink: on_response must come first because it opens the file,
 * on_chunk then writes, and finish closes it. Redirects are followed in a loop that runs each new
 * address through check_download_url. A callback can only tell curl to abort, so the real reason
 * travels in Transfer::stopped or ListReply::too_large and is looked at before curl's own result
 * code.
 */
#include "skills/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "sorvanti/log.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/text.h"
#include "sorvanti/url.h"

namespace sorvanti::skills {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::skills::download";
constexpr long kBufferSize = 64 * 1024;

using sv::sys_error;

// Changes ASCII letters only, so the process locale has no influence.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
// Gives out a reference to the shared settings, so callers must hold settings_mutex while they use
// it.
DownloadSettings& settings_slot() {
  static DownloadSettings s;
  return s;
}

}  // namespace

// Answers a copy made under the lock; a later set_download_settings does not change it.
DownloadSettings download_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_slot();
}

void set_download_settings(DownloadSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

// A host matches an entry exactly or as a subdomain of it. Entry "b.c" accepts "b.c" and "a.b.c"
// but not "aab.c", because the character before the suffix must be a dot. Bytes are compared as
// they are, so upper and lower case must already agree.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    // An empty entry would otherwise match a host that ends in a dot.
    if (a.empty()) continue;
    if (host == a) return true;
    if (host.size() > a.size() + 1 && host.substr(host.size() - a.size()) == a &&
        host[host.size() - a.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Used for the first address, for redirect targets and for the market list. The first rule that
// fails decides the text.
sv::Result<ParsedUrl> check_download_url(std::string_view text, const DownloadSettings& settings) {
  auto url = sv::url::parse(text);
  if (!url) return sv::err(fmt::format("Invalid URL format: {}", url.error()));
  if (url->scheme != "https") return sv::err("Only HTTPS URLs are allowed");
  if (url->host.empty()) return sv::err("URL must have a valid host");
  if (!host_allowed(url->host, settings.allowed_hosts)) {
    return sv::err(fmt::format("Domain '{}' is not in the allowed list", url->host));
  }
  // A name and password in the address would be sent to the server and written to logs.
  if (url->has_credentials()) {
    return sv::err("URLs with credentials are not allowed");
  }
  return url;
}

// Looks only at the end of the text, case included; whatever is not one of the two tar suffixes is
// taken as a zip.
std::string archive_file_name(std::string_view download_url) {
  auto ends_with = [&](std::string_view suffix) {
    return download_url.size() >= suffix.size() &&
           download_url.substr(download_url.size() - suffix.size()) == suffix;
  };
  return ends_with(".tar.gz") || ends_with(".tgz") ? "skill.tar.gz" : "skill.zip";
}

std::string status_text(long code) {
  static const std::map<long, std::string_view> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  auto it = kReasons.find(code);
  // A code without a known reason is given as the bare number, so 599 becomes "599".
  if (it == kReasons.end()) return std::to_string(code);
  return fmt::format("{} {}", code, it->second);
}

// ---- the response sink ---------------------------------------------------------------------

DownloadSink::DownloadSink(fs::path file, std::uint64_t max_bytes, ProgressFn progress)
    : file_(std::move(file)), max_bytes_(max_bytes), progress_(std::move(progress)) {}

// Closes the file when a transfer ends before finish. The partial file stays on disk, so removing
// it is left to the caller.
DownloadSink::~DownloadSink() {
  if (fd_ >= 0) ::close(fd_);
}

sv::Status DownloadSink::on_response(long status, std::optional<std::uint64_t> content_length) {
  responded_ = true;
  // The status and the declared length are checked before the file is opened, so a refused
  // response neither creates nor truncates it.
  if (status < 200 || status > 299) {
    SV_ERROR("Download failed with status: {}", status_text(status));
    return sv::err(fmt::format("Download failed with status: {}", status_text(status)));
  }
  if (content_length) {
    // This only refuses early. The length may be absent or wrong, so on_chunk counts the real
    // bytes as well.
    if (*content_length > max_bytes_) {
      SV_ERROR("File too large: {} bytes (max: {} bytes)", *content_length, max_bytes_);
      return sv::err(fmt::format("File size ({} MB) exceeds maximum allowed size ({} MB)",
                                 *content_length / 1048576, max_bytes_ / 1048576));
    }
    SV_INFO("Download size: {} bytes", *content_length);
  }
  total_ = content_length;
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, O_TRUNC drops
  // earlier content, and a newly created file is accessible to its owner only.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    std::string e = sys_error(errno);
    SV_ERROR("Failed to create archive file: {}", e);
    return sv::err(fmt::format("Failed to create archive file: {}", e));
  }
  return {};
}

sv::Status DownloadSink::on_chunk(std::string_view chunk) {
  // Written as a subtraction so that it cannot overflow; downloaded_ never passes max_bytes_
  // because of this same check. With a cap of 100 and 90 bytes written, a chunk of 10 passes and
  // one of 11 is refused whole.
  if (chunk.size() > max_bytes_ - downloaded_) {
    exceeded_ = true;
    SV_ERROR("Download exceeded maximum size during transfer");
    return sv::err("Download exceeded maximum allowed size");
  }
  std::size_t done = 0;
  // write may take only part of the data, so it is repeated from where it stopped; an interrupted
  // call is simply tried again.
  while (done < chunk.size()) {
    ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = sys_error(errno);
      SV_ERROR("Failed to write chunk: {}", e);
      return sv::err(fmt::format("Failed to write chunk: {}", e));
    }
    done += static_cast<std::size_t>(n);
  }
  downloaded_ += chunk.size();
  // Reported once the whole chunk is written. The total is empty when the server sent no usable
  // length.
  if (progress_) progress_(DownloadProgress{downloaded_, total_});
  return {};
}

// Closing can bring up a delayed write error, which the destructor would have no way to report. A
// second call does nothing.
sv::Status DownloadSink::finish() {
  if (fd_ >= 0) {
    int r = ::close(fd_);
    // Cleared before the result is tested, so the destructor does not close the same descriptor
    // again.
    fd_ = -1;
    if (r != 0) return sv::err(fmt::format("Failed to write chunk: {}", sys_error(errno)));
  }
  return {};
}

// ---- the transfer --------------------------------------------------------------------------

namespace {

// curl's global setup must run before the first handle is made, and call_once keeps concurrent
// first downloads from running it twice.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state the callbacks share.
struct Transfer {
  DownloadSink* sink = nullptr;
  // Header block being read.
  long block_status = 0;
  // A 3xx status without a Location is not a redirect to follow; it goes to on_response, which
  // refuses it.
  bool block_has_location = false;
  std::optional<std::uint64_t> block_length;
  // The last complete header block was a redirect: its body is not the answer.
  bool redirected = false;
  // Why a callback stopped the transfer.
  std::optional<std::string> stopped;
};

// A header line's white space: spaces, tabs and its line end.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// Only the line is lowered, so name must be given in lower case.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(line[i]) != name[i]) return false;
  }
  return true;
}

// curl calls this for one header line at a time, including the status line and the empty line that
// ends a block. Answering a number other than size * count aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim response).
    t->block_status = 0;
    t->block_has_location = false;
    t->block_length.reset();
    t->redirected = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 302 Found" gives "302", built up as 3, 30, 302. Without digits the status stays
      // 0, which on_response refuses.
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t->block_status = v;
    }
    return size * count;
  }
  if (iequals_prefix(line, "location:")) {
    // Only its presence is noted; the target itself is later asked of curl, which resolves
    // relative addresses.
    t->block_has_location = true;
  } else if (iequals_prefix(line, "content-length:")) {
    std::string_view v = sv::text::trim(line.substr(15), kHeaderSpace);
    std::uint64_t n = 0;
    bool ok = !v.empty();
    for (char c : v) {
      // The limit is tested before multiplying, so n * 10 + 9 still fits in 64 bits. A malformed
      // or too large value is ignored as if the header were not there.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) t->block_length = n;
  } else if (sv::text::trim(line, kHeaderSpace).empty()) {
    // End of a header block: interim responses and followed redirects are not the answer.
    long s = t->block_status;
    if (s >= 100 && s < 200) return size * count;
    if (s >= 300 && s < 400 && t->block_has_location) {
      t->redirected = true;
      return size * count;
    }
    // Only now are the status and length of the final response both known, and the file is opened
    // before its body arrives.
    auto st = t->sink->on_response(s, t->block_length);
    if (!st) {
      t->stopped = st.error();
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->redirected) return size * count;  // a redirect's own body is dropped
  // Before on_response there is no open file to write to.
  if (!t->sink->responded()) {
    t->stopped = "Failed to read chunk: body before headers";
    return 0;
  }
  auto st = t->sink->on_chunk(std::string_view(data, size * count));
  if (!st) {
    t->stopped = st.error();
    return 0;
  }
  return size * count;
}

}  // namespace

// The address passed in is not checked again here, so it must come from check_download_url.
sv::Result<std::uint64_t> download_to_file(const ParsedUrl& url, const fs::path& file,
                                           const DownloadSettings& settings, const ProgressFn& progress) {
  curl_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return sv::err("Failed to download: cannot start an HTTP client");
  DownloadSink sink(file, settings.max_bytes, progress);
  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed here, not by curl, so that every address fetched passes the same
  // check as the first one (scheme, allowed host, no credentials).
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  // A transfer that stays below this speed for low_speed_time is aborted. No limit is set on the
  // total time, so a large but steady download is not cut off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  // Keeps curl from using signals for its timeouts, which would be a hazard in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  auto request_failed = [](const std::string& cause) {
    SV_ERROR("Download request failed: {}", cause);
    return sv::err(fmt::format("Failed to download: {}", cause));
  };
  // The very text that was checked is fetched; curl re-parses the canonical form we built.
  std::string address = url.href;
  for (long redirects = 0;; ++redirects) {
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    // Cleared for each request, so a message left by an earlier one cannot be reported for this
    // one.
    errbuf[0] = '\0';
    t.redirected = false;
    CURLcode rc = curl_easy_perform(c);
    // Tested before rc: after a callback stops, curl reports only a general write error, while
    // this text names the cause.
    if (t.stopped) return sv::err(*t.stopped);
    if (rc != CURLE_OK) {
      std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // Without a final response the request itself failed; after one, the body broke off.
      if (!sink.responded()) return request_failed(cause);
      SV_ERROR("Failed to read chunk: {}", cause);
      return sv::err(fmt::format("Failed to read chunk: {}", cause));
    }
    // Sink and file are untouched by redirects, so the same sink serves the next request.
    if (sink.responded() || !t.redirected) break;
    // The string belongs to the curl handle, so the next address is taken from the checked copy
    // and not from this pointer.
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      return request_failed("redirect without a usable Location");
    }
    // redirects counts those already followed. With a maximum of 2, the third redirect is refused,
    // after three requests.
    if (redirects >= settings.max_redirects) {
      return request_failed(fmt::format("Maximum ({}) redirects followed", settings.max_redirects));
    }
    auto next = check_download_url(location, settings);
    if (!next) return request_failed(fmt::format("redirect refused: {}", next.error()));
    SV_INFO("Following redirect to: {}", next->log_text);
    address = next->href;
  }
  if (!sink.responded()) {
    // A response without a final header block (not expected from curl).
    return sv::err("Failed to download: no response");
  }
  // Success is reported only after the close has succeeded.
  SV_TRY(sink.finish());
  SV_INFO("Download completed: {} bytes", sink.downloaded());
  return sink.downloaded();
}

namespace {

struct ListReply {
  std::string body;
  bool too_large = false;
};

std::size_t on_list_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<ListReply*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the body in memory never grows past the cap. Answering 0 makes
  // curl abort.
  if (reply->body.size() + n > kMarketListMaxBytes) {
    reply->too_large = true;
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

}  // namespace

sv::Result<std::string> fetch_market_list(const DownloadSettings& settings) {
  auto url = check_download_url(settings.market_list_url, settings);
  if (!url) return sv::err(fmt::format("Failed to fetch market skills: {}", url.error()));
  curl_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return sv::err("Failed to fetch market skills: cannot start an HTTP client");
  // curl does not copy the text given as CURLOPT_POSTFIELDS, so it must stay alive during the
  // transfer.
  static constexpr std::string_view kBody =
      R"({"page":1,"size":1000,"usePage":true,"visibility":"public","publishStatus":"published"})";
  ListReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  // Replaces the form type curl would send with a POST by default. curl keeps only the pointer, so
  // the list must outlive the request.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url->href.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, kBody.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_list_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(c);
  // Must come before the rc test, because the abort also makes curl report an error.
  if (reply.too_large) return sv::err("Failed to fetch market skills: the answer is too large");
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    SV_ERROR("Market list request failed: {}", cause);
    return sv::err(fmt::format("Failed to fetch market skills: {}", cause));
  }
  // The body is a member of a local object, so without the move it would be copied.
  return std::move(reply.body);
}

}  // namespace sorvanti::skills
