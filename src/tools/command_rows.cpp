// Writes the program's command rows as JSON: one object per command with its name, the thread
// it runs on ("ui" or "task"), its argument keys in reading order and its answer's keys in
// written order (null for an answer that is no record). The build writes the
// result to <build>/commands.json; the page's command map is compared with it
// (app/tests/commands-map.test.ts), so the two lists cannot drift apart.
//
//   sorvanti_command_rows <output file>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"

namespace {

nlohmann::ordered_json row_json(const sorvanti::commands::CommandRow& row) {
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  if (row.arg_keys) {
    for (std::string_view key : row.arg_keys()) args.push_back(std::string(key));
  }
  nlohmann::ordered_json answer = nullptr;
  if (row.answer_keys) answer = row.answer_keys();
  nlohmann::ordered_json out;
  out["name"] = std::string(row.name);
  out["thread"] = row.runs == sorvanti::commands::Runs::Task ? "task" : "ui";
  out["args"] = std::move(args);
  out["answer"] = std::move(answer);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : sorvanti::commands::command_table()) rows.push_back(row_json(row));
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << rows.dump(2) << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
