/*
 * Renders a command's outcome as one JSON object.
 */
#include "sorvanti/command_output.h"

namespace sv {

nlohmann::ordered_json CommandOutputResult::to_json() const {
  // ordered_json keeps insertion order, so these assignments fix the key order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = ok;
  out["status"] = status;
  out["stdout"] = stdout_text;
  out["stderr"] = stderr_text;
  return out;
}

}  // namespace sv
