// The market download: address checks, the response rules without a network, and real
// transfers from a local HTTPS server with a test certificate authority.
#include <gtest/gtest.h>

#include "https_server.h"
#include "skills/download.h"
#include "skills_support.h"

namespace {

using namespace skills_test;
using namespace sorvanti::skills;

// Rows that must fail carry the exact message, so rewording one in the check breaks this test. An
// address that is not accepted shows whether parsing, the scheme, the host list or the credentials
// rule turned it down.
TEST(DownloadUrl, ChecksInOrder) {
  DownloadSettings s;
  // An entry covers its own host and whole labels added in front of it: cdn.eu.media.example.com
  // passes through media.example.com, while evilmedia.example.com only shares its ending and is
  // refused. The parent example.com is not covered by its subdomains.
  s.allowed_hosts = {"media.example.com", "api.example.com"};
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  // Accepted rows show what parsing forgives: blanks around the text, upper case in the host, and
  // backslashes written for slashes. That last reading also explains the evil.net row: the
  // backslash ends the host, so the part from @ on belongs to the path and cannot pass as the
  // host.
  const std::vector<Case> cases = {
      {"https://media.example.com/skills/a.zip", ""},
      {"https://cdn.eu.media.example.com/a.zip", ""},
      {"  https://API.Example.COM/a.zip?x=1  ", ""},
      {"https:\\\\api.example.com\\a.zip", ""},
      {"not a url", "Invalid URL format: relative URL without a base"},
      {"https://", "Invalid URL format: empty host"},
      {"https://exa mple.com/", "Invalid URL format: invalid host code point"},
      {"https://例子.com/", "Invalid URL format: international domain names are not supported"},
      {"https://api.example.com:99999/", "Invalid URL format: invalid port"},
      {"http://media.example.com/a.zip", "Only HTTPS URLs are allowed"},
      {"ftp://media.example.com/a.zip", "Only HTTPS URLs are allowed"},
      {"https://evilmedia.example.com/a.zip", "Domain 'evilmedia.example.com' is not in the allowed list"},
      {"https://media.example.com.evil.net/a.zip", "Domain 'media.example.com.evil.net' is not in the allowed list"},
      {"https://example.com/a.zip", "Domain 'example.com' is not in the allowed list"},
      {"https://user:pw@media.example.com/a.zip", "URLs with credentials are not allowed"},
      {"https://evil.net\\@media.example.com/a.zip", "Domain 'evil.net' is not in the allowed list"},
  };
  for (const auto& c : cases) {
    auto r = check_download_url(c.url, s);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error();
    } else {
      // ASSERT rather than EXPECT, because error() is read on the next line and an accepted
      // address has none to give. In the branch above, the streamed error() is evaluated only when
      // the expectation fails.
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
}

// Traced through: scheme and host become lower case, the default port 443 is dropped, "./"
// vanishes, "b/../" cancels out, the space becomes %20 and the fragment goes. The log text leaves
// out the query as well, which keeps a token such as s3cret out of logs.
TEST(DownloadUrl, SerialisedFormIsWhatIsFetchedAndLogged) {
  auto r = sv::url::parse("HTTPS://Media.Example.com:443/a/./b/../c d.zip?tok=s3cret#frag");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->href, "https://media.example.com/a/c%20d.zip?tok=s3cret");
  EXPECT_EQ(r->log_text, "https://media.example.com/a/c%20d.zip");
  // Percent-encoded dots count as dot segments too: %2e%2e is "..", which has nothing to climb out
  // of at the root, and %2E is ".", so only /x remains.
  auto tricky = sv::url::parse("https://media.example.com/%2e%2e/%2E/x");
  ASSERT_TRUE(tricky.ok());
  EXPECT_EQ(tricky->href, "https://media.example.com/x");
}

// The suffix comparison is case-sensitive and runs over the whole text, query included. That is
// why .TGZ and .tar.gz?v=1 fall through to skill.zip, the name given to whatever is not recognised
// as a tarball.
TEST(DownloadUrl, ArchiveKindFromTheRawText) {
  EXPECT_EQ(archive_file_name("https://h/a.tar.gz"), "skill.tar.gz");
  EXPECT_EQ(archive_file_name("https://h/a.tgz"), "skill.tar.gz");
  EXPECT_EQ(archive_file_name("https://h/a.TGZ"), "skill.zip");
  EXPECT_EQ(archive_file_name("https://h/a.tar.gz?v=1"), "skill.zip");
  EXPECT_EQ(archive_file_name("https://h/a.zip"), "skill.zip");
  EXPECT_EQ(archive_file_name("https://h/a"), "skill.zip");
}

// A code without a known reason phrase, such as 599, yields the bare number with no trailing
// space.
TEST(DownloadUrl, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599");
}

// Runs once with a declared length of 100 and once with none. The total is handed on unchanged in
// each event, so a missing length stays nullopt instead of becoming 0.
TEST(DownloadSinkRules, ProgressPerChunkWithAndWithoutLength) {
  TempDir tmp;
  for (std::optional<std::uint64_t> total : {std::optional<std::uint64_t>(100), std::optional<std::uint64_t>()}) {
    std::vector<DownloadProgress> events;
    DownloadSink sink(tmp / "f", kSkillDownloadMaxBytes, [&](const DownloadProgress& p) { events.push_back(p); });
    ASSERT_TRUE(sink.on_response(200, total).ok());
    EXPECT_TRUE(events.empty());
    // Chunks follow an accepted response, and finish() closes the sequence before the file is read
    // back. The counts are running sums: 40, then 40 + 40 = 80, then 80 + 20 = 100.
    for (int n : {40, 40, 20}) ASSERT_TRUE(sink.on_chunk(std::string(static_cast<std::size_t>(n), 'x')).ok());
    ASSERT_TRUE(sink.finish().ok());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].downloaded, 40u);
    EXPECT_EQ(events[1].downloaded, 80u);
    EXPECT_EQ(events[2].downloaded, 100u);
    for (const auto& e : events) EXPECT_EQ(e.total, total);
    EXPECT_EQ(read_file(tmp / "f").size(), 100u);
  }
}

