// The client against the fake agent over real loopback WebSockets.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent_fixture.h"
#include "acp/client.h"

using namespace ptest;
using acp::VelkaError;
using Kind = acp::VelkaError::Kind;

namespace {

std::string compact(const json& v) { return v.dump(); }

// Copies out the messages whose variant holds T, in arrival order. An empty result means that none
// of that type came.
template <class T>
std::vector<T> of_kind(const std::vector<acp::Message>& ms) {
  std::vector<T> out;
  for (auto& m : ms)
    if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
  return out;
}

// Joins the text of the assistant chunks in arrival order. A chunk whose text is unset is passed
// over, so the optional is not dereferenced when empty.
std::string assistant_text(const std::vector<acp::Message>& ms) {
  std::string s;
  for (auto& a : of_kind<acp::Assistant>(ms))
    if (a.chunk.text) s += *a.chunk.text;
  return s;
}

// rx is declared after client, so it is destroyed before the client is.
struct Connected {
  std::unique_ptr<acp::VelkaClient> client;
  acp::MessageReceiver rx;
};

// Takes the receiver before connecting, so messages from set-up onwards have a reader. The checks
// are EXPECT because gtest's ASSERT macros return without a value and do not fit a function that
// returns one. A failed connect is therefore reported, but the calling test goes on, and its own
// assertions have to stop it.
Connected connect_client(Runtime& rt, acp::VelkaOptions o) {
  Connected c{acp::new_client(std::move(o)), {}};
  auto rx = c.client->take_message_receiver();
  EXPECT_TRUE(rx.ok());
  c.rx = std::move(rx).value();
  auto r = rt.run([&] { return c.client->connect(); });
  EXPECT_TRUE(r.ok()) << r.error().display();
  return c;
}

}  // namespace

// Compares whole frames as text rather than parsed JSON, so a changed key order, an extra field or
// different spacing fails too. The expected keys are in alphabetical order at each level.
TEST(ProtocolClient, SetUpFramesAreByteExact) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  ASSERT_TRUE(c.client->is_connected());
  // The argument selects the connection: the reconnection test reads received(2) and finds a new
  // initialize at its start.
  auto frames = agent.received(1);
  // ASSERT rather than EXPECT, because the lines below index the first two frames and must not run
  // on a shorter list.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"agents":[],"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}},"commands":[],"hooks":{},"mcpServers":[],"protocolVersion":1}})");
  // The folder's path goes through dump() so that it is quoted and escaped as JSON, which matters
  // for a backslash or a quote in the path.
  EXPECT_EQ(frames[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":)" +
                           json(cwd.path().string()).dump() + R"(,"mcpServers":[]}})");
  // This id appears in neither of the frames above, so the client must have taken it from the
  // agent.
  EXPECT_EQ(c.client->session_id().value_or(""), "sess-1-1");
  EXPECT_EQ(c.client->get_config("mode").value(), "default");
  EXPECT_EQ(c.client->get_config("model").value(), "velka-pro");
  EXPECT_TRUE(c.client->get_config("skills").value().is_array());
  // A session id exists at this point, yet it is not readable as a config value; session_id() is
  // the way to it.
  auto bad = c.client->get_config("sessionId");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "validation error: Unknown config key: sessionId");
}

