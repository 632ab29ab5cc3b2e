#include <gtest/gtest.h>

#include <fmt/format.h>

#include "workspace/registry.h"
#include "workspace/siphash.h"

namespace {

namespace ws = sorvanti::workspace;

TEST(SipHash13, WorkspaceIdsOfKnownKeys) {
  struct Case {
    std::string key;
    std::string id;
  } cases[] = {
      {"", "ws-30406ea523c53def"},
      {"abc", "ws-ef09e0f4895a251d"},
      {"/home/user/project", "ws-fef3650b8c4f41e5"},
      {"remote::https://example.com::/srv/app", "ws-73ca5c994f14a383"},
      // Short digests: no zero padding.
      {"k6", "ws-4baa06003e22e8e"},
      {"p745", "ws-2cb5da1269189"},
      // Eight bytes with the 0xFF: the key crosses into a second block.
      {"/srv/ws1", "ws-a6d98775bb7c249"},
      {"remote::ws://host:4096/acp", "ws-302830b73379e999"},
      {"remote::ws://host:4096/acp::/srv/p", "ws-174df7deccc6fc9b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::workspace_id_for_path(c.key), c.id) << '"' << c.key << '"';
}

TEST(SipHash13, EveryTailLengthAndTheKeys) {
  // Lengths 0 to 17 cover every tail length, with and without full blocks; every digest differs.
  std::string bytes;
  std::vector<std::uint64_t> seen;
  for (int n = 0; n <= 17; ++n) {
    auto d = ws::siphash13(bytes);
    for (auto earlier : seen) EXPECT_NE(d, earlier) << n;
    seen.push_back(d);
    bytes.push_back(static_cast<char>(n));
  }
  // The keys enter the state.
  EXPECT_NE(ws::siphash13("abc", 1, 0), ws::siphash13("abc"));
  EXPECT_NE(ws::siphash13("abc", 0, 1), ws::siphash13("abc"));
  EXPECT_EQ(ws::siphash13("abc", 0, 0), ws::siphash13("abc"));
}

TEST(SipHash13, RemoteKeyText) {
  EXPECT_EQ(ws::remote_workspace_key("ws://h/acp", std::nullopt), "remote::ws://h/acp");
  EXPECT_EQ(ws::remote_workspace_key("ws://h/acp", std::string("/srv/p")), "remote::ws://h/acp::/srv/p");
}

}  // namespace
