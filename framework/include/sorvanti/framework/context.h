// The application context: built-in configuration, the page's permissions and the embedded
// assets. The program's own context is made by generate_context (src/context/).
#pragma once

#include <string>

namespace fw {

struct Context {
  std::string identifier = "com.sorvanti.desktop";
  std::string product_name = "Sorvanti";
};

}  // namespace fw
