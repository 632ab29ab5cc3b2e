// The session store at a heavy user's size: loading velka-store.json (speed, live and peak
// memory against the file's size), a change that must reach the disk (a rename, answered after
// its flush), what a change costs the disk over a hundred changes with the folds included (a
// rename, a turn's end), what a streamed turn writes per flush, and the fold at close. Each
// figure beside a floor measured in the same run: nlohmann's parser reading the same file into
// its tree (load), a bare append of the same size with fdatasync beside the store (a change), the
// change's own journal entries (bytes per change), the chunks' own bytes (a streamed turn's
// writes). Loads run in child processes, so their memory is their own.
//
//   build-bench/bench/bench_store [megabytes ...]        (default: 50)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "store_gen.h"
#include "support.h"
#include "sessions/store.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvanti::velka;
using bench_support::Clock;
using bench_support::median;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct LoadFigures {
  double ms = -1;
  long live_kib = -1;  // resident growth while the store is held
  long peak_kib = -1;  // peak resident growth during the load
};

// Runs `job` in a child process and answers what it measured.
template <class F>
LoadFigures in_child(F job) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    LoadFigures f = job();
    (void)!::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  LoadFigures f;
  if (::read(fds[0], &f, sizeof f) != sizeof f) f = {};
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return f;
}

// The floor: the file read with plain reads and parsed by nlohmann into its tree.
LoadFigures floor_load(const fs::path& file) {
  const long before = bench_support::status_kib("VmRSS:");
  auto t = Clock::now();
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tree = nlohmann::json::parse(text);
  LoadFigures f;
  f.ms = ms_since(t);
  f.live_kib = bench_support::status_kib("VmRSS:") - before;
  f.peak_kib = bench_support::status_kib("VmHWM:") - before;
  return f;
}

double append_floor_ms(const fs::path& dir, std::size_t bytes) {
  const fs::path scratch = dir / "floor-append";
  int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string line(bytes, 'f');
  line.back() = '\n';
  auto t = Clock::now();
  (void)!::write(fd, line.data(), line.size());
  ::fdatasync(fd);
  double ms = ms_since(t);
  ::close(fd);
  return ms;
}

std::uint64_t journal_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("velka-store.json.journal-", 0) == 0) n += fs::file_size(e.path());
  return n;
}

