// The window: GTK 3 + WebKitGTK 4.1, the embedded page under sorvanti://localhost/, calls
// through a script message handler with reply, events by evaluating script.
//
// Only the top frame of our own origin can call: the bridge object that carries the per-run
// key is injected into that frame only, every message must carry the key, and the view must
// still show our origin. Main-frame navigation away from our origin is refused (links go to
// the system browser), which also keeps a dropped file from replacing the page.
//
// Local files the page previews come over the scheme sorvanti-asset (core/asset_protocol.h):
// another origin than the page's, read on the blocking pool, answered on the GTK thread.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <signal.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app_core.h"
#include "core/asset_protocol.h"
#include "core/page_files.h"
#include "core/page_json.h"
#include "gui/view_settings.h"
#include "gui/website_data.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/process.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"

namespace fw::detail {
void report_setup_failure(const std::string& text);

namespace {
constexpr std::string_view kLogTarget = "sorvanti::framework::window";
constexpr const char* kScheme = "sorvanti";
constexpr std::string_view kOrigin = "sorvanti://localhost/";
constexpr std::string_view kAssetOrigin = "sorvanti-asset://localhost/";

std::string random_key() {
  unsigned char buf[24];
  RAND_bytes(buf, sizeof buf);
  return sv::text::hex(buf, sizeof buf);
}

// Opens an address or a file with the user's default program.
void open_externally(const std::string& uri) {
  sv::process::Command cmd{"xdg-open", {uri}, {}, {}, {}, false};
  cmd.dies_with_program = false;  // the program it opens belongs to the user
  auto r = sv::process::run(cmd, std::chrono::seconds(30));
  if (!r) SV_WARN("cannot open {}: {}", uri, r.error());
}

// ---- what goes to the page ----
// Events and the answers to the page's calls reach the page in the order they were given, from
// whichever thread gave them: a queue that the window's thread empties. Given on the window's
// thread, the queue is emptied at once; from another thread, that thread wakes the main loop,
// whose source empties it (see "calls from the page" for the look that often spares the wake).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string text;
};

// One of the three: an event's script, a stream's update (its script written when it is
// delivered), or an answer.
struct Delivery {
  std::string script;
  std::unique_ptr<PendingReply> reply;
  std::string event;  // an update: its event, payload and stream
  nlohmann::ordered_json payload;
  std::string stream;
};

std::thread::id window_thread;
std::mutex deliveries_mu;
std::deque<Delivery> deliveries;
std::atomic<int> deliveries_queued{0};
// The updates in `deliveries` with nothing queued after them but other updates, by stream: a
// newer update of the stream takes its place there (AppHandle::emit_latest), so what waits while
// the window's thread is busy stays one update per stream.
std::unordered_map<std::string, std::size_t> waiting_updates;

void deliver_queued();

// The page's call that hands it one event, its payload already written for the page.
std::string deliver_script(const std::string& event, const std::string& payload_text) {
  return fmt::format("window.__SORVANTI__&&window.__SORVANTI__.deliver({},{});",
                     json(event).dump(-1, ' ', false, json::error_handler_t::replace), payload_text);
}

// Any thread.
void queue_delivery(Delivery d, const LatestOf* latest = nullptr) {
  bool first = false;
  {
    std::lock_guard lock(deliveries_mu);
    if (!latest) {
      waiting_updates.clear();
    } else if (auto at = waiting_updates.find(latest->key); at != waiting_updates.end()) {
      Delivery& waiting = deliveries[at->second];
      join_update(d.payload, waiting.payload, latest->joined);
      waiting.event = std::move(d.event);
      waiting.payload = std::move(d.payload);
      return;  // already queued, and its wake-up given
    } else {
      waiting_updates[latest->key] = deliveries.size();
    }
    deliveries.push_back(std::move(d));
    first = deliveries_queued.fetch_add(1, std::memory_order_release) == 0;
  }
  if (std::this_thread::get_id() == window_thread) {
    deliver_queued();
  } else if (first) {
    g_main_context_wakeup(nullptr);
  }
}

std::deque<Delivery> take_deliveries() {
  std::lock_guard lock(deliveries_mu);
  deliveries_queued.store(0, std::memory_order_relaxed);
  waiting_updates.clear();
  return std::exchange(deliveries, {});
}

struct Window : WindowHost {
  AppCore& core;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string key = random_key();
  bool closed = false;

