// The dialog plugin: the GTK file and folder chooser.
//
// Test hook: when SORVANTI_TEST_DIALOG_ANSWER_FILE names a file, no chooser opens; every `open`
// answers the file's first line as the chosen path (a one-item list when `multiple`), or null
// (cancelled) when the file is missing or its first line is empty. Browser and window tests
// write the file before each pick.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>

#include "sorvanti/framework/plugins.h"

namespace fw::plugins {
namespace {

struct Request {
  json options;
  std::shared_ptr<Responder> respond;
};

// Checks the option types before anything reaches GTK; answers the argument error.
std::optional<std::string> check_options(const json& o) {
  auto wrong = [](const char* key, const char* expected) {
    return fmt::format("invalid args `options` for command `open`: `{}` must be {}", key, expected);
  };
  for (const char* key : {"directory", "multiple"}) {
    if (o.contains(key) && !o[key].is_null() && !o[key].is_boolean()) return wrong(key, "a boolean");
  }
  for (const char* key : {"title", "defaultPath"}) {
    if (o.contains(key) && !o[key].is_null() && !o[key].is_string()) return wrong(key, "a string");
  }
  if (o.contains("filters") && !o["filters"].is_null()) {
    if (!o["filters"].is_array()) return wrong("filters", "a list of filters");
    for (const auto& f : o["filters"]) {
      if (!f.is_object()) return wrong("filters", "a list of filters");
      if (f.contains("name") && !f["name"].is_null() && !f["name"].is_string()) return wrong("filters", "filters with a text name");
      if (f.contains("extensions") && !f["extensions"].is_null()) {
        if (!f["extensions"].is_array()) return wrong("filters", "filters with a list of extensions");
        for (const auto& e : f["extensions"]) {
          if (!e.is_string()) return wrong("filters", "filters with a list of extensions");
        }
      }
    }
  }
  return std::nullopt;
}

bool flag(const json& o, const char* key) { return o.contains(key) && o[key].is_boolean() && o[key].get<bool>(); }

// The answer of the test hook, or nothing when the hook is off.
std::optional<json> test_answer(const json& o) {
  const char* file = std::getenv("SORVANTI_TEST_DIALOG_ANSWER_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return json(nullptr);
  if (flag(o, "multiple")) return json::array({line});
  return json(line);
}

void show_chooser(Request& request);

gboolean run_chooser(gpointer data) {
  std::unique_ptr<Request> req(static_cast<Request*>(data));
  // Nothing may escape into GTK's C frames: that would end the program.
  try {
    show_chooser(*req);
  } catch (const std::exception& e) {
    req->respond->reject(fmt::format("the file dialog failed: {}", e.what()));
  }
  return G_SOURCE_REMOVE;
}

void show_chooser(Request& request) {
  Request* req = &request;
  const json& o = req->options;
  bool directory = flag(o, "directory");
  bool multiple = flag(o, "multiple");
  std::string title = o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : "";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.empty() ? nullptr : title.c_str(), nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (o.contains("defaultPath") && o["defaultPath"].is_string()) {
    std::filesystem::path p = o["defaultPath"].get<std::string>();
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) gtk_file_chooser_set_current_folder(chooser, p.c_str());
    else gtk_file_chooser_set_filename(chooser, p.c_str());
  }
  if (o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
      gtk_file_filter_set_name(filter, name.c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  json answer = nullptr;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    json list = json::array();
    for (GSList* it = files; it; it = it->next) {
      list.push_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    if (multiple) answer = list;
    else if (!list.empty()) answer = list.front();
  }
  gtk_widget_destroy(dialog);
  req->respond->resolve(answer);
}

class Dialog final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  std::vector<std::string> commands() const override { return {"open"}; }
  void handle(AppHandle&, const std::string& command, const json& args, Responder r) override {
    if (command != "open") {
      r.reject(fmt::format("Command plugin:dialog|{} not found", command));
      return;
    }
    json options = json::object();
    if (args.is_object() && args.contains("options") && !args["options"].is_null()) {
      if (!args["options"].is_object()) {
        r.reject("invalid args `options` for command `open`: expected an object");
        return;
      }
      options = args["options"];
    }
    if (auto problem = check_options(options)) {
      r.reject(*problem);
      return;
    }
    if (auto answer = test_answer(options)) {
      r.resolve(*answer);
      return;
    }
    if (gtk_main_level() == 0) {
      r.reject("file dialogs need the program's window");
      return;
    }
    // The chooser runs on the GTK thread; the command thread is not held while it is open.
    g_main_context_invoke(nullptr, run_chooser, new Request{options, std::make_shared<Responder>(std::move(r))});
  }
};

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }

}  // namespace fw::plugins
