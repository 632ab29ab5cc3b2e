// The success answer of the commands that run an outside program or change skills, templates
// or configuration.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace sv {

struct CommandOutputResult {
  bool ok = false;
  std::int32_t status = 0;
  std::string stdout_text;
  std::string stderr_text;

  // {"ok":..,"status":..,"stdout":..,"stderr":..} in that order.
  nlohmann::ordered_json to_json() const;
};

}  // namespace sv
