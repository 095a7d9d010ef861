/*
 * Cancels each download that a web context starts and reports it through a rate-limited log. The
 * download-started handler records the refusal, then cancels; the decide-destination handler does
 * the same should it still be called. Both share one Refusals object, owned by the context's
 * signal connection, which holds the gathered lines and a single GLib timer for the next counted
 * line.
 */
#include "shell/guards/download_refusal.h"

#include <algorithm>
#include <utility>

#include "shell/guards/download_note.h"

namespace quiltane {

namespace {

using Report = std::function<void(const std::string&)>;

constexpr const char* kReported = "quiltane-download-reported";
constexpr const char* kSourceName = "quiltane-download-source";

// The context's refusals: the lines gathered, and the timer of the next
// counted line.
struct Refusals {
  Report report;
  DownloadLines lines;
  guint timer = 0;

  Refusals(Report r, std::chrono::milliseconds period) : report(std::move(r)), lines(period) {}
  ~Refusals() {
    // The timer's callback holds a bare pointer to this object, so it must not outlive it.
    if (timer != 0) g_source_remove(timer);
  }

  // Replaces the timer with one for the earliest waiting line, or with none. Calling it after each
  // refusal does not push a line back, because the due time counts from the source's last line.
  void schedule() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    const auto next = lines.next_due();
    if (!next) return;
    // Rounded up, as a timer that fires early would find the period not yet over: 1500.2 ms waits
    // 1501. A time already past gives 0 below.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - DownloadLines::Time::clock::now());
    timer = g_timeout_add(
        static_cast<guint>(std::max<long long>(wait.count(), 0)),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Refusals*>(data);
          // This source ends with the return value below. Its id is cleared first, or schedule
          // would remove the source that is running and the return would end it a second time.
          self->timer = 0;
          for (const auto& line : self->lines.due(DownloadLines::Time::clock::now())) self->report(line);
          self->schedule();
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

// Told once per download, with the best name known when it is refused: the
// response's suggested name (an attachment), else the address's.
void report_once(WebKitDownload* download, Refusals& refusals, const char* suggested) {
  // Both handlers can run for one download; the mark kept on the object stops the second from
  // counting it again.
  if (g_object_get_data(G_OBJECT(download), kReported) != nullptr) return;
  g_object_set_data(G_OBJECT(download), kReported, GINT_TO_POINTER(1));
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* from_response = response != nullptr ? webkit_uri_response_get_suggested_filename(response) : nullptr;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // The name is null when called from the start handler, so the response's own suggestion comes
  // next; download_name falls back to the address if neither is there.
  const char* name = suggested != nullptr ? suggested : from_response;
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* source =
      view != nullptr ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kSourceName)) : nullptr;
  const auto line = refusals.lines.refused(source != nullptr ? source : "A web app",
                                           download_name(name != nullptr ? name : "", uri != nullptr ? uri : ""),
                                           DownloadLines::Time::clock::now());
  if (line) refusals.report(*line);
  refusals.schedule();
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  report_once(download, *static_cast<Refusals*>(data), suggested);
  webkit_download_cancel(download);
  return TRUE;  // no destination: nothing is written
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  // Connected before the cancel, in case WebKit asks for a destination anyway.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  report_once(download, *static_cast<Refusals*>(data), nullptr);
  webkit_download_cancel(download);
}

}  // namespace

void refuse_downloads(WebKitWebContext* context, std::chrono::milliseconds period,
                      std::function<void(const std::string&)> report) {
  // The connection owns the Refusals: GLib calls the deleter when the closure goes away, at the
  // latest with the context, and the destructor then stops the timer.
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started), new Refusals(std::move(report), period),
      [](gpointer data, GClosure*) { delete static_cast<Refusals*>(data); }, GConnectFlags{});
}

void name_download_source(WebKitWebView* view, const char* name) {
  // The view keeps its own copy, freed when the name is set again or the view is finalised, so the
  // caller's string need not last.
  g_object_set_data_full(G_OBJECT(view), kSourceName, g_strdup(name), g_free);
}

}  // namespace quiltane
