/*
 * Connects an application to an agent over a WebSocket, starting the agent on this machine first
 * when asked, then carries prompts, cancellations, settings and permission answers to it. A
 * connection is built in three steps that must keep their order: handshake with "initialize",
 * session creation or loading, and a message handler that runs beside the caller and holds the
 * sending end of the message queue. The steps share one State, whose pending tables serve the
 * protocol, the handler and the answering calls alike. The coroutines hold State by reference, so
 * the client has to outlive its running calls.
 */
#include "sorvanti/utf8.h"
#include "acp/client.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internals/correlation.h"
#include "internals/dispatch.h"
#include "internals/file_handler.h"
#include "internals/pending.h"
#include "internals/process_manager.h"
#include "internals/transport.h"
#include "sorvanti/base64.h"
#include "sorvanti/blocking.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "sorvanti/url.h"

namespace acp {
namespace {
constexpr std::string_view kLogTarget = "velka::client";
namespace asio = boost::asio;
using json = nlohmann::json;
using internals::FrameSubscription;
using internals::ProtocolState;
using internals::WebSocketTransport;

// ---- the library's own log sink, used when the program installed none --------------------

class StderrSink final : public sv::log::Subscriber {
 public:
  // Accepts every level because filtering is left to the maximum level that apply_log_level sets.
  bool enabled(sv::log::Level, std::string_view) const override { return true; }
  void write(const sv::log::Record& r) override {
    // Indexed by the numeric value of the level, so the order of the names must follow the order
    // of sv::log::Level.
    static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::string line = fmt::format("[{}] {}\n", kNames[static_cast<int>(r.level)], r.message);
    // The line, newline included, goes out in one call, so records written by several threads do
    // not mix within a line.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// The sink is installed at most once per process and gives way to one the program installed
// earlier. The maximum level is set again for each client and is not tied to it: the client built
// last decides, and a client without log_level sets Info.
void apply_log_level(std::optional<LogLevel> level) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!sv::log::installed()) sv::log::install(std::make_shared<StderrSink>());
  });
  sv::log::set_max_level(level.value_or(LogLevel::Info));
}

// ---- small helpers --------------------------------------------------------------------------

using sv::utf8::valid_utf8;

std::string lossy_utf8(const std::string& s) { return sv::utf8::lossy(s); }

// Whole seconds print without a fraction, so 3000 ms gives "3"; anything else goes through the
// general format, so 2500 ms gives "2.5".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

// A plain WebSocket address on this machine with a port of its own: where the client may start
// the agent itself.
bool is_local_address(const std::string& url) {
  auto a = sv::url::parse(url);
  return a && a->scheme == "ws" && a->port && (a->host == "localhost" || a->host == "127.0.0.1");
}

template <class T>
T take_error(VResult<T>&&) = delete;

// Answers of a mode or model change, read strictly.
struct SetResultReader {
  // Both fields are required, and a record that does not read becomes a json error with the
  // refusal text. A record with success false still reads well here; set_config is where it turns
  // into a failure.
  static VResult<ACPSetModeResult> mode(const json& v) {
    sv::jsonkit::Ctx ctx;
    ACPSetModeResult out;
    sv::jsonkit::RecordReader r("ACPSetModeResult");
    r.optional_may_trail(true).required("success", out.success).required("currentModeId", out.current_mode_id);
    if (auto e = r.read(ctx, v)) return sv::err(VelkaError::json(e->text()));
    return out;
  }
  static VResult<ACPSetModelResult> model(const json& v) {
    sv::jsonkit::Ctx ctx;
    ACPSetModelResult out;
    sv::jsonkit::RecordReader r("ACPSetModelResult");
    r.optional_may_trail(true).required("success", out.success).required("currentModelId", out.current_model_id);
    if (auto e = r.read(ctx, v)) return sv::err(VelkaError::json(e->text()));
    return out;
  }
};

}  // namespace

// ---- media types ---------------------------------------------------------------------------

