// The asset protocol: local files the page shows in a frame or an image (file previews), served
// from an origin of their own, never the page's: in the window the scheme kAssetScheme, over
// --serve a second loopback listener on a port of its own. The two front ends only translate to
// their own request and response types; which file an address means, whether it may be read
// and what is sent for it is decided here.
//
// An address names one file: "/<tag>/<the file's real path, percent-encoded>", where the tag is
// a keyed hash of the path with a key made at random for each run. A page (or a file shown in a
// frame) cannot make the address of another file from one it has, and an address is worth
// nothing in the next run. Every request is checked again: the path resolved to its real path
// (links followed) and within the scope before a byte is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sorvanti/framework/app.h"

namespace fw::detail {

// The window's scheme of the asset protocol. The page's built content security policy names it
// ("sorvanti-asset:"); over --serve the page's copy of the policy names the listener's origin
// instead (with_asset_origin).
inline constexpr std::string_view kAssetScheme = "sorvanti-asset";
inline constexpr std::string_view kAssetSchemeSource = "sorvanti-asset:";

// Sent with every file of the asset protocol: whatever the file is, it runs as a sandboxed
// document of an opaque origin (scripts only: no storage, no forms, no pop-ups, no way up to the
// page), fetches nothing (no network, no other file), and is never kept in a cache.
inline constexpr std::string_view kAssetPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; media-src data: blob:; form-action 'none'; base-uri 'none'";
inline constexpr std::pair<std::string_view, std::string_view> kAssetHeaders[] = {
    {"Content-Security-Policy", kAssetPolicy},
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// The largest file the asset protocol serves (the file-system plugin's limit too).
inline constexpr std::uint64_t kMaxAssetSize = 64ull * 1024 * 1024;

class AssetAddresses {
 public:
  AssetAddresses();  // a fresh random key
  explicit AssetAddresses(std::string key);

  // The request path of a file ("/<tag>/<percent-encoded path>"); `file` is absolute.
  std::string path_for(const std::filesystem::path& file) const;
  // The file a request path (as received: still percent-encoded, without query) names, when its
  // tag is the one this run gave it; none otherwise.
  std::optional<std::filesystem::path> file_for(std::string_view request_path) const;

 private:
  std::string tag(std::string_view path) const;
  std::string key_;
};

// The scope of the asset protocol: the context's asset_protocol_scope as path entries.
CommandScope asset_scope(const Context& context);

// The real path of `path` (absolute, links followed) when it is a regular file within the scope;
// else the refusal. The path as written is checked first, before the file system is touched.
// Blocking.
sv::Result<std::filesystem::path> asset_file_in_scope(std::string_view path, const CommandScope& scope,
                                                      const Paths& paths);

struct AssetFile {
  int status = 200;           // 200; 403 outside the scope or an unknown address; 404; 413; 500
  std::string content_type;   // the file's type by its extension; text/plain for a refusal
  std::string body;
};

// The answer to a request path of the asset protocol. Blocking (reads the file).
AssetFile respond_asset_file(const AssetAddresses& addresses, std::string_view request_path,
                             const CommandScope& scope, const Paths& paths);

// An HTML page with the asset scheme source in its content security policy meta element
// replaced by `origin` (over --serve: the listener's origin, known only at run time). Other
// text, and pages without such an element, are left as they are.
std::string with_asset_origin(std::string html, std::string_view origin);

}  // namespace fw::detail