  explicit Window(AppCore& c) : core(c) {}

  // ---- WindowHost (any thread) ----
  bool focus(std::string_view label) override {
    if (label != "main") return false;
    auto result = std::make_shared<std::promise<bool>>();
    auto fut = result->get_future();
    struct Job { Window* self; std::shared_ptr<std::promise<bool>> result; };
    g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
      std::unique_ptr<Job> job(static_cast<Job*>(p));
      Window* w = job->self;
      if (w->closed || !w->window) {
        job->result->set_value(false);
        return G_SOURCE_REMOVE;
      }
      GdkWindow* gdk = gtk_widget_get_window(w->window);
      bool visible = gtk_widget_get_visible(w->window);
      bool minimised = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
      bool in_front = gtk_window_is_active(GTK_WINDOW(w->window));
      // Neither shows, restores nor un-minimises: only a visible window behind others comes forward.
      if (visible && !minimised && !in_front) gtk_window_present(GTK_WINDOW(w->window));
      job->result->set_value(true);
      return G_SOURCE_REMOVE;
    }, new Job{this, result});
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return fut.get();
  }
  // The loop ends by itself once the program has been asked to end (the exit watch below):
  // from here it is only woken to look.
  void quit() override { g_main_context_wakeup(nullptr); }

  // ---- events: sent to the page in emit order, with the answers (any thread) ----
  void push_event(const std::string& event, const json& payload) {
    Delivery d;
    d.script = deliver_script(event, dump_for_page(payload));
    queue_delivery(std::move(d));
  }
  void push_update(const std::string& event, const json& payload, const LatestOf& latest) {
    Delivery d;
    d.event = event;
    d.payload = to_page_json(payload);
    d.stream = latest.key;
    queue_delivery(std::move(d), &latest);
  }
  // The window's thread: hands a batch of event scripts to the page (see "batches in the page").
  void run_script(std::string& script);

  bool our_page() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && std::string_view(uri).substr(0, kOrigin.size()) == kOrigin;
  }
};

// ---- batches in the page ----
// WebKit runs a handed script when the page has time for it. When the page is slower than the
// program (an agent that floods its answer), scripts handed at once would pile up inside WebKit,
// each holding its text. So only a few batches are handed and not yet run at a time; what comes
// meanwhile waits in the queue of deliveries, where a stream's updates are joined into one, and
// goes as the next batch once the page has run one (on_batch_run). Answers wait there too,
// behind the events given before them.
constexpr int kBatchesInFlight = 2;
// The window's thread only: batches handed and not yet run, and the document they were handed
// to (a batch of a replaced document is no longer waited for).
int batches_in_flight = 0;
guintptr batch_document = 0;

bool can_hand_batch() { return batches_in_flight < kBatchesInFlight; }

void on_batch_run(GObject* object, GAsyncResult* result, gpointer document) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error)) {
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  if (GPOINTER_TO_SIZE(document) != batch_document) return;
  --batches_in_flight;  // what waits goes at the queue's source's next look
}

// A new document, or none after the web process ended: nothing handed before is waited for.
void forget_batches() {
  ++batch_document;
  batches_in_flight = 0;
}

void Window::run_script(std::string& script) {
  if (closed || !view || script.empty()) return;
  script += "void 0;";  // nothing of the page's comes back with the completion
  ++batches_in_flight;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_batch_run, GSIZE_TO_POINTER(batch_document));
}

