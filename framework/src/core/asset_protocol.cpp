/*
 * Turns file paths into keyed request paths and answers such requests with the file's bytes or a
 * plain-text refusal. AssetAddresses holds the one piece of state, the key: path_for signs a path,
 * and file_for recomputes the signature when the request comes back. respond_asset_file chains the
 * steps: address, scope, then reading, so a request that fails one step never reaches the next.
 * with_asset_origin stands apart and edits the text of an HTML page.
 */
#include "core/asset_protocol.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <stdexcept>

#include "sorvanti/framework/plugins.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/text.h"
#include "sorvanti/url.h"

namespace fw::detail {

namespace fs = std::filesystem;

namespace {


AssetFile refusal(int status, std::string text) { return AssetFile{status, "text/plain; charset=utf-8", std::move(text)}; }

}  // namespace

AssetAddresses::AssetAddresses() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random numbers for the asset protocol's key");
  // The length is passed because random bytes may include zeros, which would end a C string early.
  key_.assign(reinterpret_cast<const char*>(buf), sizeof buf);
}

AssetAddresses::AssetAddresses(std::string key) : key_(std::move(key)) {}

// The hash covers the bytes of the path as spelled, with no normalising: "/a/b" and "/a/./b" get
// different tags. SHA-256 yields 32 bytes, of which the first 16 are kept.
std::string AssetAddresses::tag(std::string_view path) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(path.data()),
       path.size(), mac, &len);
  // 128 bits are plenty against guessing within one run.
  return sv::text::hex(mac, std::min<unsigned int>(len, 16));
}

std::string AssetAddresses::path_for(const fs::path& file) const {
  const std::string text = file.string();
  std::string out = tag(text);
  out.insert(out.begin(), '/');
  out += sv::url::percent_encode(text, sv::url::kPathReserved);
  return out;
}

std::optional<fs::path> AssetAddresses::file_for(std::string_view request_path) const {
  // "/<tag>/<encoded absolute path>": the path keeps its own leading "/".
  if (request_path.size() < 2 || request_path.front() != '/') return std::nullopt;
  request_path.remove_prefix(1);
  auto slash = request_path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view given = request_path.substr(0, slash);
  // The tag was made over the plain path, so decoding has to come before the check. For
  // "/ab12/tmp/a%20b", given is "ab12" and path becomes "/tmp/a b".
  std::string path = sv::url::percent_decode(request_path.substr(slash));
  // A NUL would cut the path short in the system calls: never a file's name.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::string expected = tag(path);
  // The lengths must match first, since CRYPTO_memcmp reads given.size() bytes from both sides.
  // Its running time does not tell how many leading characters were right.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
    return std::nullopt;
  }
  return fs::path(path);
}

CommandScope asset_scope(const Context& context) {
  CommandScope scope;
  for (const auto& pattern : context.asset_protocol_scope) scope.allow.push_back(json{{"path", pattern}});
  return scope;
}

sv::Result<fs::path> asset_file_in_scope(std::string_view path, const CommandScope& scope, const Paths& paths) {
  if (path.find('\0') != std::string_view::npos || !fs::path(path).is_absolute()) {
    return sv::err(fmt::format("forbidden path: {}", path));
  }
  // The path as written first: nothing is learnt about paths outside the scope.
  if (!path_in_scope_lexically(fs::path(path), scope, paths)) return sv::err(fmt::format("forbidden path: {}", path));
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(path), ec);
  // Any failure to resolve ends here, a loop of links as well as a missing file.
  // respond_asset_file recognises the opening words of this text, so change both together.
  if (ec) return sv::err(fmt::format("File not found: {}", path));
  // Then the real path: a link that leads outside is refused.
  if (!path_in_scope(real, scope, paths)) return sv::err(fmt::format("forbidden path: {}", path));
  if (!fs::is_regular_file(real, ec) || ec) return sv::err(fmt::format("Not a file: {}", path));
  return real;
}

AssetFile respond_asset_file(const AssetAddresses& addresses, std::string_view request_path, const CommandScope& scope,
                             const Paths& paths) {
  auto file = addresses.file_for(request_path);
  if (!file) return refusal(403, "Forbidden");
  auto real = asset_file_in_scope(file->string(), scope, paths);
  if (!real) {
    // Matches at position 0 only, so a path that happens to contain these words cannot turn a 403
    // into a 404.
    if (real.error().rfind("File not found", 0) == 0) return refusal(404, "Not Found");
    return refusal(403, "Forbidden");
  }
  // Regular files only (a FIFO would hold the thread for ever), and not without limit.
  auto bytes = sv::fsutil::read_file_errno(*real, kMaxAssetSize);
  if (!bytes) {
    int code = bytes.error();
    if (code == EFBIG) return refusal(413, "Payload Too Large");
    // The file can still vanish between the scope check and the read.
    if (code == ENOENT) return refusal(404, "Not Found");
    return refusal(code == EINVAL ? 403 : 500, std::string(sv::sys_error(code)));
  }
  // The type follows the resolved path: a link "a.txt" to "b.html" is typed by "b.html".
  return AssetFile{200, std::string(mime_for_path(real->string())), std::move(*bytes)};
}

std::string with_asset_origin(std::string html, std::string_view origin) {
  constexpr std::string_view kMeta = "http-equiv=\"Content-Security-Policy\"";
  auto meta = html.find(kMeta);
  if (meta == std::string::npos) return html;
  // Searching from the tag's "<" finds the content attribute whether it stands before or after
  // http-equiv.
  auto open = html.rfind('<', meta);
  auto close = html.find('>', meta);
  if (open == std::string::npos || close == std::string::npos) return html;
  constexpr std::string_view kContent = "content=\"";
  auto content = html.find(kContent, open);
  if (content == std::string::npos || content > close) return html;
  std::size_t from = content + kContent.size();
  std::size_t to = html.find('"', from);
  if (to == std::string::npos || to > close) return html;
  std::string policy = html.substr(from, to - from);
  std::string replaced;
  for (std::size_t i = 0; i < policy.size();) {
    // Whole source expressions only: "sorvanti-asset:" between spaces (or the policy's ends).
    bool at_start = i == 0 || policy[i - 1] == ' ';
    if (at_start && policy.compare(i, kAssetSchemeSource.size(), kAssetSchemeSource) == 0) {
      std::size_t end = i + kAssetSchemeSource.size();
      if (end == policy.size() || policy[end] == ' ' || policy[end] == ';') {
        replaced += origin;
        i = end;
        continue;
      }
    }
    replaced += policy[i++];
  }
  // The length is that of the old policy; the new text may be longer or shorter.
  html.replace(from, to - from, replaced);
  return html;
}

}  // namespace fw::detail
