/*
 * Hands log lines to the one installed subscriber and drops them when there is none. Installing
 * and resetting change the owning pointer and the atomic raw pointer under one mutex, while the
 * logging path reads only the atomic one and takes no lock here. Library lines can be checked
 * against a separate cutoff before the subscriber's own filter; the global level is merely stored
 * for others to read.
 */
#include "sorvanti/log.h"

#include <mutex>

namespace sv::log {
namespace {

std::mutex g_install_mutex;
std::shared_ptr<Subscriber> g_subscriber;           // keeps the installed one alive
std::atomic<Subscriber*> g_active{nullptr};         // fast path for every line
constexpr int kOff = -1;
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
std::atomic<Level> g_global_level{Level::Info};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "Trace";
    case Level::Debug: return "Debug";
    case Level::Info: return "Info";
    case Level::Warn: return "Warn";
    case Level::Error: return "Error";
  }
  return "Info";
}

bool install(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_install_mutex);
  // The first subscriber wins: a second one, or a null one, is refused until a reset.
  if (g_subscriber || !subscriber) return false;
  g_subscriber = std::move(subscriber);
  // Release pairs with the acquire loads below, so a thread that sees the pointer also sees the
  // finished object.
  g_active.store(g_subscriber.get(), std::memory_order_release);
  return true;
}

void reset_for_tests() {
  std::lock_guard lock(g_install_mutex);
  g_active.store(nullptr, std::memory_order_release);
  // The old subscriber stays alive: a line may still be on its way through it.
  static std::vector<std::shared_ptr<Subscriber>> retired;
  if (g_subscriber) retired.push_back(std::move(g_subscriber));
  g_subscriber.reset();
  g_max_level.store(static_cast<int>(Level::Info));
}

std::shared_ptr<Subscriber> installed() {
  std::lock_guard lock(g_install_mutex);
  return g_subscriber;
}

void set_max_level(std::optional<Level> most_detailed) {
  g_max_level.store(most_detailed ? static_cast<int>(*most_detailed) : kOff,
                    std::memory_order_relaxed);
}

void set_global_level(Level level) { g_global_level.store(level, std::memory_order_relaxed); }

Level global_level() { return g_global_level.load(std::memory_order_relaxed); }

std::optional<Level> max_level() {
  int v = g_max_level.load(std::memory_order_relaxed);
  if (v == kOff) return std::nullopt;
  return static_cast<Level>(v);
}

bool enabled(Level level, std::string_view target) {
  Subscriber* s = g_active.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

bool lib_enabled(Level level, std::string_view target) {
  int max = g_max_level.load(std::memory_order_relaxed);
  // kOff is -1 and needs its own test, since no level is below it. With a maximum of Info, Debug
  // is refused and Warn goes on to the filter.
  if (max == kOff || static_cast<int>(level) < max) return false;
  return enabled(level, target);
}

void write(Level level, std::string_view target, std::uint32_t line, std::string_view message,
           const std::vector<Field>& fields) {
  Subscriber* s = g_active.load(std::memory_order_acquire);
  if (s == nullptr) return;
  // The record only borrows the message and fields, so a subscriber must copy what it keeps after
  // the call.
  Record record{level, target, line, message, &fields};
  s->write(record);
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += c; break;
      default:
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole; an escape character
        // becomes the text \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace sv::log
