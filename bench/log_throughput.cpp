// Log lines per second through the log writer thread into the rotating file.
//
//   bench_log_throughput [lines] [threads] [max file bytes]
//
// Each thread logs its share in bursts that fit the line queue and waits for the writer after
// each burst, so no line is dropped and the figure is what the file side sustains, rotation
// included. The cost of one logging call on the calling thread is reported as well.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sorvanti/logging.h"
#include "sorvanti/log.h"

namespace {
constexpr std::string_view kLogTarget = "sorvanti::bench::log_throughput";
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;
  const std::uint64_t max_size =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : sv::logging::kMaxLogFileSize;

  std::string tmpl = (fs::temp_directory_path() / "sorvanti-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;

  sv::logging::LogOptions options;
  options.read_environment = false;
  options.console = false;
  options.max_file_size = max_size;
  if (auto st = sv::logging::init_logging(dir, options); !st) {
    std::fprintf(stderr, "logging set-up failed: %s\n", st.error().c_str());
    return 1;
  }

  const std::uint64_t burst = sv::logging::kLineQueueCapacity / (2 * threads);
  std::atomic<std::int64_t> call_nanos{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::uint64_t share = lines / threads + (t < lines % threads ? 1 : 0);
      std::int64_t spent = 0;
      for (std::uint64_t done = 0; done < share;) {
        std::uint64_t n = std::min(burst, share - done);
        auto b = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
          SV_INFO("[Bench] thread {} line {} of a typical length with a field or two", t, done + i);
        }
        spent += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - b).count();
        done += n;
        sv::logging::flush_logs(std::chrono::seconds(60));
      }
      call_nanos += spent;
    });
  }
  for (auto& th : pool) th.join();
  sv::logging::flush_logs(std::chrono::seconds(60));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::uint64_t bytes = 0;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(sv::logging::log_dir(dir))) {
    bytes += e.file_size();
    ++files;
  }
  sv::logging::shutdown_logging();
  fs::remove_all(dir);

  std::printf("lines:               %llu from %u threads\n", static_cast<unsigned long long>(lines), threads);
  std::printf("max file size:       %llu bytes (%zu files kept, %.1f MiB on disk)\n",
              static_cast<unsigned long long>(max_size), files, bytes / 1048576.0);
  std::printf("written:             %.0f lines/s (%.3f s)\n", lines / seconds, seconds);
  std::printf("logging call:        %.0f ns per line on the calling thread\n",
              static_cast<double>(call_nanos.load()) / static_cast<double>(lines));
  return 0;
}
