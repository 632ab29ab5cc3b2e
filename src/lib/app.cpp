#include "lib/app.h"

#include <cstdio>

namespace sorvanti {

int app_run(int, char**) {
  std::fprintf(stderr, "start-up is not built yet\n");
  return 1;
}

sv::Status app_setup(fw::AppHandle&) { return {}; }

void focus_main_window(fw::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  app.focus_window("main");
}

}  // namespace sorvanti
