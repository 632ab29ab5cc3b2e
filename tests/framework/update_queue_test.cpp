// The queue of what waits for a page: a stream's updates join while they wait, in order with
// everything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/update_queue.h"

namespace {

struct Entry {
  std::string event;
  nlohmann::ordered_json payload;
  std::string stream;
};

// Steps: "u <stream> <piece>" (an update), "p <name>" (a plain entry), "pop" (the page takes the
// oldest), "all" (the page takes everything). What the page got, in order: "<stream>=<pieces>" for
// an update, the name for a plain entry.
std::vector<std::string> run(const std::vector<std::string>& steps) {
  fw::detail::UpdateQueue<Entry> queue;
  std::vector<std::string> got;
  auto take = [&](Entry e) {
    got.push_back(e.stream.empty() ? e.event : e.stream + "=" + e.payload["delta"].get<std::string>());
  };
  for (const auto& step : steps) {
    if (step == "pop") {
      take(queue.pop_front());
    } else if (step == "all") {
      for (auto& e : queue.take_all()) take(std::move(e));
    } else if (step[0] == 'p') {
      Entry e;
      e.event = step.substr(2);
      queue.push(std::move(e));
    } else {
      const auto space = step.find(' ', 2);
      const std::string stream = step.substr(2, space - 2);
      fw::LatestOf latest{stream, {nlohmann::json::json_pointer("/delta")}};
      queue.push_update("part", {{"delta", step.substr(space + 1)}}, latest);
    }
  }
  for (auto& e : queue.take_all()) take(std::move(e));
  return got;
}

TEST(UpdateQueue, AStreamsUpdatesJoinWhileTheyWaitAndNothingOvertakesAnything) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> got;
  };
  const Case cases[] = {
      {"updates of one stream become one", {"u a 1", "u a 2", "u a 3"}, {"a=123"}},
      {"a plain entry between keeps them apart", {"u a 1", "p x", "u a 2"}, {"a=1", "x", "a=2"}},
      {"other streams' updates between do not", {"u a 1", "u b 1", "u a 2", "u b 2"}, {"a=12", "b=12"}},
      {"an update taken by the page is not joined to", {"u a 1", "pop", "u a 2", "u a 3"}, {"a=1", "a=23"}},
      {"nor one behind it once the one before is taken", {"u a 1", "u b 1", "pop", "u b 2", "u a 2"}, {"a=1", "b=12", "a=2"}},
      {"nor after the page took everything", {"u a 1", "all", "u a 2", "u a 3"}, {"a=1", "a=23"}},
      {"a plain entry at the front, taken, changes nothing after it", {"p x", "u a 1", "pop", "u a 2"}, {"x", "a=12"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.got) << c.what;
}

}  // namespace
