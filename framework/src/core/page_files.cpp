/*
 * Turns a request path into a complete answer: the embedded file is looked up, then decompressed,
 * and a failure at either step becomes a plain-text body with its own status.
 */
#include "core/page_files.h"

namespace fw::detail {

PageFile respond_page_file(const Assets& assets, std::string_view path) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = assets.find(path);
  if (!asset) return PageFile{std::string(path), 404, kText, "Not Found"};
  auto bytes = decompress_asset(*asset);
  if (!bytes) return PageFile{std::string(path), 500, kText, "the embedded file is damaged"};
  return PageFile{std::string(path), 200, asset->mime, std::move(*bytes)};
}

}  // namespace fw::detail
