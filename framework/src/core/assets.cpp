// The embedded page files: lookup, decompression and content types.
#include <brotli/decode.h>

#include <algorithm>

#include "sorvanti/framework/context.h"

namespace fw {

// Binary search: files must be sorted by path in string_view order, or entries that exist can be
// missed. The pointer refers into files itself.
const Asset* Assets::find(std::string_view path) const {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound stops at the first path not below the one asked for, which may be another file.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress_asset(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  if (asset.size == 0) return out;
  auto rc = BrotliDecoderDecompress(asset.compressed_size, asset.data, &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // The decoder takes out_size as the buffer's capacity and sets it to the bytes written, so a
  // stream that decodes to fewer than asset.size is refused too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) return std::nullopt;
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  // Module scripts are refused by the page unless they come with a script type.
  static constexpr Entry kTable[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"}, {".webm", "video/webm"}, {".mp4", "video/mp4"},
      {".bmp", "image/bmp"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A last dot ahead of the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and
  // the slash at 5.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // Lets "/A.PNG" match ".png"; unsigned char keeps bytes above 127 from reaching tolower as
  // negative values, which is undefined.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.mime;
  }
  return "application/octet-stream";
}

}  // namespace fw
