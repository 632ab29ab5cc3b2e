// The one responder for the page's files, shared by the window's custom scheme and the loopback
// server: which file a request path means, what is sent for it, and the headers every answer
// to the page carries. The two front ends only translate to their own response types.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "sorvanti/framework/context.h"

namespace fw::detail {

// Sent with every answer to the page, files and (over loopback) calls alike, besides its
// Content-Type. No content security policy header: a page brings its own (the interface's
// build writes one into its index.html).
inline constexpr std::pair<std::string_view, std::string_view> kPageHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
};

struct PageFile {
  std::string path;               // the file the request means ("/" means "/index.html")
  int status = 200;               // 200; 404 for an unknown path; 500 for a damaged embedded file
  std::string_view content_type;  // the full type, parameters included
  std::string body;               // the file's bytes, or the plain-text reason
};

// The answer to a request for `path` (decoded, without query or fragment); "/" and "" mean
// "/index.html".
PageFile respond_page_file(const Assets& assets, std::string_view path);

}  // namespace fw::detail
