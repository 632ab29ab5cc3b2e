// The dialog plugin: the GTK file and folder chooser.
#include <gtk/gtk.h>

#include "sorvanti/framework/plugins.h"

namespace fw::plugins {
namespace {

struct Request {
  json options;
  std::shared_ptr<Responder> respond;
};

gboolean run_chooser(gpointer data) {
  std::unique_ptr<Request> req(static_cast<Request*>(data));
  const json& o = req->options;
  bool directory = o.value("directory", false);
  bool multiple = o.value("multiple", false);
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
      gtk_file_filter_set_name(filter, f.value("name", "").c_str());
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
  return G_SOURCE_REMOVE;
}

class Dialog final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  void handle(AppHandle&, const std::string& command, const json& args, Responder r) override {
    if (command != "open") {
      r.reject(fmt::format("Command plugin:dialog|{} not found", command));
      return;
    }
    if (gtk_main_level() == 0) {
      r.reject("file dialogs need the program's window");
      return;
    }
    json options = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                                  : json::object();
    // The chooser runs on the GTK thread; the command thread is not held while it is open.
    g_main_context_invoke(nullptr, run_chooser, new Request{options, std::make_shared<Responder>(std::move(r))});
  }
};

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }

}  // namespace fw::plugins
