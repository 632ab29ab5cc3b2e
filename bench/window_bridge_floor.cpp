// The window floor of bench_framework_bridge: a bare GTK + WebKitGTK window that loads the
// framework's fixture page (tests/framework/page) and answers every call of its bridge at once,
// from the script message handler, with no code of the program: what the window's transport
// costs without the program's dispatcher, command thread or runtime.
//
//   bench_window_bridge_floor <page folder> <page, e.g. "index.html?bench=4000&cmds=...">
//
// The page's bridge finds `window.__SORVANTI__` as in the program's window. Every call answers
// {"ok":true,"value":null}, except "plugin:event|emit", which also hands the event back to the
// page (the page's start-up check waits for one) and prints "event <name> <payload>" as the
// program's bench host does.
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "floor_scheme.h"

namespace {

std::filesystem::path g_root;
WebKitWebView* g_view = nullptr;

constexpr const char* kBridge = R"JS((() => {
  const handler = window.webkit.messageHandlers.floor;
  let sink = null;
  const queue = [];
  Object.defineProperty(window, '__SORVANTI__', {
    value: Object.freeze({
      post: (cmd, args) => handler.postMessage(JSON.stringify({ cmd, args: args ?? {} })),
      deliver: (event, payload) => (sink ? sink(event, payload) : queue.push([event, payload])),
      attach: (fn) => { sink = fn; while (queue.length) { const [e, p] = queue.shift(); fn(e, p); } },
    }),
    writable: false,
    configurable: false,
  });
})();)JS";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* js = jsc_value_get_context(value);
  char* raw = jsc_value_to_string(value);
  auto call = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (call.is_object() && call.value("cmd", "") == "plugin:event|emit") {
    const auto& args = call["args"];
    std::string event = args.value("event", "");
    nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    std::printf("event %s %s\n", event.c_str(), payload.dump().c_str());
    std::fflush(stdout);
    std::string script = "window.__SORVANTI__.deliver(" + nlohmann::json(event).dump() + ", " + payload.dump() + ")";
    webkit_web_view_evaluate_javascript(g_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  JSCValue* answer = jsc_value_new_string(js, R"({"ok":true,"value":null})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_window_bridge_floor <page folder> <page>\n");
    return 2;
  }
  g_root = std::filesystem::absolute(std::filesystem::path(argv[1])).lexically_normal();
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  bench_floor::register_scheme(context, &g_root);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::string uri = std::string(bench_floor::kOrigin) + "/" + argv[2];
  webkit_web_view_load_uri(g_view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