AttachmentMedia media_for_path(const std::string& path) {
  // Only the last path component counts, so a dot in a folder name is not taken for an extension.
  std::string name = std::filesystem::path(path).filename().string();
  auto dot = name.rfind('.');
  // A name without a dot and a hidden file such as ".png" have no extension and get the default
  // media. With several dots the last one decides: "a.tar.gz" is looked up as "gz".
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  // The table holds lower-case keys, so "photo.PNG" is found as "png". The cast to unsigned char
  // is needed because std::tolower is undefined for negative values other than EOF.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  using K = AttachmentMedia::Kind;
  static const std::map<std::string, AttachmentMedia> kTable = {
      {"png", {K::Image, "image/png"}},   {"jpg", {K::Image, "image/jpeg"}},
      {"jpeg", {K::Image, "image/jpeg"}}, {"gif", {K::Image, "image/gif"}},
      {"webp", {K::Image, "image/webp"}}, {"bmp", {K::Image, "image/bmp"}},
      {"svg", {K::Image, "image/svg+xml"}}, {"mp3", {K::Audio, "audio/mpeg"}},
      {"wav", {K::Audio, "audio/wav"}},   {"m4a", {K::Audio, "audio/mp4"}},
      {"ogg", {K::Audio, "audio/ogg"}},   {"flac", {K::Audio, "audio/flac"}},
  };
  auto it = kTable.find(ext);
  return it == kTable.end() ? AttachmentMedia{} : it->second;
}

// ---- the client's state --------------------------------------------------------------------

struct VelkaClient::State {
  VelkaOptions options;
  // Set only after the agent has started and reported its address; a failed start leaves the
  // earlier value in place.
  std::unique_ptr<internals::ProcessManager> process_manager;
  bool started_process = false;
  std::optional<internals::FileHandler> file_handler;
  std::shared_ptr<ProtocolState> protocol;
  std::shared_ptr<WebSocketTransport> transport;
  std::optional<std::string> session_id;
  std::optional<json> modes, models, available_commands, available_agents, available_skills,
      available_mcp_servers;
  // Made once per client and kept across reconnects; the same tables go to each ProtocolState and
  // each message handler, which is how an answering call reaches a request the handler took in.
  internals::SharedTables tables = internals::make_pending_tables();
  // Stays here after the receiver is taken, so a handler started by a later connect() writes to
  // the queue the application already reads.
  MessageSender sender;
  std::optional<MessageReceiver> receiver;
  bool connected = false;

  // What is needed to end a running handler from outside: the strand it runs on, its cancellation
  // signal, the flag that marks a wanted end, and its source of frames.
  struct Handler {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> cancel;
    std::shared_ptr<std::atomic<bool>> stopping;
    std::shared_ptr<FrameSubscription> frames;
  };
  std::optional<Handler> handler;