// ---- the custom scheme ----
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (std::string_view(uri).substr(0, kOrigin.size()) != kOrigin) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  PageFile file = respond_page_file(w->core.context().assets, webkit_uri_scheme_request_get_path(request));
  if (file.status != 200) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", file.path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* heap = new std::string(std::move(file.body));
  GBytes* gb = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
  std::string mime(file.content_type);
  webkit_uri_scheme_response_set_content_type(res, mime.substr(0, mime.find(';')).c_str());
  webkit_uri_scheme_response_set_status(res, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  for (auto [name, value] : kPageHeaders) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

// ---- the asset protocol ----
struct AssetJob {
  WebKitURISchemeRequest* request;
  AssetFile file;
};

void finish_asset(AssetJob& job) {
  auto* heap = new std::string(std::move(job.file.body));
  GBytes* gb = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
  const std::string& mime = job.file.content_type;
  webkit_uri_scheme_response_set_content_type(res, mime.substr(0, mime.find(';')).c_str());
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(job.file.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  for (auto [name, value] : kAssetHeaders) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(job.request, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

void serve_preview_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto job = std::make_unique<AssetJob>(AssetJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}});
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  bool fetch = method == nullptr || std::string_view(method) == "GET" || std::string_view(method) == "HEAD";
  if (std::string_view(uri).substr(0, kAssetOrigin.size()) != kAssetOrigin || !fetch) {
    job->file = AssetFile{403, "text/plain; charset=utf-8", "Forbidden"};
    finish_asset(*job);
    g_object_unref(job->request);
    return;
  }
  // The path as received (still percent-encoded), without query or fragment.
  std::string path = uri.substr(kAssetOrigin.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  AppCore& core = w->core;
  boost::asio::post(core.blocking_pool(), [&core, job = job.release(), path]() mutable {
    try {
      job->file = respond_asset_file(core.asset_addresses(), path, core.asset_scope(), core.paths());
    } catch (const std::exception& e) {
      job->file = AssetFile{500, "text/plain; charset=utf-8", e.what()};
    }
    g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
      std::unique_ptr<AssetJob> done(static_cast<AssetJob*>(p));
      finish_asset(*done);
      g_object_unref(done->request);
      return G_SOURCE_REMOVE;
    }, job);
  });
}

// ---- calls from the page ----
// Every answer goes through the queue of deliveries, behind the events given before it. While
// answers are still to come, for a short while after a call (kAnswerLookFor), when nothing else
// in the main loop is ready and a core is spare (AppCore::spare_core: among the CPUs this process
// may use), the window's thread watches the queue before it sleeps: a quick answer from another
// thread then finds it awake, where waking it on an idle core costs more than the command.
constexpr gint64 kAnswerLookFor = 200;  // microseconds

// The window whose page gets the deliveries (its thread only).
Window* delivery_window = nullptr;
// The window's thread only: calls not answered yet, and the end of the look after the last call.
int awaited_answers = 0;
gint64 look_until = 0;

// When the last call's handler returned; a call that comes sooner after it than kAloneAfter
// (microseconds) is one of several the page has made at once.
gint64 last_call_done = 0;
constexpr gint64 kAloneAfter = 60;

// Gives back what a reply holds of WebKit's, sent or not.
void free_reply(std::unique_ptr<PendingReply> pr) {
  webkit_script_message_reply_unref(pr->reply);
  g_object_unref(pr->js);
}

void send_reply(std::unique_ptr<PendingReply> pr) {
  JSCValue* val = jsc_value_new_string(pr->js, pr->text.c_str());
  webkit_script_message_reply_return_value(pr->reply, val);
  g_object_unref(val);
  const std::size_t sent = pr->text.size();
  free_reply(std::move(pr));
  --awaited_answers;
  release_after_large_answer(sent);
}

// The window's thread: runs the queued event scripts (each run of them as one script) and sends
// the queued answers, in order; while the page has not run enough of the batches handed to it,
// everything waits.
void deliver_queued() {
  if (!can_hand_batch()) return;
  std::string script;
  for (auto& d : take_deliveries()) {
    if (!d.stream.empty()) {
      script += deliver_script(d.event, d.payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      continue;
    }
    if (!d.reply) {
      script += d.script;
      continue;
    }
    if (delivery_window) delivery_window->run_script(script);
    script.clear();
    send_reply(std::move(d.reply));
  }
  if (delivery_window) delivery_window->run_script(script);
}

// The queue's source, at the default priority (as events and answers always were).
gboolean deliveries_check(GSource*) {
  return deliveries_queued.load(std::memory_order_acquire) > 0 && can_hand_batch();
}
gboolean deliveries_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return deliveries_check(source);
}
gboolean deliveries_dispatch(GSource*, GSourceFunc, gpointer) {
  deliver_queued();
  return G_SOURCE_CONTINUE;
}
GSourceFuncs deliveries_funcs = {deliveries_prepare, deliveries_check, deliveries_dispatch, nullptr, nullptr,
                                 nullptr};

