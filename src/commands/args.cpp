#include "commands/args.h"

namespace sorvanti::commands {

std::string wrap_arg_error(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

// A payload that is JSON but not an object counts as having no keys, so get reports a missing key
// and opt gives none. The pointer refers into payload_ and is valid only as long as this Args is.
sv::Result<const json*, std::string> Args::lookup(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_)) {
    return sv::err(wrap_arg_error(
        key, command_,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)));
  }
  const json& object = std::get<json>(payload_);
  if (!object.is_object()) return static_cast<const json*>(nullptr);
  auto it = object.find(key);
  if (it == object.end()) return static_cast<const json*>(nullptr);
  return &it.value();
}

}  // namespace sorvanti::commands