  void stop_handler() {
    if (!handler) return;
    // Moved out and cleared first, so a second call finds no handler and returns at once.
    auto h = std::move(*handler);
    handler.reset();
    // Must come before the close: the frame source reads this flag when the frames run out and
    // would otherwise report a lost connection for an end the client asked for.
    h.stopping->store(true);
    h.frames->close();
    // A cancellation signal may not be emitted while its coroutine runs on another thread, so the
    // emit is posted to the handler's own strand. The lambda's copy keeps the signal alive until
    // then.
    asio::post(h.strand, [cancel = h.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }

  void cache_session(const std::string& id, const std::optional<json>& new_modes,
                     const std::optional<json>& meta) {
    session_id = id;
    // An absent or null value clears the modes of an earlier session.
    modes = new_modes && !new_modes->is_null() ? new_modes : std::nullopt;
    // The other five caches change together: without meta they keep their values, and with it a
    // key that is missing is cleared. A meta of {"models": ...} thus sets models and empties the
    // four lists. A meta that is not an object empties them and models too.
    if (meta) {
      auto member = [&](const char* key) -> std::optional<json> {
        if (meta->is_object() && meta->contains(key)) return (*meta)[key];
        return std::nullopt;
      };
      models = member("models");
      available_commands = member("availableCommands");
      available_agents = member("availableAgents");
      available_skills = member("availableSkills");
      available_mcp_servers = member("availableMcpServers");
    }
  }

  // Empty hooks, commands and agents are left out here, while mcpServers is written even when
  // empty. create_or_load_session also takes cwd and mcpServers for "session/load" from this
  // object, so both keys must stay present.
  json session_new_params() const {
    json p = json::object();
    // A folder name may hold bytes that are not UTF-8, which JSON text cannot carry.
    p["cwd"] = lossy_utf8(options.base_dir().string());
    p["mcpServers"] = options.mcp_servers ? serialize_mcp_servers(*options.mcp_servers) : json::array();
    if (options.hooks && !options.hooks->empty()) p["hooks"] = serialize_hooks(*options.hooks);
    if (options.commands && !options.commands->empty()) p["commands"] = serialize_commands(*options.commands);
    if (options.agents && !options.agents->empty()) p["agents"] = serialize_subagents(*options.agents);
    if (options.session_settings) p["settings"] = serialize_session_settings(*options.session_settings);
    return p;
  }

  // Unlike session_new_params, this writes the lists and hooks in each case, as an empty array or
  // object when the option is unset.
  json initialize_params() const {
    json p = json::object();
    p["protocolVersion"] = 1;
    // nlohmann::json reads a brace list whose elements are all pairs starting with a string as an
    // object, so this gives {"fs": {"readTextFile": true, "writeTextFile": true}}.
    p["clientCapabilities"] = {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}};
    p["mcpServers"] = options.mcp_servers ? serialize_mcp_servers(*options.mcp_servers) : json::array();
    p["hooks"] = options.hooks ? serialize_hooks(*options.hooks) : json::object();
    p["commands"] = options.commands ? serialize_commands(*options.commands) : json::array();
    p["agents"] = options.agents ? serialize_subagents(*options.agents) : json::array();
    return p;
  }

  internals::FrameWriter writer() const {
    // The writer holds its own pointer to the transport. It stays bound to the connection it was
    // made for, even after State has dropped or replaced it.
    auto t = transport;
    // The coroutine reads t from the closure itself, so the writer object must live until the
    // awaited write has ended.
    return [t](const json& m) -> asio::awaitable<VResult<void>> {
      if (!t) co_return sv::err(VelkaError::connection("not connected"));
      co_return co_await t->send_json(m);
    };
  }

  // The protocol's session creation.
  asio::awaitable<VResult<ACPCreateSessionResult>> new_session(json params) {
    SV_LIB_INFO("Creating session");
    // protocol is used unchecked; both callers test it first.
    SV_CO_TRY(result, co_await protocol->request("session/new", std::move(params)));
    auto read = read_create_session_result(result);
    if (!read) co_return sv::err(VelkaError::json(read.error()));
    co_return std::move(read).value();
  }
};

VelkaClient::VelkaClient(VelkaOptions options) : s_(std::make_shared<State>()) {
  // Reads options before they are moved into the state below.
  apply_log_level(options.log_level);
  auto queue = make_message_queue();
  s_->sender = std::move(queue.sender);
  s_->receiver.emplace(std::move(queue.receiver));
  s_->options = std::move(options);
}

// A destructor cannot await, so the socket is closed detached. disconnect() is the way to wait for
// the close and to stop an agent this client started.
VelkaClient::~VelkaClient() {
  s_->stop_handler();
  if (s_->transport) s_->transport->close_detached();
}

std::unique_ptr<VelkaClient> new_client(VelkaOptions options) {
  return std::make_unique<VelkaClient>(std::move(options));
}

const VelkaOptions& VelkaClient::options() const { return s_->options; }

// The queue has one receiver, so the first call gets it and later calls get a validation error,
// also after a reconnect.
VResult<MessageReceiver> VelkaClient::take_message_receiver() {
  if (!s_->receiver) return sv::err(VelkaError::validation("message receiver already taken"));
  MessageReceiver r = std::move(*s_->receiver);
  // Moving the value out leaves the optional engaged; without the reset a second call would hand
  // out a moved-from receiver.
  s_->receiver.reset();
  return r;
}

bool VelkaClient::is_connected() const {
  // The flag alone is not enough: it stays true when the agent drops the connection, so the
  // transport is asked as well.
  return s_->connected && s_->transport && s_->transport->is_open();
}

std::optional<std::string> VelkaClient::session_id() const { return s_->session_id; }

// ---- connecting ----------------------------------------------------------------------------

asio::awaitable<VResult<void>> VelkaClient::connect() {
  if (is_connected()) {
    // A live connection already has its session and its handler; starting another handler
    // would answer every request of the agent twice.
    SV_LIB_WARN("Already connected");
    co_return VResult<void>{};
  }
  // Each step rests on the one before: a session needs the protocol, and the handler copies the
  // session id when it starts. The first failure ends the sequence and is returned.
  if (auto r = co_await connect_new(); !r) co_return r;
  if (auto r = co_await create_or_load_session(); !r) co_return r;
  if (auto r = co_await start_message_handler(); !r) co_return r;
  SV_LIB_DEBUG("Connected to Velka");
  co_return VResult<void>{};
}

asio::awaitable<VResult<void>> VelkaClient::connect_new() {
  auto& s = *s_;
  if (is_connected()) {
    SV_LIB_WARN("Already connected");
    co_return VResult<void>{};
  }
  if (s.transport || s.protocol) {
    // The earlier connection ended without a disconnect: let go of it.
    s.stop_handler();
    if (s.transport) co_await s.transport->close();
    s.transport.reset();
    s.protocol.reset();
    s.connected = false;
  }
  std::string address = s.options.effective_url();
  const auto timeout = s.options.effective_timeout();
  SV_LIB_INFO("auto_start_process={}, stream={}", s.options.auto_start_process, s.options.stream);

  if (s.options.auto_start_process && is_local_address(address)) {
    // The probe is a separate, short-lived connection that only finds out whether an agent answers
    // at this address; the real connection is made below in either case.
    auto probe = WebSocketTransport::create(address, s.options.probe_timeout);
    if (auto r = co_await probe->connect(); r) {
      co_await probe->close();
      SV_LIB_INFO("Velka already running at {}", address);
    } else {
      SV_LIB_INFO("Starting new Velka process with stream={}", s.options.stream);
      // Held locally until the start succeeds, so State does not refer to an agent that failed to
      // come up.
      auto pm = std::make_unique<internals::ProcessManager>(
          s.options.process_start_port.value_or(kDefaultProcessStartPort), s.options.stream,
          s.options.process_ready_window);
      auto started = co_await pm->start_process();
      if (!started) {
        // A program that never became ready is not left running on its own.
        co_await pm->stop_process();
        co_return sv::err(std::move(started).error());
      }
      // The started agent names its own address, which replaces the one from the options for the
      // connection below.
      address = *started;
      s.process_manager = std::move(pm);
      s.started_process = true;
      SV_LIB_INFO("Started Velka process at {}", address);
    }
  }

  // The shorter of timeout and connect_timeout: 10 s with the defaults of 30 s and 10 s, but 5 s
  // when timeout is set to 5 s.
  const auto connect_timeout = s.options.effective_connect_timeout();
  auto transport = WebSocketTransport::create(address, connect_timeout);
  // An unset file_access counts as off, and the message handler then starts without a FileHandler.
  if (s.options.file_access.value_or(false)) {
    s.file_handler = internals::FileHandler::make(s.options.base_dir(), s.options.file_allowed_dirs,
                                                  s.options.file_max_size, s.options.file_read_only);
  }
  // Subscribed before the handshake, so that a "//ready" sent right after the upgrade is seen.
  auto receiver = transport->subscribe();
  // Zero or a negative setting still gives one attempt. With the defaults of 5 attempts and 3 s
  // there are four gaps, so an agent that refuses connections is waited for about 12 s plus the
  // attempts themselves.
  const int attempts = std::max(1, s.options.connect_attempts);
  auto ex = co_await asio::this_coro::executor;
  for (int n = 1;; ++n) {
    auto r = co_await transport->connect();
    if (r) {
      if (n > 1) SV_LIB_INFO("Successfully connected to {} on attempt {}", address, n);
      break;
    }
    if (n >= attempts) {
      SV_LIB_WARN("Failed to connect to {} after {} attempts", address, attempts);
      co_return sv::err(std::move(r).error());
    }
    // The attempts wait for an agent that is not listening yet. A server that took the
    // connection and left the handshake unanswered would leave the next one unanswered too.
    if (r.error().kind() == VelkaError::Kind::Timeout) {
      SV_LIB_WARN("Failed to connect to {}: the server took the connection and did not answer", address);
      co_return sv::err(std::move(r).error());
    }
    SV_LIB_WARN("Failed to connect to {} (attempt {}/{}): {}, retrying in {} seconds...", address, n,
                attempts, r.error().debug(), seconds_text(s.options.connect_retry_delay));
    asio::steady_timer gap(ex, s.options.connect_retry_delay);
    // as_tuple hands an error of the wait back as a value, where plain use_awaitable would throw
    // it out of this coroutine.
    co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Takes the subscription made before the handshake, so frames that arrived since then are still
  // there for wait_for_ready.
  auto protocol = std::make_shared<ProtocolState>(transport, receiver, timeout, s.tables);
  // From here on every failure closes the connection it opened.
  auto fail = [&](VelkaError e) -> asio::awaitable<VResult<void>> {
    co_await transport->close();
    co_return sv::err(std::move(e));
  };
  // The ready line has the short connect bound, while the reply to "initialize" below has the full
  // reply timeout given to the protocol.
  if (auto r = co_await protocol->wait_for_ready(connect_timeout); !r) co_return co_await fail(std::move(r).error());
  SV_LIB_INFO("Sending initialize request");
  auto init = co_await protocol->request("initialize", s.initialize_params());
  if (!init) co_return co_await fail(std::move(init).error());
  SV_LIB_DEBUG("Initialize response received");
  // Checks that the reply has the shape of an initialize result; its values are not kept.
  if (auto read = read_initialize_result(*init); !read)
    co_return co_await fail(VelkaError::json(read.error()));

  // State is filled only once all steps have succeeded. After a failure protocol stays empty, so
  // the other calls report "not connected" instead of using a half-open connection.
  s.transport = transport;
  s.protocol = protocol;
  SV_LIB_DEBUG("WebSocket connected and ACP initialized");
  s.connected = true;
  co_return VResult<void>{};
}

asio::awaitable<VResult<void>> VelkaClient::create_or_load_session() {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected, call connect_new() first"));
  json params = s.session_new_params();
  // With a session id in the options loading is tried first. The id cached afterwards is the one
  // in the agent's reply, not the one from the options.
  if (s.options.session_id) {
    SV_LIB_INFO("Loading session {}", *s.options.session_id);
    json load = json::object();
    load["sessionId"] = *s.options.session_id;
    load["cwd"] = params["cwd"];
    load["mcpServers"] = params["mcpServers"];
    auto result = co_await s.protocol->request("session/load", std::move(load));
    if (result) {
      auto read = read_load_session_result(*result);
      if (!read) co_return sv::err(VelkaError::json(read.error()));
      s.cache_session(read->session_id, read->modes, read->meta);
      SV_LIB_DEBUG("Session loaded: {}", *s.session_id);
      co_return VResult<void>{};
    }
    const auto& e = result.error();
    // Only "method not found" (-32601) leads on to a new session, since it means the agent cannot
    // load sessions at all. Any other error, a timeout or -32602 for instance, is returned, so the
    // caller is not silently given an empty session in place of the one asked for.
    if (!(e.kind() == VelkaError::Kind::ProtocolWithCode && e.code() == kMethodNotFound))
      co_return sv::err(std::move(result).error());
  }
  SV_CO_TRY(created, co_await s.new_session(std::move(params)));
  s.cache_session(created.session_id, created.modes, created.meta);
  SV_LIB_DEBUG("Session created: {}", *s.session_id);
  co_return VResult<void>{};
}

// Sends the caller's params as they are, without merging in the options. On success the new
// session replaces the cached one, and later prompts go to it; on failure the cache is untouched.
asio::awaitable<VResult<ACPCreateSessionResult>> VelkaClient::create_session(json params) {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  auto created = co_await s.new_session(std::move(params));
  if (!created) co_return sv::err(std::move(created).error());
  s.cache_session(created->session_id, created->modes, created->meta);
  co_return std::move(created).value();
}

asio::awaitable<VResult<void>> VelkaClient::start_message_handler() {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("protocol not initialized"));
  std::shared_ptr<FrameSubscription> frames;
  {
    // try_lock does not wait: when the lock is held the call fails, and a handler already running
    // goes on, since it is stopped only further down. By then the new subscription exists, so
    // frames arriving during the change are not lost.
    auto guard = s.protocol->receiver_lock().try_lock();
    if (!guard) co_return sv::err(VelkaError::protocol("receiver lock busy"));
    // Lossless: a busy handler slows the reading of the socket instead of losing updates.
    frames = s.transport->subscribe(true);
  }
  s.stop_handler();  // at most one handler per client

  auto stopping = std::make_shared<std::atomic<bool>>(false);
  // Turns the end of the frames into one of two outcomes: Closed when stop_handler raised the
  // flag, otherwise Disconnected with a text for the application. The closure shares ownership of
  // both objects because it outlives this call.
  internals::FrameSource source = [frames, stopping]() -> asio::awaitable<internals::FrameItem> {
    internals::FrameItem item;
    auto f = co_await frames->next();
    if (f) {
      item.kind = internals::FrameItem::Kind::Text;
      item.text = std::move(f->text);
      item.missed = f->missed;
    } else if (stopping->load()) {
      item.kind = internals::FrameItem::Kind::Closed;
    } else {
      item.kind = internals::FrameItem::Kind::Disconnected;
      item.text = "connection error: the connection to the agent was lost";
    }
    co_return item;
  };
  internals::MessageHandlerState state;
  state.write = s.writer();
  state.message_sender = s.sender;
  state.tables = s.tables;
  state.file_handler = s.file_handler;
  // Taken at this moment, which is why the session has to be created or loaded before the handler
  // starts.
  state.session_id = s.session_id;
  auto ex = co_await asio::this_coro::executor;
  state.blocking = s.options.blocking_executor ? s.options.blocking_executor : ex;
  auto strand = asio::make_strand(ex);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // The handler runs detached on its strand. The completion lambda drops an exception that ends
  // the loop, and its copy of cancel keeps the slot valid until the coroutine has finished, even
  // after State::handler is gone.
  asio::co_spawn(strand, internals::run_client_loop(std::move(source), std::move(state)),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  s.handler = State::Handler{strand, cancel, stopping, frames};
  co_return VResult<void>{};
}

// ---- session operations --------------------------------------------------------------------

namespace {


// The content block of one path attachment: file work, run on the blocking pool.
VResult<ContentBlock> path_block(const std::filesystem::path& resolved, std::uint64_t max_size) {
  const std::string text = resolved.string();
  auto media = media_for_path(text);
  struct ::stat st {};
  // Comes before the choice of block, so a missing file is an error for a link as well.
  if (::stat(text.c_str(), &st) != 0) {
    return sv::err(VelkaError::io(fmt::format("{}: {}", text, sv::sys_error(errno))));
  }
  if (media.kind == AttachmentMedia::Kind::ResourceLink) {
    auto name = resolved.filename().string();
    auto stem = resolved.stem().string();
    ResourceLinkContent link;
    link.uri = "file://" + text;
    link.name = valid_utf8(name) ? name : "";
    link.title = valid_utf8(stem) ? stem : "";
    link.size = static_cast<std::uint64_t>(st.st_size);
    return ContentBlock{std::move(link)};
  }
  // A file of exactly the limit passes: with the default, 10485760 bytes are accepted and 10485761
  // refused. The check also bounds the reserve below. It counts raw bytes; the base64 text sent is
  // about a third longer.
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    return sv::err(VelkaError::validation(
        fmt::format("attachment {} is {} bytes, more than the limit of {} bytes", text,
                    static_cast<std::uint64_t>(st.st_size), max_size)));
  }
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return sv::err(VelkaError::io(fmt::format("{}: {}", text, sv::sys_error(errno))));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // The last, short read sets the fail state but still delivers bytes, hence the gcount test. A
  // file of 70000 bytes comes as 65536 and then 4464, and the next read yields 0 and ends the
  // loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked again while reading because the file may have grown since stat.
    if (bytes.size() > max_size) {
      return sv::err(VelkaError::validation(fmt::format(
          "attachment {} is more than the limit of {} bytes", text, max_size)));
    }
  }
  // Reaching the end sets eof and fail but not bad, so bad here means a real read error.
  if (in.bad()) return sv::err(VelkaError::io(fmt::format("{}: read failed", text)));
  if (media.kind == AttachmentMedia::Kind::Image)
    return ContentBlock{ImageContent{sv::base64_encode(bytes), media.mime_type}};
  // Whatever is neither a link nor an image ends here; a new kind of media would need its own
  // branch above.
  return ContentBlock{AudioContent{sv::base64_encode(bytes), media.mime_type}};
}

// The pool's job for one path attachment, built outside the coroutine that awaits it.
auto path_job(std::filesystem::path resolved, std::uint64_t max_size) {
  // The job owns its path and limit, so it holds no reference into the coroutine that waits for
  // it.
  return [resolved = std::move(resolved), max_size] { return path_block(resolved, max_size); };
}

}  // namespace