// The look, at the lowest priority: the main loop prepares it only when no other source is
// ready. It never dispatches anything itself; what it sees is delivered by the queue's source.
struct AnswerLook {
  GSource base;
  AppCore* core;
};
// Watches the queue until something is in it or look_until has passed; answers which.
bool watch_queue() {
  while (deliveries_queued.load(std::memory_order_acquire) == 0) {
    if (g_get_monotonic_time() >= look_until) return false;
    // Yielding, not spinning: the thread that answers was often woken on this core.
    std::this_thread::yield();
  }
  return true;
}
gboolean look_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  if (awaited_answers <= 0 || g_get_monotonic_time() >= look_until || !can_hand_batch() ||
      !reinterpret_cast<AnswerLook*>(source)->core->spare_core()) {
    return FALSE;
  }
  return watch_queue();
}
gboolean look_check(GSource*) { return FALSE; }
gboolean look_dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
GSourceFuncs look_funcs = {look_prepare, look_check, look_dispatch, nullptr, nullptr, nullptr};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const gint64 arrived = g_get_monotonic_time();
  JSCContext* js = jsc_value_get_context(value);
  auto answer_now = [&](const json& body) {
    std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  if (!jsc_value_is_string(value)) {
    answer_now(json{{"ok", false}, {"error", "malformed call"}});
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  // The strict reader, with its depth limit: no call nests deep enough to exhaust a stack.
  auto parsed = sv::jsonkit::parse_text(raw);
  g_free(raw);
  json msg = parsed ? std::move(parsed->value) : json();
  if (!parsed || !msg.is_object() || !msg.contains("key") || !msg["key"].is_string() ||
      !msg.contains("cmd") || !msg["cmd"].is_string()) {
    answer_now(json{{"ok", false}, {"error", "malformed call"}});
    return TRUE;
  }
  std::string key = msg["key"].get<std::string>();
  if (key.size() != w->key.size() || CRYPTO_memcmp(key.data(), w->key.data(), key.size()) != 0 || !w->our_page()) {
    SV_WARN("refused a call from a page that is not ours");
    answer_now(json{{"ok", false}, {"error", "calls are only accepted from the application's own page"}});
    return TRUE;
  }
  json args = msg.contains("args") ? std::move(msg["args"]) : json::object();
  if (args.is_null()) args = json::object();
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js)), {}};
  ++awaited_answers;
  w->core.dispatch(Invocation{std::move(msg["cmd"].get_ref<std::string&>()), std::move(args), Responder([pending](bool ok, Answer v) {
    pending->text = page_answer(ok, std::move(v));
    Delivery d;
    d.reply.reset(pending);
    queue_delivery(std::move(d));
  }), "main"});
  if (awaited_answers > 0) look_until = g_get_monotonic_time() + kAnswerLookFor;
  // A call alone (no other unanswered, none just before it) waits here for a quick answer and
  // sends it before it returns, as the page's next call is not there yet to be held up: the
  // main loop's turn between this handler and the look is saved, and the thread that answers,
  // often woken on this core, runs at the first yield.
  if (awaited_answers == 1 && arrived - last_call_done > kAloneAfter && can_hand_batch() && w->core.spare_core() &&
      watch_queue()) {
    deliver_queued();
  }
  last_call_done = g_get_monotonic_time();
  return TRUE;
}

