// A large session store is read in the background: the real program (--serve) names its address
// and answers the commands that do not need the store while the store loads; a command that needs
// it waits and answers from the loaded records (the journal's included). A large store that turns
// out damaged stops the program as a failed start-up does, and is never written over.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "served_program.h"
#include "test_support.h"
#include "sessions/store.h"

namespace {

using namespace shell_test;

// A store of about `megabytes` MB: sessions of long answers, the last session "last-session".
std::string big_store(int megabytes) {
  using namespace sorvanti::velka;
  StoreState state;
  const std::string text(16000, 'a');
  std::size_t size = 0;
  for (int si = 0; size < static_cast<std::size_t>(megabytes) << 20; ++si) {
    SessionRecord s;
    s.id = "session-" + std::to_string(si);
    s.directory = "/work/project";
    s.status = "idle";
    s.created_at = s.updated_at = 1000 + static_cast<std::uint64_t>(si);
    for (int pi = 0; pi < 50; ++pi) {
      PartRecord p;
      p.id = "part-" + std::to_string(pi);
      p.message_id = "message-0";
      p.session_id = s.id;
      p.type = "text";
      p.text = text;
      p.state = nlohmann::json{{"status", "completed"}, {"n", pi}};
      state.parts.push_back(std::move(p));
      size += text.size() + 300;
    }
    state.sessions.push_back(std::move(s));
  }
  SessionRecord last;
  last.id = "last-session";
  last.directory = "/work/project";
  last.status = "idle";
  state.sessions.push_back(last);
  return serialize_store_state(state);
}

std::string log_text(const fs::path& data_dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(data_dir / "logs", ec))
    if (e.is_regular_file()) all += test_support::read_file(e.path());
  return all;
}

TEST(StoreBackground, CommandsThatDoNotNeedTheStoreAnswerWhileALargeStoreLoads) {
  TempDir dir;
  const fs::path data_dir = dir / "data" / "com.sorvanti.desktop";
  fs::create_directories(data_dir);
  const std::string store = big_store(40);
  test_support::write_file(data_dir / "velka-store.json", store);

  Program program(dir);
  ASSERT_GT(program.port(), 0) << "the program did not name its address";
  // Both asked at once: the store's list waits for the load, the others do not.
  std::atomic<bool> listed{false};
  json list;
  std::thread lister([&] {
    list = program.invoke("velka_session_list", json::object());
    listed = true;
  });
  auto path = program.invoke("log_get_path", json::object());
  const bool list_pending_at_path = !listed.load();
  auto calendar = program.invoke("calendar_query_events",
                                 {{"startTimestamp", 0}, {"endTimestamp", 1}, {"workspacePaths", nullptr}});
  const bool list_pending_at_calendar = !listed.load();
  lister.join();

  EXPECT_EQ(path["ok"], true) << path.dump();
  EXPECT_EQ(calendar["ok"], true) << calendar.dump();
  EXPECT_TRUE(list_pending_at_path) << "the log path waited for the store";
  EXPECT_TRUE(list_pending_at_calendar) << "the calendar waited for the store";
  ASSERT_EQ(list["ok"], true) << list.dump().substr(0, 300);
  const auto& records = list["value"];
  ASSERT_TRUE(records.is_array());
  ASSERT_GT(records.size(), 40u);
  EXPECT_EQ(records.back()["id"], "last-session");
  EXPECT_EQ(records.front()["id"], "session-0");
  // The store's file is as it was: loading writes nothing.
  EXPECT_EQ(test_support::read_file(data_dir / "velka-store.json"), store);
}

TEST(StoreBackground, ALargeStoreThatFailsToLoadStopsTheProgramAndIsNotWrittenOver) {
  TempDir dir;
  const fs::path data_dir = dir / "data" / "com.sorvanti.desktop";
  fs::create_directories(data_dir);
  std::string store = big_store(8);
  store.back() = ']';  // the closing brace of the file damaged
  test_support::write_file(data_dir / "velka-store.json", store);

  Program program(dir);
  auto status = program.wait_end(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "the program went on without its store";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string file = (data_dir / "velka-store.json").string();
  EXPECT_NE(log_text(data_dir).find("Failed to load VelkaStore: Failed to parse " + file + ": "), std::string::npos)
      << log_text(data_dir).substr(0, 2000);
  EXPECT_EQ(test_support::read_file(data_dir / "velka-store.json"), store);
}

}  // namespace