// Three agents give three outcomes for a stored session id. An unknown method leads to
// session/new, an accepted load keeps the given id, and another error fails the connect without
// trying a new session.
TEST(ProtocolClient, SessionLoadFallsBackOnlyForMethodNotFound) {
  Runtime rt;
  {
    FakeAgent agent;  // unknown ids answer -32601
    TempDir cwd;
    auto o = test_options(agent.url(), cwd.path());
    // Setting a session id makes the client send session/load as its second frame, where the plain
    // set-up sends session/new.
    o.session_id = "__workspace_ws-1";
    auto c = connect_client(rt, o);
    auto frames = agent.received(1);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[1], R"({"id":2,"jsonrpc":"2.0","method":"session/load","params":{"cwd":)" +
                             json(cwd.path().string()).dump() +
                             R"(,"mcpServers":[],"sessionId":"__workspace_ws-1"}})");
    EXPECT_EQ(json::parse(frames[2])["method"], "session/new");
    // The refused load used up id 2, so the fallback request carries 3.
    EXPECT_EQ(json::parse(frames[2])["id"], 3);
    EXPECT_EQ(c.client->session_id().value_or(""), "sess-1-1");
  }
  {
    FakeAgent agent("session/load=accept");
    TempDir cwd;
    auto o = test_options(agent.url(), cwd.path());
    o.session_id = "kept-session";
    auto c = connect_client(rt, o);
    EXPECT_EQ(c.client->session_id().value_or(""), "kept-session");
    // The kept id alone would not prove this: a needless session/new could still have gone out
    // after the successful load.
    EXPECT_TRUE(agent.requests("session/new").empty());
  }
  {
    FakeAgent agent("session/load=error:-32000:Boom");
    TempDir cwd;
    auto o = test_options(agent.url(), cwd.path());
    o.session_id = "x";
    // Built by hand, since connect_client expects the connect to succeed and would report a
    // failure here.
    auto client = acp::new_client(o);
    auto r = rt.run([&] { return client->connect(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "protocol error (-32000): Boom");
    // An agent that knows session/load but fails it must not be answered with a fresh session, or
    // the user would silently lose the one asked for.
    EXPECT_TRUE(agent.requests("session/new").empty());
  }
}

// Follows one prompt from the sent frame to the collected messages. Thoughts and visible text both
// come as Assistant messages, so the test counts the thoughts by their mark and checks the joined
// text separately.
TEST(ProtocolClient, StreamedTurnArrivesAsMessages) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  auto sent = rt.run([&] { return c.client->send_message("stream"); });
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  auto turn = collect_turn(rt, c.rx);
  ASSERT_FALSE(turn.empty());
  // collect_turn also returns when its time is up, so the last message has to be checked before
  // the turn counts as finished.
  ASSERT_TRUE(std::holds_alternative<acp::TaskFinish>(turn.back()));
  EXPECT_EQ(std::get<acp::TaskFinish>(turn.back()).stop_reason.value_or(""), "end_turn");
  int thoughts = 0;
  for (auto& a : of_kind<acp::Assistant>(turn)) thoughts += a.chunk.thought ? 1 : 0;
  EXPECT_EQ(thoughts, 2);
  EXPECT_EQ(assistant_text(turn), "Here is a ");
  auto prompt = agent.requests("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  // initialize and session/new took ids 1 and 2, so the first prompt on a connection has id 3.
  EXPECT_EQ(compact(prompt[0]), R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"stream","type":"text"}],"sessionId":"sess-1-1"}})");
}

// The scenario streams slowly enough for the interrupt to land in the middle of the turn. The turn
// must still end through the usual TaskFinish, with the stop reason telling that it was cancelled.
TEST(ProtocolClient, InterruptCancelsTheRunningTurn) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("scenario:slow count=200 interval=50"); }).ok());
  // Waiting for one chunk proves that the turn is running; an interrupt sent earlier could reach
  // the agent before there is anything to cancel.
  auto first = next_message(rt, c.rx);
  ASSERT_TRUE(first && std::holds_alternative<acp::Assistant>(*first));
  ASSERT_TRUE(rt.run([&] { return c.client->interrupt(); }).ok());
  // Chunks that were already under way may come before the end, so the test looks at the last
  // message and not at the next one.
  auto rest = collect_turn(rt, c.rx);
  ASSERT_FALSE(rest.empty());
  ASSERT_TRUE(std::holds_alternative<acp::TaskFinish>(rest.back()));
  EXPECT_EQ(std::get<acp::TaskFinish>(rest.back()).stop_reason.value_or(""), "cancelled");
  auto cancel = agent.requests("session/cancel");
  ASSERT_EQ(cancel.size(), 1u);
  // The cancel carries the next id after the prompt's 3, so it goes out as a request. This agent
  // accepts that form, and no second frame follows.
  EXPECT_EQ(compact(cancel[0]), R"({"id":4,"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1-1"}})");
}

// Changes the mode through set_config and the model through set_model, then reads both back with
// get_config. The second half checks the values that the client refuses by itself.
TEST(ProtocolClient, ModeAndModelChanges) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  ASSERT_TRUE(rt.run([&] { return c.client->set_config("mode", "plan"); }).ok());
  EXPECT_EQ(c.client->get_config("mode").value(), "plan");
  ASSERT_TRUE(rt.run([&] { return c.client->set_model("velka-flash"); }).ok());
  EXPECT_EQ(c.client->get_config("model").value(), "velka-flash");
  // Ids 3 and 4 show that each change is one request and that both draw on the same counter as the
  // set-up frames.
  EXPECT_EQ(compact(agent.requests("session/set_mode")[0]),
            R"({"id":3,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"plan","sessionId":"sess-1-1"}})");
  EXPECT_EQ(compact(agent.requests("session/set_model")[0]),
            R"({"id":4,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"velka-flash","sessionId":"sess-1-1"}})");

  struct Case {
    std::string key;
    json value;
    std::string error;
  };
  // The first two cases have a valid key with a value of the wrong type. The third has a string
  // value but a capital letter in the key, which shows that keys are matched by exact case.
  for (const auto& k : std::vector<Case>{
           {"mode", 3, "validation error: mode must be a string"},
           {"model", json::array(), "validation error: model must be a string"},
           {"Mode", "x", "validation error: Cannot set config key: Mode. Only 'model' and 'mode' are supported."},
       }) {
    auto r = rt.run([&] { return c.client->set_config(k.key, k.value); });
    ASSERT_FALSE(r.ok()) << k.key;
    EXPECT_EQ(r.error().display(), k.error);
  }
  EXPECT_EQ(agent.requests("session/set_mode").size(), 1u);  // refused locally, nothing sent
}

