// What waits for one page, in the order it was given: plain entries (an event's frame or script,
// an answer) and the updates of streams (AppHandle::emit_latest).
//
// A stream's update that finds an update of its stream still waiting, with nothing but other
// streams' updates queued after it, takes that one's place: the waiting one's joined pieces go
// before its own (join_update), and it leaves the queue when the other would have. So what waits
// for a page that reads slowly is one update per stream, however fast the stream goes. A plain
// entry ends that: an update given after it goes behind it.
//
// `Entry` holds at least `std::string event`, `nlohmann::ordered_json payload` and `std::string
// stream` (empty for a plain entry). Not thread-safe: its owner keeps it under its own lock or
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/page_json.h"
#include "sorvanti/framework/app.h"

namespace fw::detail {

template <class Entry>
class UpdateQueue {
 public:
  void push(Entry entry) {
    streams_.clear();
    entries_.push_back(std::move(entry));
  }

  // Answers the entry the update became, or null when it took the place of a waiting one.
  Entry* push_update(std::string event, nlohmann::ordered_json payload, const LatestOf& latest) {
    if (auto at = streams_.find(latest.key); at != streams_.end()) {
      Entry& waiting = entries_[at->second - taken_];
      join_update(payload, waiting.payload, latest.joined);
      waiting.event = std::move(event);
      waiting.payload = std::move(payload);
      return nullptr;
    }
    streams_[latest.key] = taken_ + entries_.size();
    Entry& entry = entries_.emplace_back();
    entry.event = std::move(event);
    entry.payload = std::move(payload);
    entry.stream = latest.key;
    return &entry;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  Entry pop_front() {
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    if (!entry.stream.empty()) {
      if (auto at = streams_.find(entry.stream); at != streams_.end() && at->second == taken_) streams_.erase(at);
    }
    ++taken_;
    return entry;
  }

  std::deque<Entry> take_all() {
    taken_ += entries_.size();
    streams_.clear();
    return std::exchange(entries_, {});
  }

  void clear() { (void)take_all(); }

 private:
  std::deque<Entry> entries_;
  // The stream of each update that later updates may still take the place of, and its place: the
  // count of entries taken before it (`taken_` counts them all).
  std::unordered_map<std::string, std::uint64_t> streams_;
  std::uint64_t taken_ = 0;
};

}  // namespace fw::detail
