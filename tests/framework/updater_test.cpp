// The updater plugin: versions, minisign signatures with a key pair made for the run, and the
// whole road (check, download with progress events, verification, install) against a local
// HTTPS server with a certificate authority made for the run. An install replaces a file
// standing in for the program.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "https_server.h"
#include "minisign_keys.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/framework/plugins.h"
#include "test_support.h"

using fw::json;
using namespace test_support;

namespace {

// Each row gives two versions and the sign their comparison must have. Every pair is compared both
// ways round, so a rule that holds in one direction only is caught too.
TEST(UpdaterVersions, SemanticPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // The rows cover one rule each: numbers compare as numbers (0.10.0 is above 0.9.0, beta.2 below
  // beta.10), a leading v and build metadata count for nothing, a pre-release is below its
  // release, a numeric identifier is below a word, and of two pre-releases with the same beginning
  // the longer one is higher.
  const Case cases[] = {
      {"0.2.0", "0.2.0", 0},        {"0.3.0", "0.2.0", 1},          {"0.2.1", "0.2.0", 1},
      {"1.0.0", "0.99.99", 1},      {"0.10.0", "0.9.0", 1},         {"v0.3.0", "0.3.0", 0},
      {"0.3.0+build7", "0.3.0", 0}, {"0.3.0-beta.1", "0.3.0", -1},  {"0.3.0-beta.2", "0.3.0-beta.10", -1},
      {"0.3.0-alpha", "0.3.0-beta", -1}, {"0.3.0-1", "0.3.0-alpha", -1}, {"0.3.0-beta", "0.3.0-beta.1", -1},
  };
  for (const auto& c : cases) {
    auto a = fw::parse_version(c.a);
    auto b = fw::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int r = fw::compare_versions(*a, *b);
    // Only the sign of the result is promised here: (r > 0) - (r < 0) turns 7 into 1 and -7 into
    // -1, and leaves 0 as it is.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    int back = fw::compare_versions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
  // A version needs exactly three numbers without leading zeros, and whatever follows a hyphen
  // must have no empty identifier: "1.2.3-" and "1.2.3-a..b" both fail on that.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "latest", "1.2.-3"}) {
    EXPECT_FALSE(fw::parse_version(bad)) << bad;
  }
}

// The good signatures are checked first, so that the refusals further down cannot come from a
// verifier that refuses everything. Each refusal must also give its own reason, not just fail.
TEST(UpdaterSignatures, MinisignVerifiesOnlyTheSignedBytesWithTheConfiguredKey) {
  auto key = make_minisign_key();
  auto other = make_minisign_key();
  const std::string data = "the new program\n" + std::string(5000, 'x');
  const std::string pub = minisign_pubkey(key);
  EXPECT_TRUE(fw::verify_minisign(data, minisign_sign(key, data), pub).ok());
  EXPECT_TRUE(fw::verify_minisign(data, minisign_sign(key, data, true), pub).ok());

  std::string tampered = data;
  // Byte 100 lies in the run of x after the 16 bytes of the first line, so it turns from x (0x78)
  // into y (0x79). The length stays the same, and only the content can give the change away.
  tampered[100] ^= 1;
  struct Case {
    std::string name, data, signature, key, error;
  };
  // A signature whose trusted comment was changed after signing.
  std::string comment_swapped;
  {
    // Both signatures are for the same data and key and differ in the trusted comment. A minisign
    // file has four lines: untrusted comment, signature, trusted comment, and a second signature
    // over the first signature and the trusted comment.
    auto good = minisign_sign(key, data, false, "timestamp:1");
    auto other_comment = minisign_sign(key, data, false, "timestamp:2");
    auto decode = [](const std::string& b) {
      // Base64 turns four characters into three bytes, so a buffer as long as the input has room
      // for the result; len then cuts off the rest.
      std::string out(b.size(), '\0');
      std::size_t len = 0;
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b.data(), b.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL);
      out.resize(len);
      return out;
    };
    auto lines_of_text = [](const std::string& t) { return lines_of(t); };
    auto g = lines_of_text(decode(good));
    auto o = lines_of_text(decode(other_comment));
    // Only the third line comes from the other signature. The package signature in g[1] still fits
    // the data, while g[3] was made over "timestamp:1" and now stands beside "timestamp:2", so the
    // check of the trusted comment is the one that must fail.
    comment_swapped = b64(g[0] + "\n" + g[1] + "\n" + o[2] + "\n" + g[3] + "\n");
  }
  // The error column is a part of the expected message, not the whole. The two rows about keys
  // swap the sides, once a foreign signature and once a foreign configured key, and both must be
  // told apart from a damaged package.
  const std::vector<Case> cases = {
      {"tampered package", tampered, minisign_sign(key, data), pub, "the package does not match its signature"},
      {"another key's signature", data, minisign_sign(other, data), pub, "the package was signed with another key"},
      {"another configured key", data, minisign_sign(key, data), minisign_pubkey(other), "signed with another key"},
      {"changed trusted comment", data, comment_swapped, pub, "trusted comment does not verify"},
      {"not base64", data, "%%%", pub, "not valid base64"},
      {"not a signature file", data, b64("hello"), pub, "not a minisign signature"},
      {"empty key", data, minisign_sign(key, data), "", "public key is empty"},
  };
  for (const auto& c : cases) {
    auto st = fw::verify_minisign(c.data, c.signature, c.key);
    // Stops here if the check passed, since the next line reads the error, which only a failed
    // status has.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().find(c.error), std::string::npos) << c.name << ": " << st.error();
  }
}

