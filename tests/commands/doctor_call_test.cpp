#include "ipc_fixture.h"

namespace ipc_test {

// The doctor runs on the blocking pool; the application must keep serving afterwards.
TEST_F(IpcApp, TheApplicationKeepsServingAfterTheDoctor) {
  const char* old = ::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (root_ / "empty-path").c_str(), 1);
  auto doctor = call("engine_doctor");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(doctor.ok) << doctor.value.dump();
  EXPECT_EQ(doctor.value["found"], false);
  auto path = call("log_get_path");
  ASSERT_TRUE(path.ok) << path.value.dump();
  EXPECT_EQ(path.value, logs_dir().string());
}

}  // namespace ipc_test
