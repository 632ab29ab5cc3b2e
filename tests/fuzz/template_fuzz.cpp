// template.yml files (a cloned repository's templates) on arbitrary bytes; a template that reads
// is written with the writer and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workspace/templates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = sorvanti::workspace;
  auto tmpl = ws::parse_template_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tmpl) return 0;
  (void)ws::serialize_template_list({*tmpl}).dump();
  (void)ws::parse_template_file(ws::render_template_file(*tmpl));
  return 0;
}