// An empty result means that nothing stands in the way of replacing the program; otherwise the
// result is the reason. An empty path must give a reason as well.
TEST(UpdaterEnvironment, ProgramThatCannotBeReplacedHasAReason) {
  TempDir tmp;
  write_file(tmp / "prog", "x");
  EXPECT_FALSE(fw::self_replace_blocker(tmp / "prog"));
  auto missing = fw::self_replace_blocker(tmp / "gone");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("is not a regular file"), std::string::npos);
  EXPECT_TRUE(fw::self_replace_blocker(""));
  // A folder on a read-only file system (also for root, who may write anywhere else).
  if (::access("/proc/sys/kernel", W_OK) != 0 && fs::is_regular_file("/proc/sys/kernel/ostype")) {
    // The file itself is a regular one, so the earlier reason does not apply and the folder is
    // what blocks. The message names the parent folder, because a replacement needs to write
    // there.
    auto ro = fw::self_replace_blocker("/proc/sys/kernel/ostype");
    ASSERT_TRUE(ro);
    EXPECT_NE(ro->find("cannot write to the folder /proc/sys/kernel"), std::string::npos) << *ro;
  }
}

// ---- the road through the plugin ------------------------------------------------------------

struct Reply {
  bool ok;
  // The answer when ok is true, otherwise the error, which the tests below read as text.
  json value;
};

// Runs the plugin in a headless application against the local server. SetUp lays out the server's
// files, the key and the old program; each test calls start() itself, then manifest() to say what
// the server offers, and talks to the plugin through call(). The manifest is a file that each
// check fetches anew, so a test can change it without a restart.
class UpdaterRoad : public ::testing::Test {
 public:
  void SetUp() override {
    server_.emplace(tmp_ / "server");
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does,
    // with app_ never set.
    if (!server_->running()) GTEST_SKIP() << "python3 or openssl missing";
    key_ = make_minisign_key();
    program_ = tmp_ / "install" / "velka";
    fs::create_directories(program_.parent_path());
    write_file(program_, "old program");
    // Mode 0744, set explicitly so that a test can see whether an install carries the mode over to
    // the new file.
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    new_program_ = "new program " + std::string(300000, 'n');
    write_file(server_->files() / "velka-0.3.0", new_program_);
  }