// One refusal comes without an error code and the other with -32000, so both forms of the error
// text are covered: "protocol error: ..." and "protocol error (-32000): ...".
TEST(ProtocolClient, RefusedChangesFailOnlyTheirOwnCall) {
  Runtime rt;
  FakeAgent agent("session/set_mode=fail,session/set_model=error:-32000:Busy");
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  auto mode = rt.run([&] { return c.client->set_config("mode", "plan"); });
  ASSERT_FALSE(mode.ok());
  EXPECT_EQ(mode.error().display(), "protocol error: session/set_mode failed");
  // The client must keep the old value after a refusal. Storing the new mode when sending would
  // leave "plan" here while the agent still runs in "default".
  EXPECT_EQ(c.client->get_config("mode").value(), "default");
  auto model = rt.run([&] { return c.client->set_config("model", "velka-flash"); });
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().display(), "protocol error (-32000): Busy");
  EXPECT_EQ(c.client->get_config("model").value(), "velka-pro");
  // The refusal is not also reported to the application as a turn error.
  auto extra = next_message(rt, c.rx, std::chrono::milliseconds(300));
  // An empty result means that the full 300 ms passed in silence; a shorter wait could miss a late
  // report.
  EXPECT_FALSE(extra.has_value());
  // The next turn runs normally.
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("hello"); }).ok());
  auto turn = collect_turn(rt, c.rx);
  // The turn's text also shows that nothing left over from the two refusals got into it.
  EXPECT_EQ(assistant_text(turn), "You said: hello");
}

// Each scenario stalls one stage, and the error must name that stage together with the configured
// limit. Three stall during connect; the last one connects normally and stalls on a later config
// change, which after_connect selects.
TEST(ProtocolClient, TimeOutsNameTheirWait) {
  Runtime rt;
  TempDir cwd;
  struct Case {
    std::string scenario;
    std::string error;
    bool after_connect;
  };
  for (const auto& k : std::vector<Case>{
           {"ready_frame=never", "timeout error: //ready timeout after 400ms", false},
           {"initialize=no_reply", "timeout error: initialize timeout after 400ms", false},
           {"upgrade=silent", "timeout error: connect timeout after 400ms", false},
           {"session/set_mode=no_reply", "timeout error: session/set_mode timeout after 400ms", true},
       }) {
    SCOPED_TRACE(k.scenario);
    FakeAgent agent(k.scenario);
    auto o = test_options(agent.url(), cwd.path());
    o.timeout = std::chrono::milliseconds(400);
    // With more attempts the stalled waits would add up, for example 3 x 400 ms plus the delays
    // between them, and the time check below would measure the retries as well.
    o.connect_attempts = 1;
    auto client = acp::new_client(o);
    auto started = std::chrono::steady_clock::now();
    if (k.after_connect) {
      ASSERT_TRUE(rt.run([&] { return client->connect(); }).ok());
      // Restarts the clock so that the time spent connecting does not count towards the wait under
      // test.
      started = std::chrono::steady_clock::now();
      auto r = rt.run([&] { return client->set_config("mode", "plan"); });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), k.error);
    } else {
      auto r = rt.run([&] { return client->connect(); });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), k.error);
      EXPECT_FALSE(client->is_connected());
    }
    // 3 s leaves room for a slow machine and is still well under the 10 s that test_options sets,
    // so it shows that the 400 ms limit was the one applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // These two scenarios fail after the WebSocket is open. With upgrade=silent the handshake does
    // not finish, and in the set_mode case the client is still connected, so neither is expected
    // to record a close here.
    if (k.scenario == "ready_frame=never" || k.scenario == "initialize=no_reply") {
      // A failure after the handshake closes the connection it opened.
      EXPECT_TRUE(wait_until([&] { return !agent.records("close").empty(); }));
    }
  }
}