// A declared length equal to the cap passes and one byte more fails. Both figures in the message
// read 100 MB because the single extra byte disappears when the size is shown in whole megabytes.
TEST(DownloadSinkRules, CapIsInclusive) {
  TempDir tmp;
  DownloadSink exact(tmp / "a", kSkillDownloadMaxBytes, nullptr);
  EXPECT_TRUE(exact.on_response(200, kSkillDownloadMaxBytes).ok());
  DownloadSink over(tmp / "b", kSkillDownloadMaxBytes, nullptr);
  auto st = over.on_response(200, kSkillDownloadMaxBytes + 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "File size (100 MB) exceeds maximum allowed size (100 MB)");
  // The refusal comes before the target is created, so an oversized answer leaves no file behind.
  EXPECT_FALSE(fs::exists(tmp / "b"));

  // With no declared length the cap has to be enforced while receiving. 60 + 40 = 100 fits
  // exactly; the next byte fails, raises no progress event and is not counted, so downloaded()
  // stays at 100.
  int events = 0;
  DownloadSink small(tmp / "c", 100, [&](const DownloadProgress&) { ++events; });
  ASSERT_TRUE(small.on_response(200, std::nullopt).ok());
  ASSERT_TRUE(small.on_chunk(std::string(60, 'x')).ok());
  ASSERT_TRUE(small.on_chunk(std::string(40, 'x')).ok());
  auto past = small.on_chunk("x");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "Download exceeded maximum allowed size");
  EXPECT_EQ(events, 2);
  EXPECT_EQ(small.downloaded(), 100u);
}

// The declared length of 10 is well under the cap of 100, so the status alone causes the refusal.
TEST(DownloadSinkRules, NonSuccessStatus) {
  TempDir tmp;
  DownloadSink sink(tmp / "f", 100, nullptr);
  auto st = sink.on_response(404, 10);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Download failed with status: 404 Not Found");
  EXPECT_FALSE(fs::exists(tmp / "f"));
}