  // An empty pubkey stands for the fixture's own key. HOME is pointed at the temporary folder
  // before the application is built, so that whatever it looks up there stays out of the user's
  // home.
  void start(std::string pubkey = {}) {
    home_.emplace("HOME", tmp_.path().string());
    fw::Context ctx;
    ctx.identifier = "com.example.updatertest";
    ctx.version = "0.2.0";
    for (const char* c : {"check", "download", "download_and_install", "install"}) {
      ctx.permissions.allowed[std::string("plugin:updater|") + c] = {fw::Grant{}};
    }
    ctx.permissions.allowed["plugin:resources|close"] = {fw::Grant{}};
    // The server's certificate comes from an authority made for this run, which no system store
    // knows; caFile is what lets the HTTPS connection be accepted.
    ctx.plugin_config["updater"] = json{{"endpoints", json::array({server_->url("/files/latest.json")})},
                                        {"pubkey", pubkey.empty() ? minisign_pubkey(key_) : pubkey},
                                        {"caFile", server_->ca_file().string()}};
    fw::Builder b;
    // The plugin gets a hook to ask before it installs and the path of the file to replace. With
    // program_ given, an install writes to the temporary folder and not over the running test
    // program.
    b.plugin(fw::plugins::updater(
        [this](fw::AppHandle&) -> sv::Status {
          // Counted before the refusal, so a refused install counts too. A count of 0 therefore
          // shows that the plugin never got as far as asking.
          ++hook_calls_;
          if (refuse_install_) return sv::err("Stop active runs before installing an update.");
          return {};
        },
        program_));
    b.plugin(fw::plugins::resources());
    auto app = b.build(ctx, fw::RunMode::Headless);
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(app).value();
    // Subscribed before run() starts, so that no event is missed. The events may come on another
    // thread than the test's, hence the lock here and in events().
    app_->handle()->subscribe_events([this](const std::string& event, const json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({event, payload});
    });
    // run() returns only when the application ends, so it gets a thread of its own; its future is
    // what TearDown waits for.
    running_ = std::async(std::launch::async, [this] { return app_->run(); });
  }

  void TearDown() override {
    // Nothing to end when SetUp skipped the test or start() was not reached.
    if (!app_) return;
    app_->handle()->exit(0);
    // The order matters: exit() asks the loop to end, get() waits until run() has returned, and
    // only then is the application destroyed. Resetting it earlier would take it away from under
    // the running thread.
    running_.get();
    app_.reset();
  }

  void manifest(const json& m) { write_file(server_->files() / "latest.json", m.dump()); }
  // A manifest that is right in every field, from which the tests then break one thing at a time.
  // The route picks how the server delivers the package: "short" gives the path
  // /short/velka-0.3.0. The signature is always for the whole new_program_, whatever the route
  // sends.
  json good_manifest(const std::string& version = "0.3.0", const std::string& route = "files") {
    return json{{"version", version},
                {"notes", "Faster and safer."},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms",
                 {{"linux-x86_64",
                   {{"url", server_->url("/" + route + "/velka-0.3.0")}, {"signature", minisign_sign(key_, new_program_)}}}}}};
  }

  // Sends a command as the page would and waits for its answer, which makes the tests read as a
  // plain sequence although the application runs on another thread.
  Reply call(const std::string& command, json args = json::object()) {
    std::promise<Reply> p;
    auto f = p.get_future();
    app_->dispatch(fw::Invocation{command, args, fw::Responder([&p](bool ok, json v) { p.set_value({ok, std::move(v)}); })});
    // After 60 seconds this only records a failure. The get() below goes on waiting, so the
    // promise that the responder holds by reference is still there when a late answer comes.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
    return f.get();
  }

  std::vector<std::pair<std::string, json>> events() {
    // Hands out a copy, so the test can go through it without the lock while further events are
    // added.
    std::lock_guard lock(mu_);
    return events_;
  }

  TempDir tmp_;
  std::optional<HttpsServer> server_;
  MinisignKey key_{};
  fs::path program_;
  std::string new_program_;
  std::optional<EnvVar> home_;
  std::unique_ptr<fw::App> app_;
  std::future<int> running_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
  // This counter and the flag below are not under mu_: a test touches them only between calls,
  // when the answer of the last call is already in.
  int hook_calls_ = 0;
  bool refuse_install_ = false;
};