// ---- the end of the loop ----
// The window's loop ends once the program has been asked to end (AppCore::exit: the window
// closed, SIGTERM or SIGINT, a command), whichever thread asked and whenever it did: a source at
// the highest priority that is ready while the request stands, so the window's thread sees it at
// its next turn round the loop, and quits the loop there. The asking thread only wakes the loop.
// A quit handed over as a call of its own was lost when it came before the loop ran:
// g_main_context_invoke then called gtk_main_quit on the asking thread, with no loop yet to end,
// and the window stayed up for good.
struct ExitWatch {
  GSource base;
  AppCore* core;
};
gboolean exit_watch_check(GSource* source) { return reinterpret_cast<ExitWatch*>(source)->core->exit_requested(); }
gboolean exit_watch_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return exit_watch_check(source);
}
gboolean exit_watch_dispatch(GSource*, GSourceFunc, gpointer) {
  // A file dialog open now runs a loop of its own inside the program's (gtk_dialog_run), and the
  // program's loop ends only after that one: the dialog is answered as closed.
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) g_object_ref(it->data);  // a response may close others
  for (GList* it = windows; it; it = it->next) {
    if (GTK_IS_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free_full(windows, g_object_unref);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}
GSourceFuncs exit_watch_funcs = {exit_watch_prepare, exit_watch_check, exit_watch_dispatch, nullptr, nullptr, nullptr};

// ---- navigation ----
// For the start-up benchmark only: with SORVANTI_BENCH_EXIT_ON_LOAD set, the program says when
// its page has first finished loading and ends there.
constexpr const char* kExitOnLoadVar = "SORVANTI_BENCH_EXIT_ON_LOAD";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("page loaded\n");
  std::fflush(stdout);
  static_cast<AppCore*>(data)->exit(0);
}

// A backstop for what the policy decision cannot tell apart: WebKitGTK does not say which frame
// navigates, so the previews' scheme passes it for every frame. The main frame's new document is
// the view's main resource once its load starts: one that is not our page's is stopped there,
// before it is shown.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  if (resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_web_resource_get_uri(resource);
  if (uri && std::string_view(uri).substr(0, kOrigin.size()) == kOrigin) return;
  SV_WARN("refused navigation of the main window to {}", uri ? uri : "");
  webkit_web_view_stop_loading(view);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  bool ours = std::string_view(uri).substr(0, kOrigin.size()) == kOrigin;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // WebKitGTK does not tell which frame navigates, so the rule holds for every frame: our
    // own origin, the asset protocol (the previews' frames) and the local document kinds only.
    // The page never sends its top frame to a preview, and a preview's sandboxed frame cannot.
    bool local_doc = uri.rfind("about:", 0) == 0 || uri.rfind("data:", 0) == 0 || uri.rfind("blob:", 0) == 0;
    bool preview = std::string_view(uri).substr(0, kAssetOrigin.size()) == kAssetOrigin;
    if (ours || local_doc || preview) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  // A link the user followed goes to the system browser; anything else (a dropped file, a
  // script's redirect) is simply refused.
  bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  bool web = uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0 || uri.rfind("mailto:", 0) == 0;
  if (user_link && web && !ours) {
    std::thread([uri] { open_externally(uri); }).detach();
  } else {
    SV_WARN("refused navigation of the main window to {}", uri);
  }
  return TRUE;
}

std::string bridge_script(const std::string& key) {
  // Defined in the top frame of our own origin only. Events that arrive before the page's
  // bridge module has attached are kept and handed over in order.
  return fmt::format(R"JS((function () {{
  const key = {};
  const handler = window.webkit.messageHandlers.sorvanti;
  let sink = null;
  const queue = [];
  Object.defineProperty(window, '__SORVANTI__', {{
    value: Object.freeze({{
      post: (cmd, args) => handler.postMessage(JSON.stringify({{ key, cmd, args: args ?? {{}} }})),
      deliver: (event, payload) => (sink ? sink(event, payload) : queue.push([event, payload])),
      attach: (fn) => {{ sink = fn; while (queue.length) {{ const [e, p] = queue.shift(); fn(e, p); }} }},
    }}),
    writable: false,
    configurable: false,
  }});
}})();)JS",
                     json(key).dump());
}

// ---- test hook: scripts run in the page ----
// When SORVANTI_TEST_PAGE_SCRIPT names a file, the window looks for that file ten times a
// second. A file found there is read and removed, and its text runs in the page as the body of
// an async function; the function's answer (as JSON: {"ok": value}) or what it threw
// ({"error": text}) is written whole to the same name with ".out" added. Window tests drive
// and read the page through it, the way the browser tests do with their browser; without the
// variable nothing of this runs.
constexpr const char* kPageScriptVar = "SORVANTI_TEST_PAGE_SCRIPT";

