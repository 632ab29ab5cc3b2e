// The manager itself: the map of live sessions, the options of the clients it opens, the
// session's mode and model, and the turn-end observers. Its operations live in their rooms
// (manager.h lists them).
#include "sessions/manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sessions/log_text.h"
#include "sessions/store.h"

namespace sorvanti::velka {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";
}  // namespace

// All three keys are written whatever the result, an absent id or directory as null, and the
// ordered object keeps them in this order.
nlohmann::ordered_json serialize_velka_connect_result(const VelkaConnectResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["connected"] = r.connected;
  o["sessionId"] = r.session_id ? nlohmann::ordered_json(*r.session_id) : nlohmann::ordered_json(nullptr);
  o["directory"] = r.directory ? nlohmann::ordered_json(*r.directory) : nlohmann::ordered_json(nullptr);
  return o;
}

VelkaManager::VelkaManager(sv::log::Level client_log_level) : client_log_level_(client_log_level) {}

void VelkaManager::set_client_tuning(SessionClientTuning tuning) {
  std::lock_guard lock(mutex_);
  tuning_ = std::move(tuning);
}

// ---- the map -------------------------------------------------------------------------------------

std::size_t VelkaManager::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Hands out a copy, so the caller can wait on the entry without the map's lock; a later change to
// the map does not show in it.
std::optional<SessionEntry> VelkaManager::entry(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Puts the entry in place of one already there and returns that one, so the caller decides what
// becomes of it. The claim is dropped under the same lock, which leaves no moment when the id is
// neither claimed nor live.
std::optional<SessionEntry> VelkaManager::insert(const std::string& session_id, SessionEntry entry) {
  std::lock_guard lock(mutex_);
  std::optional<SessionEntry> old;
  if (auto it = sessions_.find(session_id); it != sessions_.end()) old = std::move(it->second);
  sessions_[session_id] = std::move(entry);
  claimed_.erase(session_id);
  return old;
}

// Finds a free id by counting up: "abc", then "abc-2", then "abc-3". An id is free when the store,
// the live sessions and the claims all lack it. The last two are checked under the lock that also
// records the claim, so two callers cannot get the same id. The claim lasts until insert or
// release_session_id.
std::string VelkaManager::claim_session_id(const std::string& agent_session_id, const VelkaStore* store) {
  for (std::uint64_t n = 1;; ++n) {
    std::string id = n == 1 ? agent_session_id : fmt::format("{}-{}", agent_session_id, n);
    // The store is asked outside the map's lock: the two locks are never held together.
    if (store && store->session(id)) continue;
    std::lock_guard lock(mutex_);
    if (sessions_.count(id) || claimed_.count(id)) continue;
    claimed_.insert(id);
    return id;
  }
}

void VelkaManager::release_session_id(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  claimed_.erase(session_id);
}

std::optional<SessionEntry> VelkaManager::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  // Moved out before the erase, so that the entry is not destroyed while the map's lock is held.
  SessionEntry e = std::move(it->second);
  sessions_.erase(it);
  return e;
}

std::vector<std::string> VelkaManager::session_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : sessions_) ids.push_back(id);
  return ids;
}

void VelkaManager::stream_ended(const std::string& session_id, const std::shared_ptr<ClientSlot>& client) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // The client is compared because the session may have been connected again meanwhile: the late
  // end of an old stream must not mark the new connection as lost. A repeated call for the same
  // client changes nothing.
  if (it != sessions_.end() && it->second.client == client) it->second.connected = false;
}

acp::VelkaOptions VelkaManager::base_options() const {
  auto o = acp::default_options();
  o.log_level = client_log_level_;
  o.stream = true;
  SessionClientTuning tuning;
  {
    std::lock_guard lock(mutex_);
    tuning = tuning_;
  }
  // Runs last, so it can override the settings above, and on a copy outside the lock, so it may
  // itself call methods that take the lock.
  if (tuning) tuning(o);
  return o;
}

// Callers for one session share a mutex only while one of them holds the returned pointer, so keep
// it for the whole operation. The map has weak references, and each call sweeps out the expired
// ones, which keeps it from growing with past sessions.
std::shared_ptr<AsyncMutex> VelkaManager::connect_lock(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  for (auto it = connect_locks_.begin(); it != connect_locks_.end();) {
    if (it->second.expired()) it = connect_locks_.erase(it);
    else ++it;
  }
  auto& weak = connect_locks_[session_id];
  auto m = weak.lock();
  if (!m) {
    m = std::make_shared<AsyncMutex>();
    weak = m;
  }
  return m;
}

// ---- mode and model ------------------------------------------------------------------------------

