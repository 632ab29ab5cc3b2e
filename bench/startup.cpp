// What a user waits for at start-up, and what the idle program costs in memory, beside a floor:
// bench_window_floor, a bare GTK + WebKitGTK window loading the same built page from disk through
// a URI scheme of its own (the page's script and stylesheet included: the run stops when the
// floor reports a resource it could not load).
//
//   xvfb-run -a -s "-screen 0 1280x800x24" bench_startup [rounds]
//
//  - start-up: from starting the program to its page's first finished load (the program and the
//    floor say so and end, SORVANTI_BENCH_EXIT_ON_LOAD), each in a fresh home folder; floor and
//    program run in turns (paired), the first of each pair alternating;
//  - idle memory: the proportional set size of the whole process tree (the program with its web
//    and network processes) once it has settled, paired the same way.
// Medians and the median of the per-pair ratios are printed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace bench_support;
using namespace std::chrono_literals;

struct Subject {
  std::string name;
  std::string program;
  std::vector<std::string> args;
};

std::string scratch_root(const std::string& what, int round) {
  return "/tmp/sorvanti-bench-startup-" + std::to_string(::getpid()) + "-" + what + "-" + std::to_string(round);
}

// Milliseconds from start to the first finished page load, or a negative number; `line` gets the
// line that said so.
double time_to_load(const Subject& s, int round, std::string* line = nullptr) {
  std::string root = scratch_root(s.name, round);
  auto env = scratch_env(root);
  env["SORVANTI_BENCH_EXIT_ON_LOAD"] = "1";
  auto t0 = Clock::now();
  double ms = -1;
  {
    Host host(s.program, s.args, env);
    if (auto said = host.wait_line("page loaded", 120s)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (line) *line = *said;
      for (const auto& failed : host.lines_with("resource failed:")) std::fprintf(stderr, "%s\n", failed.c_str());
    }
  }
  fs::remove_all(root);
  return ms;
}

struct Idle {
  double pss_mib;
  double anon_mib;  // the part no other program shares
};

Idle idle_memory(const Subject& s, int round) {
  std::string root = scratch_root(s.name + "-idle", round);
  Idle idle;
  {
    Host host(s.program, s.args, scratch_env(root));
    idle.pss_mib = settled_pss_kib(host.pid()) / 1024.0;
    idle.anon_mib = tree_pss_anon_kib(host.pid()) / 1024.0;
  }
  fs::remove_all(root);
  return idle;
}

void report(const char* what, const char* unit, const std::vector<double>& ours, const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < floor.size(); ++i) ratios.push_back(ours[i] / floor[i]);
  std::printf("%s: program %.0f %s, floor %.0f %s, ratio %.2f (medians of %zu pairs)\n", what, median(ours), unit,
              median(floor), unit, median(ratios), ratios.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: xvfb-run -a -s \"-screen 0 1280x800x24\" %s\n", argv[0]);
    return 2;
  }
  fs::path bench_dir = fs::absolute(fs::path(argv[0])).parent_path();
  fs::path build_dir = bench_dir.parent_path();
  Subject program{"program", (build_dir / "sorvanti").string(), {}};
  Subject floor{"floor", (bench_dir / "bench_window_floor").string(), {(build_dir / "app-dist").string()}};
  for (const auto& s : {program, floor}) {
    if (!fs::exists(s.program)) {
      std::fprintf(stderr, "%s not found\n", s.program.c_str());
      return 2;
    }
  }
  std::printf("load average at the start: %s\n", load_average().c_str());
  // One unmeasured start of each warms the disk cache; the floor's must load the whole page (the
  // document, its script and its stylesheet at least).
  std::string floor_said;
  time_to_load(floor, -1, &floor_said);
  int resources = 0, failed = -1;
  if (std::sscanf(floor_said.c_str(), "page loaded: %d resources, %d failed", &resources, &failed) != 2 ||
      failed != 0 || resources < 3) {
    std::fprintf(stderr, "the floor did not load the whole page: \"%s\"\n", floor_said.c_str());
    return 1;
  }
  std::printf("floor: %s\n", floor_said.c_str());
  time_to_load(program, -1);
  std::vector<double> ours_ms, floor_ms;
  for (int r = 0; r < rounds; ++r) {
    double f, o;
    if (r % 2 == 0) {
      f = time_to_load(floor, r);
      o = time_to_load(program, r);
    } else {
      o = time_to_load(program, r);
      f = time_to_load(floor, r);
    }
    std::printf("round %d: program %.0f ms, floor %.0f ms\n", r + 1, o, f);
    if (o > 0 && f > 0) {
      ours_ms.push_back(o);
      floor_ms.push_back(f);
    }
  }
  report("start-up to first page load", "ms", ours_ms, floor_ms);

  std::vector<double> ours_mib, floor_mib, ours_anon, floor_anon;
  int memory_rounds = std::max(1, rounds / 2);
  for (int r = 0; r < memory_rounds; ++r) {
    Idle f = idle_memory(floor, r);
    Idle o = idle_memory(program, r);
    std::printf("memory round %d: program %.0f MiB (%.0f anonymous), floor %.0f MiB (%.0f anonymous)\n", r + 1,
                o.pss_mib, o.anon_mib, f.pss_mib, f.anon_mib);
    ours_mib.push_back(o.pss_mib);
    floor_mib.push_back(f.pss_mib);
    ours_anon.push_back(o.anon_mib);
    floor_anon.push_back(f.anon_mib);
  }
  report("idle memory (PSS of the process tree)", "MiB", ours_mib, floor_mib);
  report("  of which anonymous (shared with no other program)", "MiB", ours_anon, floor_anon);
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
