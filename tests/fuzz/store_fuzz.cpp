// The session store file (velka-store.json) as read at start-up, on arbitrary bytes; what reads
// is written back and read again, and the direct reader agrees with the strict one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sorvanti/framework/app.h"
#include "sessions/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sv_velka = sorvanti::velka;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // What the direct reader takes, the strict reader takes too, with the same records.
  sv_velka::StoreState direct;
  if (sv_velka::read_store_text(input, direct)) {
    auto strict = sv::jsonkit::from_text<sv_velka::StoreState>(input);
    if (!strict || !(*strict == direct)) std::abort();
  }
  auto state = sv_velka::parse_store_state(input);
  if (!state) return 0;
  std::string text;
  try {
    text = sv_velka::serialize_store_state(*state);
  } catch (const std::exception&) {
    return 0;  // text that is not UTF-8 inside a value cannot be written as JSON
  }
  auto again = sv_velka::parse_store_state(text);
  if (!again || !(*again == *state)) std::abort();
  return 0;
}

// The store's loader finds its folder through the application handle; the reader fuzzed here
// never does, so the framework is not linked in and this stands for it.
sv::Result<std::filesystem::path> fw::AppHandle::app_data_dir() const { return sv::err("no application"); }
