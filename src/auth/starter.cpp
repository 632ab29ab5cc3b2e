/*
 * Lists the registered workspaces and makes sure the starter is among them. The registry file is
 * read into a list, the starter's folder is created, and its id is derived by hashing the folder's
 * path. That id decides whether the starter is already listed or has to be appended, so the hash
 * must give the same value on every run.
 */
#include "auth/starter.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "sorvanti/framework/app.h"
#include "sorvanti/fsutil.h"

namespace sorvanti::auth {
namespace {

namespace fs = std::filesystem;

// b must stay within 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  const std::uint64_t k0 = 0, k1 = 0;
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  const std::size_t full = len - (len % 8);
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Byte 7 goes in first and ends up highest, so the word is little-endian on any host.
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + k];
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last block holds the length's low byte on top and the 0 to 7 leftover bytes below: "abc"
  // gives 0x0300000000636261. It is mixed in even for empty input.
  std::uint64_t b = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t k = 0; k < len % 8; ++k) b |= static_cast<std::uint64_t>(p[full + k]) << (8 * k);
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Hashes the text exactly as spelt, so two spellings of one folder get different ids. The
// hexadecimal is not zero-padded, so the length of an id can vary.
std::string workspace_id_for_path(std::string_view key_text) {
  std::string bytes(key_text);
  bytes.push_back(static_cast<char>(0xFF));
  return fmt::format("ws-{:x}", siphash13(bytes));
}

sv::Result<std::vector<WorkspaceRef>> starter_workspaces(const fs::path& app_data_dir) {
  std::vector<WorkspaceRef> out;
  const fs::path registry = app_data_dir / "velka-workspaces.json";
  std::error_code ec;
  if (fs::exists(registry, ec)) {
    auto text = sv::fsutil::read_file(registry);
    if (!text) return sv::err(fmt::format("Failed to read {}: {}", registry.string(), text.error()));
    nlohmann::json state;
    try {
      state = nlohmann::json::parse(*text);
    } catch (const std::exception& e) {
      return sv::err(fmt::format("Failed to parse {}: {}", registry.string(), e.what()));
    }
    if (state.is_object() && state.contains("workspaces") && state["workspaces"].is_array()) {
      for (const auto& w : state["workspaces"]) {
        if (!w.is_object()) continue;
        // A missing or non-string field becomes empty text, so the entry stays in the list.
        auto text_of = [&](const char* key) {
          auto it = w.find(key);
          return it != w.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        out.push_back({text_of("id"), text_of("path"), text_of("preset")});
      }
    }
  }

  const fs::path folder = app_data_dir / "workspaces" / "starter";
  // The folders of the data folder are the user's alone.
  if (auto made = sv::fsutil::create_private_dirs(folder); !made) {
    return sv::err(fmt::format("Failed to create starter workspace: {}", made.error()));
  }
  WorkspaceRef starter{workspace_id_for_path(folder.string()), folder.string(), "starter"};
  bool registered = false;
  // Matched by id alone; a registered starter keeps its own path, preset and position.
  for (const auto& w : out) registered = registered || w.id == starter.id;
  if (!registered) out.push_back(std::move(starter));
  return out;
}

sv::Result<std::vector<WorkspaceRef>> starter_workspaces(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return starter_workspaces(*dir);
}

}  // namespace sorvanti::auth