struct PageScript {
  Window* window;
  std::string file;
  bool running = false;
  // A script runs only in a page that has finished loading (not in the document a load replaces).
  bool loaded = false;
  // Counts the documents: a script still running when its document is replaced is answered as
  // cut off at once, and whatever WebKit answers for it later is dropped.
  std::uint64_t document = 0;
};

void write_script_answer(const std::string& file, const std::string& answer);

void on_page_script_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* hook = static_cast<PageScript*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    hook->loaded = false;
    ++hook->document;
    if (hook->running) {
      hook->running = false;
      write_script_answer(hook->file, json{{"error", "the page was replaced: no longer reachable"}}.dump());
    }
  }
  if (event == WEBKIT_LOAD_FINISHED) hook->loaded = true;
}

// What a running script's answer needs: its hook, and the document it was started in.
struct ScriptCall {
  PageScript* hook;
  std::uint64_t document;
};

void write_script_answer(const std::string& file, const std::string& answer) {
  if (auto st = sv::fsutil::atomic_write(file + ".out", answer); !st) {
    SV_WARN("cannot write the page script's answer to {}.out: {}", file, st.error());
  }
}

void on_page_script_done(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  PageScript* hook = call->hook;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (call->document != hook->document) {  // already answered when its document went away
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    return;
  }
  hook->running = false;
  if (!value) {
    write_script_answer(hook->file, json{{"error", error ? error->message : "the script failed"}}.dump());
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  write_script_answer(hook->file, text ? std::string(text) : std::string("{\"ok\":null}"));
  g_free(text);
  g_object_unref(value);
}

gboolean poll_page_script(gpointer data) {
  auto* hook = static_cast<PageScript*>(data);
  Window* w = hook->window;
  if (w->closed || !w->view) return G_SOURCE_CONTINUE;
  if (hook->running || !hook->loaded || !w->our_page()) return G_SOURCE_CONTINUE;
  std::error_code ec;
  if (!std::filesystem::exists(hook->file, ec)) return G_SOURCE_CONTINUE;
  auto text = sv::fsutil::read_file(hook->file);
  std::filesystem::remove(hook->file, ec);
  if (!text) return G_SOURCE_CONTINUE;
  std::string body = "try { const value = await (async () => {\n" + *text +
                     "\n})(); return JSON.stringify({ ok: value === undefined ? null : value }); }"
                     " catch (e) { return JSON.stringify({ error: String(e && e.stack ? e.message + '\\n' + e.stack : e) }); }";
  hook->running = true;
  webkit_web_view_call_async_javascript_function(w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_page_script_done,
                                                 new ScriptCall{hook, hook->document});
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_window(AppCore& core) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display: set DISPLAY, or run with --serve\n");
    return 1;
  }
  const Context& ctx = core.context();
  WindowConfig cfg = ctx.windows.empty() ? WindowConfig{} : ctx.windows.front();
  if (cfg.title.empty()) cfg.title = ctx.product_name;

  Window w(core);
  // Persistent website data (local storage, IndexedDB) in the application data folder, or a
  // copy of it for a run whose data disk is full (website_data.h says why).
  auto data_dir = core.app_data_dir();
  WebsiteDataFolder website_data(data_dir ? *data_dir / "webview" : std::filesystem::path());
  const std::string& base = website_data.path();
  std::string cache = (core.paths().app_cache / "webview").string();
  WebKitWebsiteDataManager* manager =
      base.empty() ? webkit_website_data_manager_new_ephemeral()
                   : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
  WebKitWebContext* web_ctx = webkit_web_context_new_with_website_data_manager(manager);
  configure_web_context(web_ctx);
  webkit_web_context_register_uri_scheme(web_ctx, kScheme, serve_asset, &w, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  // The previews' scheme: secure (no mixed-content refusal inside the page), not CORS-enabled.
  const std::string asset_scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(web_ctx, asset_scheme.c_str(), serve_preview_file, &w, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sec, asset_scheme.c_str());
  core.set_asset_origin(std::string(kAssetOrigin.substr(0, kAssetOrigin.size() - 1)));

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "sorvanti", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::sorvanti", G_CALLBACK(on_message), &w);
  const char* allow[] = {"sorvanti://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge_script(w.key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx, "user-content-manager", ucm, nullptr));
  configure_view_settings(webkit_web_view_get_settings(w.view));
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "resource-load-started", G_CALLBACK(on_resource_load_started), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) forget_batches();
  }), nullptr);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                                                    gpointer) { forget_batches(); }), nullptr);
  if (std::getenv(kExitOnLoadVar) != nullptr) {
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &core);
  }

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(w.window), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(w.window), cfg.decorations);
  gtk_window_set_deletable(GTK_WINDOW(w.window), cfg.closable);
  gtk_window_set_keep_above(GTK_WINDOW(w.window), cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), cfg.skip_taskbar);
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  if (ctx.icon_rgba.size() == 32u * 32u * 4u) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(w.window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
    auto* win = static_cast<Window*>(p);
    win->closed = true;
    win->view = nullptr;
    win->core.exit(0);
  }), &w);

  auto sink = core.subscribe_page([&w](const std::string& e, const json& p, const LatestOf* latest) {
    if (latest) w.push_update(e, p, *latest);
    else w.push_event(e, p);
  });
  core.set_window_host(&w);
  core.set_exit_hook([&w] { w.quit(); });

  std::string url = std::string(kOrigin) + (cfg.url.empty() ? "index.html" : cfg.url);
  webkit_web_view_load_uri(w.view, url.c_str());
  if (cfg.maximized) gtk_window_maximize(GTK_WINDOW(w.window));
  if (cfg.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w.window));
  if (cfg.visible) gtk_widget_show_all(w.window);

  // SIGTERM and SIGINT end the program in order, as closing the window does.
  boost::asio::signal_set signals(core.executor(), SIGINT, SIGTERM);
  signals.async_wait([&core](boost::system::error_code e, int) {
    if (!e) core.exit(0);
  });

  // The hook's record is never freed: a script still running when the window goes answers
  // into it later.
  guint page_script_source = 0;
  if (const char* file = std::getenv(kPageScriptVar); file && *file) {
    auto* hook = new PageScript{&w, file};
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_page_script_load), hook);
    page_script_source = g_timeout_add(100, poll_page_script, hook);
  }

  window_thread = std::this_thread::get_id();
  delivery_window = &w;
  GSource* delivery_source = g_source_new(&deliveries_funcs, sizeof(GSource));
  g_source_attach(delivery_source, nullptr);
  GSource* answer_look = g_source_new(&look_funcs, sizeof(AnswerLook));
  reinterpret_cast<AnswerLook*>(answer_look)->core = &core;
  g_source_set_priority(answer_look, G_PRIORITY_LOW);
  g_source_attach(answer_look, nullptr);
  GSource* exit_watch = g_source_new(&exit_watch_funcs, sizeof(ExitWatch));
  reinterpret_cast<ExitWatch*>(exit_watch)->core = &core;
  g_source_set_priority(exit_watch, G_PRIORITY_HIGH);
  g_source_attach(exit_watch, nullptr);

  core.start();
  if (!core.exit_requested()) gtk_main();
  for (GSource* source : {delivery_source, answer_look, exit_watch}) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  signals.cancel();
  if (page_script_source != 0) g_source_remove(page_script_source);

  core.set_exit_hook(nullptr);
  core.set_window_host(nullptr);
  core.unsubscribe_events(sink);
  if (!w.closed && w.window) {
    w.closed = true;
    gtk_widget_destroy(w.window);
  }
  // What came after the loop ended has no page to go to.
  delivery_window = nullptr;
  for (auto& d : take_deliveries()) {
    if (d.reply) free_reply(std::move(d.reply));
  }
  int code = core.exit_code();
  if (auto failure = core.wait_setup()) {
    report_setup_failure(*failure);
    code = 1;
  }
  g_object_unref(ucm);
  g_object_unref(web_ctx);
  g_object_unref(manager);
  return code;
}

}  // namespace fw::detail
