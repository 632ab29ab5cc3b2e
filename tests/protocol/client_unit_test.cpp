// Parts of the client that need no agent: errors, options, the receiver, offline operations.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "internals/transport.h"
#include "acp/client.h"

using namespace ptest;
using acp::VelkaError;

// Each row builds an error through its factory and checks both text forms. display() puts a fixed
// prefix for the kind before the raw message; debug() prints the kind's name with the message
// quoted and escaped. The validation row shows the difference: its quotes and newline stay raw in
// display() and become backslash escapes in debug(). A protocol error with a code shows it in
// parentheses, as in (-32601), and as a named field in debug().
TEST(VelkaErrorText, DisplayAndDebugForms) {
  struct Case {
    VelkaError e;
    std::string display;
    std::string debug;
  };
  for (const auto& k : std::vector<Case>{
           {VelkaError::connection("not connected"), "connection error: not connected", R"(Connection("not connected"))"},
           {VelkaError::not_installed("x"), "Velka CLI not installed: x", R"(NotInstalled("x"))"},
           {VelkaError::process_start("x"), "process start error: x", R"(ProcessStart("x"))"},
           {VelkaError::port_not_available("x"), "port not available: x", R"(PortNotAvailable("x"))"},
           {VelkaError::protocol("receiver lock busy"), "protocol error: receiver lock busy", R"(Protocol("receiver lock busy"))"},
           {VelkaError::protocol_with_code(-32601, "Method not found"), "protocol error (-32601): Method not found",
            R"(ProtocolWithCode { code: -32601, message: "Method not found" })"},
           {VelkaError::timeout("connect timeout after 30s"), "timeout error: connect timeout after 30s", R"(Timeout("connect timeout after 30s"))"},
           {VelkaError::validation("a \"b\"\n"), "validation error: a \"b\"\n", R"(Validation("a \"b\"\n"))"},
           {VelkaError::json("x"), "json error: x", R"(Json("x"))"},
           {VelkaError::io("x"), "io error: x", R"(Io("x"))"},
           {VelkaError::transport("send failed: x"), "transport error: send failed: x", R"(Transport("send failed: x"))"},
       }) {
    EXPECT_EQ(k.e.display(), k.display);
    EXPECT_EQ(k.e.debug(), k.debug);
  }
}

TEST(VelkaOptionsDefaults, MatchTheDocumentedValues) {
  auto o = acp::default_options();
  // value_or turns a missing optional into a plain mismatch, where dereferencing an empty one
  // would be undefined.
  EXPECT_EQ(o.url.value_or(""), "ws://localhost:8090/acp");
  EXPECT_EQ(o.effective_timeout(), std::chrono::seconds(30));
  EXPECT_FALSE(o.auto_start_process);
  EXPECT_EQ(o.process_start_port.value_or(0), 8090);
  EXPECT_EQ(o.effective_file_max_size(), 10u * 1024 * 1024);
  EXPECT_EQ(o.auth_method_id.value_or(""), "velka");
  // The unit follows the size of the value: 1500 ms is printed as 1.5s, while 250 ms is below one
  // second and stays in ms.
  EXPECT_EQ(acp::internals::duration_debug(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(acp::internals::duration_debug(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(acp::internals::duration_debug(std::chrono::milliseconds(250)), "250ms");
}

TEST(VelkaClientOffline, ReceiverOnceAndOperationsWithoutConnection) {
  Runtime rt;
  auto client = acp::new_client(acp::default_options());
  // The receiver is handed out once per client. A second call gets a validation error, so two
  // readers can't split the message stream between them.
  ASSERT_TRUE(client->take_message_receiver().ok());
  auto second = client->take_message_receiver();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "validation error: message receiver already taken");

  // Without a session these keys still give a successful result that holds JSON null, so callers
  // must test for null and not for an error.
  for (const char* key : {"mode", "modes", "model", "models", "commands", "agents", "skills", "mcpServers"})
    EXPECT_TRUE(client->get_config(key).value().is_null()) << key;

  // Without a connection these calls return an error as a value. The wording differs by operation:
  // creating a session names connect_new(), and starting the handler speaks of the protocol.
  EXPECT_EQ(rt.run([&] { return client->send_message("x"); }).error().display(), "connection error: not connected");
  EXPECT_EQ(rt.run([&] { return client->interrupt(); }).error().display(), "connection error: not connected");
  EXPECT_EQ(rt.run([&] { return client->set_config("mode", "x"); }).error().display(), "connection error: not connected");
  EXPECT_EQ(rt.run([&] { return client->create_or_load_session(); }).error().display(),
            "connection error: not connected, call connect_new() first");
  EXPECT_EQ(rt.run([&] { return client->start_message_handler(); }).error().display(),
            "connection error: protocol not initialized");
  EXPECT_EQ(rt.run([&] { return client->respond_to_permission("1", "x"); }).error().display(),
            "connection error: not connected");
  // Disconnecting a client that never connected succeeds, so cleanup code can call it without
  // checking the state first.
  EXPECT_TRUE(rt.run([&] { return client->disconnect(); }).ok());
}

TEST(VelkaClientOffline, MediaTypesByExtension) {
  using K = acp::AttachmentMedia::Kind;
  struct Case {
    std::string path;
    K kind;
    std::string mime;
  };
  // The extension is matched without regard to case, so a.PNG is an image. A name that is only
  // ".png" counts as having no extension, and an unknown or non-UTF-8 one falls back to a resource
  // link with an empty MIME type.
  for (const auto& k : std::vector<Case>{
           {"a.PNG", K::Image, "image/png"}, {"a.jpg", K::Image, "image/jpeg"}, {"a.jpeg", K::Image, "image/jpeg"},
           {"a.svg", K::Image, "image/svg+xml"}, {"x/a.m4a", K::Audio, "audio/mp4"}, {"a.flac", K::Audio, "audio/flac"},
           {".png", K::ResourceLink, ""}, {"a.txt", K::ResourceLink, ""}, {"noext", K::ResourceLink, ""},
           {"a.\xff", K::ResourceLink, ""}}) {
    auto m = acp::media_for_path(k.path);
    EXPECT_EQ(m.kind, k.kind) << k.path;
    EXPECT_EQ(m.mime_type, k.mime) << k.path;
  }
}

TEST(TransportLogging, SecretsHiddenAndLongValuesCut) {
  json frame = {{"params",
                 {{"mcpServers", {{{"name", "db"}, {"env", {{{"name", "TOKEN"}, {"value", "s3cret"}}}}}}},
                  {"methodInfo", {{"api_key", "k-123"}, {"base_url", "https://x"}}},
                  {"api_key", "k-456"},
                  {"data", std::string(5000, 'A')}}}};
  auto text = acp::internals::redact_for_log(frame).dump();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("k-123"), std::string::npos);
  EXPECT_EQ(text.find("k-456"), std::string::npos);
  // Only the value of an environment entry is hidden; its name stays, so a log still tells which
  // variable was passed.
  EXPECT_NE(text.find("TOKEN"), std::string::npos);
  // The 5000 characters of data alone would exceed this bound, so passing it proves the cut. The
  // original length stays readable as "5000 bytes".
  EXPECT_LT(text.size(), 1500u);
  EXPECT_NE(text.find("5000 bytes"), std::string::npos);
}
