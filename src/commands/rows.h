// Command rows: how an area of commands (commands/<area>.cpp) tells the dispatcher what it
// answers. Each area exports its rows (commands/areas.h); the dispatcher only joins them.
//
// A command's arguments are read once, through a request record: a struct whose static
// fields() lists its argument keys in the order they are read, each bound to a member:
//
//   struct PromptRequest {
//     std::optional<std::string> session_id;   // optional<T>: absent or null gives none
//     std::string text;                        // anything else: required
//     std::shared_ptr<velka::VelkaManager> sessions;  // shared_ptr<T>: managed state of type T
//     static auto fields() {
//       return std::tuple{arg("sessionId", &PromptRequest::session_id),
//                         arg("text", &PromptRequest::text),
//                         arg("manager", &PromptRequest::sessions)};
//     }
//   };
//
// A built command is a function taking the application and its record:
//   Outcome body(fw::AppHandle& app, PromptRequest request);                      // Runs::Ui
//   awaitable<Outcome> body(std::shared_ptr<fw::AppHandle> app, PromptRequest request);  // Task
// and its row is built<&body>("name"). An answer that is a record (or a list of records, or a
// record or null) names its keys on the row, from the writer of the record:
//   built<&body>("name").answers(&written_keys<&velka::to_answer, velka::SessionRecord>)
// The build prints them beside the argument keys (src/tools/command_rows.cpp), and the page's
// command map is held to them. A command not built yet has the row
// pending<PromptRequest>("name", Runs::Task): its arguments are read (and refused) exactly as
// they will be, then it answers "Command <name> is not available in this build". Building a
// command replaces its pending row; only the area's file changes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <functional>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "sorvanti/command_output.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::commands {

// Answers keep the key order they were written in (records answer in declared order).
using Outcome = sv::Result<nlohmann::ordered_json, std::string>;

// Ui: run at once on the command thread. Task: run as a task on the runtime.
enum class Runs { Ui, Task };

using UiBody = Outcome (*)(fw::AppHandle& app, const Args& args);
using TaskBody = boost::asio::awaitable<Outcome> (*)(std::shared_ptr<fw::AppHandle> app, Args args);

// The keys a command reads from its arguments, in reading order (managed state is no key).
using ArgKeys = std::vector<std::string_view> (*)();

// The keys of a command's answer in written order, when the answer is a record, a list of
// records or a record or null. None for an answer that is null, a text, or a value passed on as
// it came (an agent's setting, the market's list).
using AnswerKeys = std::vector<std::string> (*)();

struct CommandRow {
  std::string_view name;
  Runs runs;
  UiBody ui = nullptr;      // set when runs is Ui
  TaskBody task = nullptr;  // set when runs is Task
  ArgKeys arg_keys = nullptr;
  AnswerKeys answer_keys = nullptr;

  // The same row, naming its answer's keys.
  CommandRow answers(AnswerKeys keys) const {
    CommandRow out = *this;
    out.answer_keys = keys;
    return out;
  }
};

// ---- answer keys -------------------------------------------------------------------------------

// The keys of a written record (an object), in written order; none for anything else.
std::vector<std::string> keys_in(const nlohmann::ordered_json& record);

// The keys a writer gives a default record. For writers that give every key whatever the values
// (a key left out when it has none would be missing here: such a record names its keys with
// record_keys beside its field list, see listed_keys).
template <auto Write, class Record>
std::vector<std::string> written_keys() {
  return keys_in(nlohmann::ordered_json(std::invoke(Write, Record{})));
}

// The keys of a record's field list, every key whether written or left out when none:
// record_keys(const Record*), found beside the record.
template <class Record>
std::vector<std::string> listed_keys() {
  return record_keys(static_cast<const Record*>(nullptr));
}

// The answer of the commands that run an outside program or change a file: {ok, status, stdout,
// stderr}.
inline constexpr AnswerKeys kOutputAnswer = &written_keys<&sv::CommandOutputResult::to_json, sv::CommandOutputResult>;

// The answer of a command whose subsystem is not part of this build.
std::string not_available_text(std::string_view command);

// ---- request records ---------------------------------------------------------------------------

template <class Record, class T>
struct ArgField {
  using value_type = T;
  std::string_view key;
  T Record::*member;
};

// One argument of a request record: its key and the member it is read into.
template <class Record, class T>
constexpr ArgField<Record, T> arg(std::string_view key, T Record::*member) {
  return {key, member};
}

// The record of a command that reads no arguments.
struct NoRequest {
  static auto fields() { return std::tuple<>(); }
};

namespace detail {

template <class T>
struct optional_of {
  static constexpr bool value = false;
};
template <class T>
struct optional_of<std::optional<T>> {
  static constexpr bool value = true;
  using type = T;
};
template <class T>
struct state_of {
  static constexpr bool value = false;
};
template <class T>
struct state_of<std::shared_ptr<T>> {
  static constexpr bool value = true;
  using type = T;
};

template <class Record, class T>
sv::Status read_field(fw::AppHandle& app, const Args& args, const ArgField<Record, T>& field,
                      Record& out) {
  auto take = [&](auto result) -> sv::Status {
    if (!result) return sv::err(std::move(result).error());
    out.*field.member = std::move(*result);
    return {};
  };
  if constexpr (state_of<T>::value) {
    return take(state<typename state_of<T>::type>(app, field.key, args.command()));
  } else if constexpr (optional_of<T>::value) {
    return take(args.opt<typename optional_of<T>::type>(field.key));
  } else {
    return take(args.get<T>(field.key));
  }
}

}  // namespace detail

