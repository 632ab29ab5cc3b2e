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
#include "test_support.h"

namespace workspace_test {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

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
