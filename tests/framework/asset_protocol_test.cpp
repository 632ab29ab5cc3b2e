// The asset protocol's core (the file previews' origin): which file an address names, what a
// request is answered, and the page's policy given the run's origin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/asset_protocol.h"
#include "sorvanti/framework/plugins.h"
#include "test_support.h"

namespace {

using fw::detail::AssetAddresses;

TEST(AssetProtocol, AnAddressNamesOneFileOfOneRun) {
  AssetAddresses run("key of this run");
  // These names hold characters with a meaning of their own in an address. The literal "%20" in a
  // file name must come back as those three characters, not as a space.
  for (const std::string path : {"/w/report.html", "/w/a b/ü%20.png", "/w/q?x=1#y.svg", "/w/100%.pdf"}) {
    SCOPED_TRACE(path);
    const std::string address = run.path_for(path);
    EXPECT_EQ(address.find_first_of(" ?#"), std::string::npos) << address;
    auto back = run.file_for(address);
    ASSERT_TRUE(back.has_value()) << address;
    EXPECT_EQ(back->string(), path);
  }
  const std::string good = run.path_for("/w/report.html");
  // The tag lies between the first two slashes: with 32 characters the second slash is at index
  // 33, and 33 - 1 gives the length.
  const std::string tag = good.substr(1, good.find('/', 1) - 1);
  EXPECT_EQ(tag.size(), 32u);
  struct Case {
    std::string what, request;
  };
  // The tag is bound to the path it was made for, so a genuine tag with another path fails as
  // well. The altered tag swaps its last character for "0", or for "1" if it was "0" already, so
  // it always differs.
  const std::vector<Case> refused = {
      {"another file under the tag", "/" + tag + "/w/secret.txt"},
      {"a link out of the folder", "/" + tag + "/w/../etc/passwd"},
      {"the tag one digit off", "/" + tag.substr(0, 31) + (tag.back() == '0' ? "1" : "0") + "/w/report.html"},
      {"a shorter tag", "/" + tag.substr(0, 16) + "/w/report.html"},
      {"no tag", "/w/report.html"},
      {"nothing", "/"},
      {"a NUL", "/" + tag + "/w/report.html%00.png"},
  };
  for (const auto& c : refused) EXPECT_FALSE(run.file_for(c.request).has_value()) << c.what;
  // An address of another run (another key) names nothing in this one.
  EXPECT_FALSE(AssetAddresses("key of another run").file_for(good).has_value());
  // A fresh key each run.
  EXPECT_NE(AssetAddresses().path_for("/w/report.html"), AssetAddresses().path_for("/w/report.html"));
}

TEST(AssetProtocol, RequestsAreCheckedOnTheirRealPathBeforeAnyRead) {
  test_support::TempDir dir;
  // The temporary folder may itself be reached through a link; resolving it first lets the scope's
  // folder agree with the real paths of the files.
  const auto root = std::filesystem::canonical(dir.path());
  const auto ws = root / "ws";
  std::filesystem::create_directories(ws / "sub");
  test_support::write_file(ws / "page.html", "<p>page</p>");
  test_support::write_file(ws / "sub" / "pic.svg", "<svg/>");
  test_support::write_file(ws / "Photo.BMP", "BM");
  test_support::write_file(root / "outside.txt", "outside");
  std::filesystem::create_symlink(root / "outside.txt", ws / "link-out.html");
  std::filesystem::create_symlink(ws / "page.html", ws / "link-in.html");
  std::filesystem::create_symlink(root, ws / "up");
  // Opening a pipe for reading normally blocks until a writer appears, so a request for it must be
  // refused without such an open.
  ASSERT_EQ(::mkfifo((ws / "pipe.html").c_str(), 0600), 0);
  {
    std::ofstream(ws / "huge.png");
    // One byte over the limit, set by resizing so that the test need not write that much data.
    std::filesystem::resize_file(ws / "huge.png", fw::detail::kMaxAssetSize + 1);
  }
  // The hook is global and refers to the local ws, so it has to be replaced before this test
  // returns.
  fw::set_preview_folders([&](const std::filesystem::path&) { return std::vector<std::filesystem::path>{ws}; });
  // $PREVIEW stands for the folders the hook returns, so changing the hook changes what this same
  // scope admits.
  fw::CommandScope scope{{fw::json{{"path", "$PREVIEW/**"}}}, {}};
  fw::Paths paths{root / "data", root / "cache", root};
  AssetAddresses run("key");
  struct Case {
    std::filesystem::path file;
    int status;
    std::string type, body;
  };
  // The result follows where a path really leads: a link to a file inside ws is served, one
  // leading outside is forbidden. A missing file inside ws gives 404, while folders and pipes give
  // 403.
  const std::vector<Case> cases = {
      {ws / "page.html", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {ws / "sub" / "pic.svg", 200, "image/svg+xml", "<svg/>"},
      {ws / "Photo.BMP", 200, "image/bmp", "BM"},
      {ws / "link-in.html", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {ws / "link-out.html", 403, "text/plain; charset=utf-8", "Forbidden"},
      {ws / "up" / "outside.txt", 403, "text/plain; charset=utf-8", "Forbidden"},
      {ws / ".." / "outside.txt", 403, "text/plain; charset=utf-8", "Forbidden"},
      {root / "outside.txt", 403, "text/plain; charset=utf-8", "Forbidden"},
      {ws / "none.html", 404, "text/plain; charset=utf-8", "Not Found"},
      {ws / "sub", 403, "text/plain; charset=utf-8", "Forbidden"},
      {ws / "pipe.html", 403, "text/plain; charset=utf-8", "Forbidden"},
      {ws / "huge.png", 413, "text/plain; charset=utf-8", "Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    // The address is made by the same run, so its tag is valid and a refusal comes from the checks
    // on the file itself.
    auto answer = fw::detail::respond_asset_file(run, run.path_for(c.file), scope, paths);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(answer.body, c.body);
  }
  // The scope is asked at each request: a workspace no longer active shows nothing.
  fw::set_preview_folders([](const std::filesystem::path&) { return std::vector<std::filesystem::path>{}; });
  EXPECT_EQ(fw::detail::respond_asset_file(run, run.path_for(ws / "page.html"), scope, paths).status, 403);
  // Removes the hook so that later tests in this process do not inherit it.
  fw::set_preview_folders(nullptr);
}

TEST(AssetProtocol, ThePagePolicyNamesTheRunsOrigin) {
  const std::string origin = "http://127.0.0.1:4242";
  struct Case {
    std::string html, expected;
  };
  // A source is replaced when it stands whole, whether a semicolon or the closing quote follows.
  // "sorvanti-asset:x" is a longer source and stays, as does the same word in the page's text or
  // in a page without a policy.
  const std::vector<Case> cases = {
      {R"(<meta http-equiv="Content-Security-Policy" content="img-src 'self' data: sorvanti-asset:; frame-src sorvanti-asset:" />)",
       R"(<meta http-equiv="Content-Security-Policy" content="img-src 'self' data: http://127.0.0.1:4242; frame-src http://127.0.0.1:4242" />)"},
      // only whole sources of the policy; the rest of the page as it was
      {R"(<meta http-equiv="Content-Security-Policy" content="frame-src sorvanti-asset:x" /><p>sorvanti-asset:</p>)",
       R"(<meta http-equiv="Content-Security-Policy" content="frame-src sorvanti-asset:x" /><p>sorvanti-asset:</p>)"},
      {R"(<p>frame-src sorvanti-asset:</p>)", R"(<p>frame-src sorvanti-asset:</p>)"},
      {R"(<meta http-equiv="Content-Security-Policy" content="frame-src 'none'" />)",
       R"(<meta http-equiv="Content-Security-Policy" content="frame-src 'none'" />)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::detail::with_asset_origin(c.html, origin), c.expected) << c.html;
}

}  // namespace