TEST_F(UpdaterRoad, FindsDownloadsVerifiesAndReplacesTheProgram) {
  start();
  manifest(good_manifest());
  auto found = call("plugin:updater|check", {{"timeout", 8000}});
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value["currentVersion"], "0.2.0");
  EXPECT_EQ(found.value["version"], "0.3.0");
  EXPECT_EQ(found.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(found.value["body"], "Faster and safer.");
  EXPECT_EQ(found.value["rawJson"]["version"], "0.3.0");
  // The id under which the application keeps the found update; the later commands name the update
  // by it.
  const auto rid = found.value["rid"].get<std::uint32_t>();

  // The channel id becomes part of the event's name: "abc-1" is heard as "channel:abc-1". The
  // answer is not the package itself but the id of the bytes kept for the install.
  auto bytes = call("plugin:updater|download", {{"onEvent", "abc-1"}, {"rid", rid}});
  ASSERT_TRUE(bytes.ok) << bytes.value;
  // Started with the length, progress chunks adding up to it, then Finished.
  auto seen = events();
  // The least there can be is one Started, one Progress and one Finished.
  ASSERT_GE(seen.size(), 3u);
  for (const auto& e : seen) EXPECT_EQ(e.first, "channel:abc-1");
  EXPECT_EQ(seen.front().second["event"], "Started");
  EXPECT_EQ(seen.front().second["data"]["contentLength"], new_program_.size());
  EXPECT_EQ(seen.back().second, json({{"event", "Finished"}}));
  std::uint64_t sum = 0;
  // Leaves out the first and the last event, which are Started and Finished; with three events
  // only index 1 is looked at.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second["event"], "Progress");
    sum += seen[i].second["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, new_program_.size());
  // Verified bytes are held, nothing is written yet.
  EXPECT_EQ(read_file(program_), "old program");

  // Takes two ids, the update's and that of its downloaded bytes, so nothing is fetched again.
  auto installed = call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", bytes.value}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(read_file(program_), new_program_);
  EXPECT_EQ(hook_calls_, 1);
  // The file keeps its mode, and no temporary file stays beside it.
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The one entry in the folder is the program itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
  // The bytes are gone once installed; closing the update releases it.
  EXPECT_FALSE(call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", bytes.value}}).ok);
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid}}).ok);
  // The id was closed just before, so the download must be refused with a text that tells the user
  // what to do.
  auto again = call("plugin:updater|download", {{"rid", rid}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value, "The update is no longer available; check for updates again.");
}

TEST_F(UpdaterRoad, DownloadAndInstallInOneCall) {
  start();
  // This route sends the package without announcing its length, so contentLength is null, where
  // the plain route gives the 300012 bytes of new_program_.
  manifest(good_manifest("0.3.0", "chunked"));
  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok) << found.value;
  auto done = call("plugin:updater|download_and_install", {{"onEvent", "c2"}, {"rid", found.value["rid"]}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(read_file(program_), new_program_);
  // Without a length the start says so.
  auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().second["data"]["contentLength"].is_null()) << seen.front().second;
}

TEST_F(UpdaterRoad, NotNewerIsNoUpdate) {
  start();
  // The same version, an older one, and a pre-release of the running version, which ranks below
  // it. All three are answered with success and null, since having no update is not an error.
  for (const char* v : {"0.2.0", "0.1.9", "0.2.0-rc.1"}) {
    manifest(good_manifest(v));
    auto found = call("plugin:updater|check");
    ASSERT_TRUE(found.ok) << v << found.value;
    EXPECT_TRUE(found.value.is_null()) << v;
  }
  EXPECT_EQ(read_file(program_), "old program");
}