// With three attempts the connect fails only after the last one, and the caller gets a single
// error of kind Connection. The short retry delay from test_options keeps the test quick.
TEST(ProtocolClient, ConnectRetriesAndReportsTheLastError) {
  Runtime rt;
  TempDir cwd;
  // A port where nothing listens.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The number has to be read before close(), since a
  // closed acceptor has no local endpoint to ask for.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  auto o = test_options("ws://127.0.0.1:" + std::to_string(port) + "/acp", cwd.path());
  o.connect_attempts = 3;
  auto client = acp::new_client(o);
  auto r = rt.run([&] { return client->connect(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Connection);
  // Only the prefix is compared, because the rest may hold the system's own wording, which differs
  // between platforms.
  EXPECT_TRUE(r.error().display().starts_with("connection error: failed to connect: "))
      << r.error().display();
}

// The client must wait for the ready frame before it sends initialize. The loop covers ready
// frames that count although they come late, padded or after other frames; the last part covers
// one that does not count.
TEST(ProtocolClient, ReadyAmidNoiseAndPaddedReadyAreAccepted) {
  Runtime rt;
  TempDir cwd;
  for (std::string scenario : {"ready_frame=after_noise", "ready_frame=padded", "ready_frame=delay:200"}) {
    SCOPED_TRACE(scenario);
    FakeAgent agent(scenario);
    auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
    EXPECT_TRUE(c.client->is_connected());
    auto init = agent.requests("initialize");
    // Exactly one initialize, with id 1: the noise must neither trigger an early request nor use
    // up an id.
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["id"], 1);
  }
  FakeAgent wrong("ready_frame=wrong");
  auto o = test_options(wrong.url(), cwd.path());
  // The wrong frame leaves the client waiting until the limit, so a short one keeps the test from
  // taking the usual 10 s.
  o.timeout = std::chrono::milliseconds(300);
  auto client = acp::new_client(o);
  auto r = rt.run([&] { return client->connect(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Timeout);
  // The request is held back until a real ready frame, so an agent that never sends one must not
  // see it.
  EXPECT_TRUE(wrong.requests("initialize").empty());
}

TEST(ProtocolClient, StrayFramesDoNotFailALaterWait) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("stray"); }).ok());
  // The turn is read to its end first, so that the stray frames have already reached the client
  // when the config change starts to wait for its reply.
  auto turn = collect_turn(rt, c.rx);
  ASSERT_FALSE(turn.empty());
  // The set-up receiver still holds "this is not JSON" from the turn; the wait skips it.
  auto r = rt.run([&] { return c.client->set_config("mode", "plan"); });
  EXPECT_TRUE(r.ok()) << r.error().display();
}

// The prompt text itself tells the fake agent how to break the connection. Whichever way it goes,
// the running turn must end with an Error as its last message, and the client must then count as
// disconnected.
TEST(ProtocolClient, LostConnectionEndsTheTurnWithOneError) {
  Runtime rt;
  TempDir cwd;
  for (std::string behaviour : {"crash", "drop", "close"}) {
    SCOPED_TRACE(behaviour);
    FakeAgent agent;
    auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
    ASSERT_TRUE(rt.run([&] { return c.client->send_message(behaviour); }).ok());
    auto turn = collect_turn(rt, c.rx);
    ASSERT_FALSE(turn.empty());
    EXPECT_TRUE(std::holds_alternative<acp::Error>(turn.back()));
    // Both the broken connection and the unfinished turn could give rise to an error; the
    // application must see one, not two.
    EXPECT_EQ(of_kind<acp::Error>(turn).size(), 1u);
    // Polled rather than checked once, because the error may reach the reader a moment before the
    // connected state changes.
    EXPECT_TRUE(wait_until([&] { return !c.client->is_connected(); }));
    EXPECT_FALSE(next_message(rt, c.rx, std::chrono::milliseconds(300)).has_value());
    auto again = rt.run([&] { return c.client->send_message("hello"); });
    ASSERT_FALSE(again.ok());
    // The later send is refused at once with a connection error, instead of waiting for a reply
    // that cannot come.
    EXPECT_EQ(again.error().display(), "connection error: not connected");
  }
}

