// The updater plugin: check (the manifest from the configured endpoint, over HTTPS), download
// (the package with progress events, its minisign signature verified against the configured key
// before the bytes are handed out), install (the program file replaced atomically), and the
// resources plugin that releases what a check or a download left behind.
#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/resources.h"
#include "sorvanti/framework/plugins.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/text.h"
#include "sorvanti/utf8.h"

namespace fw {

// Finds, downloads, verifies and installs a newer program file, with resource ids linking the
// steps. A check compares the manifest's version with the running one and stores the package
// address and signature under an id. A download takes that id, fetches the bytes into memory and
// verifies them, then either installs them or stores them under a second id, and install needs
// both ids. Transfers run on the blocking pool, while the replacement after a combined download is
// posted to the command thread. The app's single resource table is made on first use, under a
// mutex so that two first callers cannot each make one.
std::shared_ptr<ResourceTable> resource_table(AppHandle& app) {
  static std::mutex made;
  std::lock_guard lock(made);
  if (auto t = app.try_state<ResourceTable>()) return t;
  auto t = std::make_shared<ResourceTable>();
  app.manage<ResourceTable>(t);
  return t;
}

// The path is empty when the link cannot be read, which self_replace_blocker turns into a refusal.
// The updater's init calls this when it was given no path, so the value is fixed before an install
// can replace the file.
const std::filesystem::path& program_path() {
  // Read once, early: once the file has been replaced the link names the old, deleted file.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

// Returns the reason the program cannot be replaced, or nothing when it can. install_now asks
// again right before writing, since permissions may have changed since an earlier answer.
std::optional<std::string> self_replace_blocker(const std::filesystem::path& program) {
  if (program.empty()) return "Velka cannot tell where its program file is, so it cannot update itself.";
  std::error_code ec;
  // The status is taken without following links, so a program path that is itself a symbolic link
  // is refused instead of having the link replaced by a file.
  auto st = std::filesystem::symlink_status(program, ec);
  if (ec || !std::filesystem::is_regular_file(st)) {
    return fmt::format("Velka's program file {} is not a regular file, so it cannot update itself.",
                       program.string());
  }
  // Replacing a file by renaming another over it changes the folder's entry, so write access to
  // the folder is needed as well as to the file.
  const auto dir = program.parent_path();
  if (::access(dir.c_str(), W_OK) != 0) {
    return fmt::format(
        "Velka cannot write to the folder {} it is installed in. Install it in a folder you own to enable updates.",
        dir.string());
  }
  // A rename would succeed over a read-only file in a writable folder, so this check is what makes
  // a write-protected program file stay as it is.
  if (::access(program.c_str(), W_OK) != 0) {
    return fmt::format(
        "Velka cannot write its program file {}. Install it in a folder you own to enable updates.",
        program.string());
  }
  return std::nullopt;
}

nlohmann::ordered_json updater_environment(const std::optional<std::filesystem::path>& exe,
                                           std::optional<std::string> blocker) {
  using nlohmann::ordered_json;
  namespace fs = std::filesystem;
  // JSON text must be valid UTF-8, which a path on this platform need not be, so paths are
  // converted before they go into the answer.
  auto path_text = [](const fs::path& p) { return sv::utf8::lossy(p.native()); };
  ordered_json out = ordered_json::object();
  // With no known executable the answer is "supported" with null paths, and the blocker is not
  // looked at.
  if (!exe) {
    out["supported"] = true;
    out["reason"] = nullptr;
    out["executablePath"] = nullptr;
    out["appBundlePath"] = nullptr;
    return out;
  }
  // The parent of a path, none above the root ("/" is its own parent on this platform).
  auto parent = [](const fs::path& p) -> std::optional<fs::path> {
    if (p == p.root_path() || !p.has_parent_path()) return std::nullopt;
    return p.parent_path();
  };
  // The bundle is three levels above the executable: /Applications/Velka.app/Contents/MacOS/velka
  // goes through MacOS and Contents to Velka.app. For a shallow path such as /velka the climb
  // stops at the root and the bundle is null.
  std::optional<fs::path> bundle = parent(*exe);
  if (bundle) bundle = parent(*bundle);
  if (bundle) bundle = parent(*bundle);
  auto mounted = [](const std::string& s) {
    return s.find("/Volumes/") != std::string::npos || s.find("AppTranslocation") != std::string::npos;
  };
  bool on_image = mounted(exe->string()) || (bundle && mounted(bundle->string()));
  // Either condition makes updates unsupported. When both hold, the reason given is the disk image
  // and the blocker's text is not shown.
  out["supported"] = !on_image && !blocker;
  out["reason"] = on_image ? ordered_json(
                                 "Velka is running from a mounted disk image. Install it to Applications to "
                                 "enable updates.")
                  : blocker ? ordered_json(*blocker)
                            : ordered_json();
  out["executablePath"] = path_text(*exe);
  out["appBundlePath"] = bundle ? ordered_json(path_text(*bundle)) : ordered_json();
  return out;
}

// ---- versions ------------------------------------------------------------------------------------

std::optional<Version> parse_version(std::string_view text) {
  // Worked example: "v1.4.0-beta.2+77" loses the "v" and then "+77", is split at the dash into
  // "1.4.0" and "beta.2", and ends as 1, 4, 0 with the pre-release identifiers "beta" and "2".
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata goes first, so a dash inside it is not taken for the start of a pre-release:
  // "1.0.0+a-b" is the plain release 1.0.0.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  // Only the first dash separates. Later ones belong to an identifier, so "1.0.0-x-1" has the
  // single identifier "x-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
      auto dot = pre.find('.', start);
      std::string_view id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // This refuses a leading, trailing or doubled dot, as in "1.0.0-a..b".
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      }
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.', start);
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view n = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot overflow. A
    // leading zero is refused, but "0" itself is accepted.
    if (n.empty() || n.size() > 18 || (n.size() > 1 && n[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *parts[i] = value;
    // After the third number dot is npos, so this wraps to zero, but the loop ends and the value
    // is not used.
    start = dot + 1;
  }
  return v;
}

// Returns -1, 0 or 1 as a ranks below, level with or above b. read_manifest treats 0 and -1 alike
// as no update, so a manifest cannot offer a downgrade.
int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases; pre-release identifiers compare one by one.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool yn = std::all_of(y.begin(), y.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (xn && yn) {
      // For digits without leading zeros, a longer string is a larger number, so nothing is
      // converted and nothing can overflow. "beta.2" ranks below "beta.10" because "2" is shorter,
      // where a plain text comparison would put it above.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or dashes: 1.0.0-1 comes before 1.0.0-a.
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// ---- minisign signatures -------------------------------------------------------------------------

namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters carry at most three bytes, so this is always room enough: 8 characters give a
  // buffer of 9 for at most 6 bytes. The real length replaces it after decoding.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  // White space is skipped. With no end pointer passed, libsodium fails unless it consumed the
  // whole text, so trailing garbage is an error and not silently cut off.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits at line feeds and drops a carriage return before each. Empty lines at the end are
// removed, so the last line is one with content, but those in between stay, because
// verify_minisign addresses signature lines by position.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A key id as minisign prints it: the bytes from the last, upper case.
std::string hex_key_id(std::string_view id) { return sv::text::hex(std::string(id.rbegin(), id.rend()), true); }

}  // namespace

// Succeeds only when the key is well formed, the key ids agree, the data matches its signature and
// the trusted comment matches its own. Every other outcome is an error with its reason.
sv::Status verify_minisign(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64) {
  // Initialised once, on the first call. libsodium returns 1 when it was already initialised
  // elsewhere, so only a negative value is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return sv::err("the signature library could not start");
  // The key: base64 of a minisign public-key file; its last line is "Ed" + key id + key.
  auto key_file = base64_decode(pubkey_b64);
  if (!key_file) return sv::err("the configured public key is not valid base64");
  auto key_lines = text_lines(*key_file);
  if (key_lines.empty()) return sv::err("the configured public key is empty");
  auto key = base64_decode(key_lines.back());
  // The decoded line is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519
  // key. The fixed offsets below rely on this check.
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0) {
    return sv::err("the configured public key is not a minisign public key");
  }
  // This view and the pointer below refer into the decoded key, which has to stay alive and
  // unchanged until the last verification.
  const std::string_view key_id = std::string_view(*key).substr(2, 8);
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

  // The signature: base64 of a minisign signature file: an untrusted comment, the signature
  // line, the trusted comment and the signature over signature + trusted comment.
  auto sig_file = base64_decode(signature_b64);
  if (!sig_file) return sv::err("the signature is not valid base64");
  auto lines = text_lines(*sig_file);
  if (lines.size() < 4) return sv::err("the signature is not a minisign signature");
  auto sig = base64_decode(lines[1]);
  // The same layout with a 64-byte signature, 74 bytes in all.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return sv::err("the signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return sv::err("the signature uses an unknown algorithm");
  // The id is an unsigned label, so a match proves nothing by itself and the check below still
  // decides. A mismatch is reported with both ids instead of as a plain signature failure.
  if (std::string_view(*sig).substr(2, 8) != key_id) {
    return sv::err(fmt::format("the package was signed with another key (key id {}, expected {})",
                               hex_key_id(std::string_view(*sig).substr(2, 8)), hex_key_id(key_id)));
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int ok;
  // "ED" means the signature covers the 64-byte BLAKE2b hash of the data, and "Ed" that it covers
  // the data itself. Verifying one form as the other would fail for a genuine package.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, pk);
  } else {
    ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  }
  if (ok != 0) return sv::err("the package does not match its signature");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return sv::err("the signature has no trusted comment");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return sv::err("the signature's comment signature is malformed");
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to this very signature, so one taken from another signature file
  // does not verify.
  std::string signed_comment = sig->substr(10) + lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0) {
    return sv::err("the signature's trusted comment does not verify");
  }
  return {};
}

namespace plugins {
namespace {

constexpr std::string_view kLogTarget = "fw::plugins::updater";
// Limits the manifest only. A package download uses the limit in the settings.
constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

// An update a check found, kept for the page's later calls.
struct FoundUpdate {
  std::string version;
  std::string url;
  // Stored as the manifest gave it. Nothing is verified until download_now has the bytes to check
  // it against.
  std::string signature;
};
// The bytes of a downloaded package whose signature verified.
struct VerifiedPackage {
  // The id of the update these bytes were downloaded for. install compares it with the id the page
  // passes.
  std::uint32_t update_rid = 0;
  std::string bytes;
};

// Transfers run on the blocking pool and two may start together, so the global set-up of curl is
// guarded to run a single time.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state https_get shares with its write callback through curl's user pointer. It lives on the
// stack of https_get, which is enough because curl calls back only while the transfer is being
// performed.
struct Transfer {
  std::string body;
  std::uint64_t cap = 0;
  // Tells a transfer stopped here for its size from one that curl ended for its own reasons.
  bool over_cap = false;
  std::function<void(std::size_t)> on_chunk;
};

// Returning fewer bytes than were delivered makes curl abort the transfer. With a limit of 100 and
// 90 bytes held, a chunk of 20 is dropped whole and the transfer ends, so the body never exceeds
// its limit, even when no length was announced.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->body.size() + len > t->cap) {
    t->over_cap = true;
    return 0;
  }
  t->body.append(data, len);
  if (t->on_chunk) t->on_chunk(len);
  return len;
}

struct GetResult {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// One HTTPS GET into memory. `on_headers` is told the length once the response is known.
sv::Result<std::string> https_get(const std::string& url, const UpdaterSettings& settings, long timeout_ms,
                                  std::uint64_t cap, const std::function<void(std::optional<std::uint64_t>)>& on_start,
                                  const std::function<void(std::size_t)>& on_chunk) {
  // Blocks the calling thread until the transfer ends, and calls both callbacks on that thread.
  curl_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return sv::err("cannot start an HTTP client");
  CURL* c = curl.get();
  Transfer t;
  t.cap = cap;
  bool started = false;
  t.on_chunk = [&](std::size_t n) {
    // The first chunk shows that the headers have arrived, so the announced length can be read
    // now. on_start runs before on_chunk, which puts the start ahead of any progress.
    if (!started) {
      started = true;
      curl_off_t len = -1;
      // curl reports -1 for an unknown length, and on_start then gets no value.
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      // One allocation for an announced length within the cap (a large package is not
      // copied over and over as it grows).
      if (len > 0 && static_cast<std::uint64_t>(len) <= t.cap) t.body.reserve(static_cast<std::size_t>(len));
      if (on_start) on_start(len >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(len)) : std::nullopt);
    }
    if (on_chunk) on_chunk(n);
  };
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Both the first address and each redirect are held to HTTPS, so a server cannot send the
  // transfer on to an unencrypted address.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Turns a status of 400 or above into an error, so an error page is not taken for a manifest or
  // a package.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Velka-Updater");
  if (settings.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
  // Zero sets no limit on the total time. Package downloads pass zero, since their length depends
  // on the connection.
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option this ends a transfer that stays below one byte per second for 60
  // seconds, so a stalled download without a total limit still stops.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Zero-filled so that the first byte shows whether curl wrote a message. If not, the general
  // text for the result code is used.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Tested first because curl reports this stop as a failed write, which would hide the real
    // cause.
    if (t.over_cap) return sv::err(fmt::format("the response is larger than {} bytes", cap));
    if (rc == CURLE_PARTIAL_FILE) {
      curl_off_t len = -1;
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      return sv::err(fmt::format("the transfer was cut short after {} of {} bytes", t.body.size(),
                                 len >= 0 ? std::to_string(len) : std::string("?")));
    }
    return sv::err(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  // No chunk arrived, so the callback never announced the start. An empty body is reported here
  // with length 0.
  if (!started && on_start) on_start(std::optional<std::uint64_t>(0));
  return std::move(t.body);
}

// A whole number that is not negative.
std::optional<std::uint64_t> id_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Covers values built from signed integers, which the JSON library keeps as a separate type.
  // Negative numbers, fractions, 5.0 and texts give no value.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// For {"version": 3} the result is: "version" is number where a text was expected. An absent key
// is described as missing.
std::string json_type_error(const json& manifest, std::string_view key, std::string_view want) {
  return fmt::format("\"{}\" is {} where {} was expected", key,
                     manifest.contains(key) ? manifest[std::string(key)].type_name() : "missing", want);
}

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin(BeforeInstall before_install, std::filesystem::path program)
      : before_install_(std::move(before_install)), program_(std::move(program)) {}
  std::string name() const override { return "updater"; }
  std::vector<std::string> commands() const override {
    return {"check", "download", "download_and_install", "install"};
  }

  void init(AppHandle& app) override {
    // An empty path given to the constructor stands for the running program. It is resolved at
    // start, while the link still names the file that was launched.
    if (program_.empty()) program_ = program_path();
    (void)resource_table(app);
  }

  void handle(AppHandle& app, const std::string& command, const json& args, Responder r) override {
    if (command == "check") return check(app, args, std::move(r));
    if (command == "download") return download(app, args, std::move(r), false);
    if (command == "download_and_install") return download(app, args, std::move(r), true);
    if (command == "install") return install(app, args, std::move(r));
    r.reject(fmt::format("Command plugin:updater|{} not found", command));
  }

 private:
  // Runs after the checks and before the file is written. If it fails, nothing is replaced.
  BeforeInstall before_install_;
  std::filesystem::path program_;

  static UpdaterSettings settings_of(AppHandle& app) { return updater_settings(app.context()); }

  // Runs a job on the blocking pool so that network waits do not hold up the caller. Exceptions
  // are logged and stopped here, since otherwise they would escape into the pool's thread.
  static void run_off_thread(AppHandle& app, std::function<void()> job) {
    boost::asio::post(app.blocking_pool(), [job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        SV_ERROR("updater job failed: {}", e.what());
      } catch (...) {
        SV_ERROR("updater job failed");
      }
    });
  }

  void check(AppHandle& app, const json& args, Responder r) {
    long timeout_ms = 30000;
    if (args.is_object() && args.contains("timeout") && !args["timeout"].is_null()) {
      auto t = id_of(args["timeout"]);
      if (!t) return r.reject("invalid args `timeout` for command `check`");
      // Capped at one hour: 7200000 becomes 3600000. Zero passes through and means no limit on the
      // total time.
      timeout_ms = static_cast<long>(std::min<std::uint64_t>(*t, 3600000));
    }
    auto self = app.shared_from_this();
    // std::function needs a copyable closure, and a shared pointer provides that whether or not
    // the responder itself can be copied.
    auto responder = std::make_shared<Responder>(std::move(r));
    run_off_thread(app, [self, responder, timeout_ms] {
      auto answer = check_now(*self, timeout_ms);
      if (answer) {
        responder->resolve(std::move(answer).value());
      } else {
        SV_WARN("update check: {}", answer.error());
        responder->reject(answer.error());
      }
    });
  }

  // Tries the endpoints in order and moves on when one is not HTTPS or cannot be fetched. The
  // first manifest fetched is final: if it is malformed or not newer, later endpoints are not
  // asked.
  static sv::Result<Answer> check_now(AppHandle& app, long timeout_ms) {
    const auto settings = settings_of(app);
    if (settings.endpoints.empty()) return sv::err("Update check failed: no update endpoint is configured");
    const auto current = parse_version(app.context().version);
    if (!current) return sv::err(fmt::format("Update check failed: the running version {} is not a version",
                                             app.context().version));
    std::string last_error;
    for (const auto& endpoint : settings.endpoints) {
      if (endpoint.rfind("https://", 0) != 0) {
        last_error = fmt::format("Update check failed: the endpoint {} is not an HTTPS address", endpoint);
        continue;
      }
      auto body = https_get(endpoint, settings, timeout_ms, kMaxManifestBytes, nullptr, nullptr);
      if (!body) {
        last_error = fmt::format("Update check failed: {}", body.error());
        continue;
      }
      return read_manifest(app, *body, *current, settings);
    }
    // The endpoint list is not empty here and each skipped endpoint set the text, so there is
    // always a reason to report.
    return sv::err(last_error);
  }

  // Answers null when there is nothing newer. Otherwise it stores the update in the resource table
  // and answers with its id and details.
  static sv::Result<Answer> read_manifest(AppHandle& app, const std::string& body, const Version& current,
                                          const UpdaterSettings& settings) {
    auto malformed = [](const std::string& why) { return sv::err("The update manifest is malformed: " + why); };
    json manifest = json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return malformed("it is not a JSON object");
    if (!manifest.contains("version") || !manifest["version"].is_string()) {
      return malformed(json_type_error(manifest, "version", "a text"));
    }
    const std::string version_text = manifest["version"].get<std::string>();
    auto version = parse_version(version_text);
    if (!version) return malformed(fmt::format("\"{}\" is not a version", version_text));
    // A version that is not newer is no update, whatever else the manifest holds.
    if (compare_versions(*version, current) <= 0) {
      SV_INFO("update check: {} is not newer than the running {}", version_text, app.context().version);
      return Answer(nullptr);
    }
    // The package of this platform, else the manifest's own url and signature.
    json entry = manifest;
    // Once the manifest has `platforms`, its own url and signature are no longer a fallback: a
    // missing target is an error, so a package for another platform is not offered.
    if (manifest.contains("platforms")) {
      if (!manifest["platforms"].is_object()) return malformed(json_type_error(manifest, "platforms", "an object"));
      auto it = manifest["platforms"].find(settings.target);
      if (it == manifest["platforms"].end() || !it->is_object()) {
        return malformed(fmt::format("it has no package for {}", settings.target));
      }
      entry = *it;
    }
    if (!entry.contains("url") || !entry["url"].is_string()) return malformed(json_type_error(entry, "url", "a text"));
    if (!entry.contains("signature") || !entry["signature"].is_string() ||
        entry["signature"].get<std::string>().empty()) {
      return malformed(json_type_error(entry, "signature", "a text"));
    }
    std::string url = entry["url"].get<std::string>();
    // https_get would refuse such an address too, but only at download time. Here the check
    // already reports it.
    if (url.rfind("https://", 0) != 0) return malformed(fmt::format("the package address {} is not HTTPS", url));
    auto found = std::make_shared<FoundUpdate>(FoundUpdate{version_text, url, entry["signature"].get<std::string>()});
    // Added only after every check above has passed, so a rejected manifest leaves no entry
    // behind. An install closes the package's entry but not this one, which the page releases
    // through the resources plugin.
    std::uint32_t rid = resource_table(app)->add(found);
    Answer out = Answer::object();
    out["rid"] = rid;
    out["currentVersion"] = app.context().version;
    out["version"] = version_text;
    // The date and the notes come from the top of the manifest, not from the platform's entry.
    // Each is null when absent or not a text.
    out["date"] = manifest.contains("pub_date") && manifest["pub_date"].is_string() ? Answer(manifest["pub_date"]) : Answer();
    out["body"] = manifest.contains("notes") && manifest["notes"].is_string() ? Answer(manifest["notes"]) : Answer();
    out["rawJson"] = manifest;
    return out;
  }

  static std::optional<std::uint32_t> rid_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key)) return std::nullopt;
    auto v = id_of(args[key]);
    // The range is tested before the cast, which would otherwise wrap: 4294967296 would become id
    // 0 and could name another resource.
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }

  // A channel id names an event; only plain ids are taken.
  static bool valid_channel(const std::string& id) {
    // The id is appended to "channel:" to form an event name, so "update_1" is accepted while
    // "a:b" or an id of 129 characters is not.
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
  }

  void download(AppHandle& app, const json& args, Responder r, bool then_install) {
    auto rid = rid_arg(args, "rid");
    if (!rid) return r.reject("invalid args `rid`: expected a resource id");
    std::string channel;
    // Without a text here the channel stays empty and the download runs without sending events.
    if (args.contains("onEvent") && args["onEvent"].is_string()) channel = args["onEvent"].get<std::string>();
    if (!channel.empty() && !valid_channel(channel)) return r.reject("invalid args `onEvent`: not a channel id");
    // Looked up before any work is queued, so a closed or unknown id is rejected at once.
    auto update = resource_table(app)->get<FoundUpdate>(*rid);
    if (!update) return r.reject("The update is no longer available; check for updates again.");
    auto self = app.shared_from_this();
    auto responder = std::make_shared<Responder>(std::move(r));
    // The job gets copies of the hook and the path, so it does not touch the plugin object from
    // another thread.
    BeforeInstall hook = before_install_;
    std::filesystem::path program = program_;
    run_off_thread(app, [self, responder, update, channel, rid = *rid, then_install, hook, program] {
      auto bytes = download_now(*self, *update, channel);
      if (!bytes) {
        SV_WARN("update download: {}", bytes.error());
        return responder->reject(bytes.error());
      }
      if (!then_install) {
        // Records which update the bytes belong to, and answers with the new id. The page passes
        // both ids to install.
        auto package = std::make_shared<VerifiedPackage>(VerifiedPackage{rid, std::move(bytes).value()});
        return responder->resolve(resource_table(*self)->add(package));
      }
      // Installing replaces the program: that waits its turn on the command thread.
      auto shared_bytes = std::make_shared<std::string>(std::move(bytes).value());
      // The closure holds the package through a shared pointer, so copying the closure does not
      // copy the package.
      self->post_to_command_thread([self, responder, shared_bytes, hook, program] {
        auto st = install_now(*self, program, *shared_bytes, hook);
        if (!st) return responder->reject(st.error());
        responder->resolve(nullptr);
      });
    });
  }

  static sv::Result<std::string> download_now(AppHandle& app, const FoundUpdate& update, const std::string& channel) {
    const auto settings = settings_of(app);
    auto send = [&](const json& payload) {
      if (!channel.empty()) app.emit("channel:" + channel, payload);
    };
    auto body = https_get(
        update.url, settings, 0, settings.max_package_bytes,
        [&](std::optional<std::uint64_t> len) {
          // Progress events carry the size of each chunk, not a running total: chunks of 16384 and
          // 4096 bytes mean 20480 received. The length here is null when the server announced
          // none.
          send(json{{"event", "Started"}, {"data", {{"contentLength", len ? json(*len) : json()}}}});
        },
        [&](std::size_t n) { send(json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); });
    if (!body) return sv::err(fmt::format("The update download failed: {}. Nothing was installed.", body.error()));
    // Finished says only that the transfer is complete. The signature is checked afterwards, so a
    // rejection can still follow this event.
    send(json{{"event", "Finished"}});
    // The bytes leave this function only past this check, so both a stored package and a direct
    // install get verified data.
    if (auto st = verify_minisign(*body, update.signature, settings.pubkey); !st) {
      return sv::err(fmt::format("The update was refused: its signature does not verify ({}). Nothing was installed.",
                                 st.error()));
    }
    SV_INFO("update {} downloaded ({} bytes) and its signature verified", update.version, body->size());
    return body;
  }

  static sv::Status install_now(AppHandle& app, const std::filesystem::path& program, const std::string& bytes,
                                const BeforeInstall& hook) {
    // Asked before the hook, so the hook does not run for an install that cannot go ahead.
    if (auto blocker = self_replace_blocker(program)) return sv::err("The update cannot be installed: " + *blocker);
    if (hook) {
      if (auto st = hook(app); !st) return st;
    }
    std::error_code ec;
    // The new file takes over the permissions of the old one, which keeps it executable. If they
    // cannot be read, 0755 is used: everything for the owner, read and execute for the rest.
    auto perms = std::filesystem::status(program, ec).permissions();
    if (ec) perms = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec;
    if (auto st = sv::fsutil::atomic_write(program, bytes, perms); !st) {
      return sv::err(fmt::format("The update could not replace {}: {}", program.string(), st.error()));
    }
    SV_INFO("the program file {} was replaced by the update ({} bytes)", program.string(), bytes.size());
    return {};
  }

  void install(AppHandle& app, const json& args, Responder r) {
    auto update_rid = rid_arg(args, "updateRid");
    auto bytes_rid = rid_arg(args, "bytesRid");
    if (!update_rid || !bytes_rid) return r.reject("invalid args: expected `updateRid` and `bytesRid`");
    auto package = resource_table(app)->get<VerifiedPackage>(*bytes_rid);
    // The bytes must come from the update the page names. A package downloaded for update 3 is
    // refused when the call says update 4.
    if (!package || package->update_rid != *update_rid) {
      return r.reject("The update package is no longer available; download it again.");
    }
    auto st = install_now(app, program_, package->bytes, before_install_);
    if (!st) return r.reject(st.error());
    // Closed only after success, so a failed install can be tried again with the same ids and
    // without another download.
    resource_table(app)->close(*bytes_rid);
    r.resolve(nullptr);
  }
};