// Reads the record's fields in order; the first refusal is the answer.
template <class Record>
sv::Result<Record, std::string> read_request(fw::AppHandle& app, const Args& args) {
  Record out{};
  sv::Status status;
  std::apply(
      [&](const auto&... field) {
        ((status.ok() ? (void)(status = detail::read_field(app, args, field, out)) : (void)0), ...);
      },
      Record::fields());
  if (!status) return sv::err(std::move(status).error());
  return out;
}

// ---- rows --------------------------------------------------------------------------------------

namespace detail {

template <class F>
struct body_of;
template <class R>
struct body_of<Outcome (*)(fw::AppHandle&, R)> {
  using request = std::decay_t<R>;
  static constexpr Runs runs = Runs::Ui;
};
template <class R>
struct body_of<boost::asio::awaitable<Outcome> (*)(std::shared_ptr<fw::AppHandle>, R)> {
  using request = std::decay_t<R>;
  static constexpr Runs runs = Runs::Task;
};

template <auto Body>
Outcome ui_entry(fw::AppHandle& app, const Args& args) {
  auto request = SV_TRY(read_request<typename body_of<decltype(Body)>::request>(app, args));
  return Body(app, std::move(request));
}

// Managed state that may still be getting ready when a command arrives (the session store reads a
// large file in the background) has a `ready_for_use(std::shared_ptr<T>)` found beside its type,
// awaitable and answering sv::Status. A task command waits for each such argument before its body
// runs and answers the first failure; commands without one are not held up.
template <class T>
concept prepared_state = requires(std::shared_ptr<T> s) {
  { ready_for_use(s) } -> std::same_as<boost::asio::awaitable<sv::Status>>;
};

template <class Request, std::size_t I = 0>
constexpr bool has_prepared_state() {
  using Fields = decltype(Request::fields());
  if constexpr (I == std::tuple_size_v<Fields>) {
    return false;
  } else {
    using T = typename std::remove_cvref_t<std::tuple_element_t<I, Fields>>::value_type;
    if constexpr (state_of<T>::value) {
      if constexpr (prepared_state<typename state_of<T>::type>) return true;
    }
    return has_prepared_state<Request, I + 1>();
  }
}

// The request is the caller's, which awaits this directly.
template <class Request, std::size_t I = 0>
boost::asio::awaitable<sv::Status> await_prepared(const Request& request) {
  using Fields = decltype(Request::fields());
  if constexpr (I < std::tuple_size_v<Fields>) {
    using T = typename std::remove_cvref_t<std::tuple_element_t<I, Fields>>::value_type;
    if constexpr (state_of<T>::value) {
      if constexpr (prepared_state<typename state_of<T>::type>) {
        sv::Status ready = co_await ready_for_use(request.*(std::get<I>(Request::fields()).member));
        if (!ready) co_return ready;
      }
    }
    co_return co_await await_prepared<Request, I + 1>(request);
  } else {
    co_return sv::Status{};
  }
}

// A plain function template, not a lambda: g++ 12 mishandles coroutine lambdas (HACKING.md).
template <auto Body>
boost::asio::awaitable<Outcome> task_entry(std::shared_ptr<fw::AppHandle> app, Args args) {
  using Request = typename body_of<decltype(Body)>::request;
  SV_CO_TRY(request, read_request<Request>(*app, args));
  if constexpr (has_prepared_state<Request>()) {
    sv::Status ready = co_await await_prepared<Request>(request);
    if (!ready) co_return sv::err(std::move(ready).error());
  }
  co_return co_await Body(std::move(app), std::move(request));
}

template <class Request>
std::vector<std::string_view> arg_keys() {
  std::vector<std::string_view> keys;
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto add = [&](const auto& f) {
          using T = typename std::remove_cvref_t<decltype(f)>::value_type;
          if constexpr (!state_of<T>::value) keys.push_back(f.key);
        };
        (add(field), ...);
      },
      Request::fields());
  return keys;
}

template <class Request>
Outcome ui_pending(fw::AppHandle& app, const Args& args) {
  SV_TRY(read_request<Request>(app, args));
  return sv::err(not_available_text(args.command()));
}

template <class Request>
boost::asio::awaitable<Outcome> task_pending(std::shared_ptr<fw::AppHandle> app, Args args) {
  co_return ui_pending<Request>(*app, args);
}

}  // namespace detail

// The row of a built command; whether it runs as a task follows from the body's signature.
template <auto Body>
CommandRow built(std::string_view name) {
  using Request = typename detail::body_of<decltype(Body)>::request;
  if constexpr (detail::body_of<decltype(Body)>::runs == Runs::Ui) {
    return CommandRow{name, Runs::Ui, &detail::ui_entry<Body>, nullptr, &detail::arg_keys<Request>};
  } else {
    return CommandRow{name, Runs::Task, nullptr, &detail::task_entry<Body>, &detail::arg_keys<Request>};
  }
}

// The row of a command not built yet: reads its request, then answers that it is missing.
template <class Request>
CommandRow pending(std::string_view name, Runs runs) {
  if (runs == Runs::Ui) {
    return CommandRow{name, Runs::Ui, &detail::ui_pending<Request>, nullptr, &detail::arg_keys<Request>};
  }
  return CommandRow{name, Runs::Task, nullptr, &detail::task_pending<Request>, &detail::arg_keys<Request>};
}

}  // namespace sorvanti::commands