// Covers the life of one client across two connections. Connecting again while connected must be
// harmless, disconnecting must clear the session, and the next connect must start over with a new
// set-up and new ids.
TEST(ProtocolClient, ReconnectStartsIdsAtOneAndConnectTwiceKeepsOneHandler) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  // A second connect on a live connection changes nothing.
  ASSERT_TRUE(rt.run([&] { return c.client->connect(); }).ok());
  // A repeated connect that went through set-up again would show here as a second session/new.
  EXPECT_EQ(agent.requests("session/new").size(), 1u);
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("hello"); }).ok());
  auto turn = collect_turn(rt, c.rx);
  EXPECT_EQ(assistant_text(turn), "You said: hello");  // a second handler would double it
  EXPECT_FALSE(next_message(rt, c.rx, std::chrono::milliseconds(300)).has_value());

  ASSERT_TRUE(rt.run([&] { return c.client->disconnect(); }).ok());
  EXPECT_FALSE(c.client->is_connected());
  // The session id belongs to the connection, so it is gone after a disconnect and not kept for
  // the next connect.
  EXPECT_FALSE(c.client->session_id().has_value());
  auto r = rt.run([&] { return c.client->send_message("x"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "connection error: not connected");

  ASSERT_TRUE(rt.run([&] { return c.client->connect(); }).ok());
  auto second = agent.received(2);
  ASSERT_GE(second.size(), 2u);
  // A new connection starts counting again: initialize is 1 and the session request is 2, just as
  // on the first one.
  EXPECT_EQ(json::parse(second[0])["id"], 1);
  EXPECT_EQ(json::parse(second[0])["method"], "initialize");
  EXPECT_EQ(json::parse(second[1])["id"], 2);
  // The receiver taken before the reconnection keeps working.
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("again"); }).ok());
  // c.rx is the receiver taken before the first connect, so the new connection must deliver into
  // the same channel.
  EXPECT_EQ(assistant_text(collect_turn(rt, c.rx)), "You said: again");
}

// Sends five attachments of different kinds in one prompt and checks the block that each becomes,
// in order. Then it checks that unusable files are refused before anything is sent.
TEST(ProtocolClient, PromptAttachments) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  {
    // Four bytes, 89 50 4E 47, which give "iVBORw==" in base64 below. The capital letters in the
    // extension check that it is matched without regard to case.
    std::ofstream(cwd.path() / "shot.PNG", std::ios::binary) << std::string("\x89PNG", 4);
    std::ofstream(cwd.path() / "notes.txt") << "twelve bytes";
    // The whole name is ".png", which std::filesystem treats as a name without an extension. It
    // must therefore go out as a link and not as an image.
    std::ofstream(cwd.path() / ".png") << "x";
    // 2000 bytes against the limit of 1000 set below; the other files are far smaller.
    std::ofstream(cwd.path() / "big.png", std::ios::binary) << std::string(2000, 'a');
  }
  auto o = test_options(agent.url(), cwd.path());
  o.file_max_size = 1000;
  auto c = connect_client(rt, o);
  // The first path is relative and must be found under the client's cwd, while the second is
  // absolute. The image and the selection bring their data with them and read no file.
  std::vector<acp::MessageAttachment> files = {
      acp::MessageAttachment::file("shot.PNG"),
      acp::MessageAttachment::file((cwd.path() / "notes.txt").string()),
      acp::MessageAttachment::file(".png"),
      acp::MessageAttachment::image("AAAA", "image/gif"),
      acp::MessageAttachment::selection("int x;", "/src/a.cpp", 12),
  };
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("", files); }).ok());
  // The send returns once the frame is written; the agent records it a moment later.
  auto prompt = agent.requests("session/prompt");
  // Polls every 20 ms for up to 20 s and stops at the first recorded prompt. If none comes, the
  // size check below fails instead of the indexing.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       prompt.empty() && std::chrono::steady_clock::now() < until; prompt = agent.requests("session/prompt")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(prompt.size(), 1u);
  const auto& blocks = prompt[0]["params"]["prompt"];
  // Five attachments plus the text block, which is sent first even though the text is empty.
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(compact(blocks[0]), R"({"text":"","type":"text"})");
  EXPECT_EQ(compact(blocks[1]), R"({"data":"iVBORw==","mimeType":"image/png","type":"image"})");
  const std::string notes = (cwd.path() / "notes.txt").string();
  // The link carries the file's size in bytes, 12 for "twelve bytes", and a title that is the name
  // without its extension. The path is escaped by dump() like the cwd in the set-up frames.
  EXPECT_EQ(compact(blocks[2]), R"({"name":"notes.txt","size":12,"title":"notes","type":"resource_link","uri":)" +
                                    json("file://" + notes).dump() + "}");
  EXPECT_EQ(blocks[3]["type"], "resource_link");
  EXPECT_EQ(blocks[3]["name"], ".png");
  EXPECT_EQ(compact(blocks[4]), R"({"data":"AAAA","mimeType":"image/gif","type":"image"})");
  EXPECT_EQ(blocks[5]["text"],
            "Here is the user's editor context as a JSON object. This is for your information only.\n"
            "```json\n{\n  \"activeFile\": {\n    \"cursor\": {\n      \"character\": 0,\n      \"line\": 12\n"
            "    },\n    \"path\": \"/src/a.cpp\",\n    \"selectedText\": \"int x;\"\n  }\n}\n```");
  // Reads the first turn to its end, so that the refused sends below do not meet a running turn.
  collect_turn(rt, c.rx);

  // Refusals send nothing.
  struct Case {
    std::string path;
    Kind kind;
  };
  // big.png exists but is over the limit, so it is a validation error. The missing files are Io
  // errors, once with a plain extension and once with an image extension, since the two kinds are
  // turned into different blocks.
  for (const auto& k : std::vector<Case>{{"big.png", Kind::Validation}, {"missing.txt", Kind::Io},
                                         {"missing.jpeg", Kind::Io}}) {
    auto r = rt.run([&] {
      return c.client->send_message("x", {acp::MessageAttachment::file(k.path)});
    });
    ASSERT_FALSE(r.ok()) << k.path;
    EXPECT_EQ(r.error().kind(), k.kind) << r.error().display();
  }
  // Still the single prompt from above: a file that cannot be used stops the whole message, not
  // just its attachment.
  EXPECT_EQ(agent.requests("session/prompt").size(), 1u);
}