// Runs transfers against a local HTTPS server whose certificate authority is supplied through the
// settings. Tests may change the settings before calling fetch(), since each test gets a new
// fixture object.
class HttpsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "python3 or openssl not installed";
    settings.allowed_hosts = {"localhost"};
    settings.ca_file = server.ca_file();
    settings.connect_timeout = std::chrono::seconds(10);
  }
  // Goes through the address check first and hands its result, not the raw text, to the download,
  // as a caller must. A refused address therefore returns its error before a connection is made.
  // Each call writes to the same out.bin.
  sv::Result<std::uint64_t> fetch(const std::string& path, std::vector<DownloadProgress>* events = nullptr) {
    auto url = check_download_url(server.url(path), settings);
    if (!url) return sv::err(url.error());
    return download_to_file(*url, tmp / "out.bin", settings, [&](const DownloadProgress& p) {
      if (events) events->push_back(p);
    });
  }

  TempDir tmp;
  TempDir server_dir;
  // Must stay below server_dir: members are built in declaration order and destroyed in reverse,
  // so the folder exists before the server starts and outlives it.
  HttpsServer server{server_dir.path()};
  DownloadSettings settings;
};

TEST_F(HttpsDownload, BodiesWithAndWithoutLength) {
  std::string body = random_bytes(300000, 11);
  write_file(server.files() / "a.zip", body);
  for (std::string route : {"/files/a.zip", "/chunked/a.zip", "/pieces/a.zip"}) {
    SCOPED_TRACE(route);
    std::vector<DownloadProgress> events;
    auto r = fetch(route, &events);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, body.size());
    EXPECT_TRUE(read_file(tmp / "out.bin") == body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().downloaded, body.size());
    // Strict growth means that no event repeats a count, so an empty chunk must not be reported.
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].downloaded, events[i - 1].downloaded);
    if (route == "/chunked/a.zip") {
      EXPECT_EQ(events.back().total, std::nullopt);
    } else {
      EXPECT_EQ(events.back().total, body.size());
    }
  }
}

TEST_F(HttpsDownload, FailuresCarryTheCommandTexts) {
  write_file(server.files() / "a.zip", "abc");
  auto missing = fetch("/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Download failed with status: 404 Not Found");

  // 104857601 is 100 * 1024 * 1024 + 1, one byte over the cap, and the declared length alone is
  // enough for the refusal.
  auto huge = fetch("/declare/104857601");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "File size (100 MB) exceeds maximum allowed size (100 MB)");

  // Ten redirects are followed, the eleventh is not.
  auto ten = fetch("/redirect/9/a.zip");
  ASSERT_TRUE(ten.ok()) << ten.error();
  // The route's number is one less than its redirects, because /redirect/0 still redirects: 9
  // gives ten hops and 10 gives eleven.
  auto eleven = fetch("/redirect/10/a.zip");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().rfind("Failed to download: ", 0), 0u) << eleven.error();

  // A redirect to plain http is not followed.
  auto plain = fetch("/to-http/a.zip");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().rfind("Failed to download: ", 0), 0u) << plain.error();
  for (const auto& line : server.requests()) EXPECT_EQ(line.find("http://"), std::string::npos);
}

// Every address fetched passes the host rule, redirects included: a redirect to a host outside
// the list is refused before anything is asked of it, one to an allowed host is followed.
TEST_F(HttpsDownload, RedirectsStayOnTheAllowedHosts) {
  write_file(server.files() / "a.zip", "abc");
  auto refused = fetch("/to-host/127.0.0.1/a.zip");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to download: redirect refused: Domain '127.0.0.1' is not in the allowed list");
  // Both host names lead to this same server, so a followed redirect would have shown up as a
  // second entry. Exactly one entry proves that the target was never asked.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/to-host/127.0.0.1/a.zip"}));
  // An empty out.bin is tolerated here; what must not exist is a file with content.
  EXPECT_FALSE(fs::exists(tmp / "out.bin") && !read_file(tmp / "out.bin").empty());

  settings.allowed_hosts = {"localhost", "127.0.0.1"};
  auto followed = fetch("/to-host/127.0.0.1/a.zip");
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(read_file(tmp / "out.bin"), "abc");
  EXPECT_EQ(server.requests().back(), "/files/a.zip");
}

TEST_F(HttpsDownload, TheCheckedAddressIsTheFetchedOne) {
  write_file(server.files() / "a.zip", "abc");
  // Written loosely; fetched in the one serialised form the check produced.
  auto r = fetch("/x/../files/./a.zip?v=1 2");
  ASSERT_TRUE(r.ok()) << r.error();
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  // "x/.." cancels out, "./" is dropped and the space in the query is encoded. The server's own
  // record shows that this form went over the wire.
  EXPECT_EQ(seen.back(), "/files/a.zip?v=1%202");
}