// Builds the text block first and the attachments after it in the given order, then sends one
// "session/prompt". An attachment that fails ends the call before anything is sent. The result
// tells whether the request was sent; it carries no reply of the agent.
asio::awaitable<VResult<void>> VelkaClient::send_message(std::string text,
                                                         std::vector<MessageAttachment> attachments) {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  if (!s.session_id) co_return sv::err(VelkaError::connection("session not initialized"));
  std::vector<ContentBlock> blocks;
  blocks.push_back(TextContent{std::move(text)});
  const auto base = s.options.base_dir();
  const auto max_size = s.options.effective_file_max_size();
  // Without a pool the file work runs on the caller's executor and holds it up while reading.
  asio::any_io_executor blocking = s.options.blocking_executor;
  if (!blocking) blocking = co_await asio::this_coro::executor;
  for (auto& a : attachments) {
    switch (a.kind) {
      case MessageAttachment::Kind::Image:
        blocks.push_back(ImageContent{std::move(a.data), std::move(a.mime_type)});
        break;
      case MessageAttachment::Kind::Audio:
        blocks.push_back(AudioContent{std::move(a.data), std::move(a.mime_type)});
        break;
      case MessageAttachment::Kind::Selection: {
        json context = {{"activeFile",
                         {{"cursor", {{"character", 0}, {"line", a.line}}},
                          {"path", a.path},
                          {"selectedText", a.text}}}};
        // The editor text may hold invalid UTF-8. The default handler of dump would throw on it;
        // replace puts a substitute character there instead.
        blocks.push_back(TextContent{fmt::format(
            "Here is the user's editor context as a JSON object. This is for your information "
            "only.\n```json\n{}\n```",
            context.dump(2, ' ', false, json::error_handler_t::replace))});
        break;
      }
      case MessageAttachment::Kind::Path: {
        std::filesystem::path p(a.path);
        // A relative path is resolved against the cwd option, not simply against the folder the
        // process happens to be in.
        auto resolved = p.is_absolute() ? p : base / p;
        std::optional<VResult<ContentBlock>> block;
        // An exception from the pool job becomes an io error naming the path, so it reaches the
        // caller like other failures.
        try {
          block = co_await sv::run_blocking(blocking, path_job(resolved, max_size));
        } catch (const std::exception& e) {
          block.emplace(sv::err(VelkaError::io(fmt::format("{}: {}", resolved.string(), e.what()))));
        }
        if (!block) block.emplace(sv::err(VelkaError::io(resolved.string() + ": read failed")));
        if (!*block) co_return sv::err(std::move(*block).error());
        blocks.push_back(std::move(*block).value());
        break;
      }
    }
  }
  json prompt = json::array();
  for (const auto& b : blocks) prompt.push_back(serialize_content_block(b));
  json params = json::object();
  params["prompt"] = std::move(prompt);
  params["sessionId"] = *s.session_id;
  const auto id = s.protocol->next_request_id();
  // The turn is recorded before the request goes out; the handler runs on its own and could
  // otherwise meet the reply to an id the tables do not know yet.
  s.tables->turn.begin_prompt(json(id));
  co_return co_await s.protocol->send_request_with_id(id, "session/prompt", std::move(params));
}

