// A prompt of the user: its attachments as the interface sends them, and the steps of sending
// it (VelkaManager::send_prompt, in velka/prompt.cpp):
//   1. the session must be known and connected (its directory resolves relative paths);
//   2. the attachments are read and checked before anything is stored;
//   3. the user message and its text part are stored, the session set "running";
//   4. the running status is sent;
//   5. the calendar row of the turn is written;
//   6. the user's part is sent;
//   7. the prompt goes to the agent under the session's client lock;
//   8. when nothing reached the agent, the turn ends at once (idle, calendar completed).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "sorvanti/jsonkit.h"

namespace sorvanti::velka {

// An attachment of a prompt, as the interface sends it.
struct PromptFileInput {
  enum class Kind { Path, Image, Audio, Selection } kind = Kind::Path;
  std::string path;       // Path
  std::string data;       // Image, Audio, Selection
  std::string mime_type;  // Image, Audio
  std::string uri;        // Selection
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
};
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, PromptFileInput& out);

// The largest file a path attachment may name.
inline constexpr std::uint64_t kMaxAttachmentBytes = 10 * 1024 * 1024;

}  // namespace sorvanti::velka
