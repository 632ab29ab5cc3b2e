// Reading a command's arguments out of the call's payload, with the texts the interface gets
// back when an argument does not fit:
//   invalid args `key` for command `name`: command name missing required key key
//   invalid args `key` for command `name`: command name expected a value for key key but the
//     IPC call used a bytes payload
//   invalid args `key` for command `name`: invalid type: integer `5`, expected a string
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvanti/framework/app.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/result.h"

namespace sorvanti::commands {

using json = nlohmann::json;
using Payload = std::variant<json, std::vector<std::uint8_t>>;

std::string wrap_arg_error(std::string_view key, std::string_view command, std::string_view inner);

class Args {
 public:
  Args(std::string command, Payload payload)
      : command_(std::move(command)), payload_(std::move(payload)) {}

  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }

  // A required argument: text (std::string), boolean (bool), integer (std::int64_t), any JSON
  // value (json; null is a value), a list (std::vector<T>) or a record with a read_value.
  template <class T>
  sv::Result<T, std::string> get(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return sv::err(std::move(found).error());
    if (*found == nullptr) {
      return sv::err(
          wrap_arg_error(key, command_, fmt::format("command {} missing required key {}", command_, key)));
    }
    return read<T>(key, **found);
  }

  // An optional argument: an absent key or null gives none.
  template <class T>
  sv::Result<std::optional<T>, std::string> opt(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return sv::err(std::move(found).error());
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto value = SV_TRY(read<T>(key, **found));
    return std::optional<T>(std::move(value));
  }

 private:
  // The key's value, null when absent; fails for a bytes payload.
  sv::Result<const json*, std::string> lookup(std::string_view key) const;

  template <class T>
  sv::Result<T, std::string> read(std::string_view key, const json& v) const {
    using sv::jsonkit::read_value;
    sv::jsonkit::Ctx ctx;
    T out{};
    if (auto e = read_value(ctx, v, out)) return sv::err(wrap_arg_error(key, command_, e->text()));
    return out;
  }

  std::string command_;
  Payload payload_;
};

// A managed state object by type, or the text that says it is not registered.
template <class T>
sv::Result<std::shared_ptr<T>, std::string> state(fw::AppHandle& app, std::string_view field,
                                                  std::string_view command) {
  if (auto object = app.try_state<T>()) return object;
  return sv::err(fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command));
}

}  // namespace sorvanti::commands

