// Helpers of the skills tests on top of the shared ones: running the outside tools that make
// test archives (python3, zip, 7zz) and random content.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace skills_test {

using namespace test_support;

inline int run(const std::vector<std::string>& argv, const fs::path& cwd = {}, const fs::path& out = {}) {
  return run_program(argv, cwd, out);
}

// Runs a python3 script given as text with arguments.
inline int python(const std::string& script, const std::vector<std::string>& args = {}, const fs::path& cwd = {}) {
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, cwd);
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

}  // namespace skills_test