asio::awaitable<VResult<void>> VelkaClient::interrupt() {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  if (!s.session_id) co_return sv::err(VelkaError::connection("session not initialized"));
  json params = json::object();
  params["sessionId"] = *s.session_id;
  // The request form; the message handler sends it again as a notification when the agent
  // does not know it, and keeps any error reply to it from the application.
  const auto id = s.protocol->next_request_id();
  // Recorded before sending, for the same reason as a prompt. It also has to precede the next
  // line, which moves params away.
  s.tables->turn.cancel_sent(json(id), params);
  auto sent = co_await s.protocol->send_request_with_id(id, "session/cancel", std::move(params));
  if (!sent) {
    // Never written: nothing will answer it, so nothing waits for it.
    s.tables->turn.cancel_answered(json(id));
    s.tables->turn.cancel_settled(json(id));
    co_return sv::err(std::move(sent).error());
  }
  co_return VResult<void>{};
}

asio::awaitable<VResult<std::size_t>> VelkaClient::cancel_pending_permissions() {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  if (!s.session_id) co_return sv::err(VelkaError::connection("session not initialized"));
  co_return co_await internals::cancel_pending_permissions(*s.tables, s.writer(), *s.session_id, true);
}

// Key and value are checked before anything is sent. For the key "mode" and the value "plan" the
// request is "session/set_mode" with modeId "plan" and the session id; "model" uses
// "session/set_model" and modelId.
asio::awaitable<VResult<void>> VelkaClient::set_config(std::string key, json value) {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  if (!s.session_id) co_return sv::err(VelkaError::connection("session not initialized"));
  const bool mode = key == "mode";
  if (!mode && key != "model")
    co_return sv::err(VelkaError::validation(fmt::format(
        "Cannot set config key: {}. Only 'model' and 'mode' are supported.", key)));
  if (!value.is_string())
    co_return sv::err(VelkaError::validation(mode ? "mode must be a string" : "model must be a string"));
  const std::string method = mode ? "session/set_mode" : "session/set_model";
  json params = json::object();
  params[mode ? "modeId" : "modelId"] = value;
  params["sessionId"] = *s.session_id;
  SV_CO_TRY(result, co_await s.protocol->request(method, std::move(params)));
  if (mode) {
    SV_CO_TRY(read, SetResultReader::mode(result));
    if (!read.success) co_return sv::err(VelkaError::protocol("session/set_mode failed"));
    // Stores the id the agent reports, which may differ from the one asked for. The object test
    // matters because indexing another JSON type by key throws; without cached modes nothing is
    // stored.
    if (s.modes && s.modes->is_object()) (*s.modes)["currentModeId"] = read.current_mode_id;
  } else {
    SV_CO_TRY(read, SetResultReader::model(result));
    if (!read.success) co_return sv::err(VelkaError::protocol("session/set_model failed"));
    if (s.models && s.models->is_object()) (*s.models)["currentModelId"] = read.current_model_id;
  }
  co_return VResult<void>{};
}