// Eleven permission requests meet a limit of ten pending ones. The test checks both ends: what the
// application is told about the eleventh, and what the agent receives for each. A round of
// questions follows on the same connection.
TEST(ProtocolClient, PermissionAndQuestionRoundTrips) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("scenario:permission_burst count=11"); }).ok());
  std::vector<acp::PermissionRequest> asked;
  std::vector<acp::Error> errors;
  // Goes on until ten requests and one error have come, in whichever order, and ignores other
  // messages. The time limit applies to each wait, so a missing message ends the test with both
  // counts.
  while (asked.size() < 10 || errors.empty()) {
    auto m = next_message(rt, c.rx);
    ASSERT_TRUE(m.has_value()) << asked.size() << " requests, " << errors.size() << " errors";
    if (auto* p = std::get_if<acp::PermissionRequest>(&*m)) asked.push_back(*p);
    if (auto* e = std::get_if<acp::Error>(&*m)) errors.push_back(*e);
  }
  ASSERT_EQ(asked.size(), 10u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, -32000);
  EXPECT_EQ(errors[0].message, "Too many pending permission requests (10)");
  for (auto& p : asked) {
    // The id is handed back as JSON text. dump() writes a number as 7 and a string as "7" with
    // quotes, so the client can return the id to the agent in its own type.
    auto r = rt.run([&] { return c.client->respond_to_permission(p.request_id.dump(), "proceed_once"); });
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  // The first request has already been answered, so its id is no longer pending and a second
  // answer is refused.
  auto again = rt.run([&] { return c.client->respond_to_permission(asked[0].request_id.dump(), "x"); });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "validation error: No pending permission request");
  auto turn = collect_turn(rt, c.rx);
  ASSERT_FALSE(turn.empty());
  EXPECT_TRUE(std::holds_alternative<acp::TaskFinish>(turn.back()));
  // What the agent got: ten selected outcomes with numeric ids, one refusal for the eleventh.
  int selected = 0;
  for (auto& r : agent.records("answer")) {
    if (r["result"].is_object() && r["result"].contains("outcome")) {
      EXPECT_TRUE(r["id"].is_number_integer());
      EXPECT_EQ(r["result"]["outcome"], json({{"optionId", "proceed_once"}, {"outcome", "selected"}}));
      ++selected;
    } else if (!r["error"].is_null()) {
      // The agent's text differs slightly from the application's: "pending requests" here,
      // "pending permission requests" in the Error above.
      EXPECT_EQ(r["error"]["message"], "Too many pending requests (10)");
    }
  }
  EXPECT_EQ(selected, 10);

  ASSERT_TRUE(rt.run([&] { return c.client->send_message("questions"); }).ok());
  auto q = next_message(rt, c.rx);
  ASSERT_TRUE(q && std::holds_alternative<acp::AskUserQuestions>(*q));
  // The answers are keyed by question. A single choice is a string and a multiple choice an array,
  // and both must reach the agent in that form.
  std::map<std::string, json> answers = {{"Build type", "Debug"}, {"Checks", json::array({"Lint"})}};
  ASSERT_TRUE(rt.run([&] { return c.client->respond_to_ask_user_questions(answers); }).ok());
  auto qturn = collect_turn(rt, c.rx);
  // The agent's reply repeats the answers as compact JSON, so finding the array in the text proves
  // that it was not flattened into a string.
  EXPECT_NE(assistant_text(qturn).find(R"("Checks":["Lint"])"), std::string::npos) << assistant_text(qturn);
}