// Lets a page release an entry by its id, whichever kind it is. This matters most for a downloaded
// package that is not installed, because the table holds all its bytes in memory.
class ResourcesPlugin final : public Plugin {
 public:
  std::string name() const override { return "resources"; }
  std::vector<std::string> commands() const override { return {"close"}; }
  void handle(AppHandle& app, const std::string& command, const json& args, Responder r) override {
    if (command != "close") return r.reject(fmt::format("Command plugin:resources|{} not found", command));
    auto rid = args.is_object() && args.contains("rid") ? id_of(args["rid"]) : std::nullopt;
    // The limit keeps the cast below from wrapping a large number into the id of another resource.
    if (!rid || *rid > UINT32_MAX) return r.reject("invalid args `rid` for command `close`: expected a resource id");
    // Closing what is already gone is no failure.
    resource_table(app)->close(static_cast<std::uint32_t>(*rid));
    r.resolve(nullptr);
  }
};

}  // namespace

// Pass an empty path to update the running program, or a path to have another file replaced.
std::unique_ptr<Plugin> updater(BeforeInstall before_install, std::filesystem::path program) {
  return std::make_unique<UpdaterPlugin>(std::move(before_install), std::move(program));
}
std::unique_ptr<Plugin> resources() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace plugins

// Values of the wrong type are skipped without a message and leave the default in place. A missing
// endpoint list therefore shows up only when a check runs. Only the endpoints, the key and the CA
// file are read here, so the target and the package limit keep their defaults.
UpdaterSettings updater_settings(const Context& context) {
  UpdaterSettings s;
  auto it = context.plugin_config.find("updater");
  if (it == context.plugin_config.end() || !it->second.is_object()) return s;
  const json& c = it->second;
  if (c.contains("endpoints") && c["endpoints"].is_array()) {
    for (const auto& e : c["endpoints"]) {
      if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    }
  }
  if (c.contains("pubkey") && c["pubkey"].is_string()) s.pubkey = c["pubkey"].get<std::string>();
  // An empty text counts as not set, and curl then keeps its default certificate authorities.
  if (c.contains("caFile") && c["caFile"].is_string() && !c["caFile"].get<std::string>().empty()) {
    s.ca_file = std::filesystem::path(c["caFile"].get<std::string>());
  }
  return s;
}

}  // namespace fw