TEST_F(HttpsDownload, UntrustedCertificateIsRefused) {
  write_file(server.files() / "a.zip", "abc");
  settings.ca_file.reset();  // the system store does not know the test authority
  auto r = fetch("/files/a.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to download: ", 0), 0u) << r.error();
}

TEST_F(HttpsDownload, StalledTransferIsAbandoned) {
  // Giving up takes two seconds below the limit. The error starts with "Failed to read chunk"
  // rather than "Failed to download" because the transfer breaks while the body is being read.
  settings.low_speed_time = std::chrono::seconds(2);
  settings.low_speed_limit = 100;
  auto start = std::chrono::steady_clock::now();
  auto r = fetch("/stall");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to read chunk: ", 0), 0u) << r.error();
  // A wide margin over the two seconds: it tells an abandoned transfer from a hanging one without
  // failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST_F(HttpsDownload, ConnectTimeOutApplies) {
  // A listening socket that never accepts: the handshake cannot finish. 10.255.255.1 is not
  // used; instead the connect time-out is shown against an address nobody answers on.
  settings.connect_timeout = std::chrono::seconds(1);
  settings.allowed_hosts = {"192.0.2.1"};  // TEST-NET-1: never routed
  auto url = check_download_url("https://192.0.2.1/a.zip", settings);
  ASSERT_TRUE(url.ok()) << url.error();
  auto start = std::chrono::steady_clock::now();
  auto r = download_to_file(*url, tmp / "x", settings, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to download: ", 0), 0u) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace

// The market's list: one POST of the list request to the list address, its answer as received.
TEST_F(HttpsDownload, MarketListIsOnePostOfTheListRequest) {
  write_file(server.files() / "list.json", R"({"success":true,"data":{"data":[]}})");
  settings.market_list_url = server.url("/files/list.json");
  auto r = fetch_market_list(settings);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"success":true,"data":{"data":[]}})");
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  // The server logs a POST as one entry holding method, path, content type and body, followed by
  // an entry with the path alone. The full text is therefore at the front, and the body is
  // compared byte for byte, key order included.
  EXPECT_EQ(seen.front(),
            R"(POST /files/list.json application/json {"page":1,"size":1000,"usePage":true,"visibility":"public","publishStatus":"published"})");
}

TEST_F(HttpsDownload, MarketListRefusals) {
  write_file(server.files() / "list.json", "{}");
  // One byte over the limit, so this answer is the smallest that must be refused.
  write_file(server.files() / "huge.json", std::string(kMarketListMaxBytes + 1, ' '));
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {server.url("/files/list.json", "127.0.0.1"), "Failed to fetch market skills: Domain '127.0.0.1' is not in the allowed list"},
      {"http://localhost:" + std::to_string(server.port()) + "/files/list.json", "Failed to fetch market skills: Only HTTPS URLs are allowed"},
      {server.url("/files/huge.json"), "Failed to fetch market skills: the answer is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    settings.market_list_url = c.url;
    auto r = fetch_market_list(settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // A redirect is not followed: what came is the answer (here the redirect's empty body).
  settings.market_list_url = server.url("/redirect/0/list.json");
  auto redirected = fetch_market_list(settings);
  ASSERT_TRUE(redirected.ok()) << redirected.error();
  EXPECT_EQ(*redirected, "");
  auto seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  // The POST's own line, then its path: nothing was asked of /files/list.json after it.
  EXPECT_EQ(seen[seen.size() - 2].rfind("POST /redirect/0/list.json", 0), 0u) << seen[seen.size() - 2];
  EXPECT_EQ(seen.back(), "/redirect/0/list.json");
  // An authority the program does not trust.
  settings.market_list_url = server.url("/files/list.json");
  // Kept for last, as the cases above need the test authority to reach the server at all.
  settings.ca_file.reset();
  auto untrusted = fetch_market_list(settings);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().rfind("Failed to fetch market skills: ", 0), 0u) << untrusted.error();
}