// Answers from the cache without asking the agent, so it also works while disconnected. A known
// key with nothing cached gives null; an error means the key itself is unknown.
VResult<json> VelkaClient::get_config(std::string_view key) const {
  const auto& s = *s_;
  auto or_null = [](const std::optional<json>& v) { return v ? *v : json(nullptr); };
  auto member = [](const std::optional<json>& v, const char* name) {
    // The contains test is required: on a const json object, operator[] with a missing key is
    // undefined behaviour.
    if (v && v->is_object() && v->contains(name)) return (*v)[name];
    return json(nullptr);
  };
  if (key == "mode") return member(s.modes, "currentModeId");
  if (key == "modes") return or_null(s.modes);
  if (key == "model") return member(s.models, "currentModelId");
  if (key == "models") return or_null(s.models);
  if (key == "commands") return or_null(s.available_commands);
  if (key == "agents") return or_null(s.available_agents);
  if (key == "skills") return or_null(s.available_skills);
  if (key == "mcpServers") return or_null(s.available_mcp_servers);
  return sv::err(VelkaError::validation(fmt::format("Unknown config key: {}", key)));
}

asio::awaitable<VResult<void>> VelkaClient::respond_to_permission(std::string request_id,
                                                                  std::string option_id) {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  // The writer is made anew for each call, so the answer goes out on the current connection.
  co_return co_await internals::respond_to_permission(*s.tables, s.writer(), std::move(request_id),
                                                      std::move(option_id));
}

