// Temporary folders, file helpers and a log capture for the workspace tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sorvanti/log.h"

namespace workspace_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sorvanti-workspace-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the lines of one target at info level and above as "Level message k=v ...".
class CaptureLog : public sv::log::Subscriber {
 public:
  explicit CaptureLog(std::string target) : target_(std::move(target)) {}
  bool enabled(sv::log::Level level, std::string_view target) const override {
    return level >= sv::log::Level::Info && target == target_;
  }
  void write(const sv::log::Record& r) override {
    std::lock_guard l(mu_);
    std::string line = std::string(sv::log::level_name(r.level)) + " " + std::string(r.message);
    for (const auto& f : *r.fields) line += " " + f.name + "=" + f.value;
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::string target_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace workspace_test
