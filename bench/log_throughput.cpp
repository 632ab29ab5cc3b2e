// Log lines per second through the log writer thread into the rotating file, beside a floor:
// the same number of lines of the same length, formatted beforehand, written by one thread
// straight to a file in batches of IOV_MAX lines per writev call (what the file system takes at
// best, with no formatting, queue or rotation).
//
//   bench_log_throughput [lines] [threads] [max file bytes] [rounds]
//
// Each thread logs its share in bursts that fit the line queue and waits for the writer after
// each burst, so no line is dropped and the figure is what the file side sustains, rotation
// included. The cost of one logging call on the calling thread is reported as well. The floor
// and the logger run in turns (paired rounds); the medians and the median ratio are printed.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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

fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "sorvanti-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  double lines_per_second = 0;
  double call_ns = 0;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t line_bytes = 0;  // the length of one written line
};

Figures run_logger(std::uint64_t lines, unsigned threads, std::uint64_t max_size) {
  fs::path dir = scratch_dir();
  sv::logging::LogOptions options;
  options.read_environment = false;
  options.console = false;
  options.max_file_size = max_size;
  if (auto st = sv::logging::init_logging(dir, options); !st) {
    std::fprintf(stderr, "logging set-up failed: %s\n", st.error().c_str());
    std::exit(1);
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
  sv::logging::shutdown_logging();

  Figures f;
  f.lines_per_second = static_cast<double>(lines) / seconds;
  f.call_ns = static_cast<double>(call_nanos.load()) / static_cast<double>(lines);
  for (const auto& e : fs::directory_iterator(sv::logging::log_dir(dir))) {
    f.bytes += e.file_size();
    ++f.files;
  }
  if (f.files == 1) f.line_bytes = static_cast<std::size_t>(f.bytes / std::max<std::uint64_t>(lines, 1));
  fs::remove_all(dir);
  return f;
}

double run_floor(std::uint64_t lines, std::size_t line_bytes) {
  fs::path dir = scratch_dir();
  std::string line(line_bytes - 1, 'x');
  line += '\n';
  std::vector<iovec> iov(IOV_MAX, iovec{line.data(), line.size()});
  auto start = Clock::now();
  int fd = ::open((dir / "floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  for (std::uint64_t done = 0; done < lines;) {
    auto n = static_cast<int>(std::min<std::uint64_t>(IOV_MAX, lines - done));
    if (::writev(fd, iov.data(), n) < 0) {
      std::perror("writev");
      std::exit(1);
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove_all(dir);
  return static_cast<double>(lines) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;
  const std::uint64_t max_size =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : sv::logging::kMaxLogFileSize;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;

  // One short run finds the length of a line for the floor (a single file, no rotation).
  std::size_t line_bytes = run_logger(1000, 1, sv::logging::kMaxLogFileSize).line_bytes;

  std::vector<double> ours, floor, ratio, call_ns;
  Figures last;
  for (int r = 0; r < rounds; ++r) {
    double f = run_floor(lines, line_bytes);
    last = run_logger(lines, threads, max_size);
    floor.push_back(f);
    ours.push_back(last.lines_per_second);
    ratio.push_back(last.lines_per_second / f);
    call_ns.push_back(last.call_ns);
    std::printf("round %d: logger %.0f lines/s, floor %.0f lines/s, ratio %.3f\n", r + 1,
                last.lines_per_second, f, last.lines_per_second / f);
  }
  std::printf("lines:               %llu from %u threads, %zu bytes each, %d paired rounds\n",
              static_cast<unsigned long long>(lines), threads, line_bytes, rounds);
  std::printf("max file size:       %llu bytes (%zu files kept, %.1f MiB on disk)\n",
              static_cast<unsigned long long>(max_size), last.files, last.bytes / 1048576.0);
  std::printf("written:             %.0f lines/s (median)\n", median(ours));
  std::printf("floor:               %.0f lines/s (median; preformatted lines, one thread, writev)\n",
              median(floor));
  std::printf("ratio to the floor:  %.3f (median of the paired rounds)\n", median(ratio));
  std::printf("logging call:        %.0f ns per line on the calling thread (median)\n", median(call_ns));
  return 0;
}
