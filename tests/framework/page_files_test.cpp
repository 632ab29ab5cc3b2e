// The one responder for the page's files (window scheme and loopback server), on the
// framework's fixture page.
#include <gtest/gtest.h>

#include "core/page_files.h"

namespace fw {
Assets fixture_page();  // generated from tests/framework/page
}

namespace {

TEST(PageFiles, AnswersByPath) {
  struct Case {
    std::string_view request, path;
    int status;
    std::string_view content_type, body_part;
  };
  const Case cases[] = {
      {"/", "/index.html", 200, "text/html; charset=utf-8", "<title>Sorvanti</title>"},
      {"", "/index.html", 200, "text/html; charset=utf-8", "<title>Sorvanti</title>"},
      {"/index.html", "/index.html", 200, "text/html; charset=utf-8", "id=\"root\""},
      {"/main.js", "/main.js", 200, "text/javascript; charset=utf-8", "bench-result"},
      // the framework's bridge module sits beside the page
      {"/bridge.js", "/bridge.js", 200, "text/javascript; charset=utf-8", "export async function invoke"},
      {"/style.css", "/style.css", 200, "text/css; charset=utf-8", "data-state"},
      {"/missing.js", "/missing.js", 404, "text/plain; charset=utf-8", "Not Found"},
      // no index fallback: a path that names no file is not the page
      {"/settings", "/settings", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/index.html/", "/index.html/", 404, "text/plain; charset=utf-8", "Not Found"},
  };
  const fw::Assets page = fw::fixture_page();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto file = fw::detail::respond_page_file(page, c.request);
    EXPECT_EQ(file.path, c.path);
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(file.content_type, c.content_type);
    EXPECT_NE(file.body.find(c.body_part), std::string::npos) << file.body;
  }
}

TEST(PageFiles, ADamagedEmbeddedFileIsAServerError) {
  static const std::uint8_t kNotBrotli[] = {0xff, 0xff, 0xff, 0xff};
  const fw::Asset files[] = {{"/index.html", "text/html; charset=utf-8", kNotBrotli, sizeof kNotBrotli, 100}};
  auto file = fw::detail::respond_page_file(fw::Assets{files}, "/");
  EXPECT_EQ(file.status, 500);
  EXPECT_EQ(file.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(file.body, "the embedded file is damaged");
}

}  // namespace