TEST(ProtocolClient, AFloodOfUpdatesLosesNothing) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  // Far more than the frame queue holds, faster than the handler takes them.
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("scenario:flood count=5000 size=32"); }).ok());
  // Counted in a loop of its own because collect_turn has one limit for the whole turn. Here each
  // message gets 10 s, so a slow machine passes and a stalled stream fails.
  std::size_t updates = 0;
  for (;;) {
    auto m = next_message(rt, c.rx);
    ASSERT_TRUE(m.has_value()) << updates;
    if (std::holds_alternative<acp::Assistant>(*m)) ++updates;
    if (std::holds_alternative<acp::TaskFinish>(*m) || std::holds_alternative<acp::Error>(*m)) break;
  }
  // An exact count, so both a dropped and a doubled update would fail.
  EXPECT_EQ(updates, 5000u);
}

// A reader that stops: the client stops taking frames once the reader is far behind, so the
// agent waits at the socket instead of the stream piling up in memory; nothing is lost once the
// reader goes on.
TEST(ProtocolClient, AReaderFarBehindHoldsTheAgentBackAndLosesNothing) {
  Runtime rt;
  FakeAgent agent;
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  // 40 MB: far more than the socket's buffers and the client's queues hold together.
  constexpr std::size_t kChunks = 20000;
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("scenario:flood count=20000 size=2000"); }).ok());
  auto first = next_message(rt, c.rx);
  ASSERT_TRUE(first.has_value());
  // The first message need not be an assistant chunk, so it is counted only if it is one.
  std::size_t updates = std::holds_alternative<acp::Assistant>(*first) ? 1 : 0;
  // The reader rests: the queue fills to the limit and stays there, and the agent is held.
  ASSERT_TRUE(wait_until([&] { return c.rx.queued() >= acp::kReaderBehindLimit; }, std::chrono::seconds(30)));
  // This wait is meant to run out: for a full second the queue must not grow past the limit. A
  // single look could come too early to see it overshoot.
  EXPECT_FALSE(wait_until([&] { return c.rx.queued() > acp::kReaderBehindLimit; }, std::chrono::seconds(1)))
      << c.rx.queued();
  EXPECT_TRUE(agent.records("flood_done").empty()) << "the agent sent the whole stream past a resting reader";
  for (;;) {
    // A longer limit than the default, as the held stream has to start moving again while the
    // backlog is read.
    auto m = next_message(rt, c.rx, std::chrono::seconds(30));
    ASSERT_TRUE(m.has_value()) << updates;
    if (std::holds_alternative<acp::Assistant>(*m)) ++updates;
    if (std::holds_alternative<acp::TaskFinish>(*m) || std::holds_alternative<acp::Error>(*m)) break;
  }
  EXPECT_EQ(updates, kChunks);
  // The record was missing while the reader rested and is there once now, so the agent got through
  // its whole stream after the reader went on.
  EXPECT_EQ(agent.records("flood_done").size(), 1u);
}

// This agent refuses a cancel that carries an id. The client must then send it again without one,
// and the application must not notice the detour.
TEST(ProtocolClient, StandardAgentGetsTheCancelAsANotification) {
  Runtime rt;
  FakeAgent agent("session/cancel=strict");
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("scenario:slow count=200 interval=50"); }).ok());
  auto first = next_message(rt, c.rx);
  ASSERT_TRUE(first && std::holds_alternative<acp::Assistant>(*first));
  ASSERT_TRUE(rt.run([&] { return c.client->interrupt(); }).ok());
  auto rest = collect_turn(rt, c.rx);
  ASSERT_FALSE(rest.empty());
  // The refused request form is no turn error: the turn ends as cancelled.
  EXPECT_TRUE(of_kind<acp::Error>(rest).empty());
  ASSERT_TRUE(std::holds_alternative<acp::TaskFinish>(rest.back()));
  EXPECT_EQ(std::get<acp::TaskFinish>(rest.back()).stop_reason.value_or(""), "cancelled");
  // The second cancel is recorded on the agent's side, so the test polls for it before it looks at
  // the frames.
  ASSERT_TRUE(wait_until([&] { return agent.requests("session/cancel").size() >= 2; }));
  auto cancel = agent.requests("session/cancel");
  ASSERT_EQ(cancel.size(), 2u);
  EXPECT_EQ(compact(cancel[0]), R"({"id":4,"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1-1"}})");
  // Without an id the frame is a JSON-RPC notification, to which no reply is sent. The repeat
  // takes no number from the counter.
  EXPECT_EQ(compact(cancel[1]), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1-1"}})");
}