asio::awaitable<std::optional<std::vector<PermissionOption>>> VelkaClient::pending_permission(
    std::string request_id) {
  auto& s = *s_;
  // Needs no connection check, since it takes no writer and looks only at the shared tables.
  co_return co_await internals::pending_permission_options(*s.tables, std::move(request_id));
}

asio::awaitable<VResult<void>> VelkaClient::respond_to_permission_cancelled(std::string request_id) {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  co_return co_await internals::respond_to_permission_cancelled(*s.tables, s.writer(),
                                                                std::move(request_id));
}

asio::awaitable<VResult<void>> VelkaClient::respond_to_ask_user_questions(
    std::map<std::string, json> answers) {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  co_return co_await internals::respond_to_ask_user_questions(*s.tables, s.writer(),
                                                              std::move(answers));
}

// Passes a method of the caller's choice straight through. The reply is returned as it came and
// the caches are not updated, so a mode or model change belongs in set_config.
asio::awaitable<VResult<json>> VelkaClient::request(std::string method, json params) {
  auto& s = *s_;
  if (!s.protocol) co_return sv::err(VelkaError::connection("not connected"));
  co_return co_await s.protocol->request(std::move(method), std::move(params));
}

asio::awaitable<VResult<void>> VelkaClient::disconnect() {
  auto& s = *s_;
  s.connected = false;
  SV_LIB_INFO("Disconnecting from Velka");
  // The handler is stopped before the socket closes, so it sees a wanted end and not a lost
  // connection.
  s.stop_handler();
  if (s.transport) co_await s.transport->close();
  // Only an agent this client started is stopped, and only after the connection to it has closed;
  // one found running by the probe is left alone.
  if (s.process_manager && s.started_process) co_await s.process_manager->stop_process();
  s.transport.reset();
  s.protocol.reset();
  // The session id in the options is not touched, so a later connect() asks for that session
  // again. The null checks above let this be called without a connection.
  s.session_id.reset();
  s.process_manager.reset();
  s.started_process = false;
  co_return VResult<void>{};
}

}  // namespace acp