asio::awaitable<sv::Result<json>> VelkaManager::config_get(std::string session_id, std::string key) {
  auto found = entry(session_id);
  if (!found) co_return sv::err(fmt::format("Session {} not found", session_id));
  if (!found->connected) co_return sv::err(fmt::format("Session {} not connected", session_id));
  // The shared pointer keeps the slot alive across the wait below, even if the session is removed
  // from the map in the meantime.
  std::shared_ptr<ClientSlot> slot = found->client;
  auto guard = co_await slot->mutex.lock();
  auto v = slot->client->get_config(key);
  if (!v) co_return sv::err(v.error().display());
  co_return *v;
}

asio::awaitable<sv::Status> VelkaManager::config_set(std::string session_id, std::string key, json value) {
  // Invalid UTF-8 in the value is replaced in this log text; with the default handler dump would
  // throw and the setting would not be made.
  SV_INFO("Setting config session_id={} key={} value={}", session_id, key,
          clip_for_log(value.dump(-1, ' ', false, json::error_handler_t::replace)));
  auto found = entry(session_id);
  if (!found) co_return sv::err(fmt::format("No session found for id: {}", session_id));
  std::shared_ptr<ClientSlot> slot = found->client;
  acp::VResult<void> r;
  {
    // Held until the client has answered, so other users of the slot wait their turn; released
    // before the result is logged.
    auto guard = co_await slot->mutex.lock();
    r = co_await slot->client->set_config(key, value);
  }
  if (!r) {
    SV_ERROR("Failed to set config error={}", r.error().display());
    co_return sv::err(r.error().display());
  }
  SV_INFO("Config set successfully");
  co_return sv::Status{};
}

// ---- turn ends -------------------------------------------------------------------------------------

std::uint64_t VelkaManager::subscribe_turn_ends(TurnEndFn fn) {
  std::lock_guard lock(observers_mutex_);
  auto id = next_observer_++;
  observers_[id] = std::move(fn);
  return id;
}

void VelkaManager::unsubscribe_turn_ends(std::uint64_t id) {
  std::lock_guard lock(observers_mutex_);
  observers_.erase(id);
}

// Calls copies of the observers outside the lock, so an observer may subscribe or unsubscribe from
// within its call. One removed during the round can therefore still be called once more.
void VelkaManager::notify_turn_end(const TurnEnd& end) {
  std::vector<TurnEndFn> fns;
  {
    std::lock_guard lock(observers_mutex_);
    for (const auto& [_, fn] : observers_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn(end);
}

// Counts one piece of work after a turn's end for as long as any copy of the token lives. The
// token points to nothing, yet its deleter still runs when the last copy goes, so hold it but do
// not test it for null.
std::shared_ptr<void> VelkaManager::turn_tail() {
  {
    std::lock_guard lock(tails_->mutex);
    ++tails_->count;
  }
  // The token may outlive the manager (a blocking job still queued as the program stops).
  return std::shared_ptr<void>(nullptr, [tails = tails_](void*) {
    std::lock_guard lock(tails->mutex);
    // With two tokens out, the first release brings the count to 1 and wakes nobody; the second
    // brings it to 0 and wakes the waiters.
    if (--tails->count == 0) tails->done.notify_all();
  });
}

std::size_t VelkaManager::turn_tails() const {
  std::lock_guard lock(tails_->mutex);
  return tails_->count;
}

// Blocks the calling thread, not a coroutine. True once no token is left, at once if there is
// none; false if some remain when the time is up.
bool VelkaManager::wait_turn_tails(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(tails_->mutex);
  return tails_->done.wait_for(lock, timeout, [&] { return tails_->count == 0; });
}

asio::awaitable<std::optional<TurnEnd>> VelkaManager::wait_for_turn_end(std::string session_id,
                                                                       std::chrono::milliseconds timeout) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, TurnEnd)>;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(ex, 1);
  // The subscription is made when the coroutine starts running, not when the function is called,
  // so an earlier turn end is missed. The channel's one place keeps an end that comes before the
  // receive below.
  auto id = subscribe_turn_ends([channel, session_id](const TurnEnd& end) {
    if (end.session_id == session_id) channel->try_send(boost::system::error_code{}, end);
  });
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([channel](boost::system::error_code ec) {
    // Closing the channel makes the receive finish with an error, which becomes the empty result.
    // A cancelled timer arrives here with an error set and leaves the channel alone.
    if (!ec) channel->close();
  });
  // The error comes back as a value instead of an exception, so the unsubscribe below also runs
  // after a time-out.
  std::tuple<boost::system::error_code, TurnEnd> got =
      co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  unsubscribe_turn_ends(id);
  if (std::get<0>(got)) co_return std::nullopt;
  co_return std::get<1>(std::move(got));
}

}  // namespace sorvanti::velka