// Stop as the application does it: the cancel, then at once the cancelled answers. A strict
// agent must read the cancel notification before the answer, or it takes the answer for a
// refusal and runs the turn on to its end.
TEST(ProtocolClient, CancelledPermissionsFollowTheCancelOnTheWire) {
  Runtime rt;
  // The refusal of the request form comes late, as from a remote agent.
  FakeAgent agent("session/cancel=strict,reply_delay=200");
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("permission"); }).ok());
  std::optional<acp::PermissionRequest> asked;
  // Other messages may come before the request, so they are skipped. A wait that times out ends
  // the test rather than looping on.
  while (!asked) {
    auto m = next_message(rt, c.rx);
    ASSERT_TRUE(m.has_value());
    if (auto* p = std::get_if<acp::PermissionRequest>(&*m)) asked = *p;
  }
  // Nothing is awaited between the interrupt and the cancelled answers. With the refusal 200 ms
  // late, the answer could overtake the notification unless the client keeps them in order.
  ASSERT_TRUE(rt.run([&] { return c.client->interrupt(); }).ok());
  auto answered = rt.run([&] { return c.client->cancel_pending_permissions(); });
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  EXPECT_EQ(*answered, 1u);
  auto rest = collect_turn(rt, c.rx);
  ASSERT_FALSE(rest.empty());
  ASSERT_TRUE(std::holds_alternative<acp::TaskFinish>(rest.back()));
  EXPECT_EQ(std::get<acp::TaskFinish>(rest.back()).stop_reason.value_or(""), "cancelled");
  ASSERT_TRUE(wait_until([&] { return !agent.records("cancel_done").empty(); }));
  // The agent saw one open permission when the cancel took effect, so the answer had not arrived
  // before it.
  EXPECT_EQ(agent.records("cancel_waiting")[0]["permissions"], 1);
  // The frames after the permission request: cancel request, cancel notification, answer.
  std::vector<std::string> order;
  for (const auto& text : agent.received()) {
    auto frame = json::parse(text);
    // value() gives an empty string for a frame without a method, such as an answer. Both sides
    // number their own requests, so a client request may carry the same id as the agent's; the
    // missing method is what marks the answer.
    if (frame.value("method", "") == "session/cancel") {
      order.push_back(frame.contains("id") ? "cancel request" : "cancel notification");
    } else if (frame.contains("id") && frame["id"] == asked->request_id && !frame.contains("method")) {
      order.push_back("permission answer");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cancel request", "cancel notification", "permission answer"}));
}

// Here the answers are sent only after the agent has reported that it is waiting, so the order on
// the wire is settled. The test checks that the turn stays open until then and what the cancelled
// answer looks like.
TEST(ProtocolClient, CancelledPermissionsLetTheAgentEndTheTurn) {
  Runtime rt;
  FakeAgent agent("session/cancel=strict");
  TempDir cwd;
  auto c = connect_client(rt, test_options(agent.url(), cwd.path()));
  ASSERT_TRUE(rt.run([&] { return c.client->send_message("permission"); }).ok());
  std::optional<acp::PermissionRequest> asked;
  while (!asked) {
    auto m = next_message(rt, c.rx);
    ASSERT_TRUE(m.has_value());
    if (auto* p = std::get_if<acp::PermissionRequest>(&*m)) asked = *p;
  }
  ASSERT_TRUE(rt.run([&] { return c.client->interrupt(); }).ok());
  // The agent holds the turn open for the permission it still waits on.
  ASSERT_TRUE(wait_until([&] { return !agent.records("cancel_waiting").empty(); }));
  EXPECT_EQ(agent.records("cancel_waiting")[0]["permissions"], 1);
  auto answered = rt.run([&] { return c.client->cancel_pending_permissions(); });
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  // The result is the number of requests that were answered, here the single one still open.
  EXPECT_EQ(*answered, 1u);
  auto rest = collect_turn(rt, c.rx);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(of_kind<acp::Error>(rest).empty());
  ASSERT_TRUE(std::holds_alternative<acp::TaskFinish>(rest.back()));
  EXPECT_EQ(std::get<acp::TaskFinish>(rest.back()).stop_reason.value_or(""), "cancelled");
  auto answers = agent.records("answer");
  ASSERT_EQ(answers.size(), 1u);
  // The answer must carry the agent's own request id, otherwise the agent could not match it to
  // the permission it waits on.
  EXPECT_EQ(answers[0]["id"], asked->request_id);
  EXPECT_EQ(compact(answers[0]["result"]), R"({"outcome":{"outcome":"cancelled"}})");
  // Nothing is left to answer.
  auto late = rt.run([&] { return c.client->respond_to_permission(asked->request_id.dump(), "proceed_once"); });
  // The cancelled answer removed the request from the pending ones, so a late click on it fails
  // instead of sending a second answer.
  EXPECT_FALSE(late.ok());
}