void run_size(const fs::path& root, long megabytes) {
  const fs::path dir = root / ("store-" + std::to_string(megabytes));
  const fs::path file = dir / "velka-store.json";
  {
    pid_t pid = ::fork();
    if (pid == 0) {
      bench_support::write_generated_store(dir, static_cast<std::uint64_t>(megabytes) * 1000 * 1000);
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
  }
  const double file_mb = static_cast<double>(fs::file_size(file)) / 1e6;
  const long file_kib = static_cast<long>(fs::file_size(file) / 1024);

  std::vector<double> floor_ms, load_ms, live, peak, floor_peak;
  for (int round = 0; round < 3; ++round) {
    auto fl = in_child([&] { return floor_load(file); });
    auto ld = in_child([&] {
      const long before = bench_support::status_kib("VmRSS:");
      auto t = Clock::now();
      auto store = load_store(dir, std::chrono::milliseconds(60'000));
      LoadFigures f;
      if (!store.ok()) return f;
      (void)(*store)->session("session-0");
      f.ms = ms_since(t);
      f.live_kib = bench_support::status_kib("VmRSS:") - before;
      f.peak_kib = bench_support::status_kib("VmHWM:") - before;
      return f;
    });
    floor_ms.push_back(fl.ms);
    floor_peak.push_back(static_cast<double>(fl.peak_kib));
    load_ms.push_back(ld.ms);
    live.push_back(static_cast<double>(ld.live_kib));
    peak.push_back(static_cast<double>(ld.peak_kib));
  }
  const double floor_rate = file_mb / (median(floor_ms) / 1000);
  const double load_rate = file_mb / (median(load_ms) / 1000);
  std::printf("%.1f MB store, load: %.0f MB/s (%.0f ms); floor (nlohmann tree): %.0f MB/s; ratio %.2f\n", file_mb,
              load_rate, median(load_ms), floor_rate, load_rate / floor_rate);
  std::printf("%.1f MB store, memory: live %.2fx the file, peak %.2fx (floor's peak %.2fx)\n", file_mb,
              median(live) / file_kib, median(peak) / file_kib, median(floor_peak) / file_kib);

  // A change answered after its flush, with the store loaded here.
  auto loaded = load_store(dir, std::chrono::milliseconds(300));
  if (!loaded.ok()) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return;
  }
  auto store = *loaded;
  std::vector<double> change_ms, append_ms;
  for (int i = 0; i < 40; ++i) {
    auto t = Clock::now();
    store->update([&](StoreChange& c) {
      if (auto* s = c.session("session-" + std::to_string(i))) s->title = "Renamed " + std::to_string(i);
    });
    (void)store->flush();
    change_ms.push_back(ms_since(t));
    append_ms.push_back(append_floor_ms(dir, 330));
  }
  std::printf("%.1f MB store, rename answered after its flush: %.2f ms median (max %.2f); floor (append + fdatasync): %.2f ms; ratio %.2f\n",
              file_mb, median(change_ms), *std::max_element(change_ms.begin(), change_ms.end()), median(append_ms),
              median(change_ms) / median(append_ms));

  // What a change costs the disk over many changes, folds included: 100 changes in five bursts,
  // each followed by the stillness after which the writer may fold, against the change's own
  // journal entries.
  auto per_change = [&](const char* what, auto change) {
    const std::uint64_t written_before = store->bytes_written();
    std::uint64_t entries = 0;
    for (int burst = 0; burst < 5; ++burst) {
      for (int i = 0; i < 20; ++i) {
        const std::uint64_t at = store->bytes_written();
        const std::uint64_t j = journal_bytes(dir);
        change(burst * 20 + i);
        (void)store->flush();
        const std::uint64_t grown = journal_bytes(dir);
        entries += grown >= j ? grown - j : store->bytes_written() - at;
      }
      std::this_thread::sleep_for(kStoreFoldWhenIdle + std::chrono::milliseconds(500));
    }
    const double total = static_cast<double>(store->bytes_written() - written_before) / 100;
    std::printf("%.1f MB store, %s: %.0f bytes written to the folder per change over 100 (journal and folds); "
                "the change's own entries: %.0f bytes; ratio %.2f\n",
                file_mb, what, total, static_cast<double>(entries) / 100, total / (static_cast<double>(entries) / 100));
  };
  per_change("rename", [&](int i) {
    store->update([&](StoreChange& c) {
      if (auto* s = c.session("session-" + std::to_string(i % 50))) s->title = "Again " + std::to_string(i);
    });
  });
  per_change("turn end", [&](int i) {
    store->update([&](StoreChange& c) {
      const auto& st = c.state();
      const std::size_t n = st.messages.size();
      const MessageRecord& m = st.messages[(n - 1 - static_cast<std::size_t>(i) % n)];
      const std::string sid = m.session_id, mid = m.id;
      if (auto* msg = c.message(sid, mid)) msg->completed_at = 1'700'000'000'000ull + static_cast<std::uint64_t>(i);
      if (auto* s = c.session(sid)) {
        s->status = "idle";
        s->updated_at = 1'700'000'000'000ull + static_cast<std::uint64_t>(i);
      }
    });
  });

  // A streamed turn: 2,000 chunks of 64 bytes into one part, flushed every 100 chunks.
  const std::uint64_t before = journal_bytes(dir);
  store->update([&](StoreChange& c) {
    PartRecord p;
    p.id = "bench-part";
    p.message_id = "msg-0-1";
    p.session_id = "session-0";
    p.type = "text";
    p.text = "";
    c.add_part(std::move(p));
  });
  const std::string chunk(64, 'c');
  int flushes = 0;
  for (int i = 1; i <= 2000; ++i) {
    store->update([&](StoreChange& c) { c.append_part_text("session-0", "bench-part", chunk, i); });
    if (i % 100 == 0) {
      (void)store->flush();
      ++flushes;
    }
  }
  const double per_flush = static_cast<double>(journal_bytes(dir) - before) / flushes;
  std::printf("%.1f MB store, streamed turn: %.0f bytes written per flush; floor (the chunks themselves): %d bytes; ratio %.2f\n",
              file_mb, per_flush, 100 * 64, per_flush / (100 * 64));
  auto t = Clock::now();
  store->close();
  std::printf("%.1f MB store, fold at close: %.0f ms\n", file_mb, ms_since(t));
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stol(argv[i]));
  if (sizes.empty()) sizes.push_back(50);
  char tmpl[] = "/tmp/bench-store-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  std::printf("load average before: %s\n", bench_support::load_average().c_str());
  for (long mb : sizes) run_size(root, mb);
  fs::remove_all(root);
  std::printf("load average after: %s\n", bench_support::load_average().c_str());
  return 0;
}