TEST_F(UpdaterRoad, MalformedManifestsAreRefusedWithTheirReason) {
  start();
  // A valid entry taken from the good manifest, so that each row below is wrong in one respect
  // only and its error cannot come from another field.
  auto entry = good_manifest()["platforms"]["linux-x86_64"];
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "it is not a JSON object"},
      {"[1,2]", "it is not a JSON object"},
      {json{{"platforms", {{"linux-x86_64", entry}}}}.dump(), "\"version\" is missing where a text was expected"},
      {json{{"version", 3}, {"platforms", {{"linux-x86_64", entry}}}}.dump(), "\"version\" is number"},
      {json{{"version", "three"}, {"platforms", {{"linux-x86_64", entry}}}}.dump(), "\"three\" is not a version"},
      {json{{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", entry}}}}.dump(), "no package for linux-x86_64"},
      {json{{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", {{"url", entry["url"]}}}}}}.dump(),
       "\"signature\" is missing"},
      {json{{"version", "0.3.0"},
            {"platforms", {{"linux-x86_64", {{"url", "http://localhost/x"}, {"signature", entry["signature"]}}}}}}
           .dump(),
       "is not HTTPS"},
  };
  for (const auto& c : cases) {
    // Written straight to the file, because manifest() takes JSON and the first row is none.
    write_file(server_->files() / "latest.json", c.body);
    auto r = call("plugin:updater|check");
    ASSERT_FALSE(r.ok) << c.body;
    const std::string text = r.value.get<std::string>();
    // rfind with position 0 finds the text only at the very start, so this checks the prefix; the
    // next line looks for the reason anywhere after it.
    EXPECT_EQ(text.rfind("The update manifest is malformed: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
  // An endpoint that does not answer 200, or that cannot be trusted, is a failed check.
  fs::remove(server_->files() / "latest.json");
  auto missing = call("plugin:updater|check");
  ASSERT_FALSE(missing.ok);
  // A manifest that could not be fetched has another prefix than one that was fetched and is
  // malformed.
  EXPECT_EQ(missing.value.get<std::string>().rfind("Update check failed: ", 0), 0u) << missing.value;
  EXPECT_EQ(read_file(program_), "old program");
}

TEST_F(UpdaterRoad, TamperedCutShortOrForeignPackagesAreRefusedAndNothingIsInstalled) {
  auto other = make_minisign_key();
  struct Case {
    std::string name;
    // Built when its turn comes, not with the table, since it needs the fixture's server and key
    // and may write a file for the server first.
    std::function<json(UpdaterRoad&)> manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered package",
       [](UpdaterRoad& t) {
         // One byte longer than the signed program, while the manifest keeps the signature of the
         // original.
         write_file(t.server_->files() / "tampered", t.new_program_ + "!");
         auto m = t.good_manifest();
         m["platforms"]["linux-x86_64"]["url"] = t.server_->url("/files/tampered");
         return m;
       },
       "signature does not verify (the package does not match its signature)"},
      {"signed with another key",
       [&other](UpdaterRoad& t) {
         auto m = t.good_manifest();
         m["platforms"]["linux-x86_64"]["signature"] = minisign_sign(other, t.new_program_);
         return m;
       },
       "signed with another key"},
      {"cut short", [](UpdaterRoad& t) { return t.good_manifest("0.3.0", "short"); }, "cut short after"},
      {"not found", [](UpdaterRoad& t) { return t.good_manifest("0.3.0", "missing-route"); }, "download failed"},
  };
  start();
  for (const auto& c : cases) {
    manifest(c.manifest(*this));
    auto found = call("plugin:updater|check");
    ASSERT_TRUE(found.ok) << c.name << found.value;
    // Both commands use the same update id, so a refused download must leave the update in place:
    // the second command has to fail for the package's own reason and not for a lost id.
    for (const char* command : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
      auto r = call(command, {{"rid", found.value["rid"]}});
      ASSERT_FALSE(r.ok) << c.name;
      const std::string text = r.value.get<std::string>();
      EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
      EXPECT_NE(text.find("Nothing was installed."), std::string::npos) << text;
      EXPECT_EQ(read_file(program_), "old program") << c.name;
    }
  }
  // Even download_and_install never asked the application: the package is checked before the hook
  // is called.
  EXPECT_EQ(hook_calls_, 0);
}

TEST_F(UpdaterRoad, InstallRefusedByTheApplicationLeavesTheProgram) {
  start();
  manifest(good_manifest());
  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok);
  // Without onEvent the download works the same; the channel is optional.
  auto bytes = call("plugin:updater|download", {{"rid", found.value["rid"]}});
  ASSERT_TRUE(bytes.ok) << bytes.value;
  refuse_install_ = true;
  auto r = call("plugin:updater|install", {{"updateRid", found.value["rid"]}, {"bytesRid", bytes.value}});
  ASSERT_FALSE(r.ok);
  // The hook's own text reaches the caller unchanged.
  EXPECT_EQ(r.value, "Stop active runs before installing an update.");
  EXPECT_EQ(read_file(program_), "old program");
  // The verified bytes stay for a later try; a package id of another update is refused.
  refuse_install_ = false;
  // The wrong update id must not use up the bytes, since the next call installs with the same
  // bytesRid.
  EXPECT_FALSE(call("plugin:updater|install", {{"updateRid", 999}, {"bytesRid", bytes.value}}).ok);
  EXPECT_TRUE(call("plugin:updater|install", {{"updateRid", found.value["rid"]}, {"bytesRid", bytes.value}}).ok);
  EXPECT_EQ(read_file(program_), new_program_);
}

TEST_F(UpdaterRoad, ChannelIdsAndArgumentsAreChecked) {
  start();
  manifest(good_manifest());
  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok);
  // A space and a line break are not allowed in a channel id, which goes into an event's name.
  EXPECT_FALSE(call("plugin:updater|download", {{"rid", found.value["rid"]}, {"onEvent", "a b\n"}}).ok);
  // The id must be a number; the text "1" is not converted.
  EXPECT_FALSE(call("plugin:updater|download", {{"rid", "1"}}).ok);
  EXPECT_FALSE(call("plugin:updater|check", {{"timeout", "soon"}}).ok);
  EXPECT_FALSE(call("plugin:resources|close", {{"rid", -1}}).ok);
  // Closing an id that nobody holds succeeds, unlike the negative one above, which cannot be an id
  // at all.
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", 12345}}).ok);
  // The refused downloads failed on their arguments, before a Started event was sent.
  EXPECT_TRUE(events().empty());
}

// Works from the path alone: none of these programs needs to exist.
TEST(UpdaterEnvironment, ForPaths) {
  namespace fs = std::filesystem;
  using fw::updater_environment;
  auto mounted = updater_environment(fs::path("/Volumes/Sorvanti/Sorvanti.app/Contents/MacOS/sorvanti"));
  EXPECT_EQ(mounted["supported"], false);
  EXPECT_EQ(mounted["reason"], "Velka is running from a mounted disk image. Install it to Applications to enable updates.");
  // The bundle is the folder three levels above the program: past MacOS and Contents comes
  // Sorvanti.app.
  EXPECT_EQ(mounted["appBundlePath"], "/Volumes/Sorvanti/Sorvanti.app");
  auto two = updater_environment(fs::path("/A/B/prog"));
  EXPECT_EQ(two["supported"], true);
  EXPECT_EQ(two["reason"], nullptr);
  // The same three steps from /A/B/prog go through /A/B and /A to the root. The two shorter paths
  // below run out of folders first and give null.
  EXPECT_EQ(two["appBundlePath"], "/");
  EXPECT_EQ(updater_environment(fs::path("/A/prog"))["appBundlePath"], nullptr);
  EXPECT_EQ(updater_environment(fs::path("/prog"))["appBundlePath"], nullptr);
  auto unknown = updater_environment(std::nullopt);
  // An unknown path does not count as unsupported. The comparison is on the text, so it fixes the
  // order of the keys as well.
  EXPECT_EQ(unknown.dump(), R"({"supported":true,"reason":null,"executablePath":null,"appBundlePath":null})");
}

}  // namespace
