// Writes a heavy user's data into an application data folder (for a program run by hand, with
// XDG_DATA_HOME pointing above it), not a benchmark itself:
//
//   bench_generate calendar <app data folder> <rows>
//   bench_generate scheduler <app data folder> <tasks> <runs>
//   bench_generate sessions <app data folder> <sessions> <messages of the newest> <workspace folder>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "generate.h"
#include "sorvanti/fsutil.h"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "calendar" && argc == 4) {
    bench_generate::calendar_rows(argv[2], std::stoul(argv[3]));
  } else if (what == "scheduler" && argc == 5) {
    bench_generate::scheduler_files(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  } else if (what == "sessions" && argc == 6) {
    bench_generate::session_store(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), argv[5]);
  } else {
    std::fprintf(stderr,
                 "usage: bench_generate calendar <dir> <rows> | scheduler <dir> <tasks> <runs> | sessions <dir> "
                 "<sessions> <messages> <workspace folder>\n");
    return 2;
  }
  return 0;
}
