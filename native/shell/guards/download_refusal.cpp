#include "shell/guards/download_refusal.h"

#include <utility>

#include "shell/guards/download_note.h"

namespace quiltane {

namespace {

using Report = std::function<void(const std::string&)>;

constexpr const char* kReported = "quiltane-download-reported";

// One line per download, with the best name known when it is refused: the
// response's suggested name (an attachment), else the address's.
void report_once(WebKitDownload* download, const Report& report, const char* suggested) {
  if (g_object_get_data(G_OBJECT(download), kReported) != nullptr) return;
  g_object_set_data(G_OBJECT(download), kReported, GINT_TO_POINTER(1));
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* from_response = response != nullptr ? webkit_uri_response_get_suggested_filename(response) : nullptr;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const char* name = suggested != nullptr ? suggested : from_response;
  report(download_refused_line(download_name(name != nullptr ? name : "", uri != nullptr ? uri : "")));
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  report_once(download, *static_cast<Report*>(data), suggested);
  webkit_download_cancel(download);
  return TRUE;  // no destination: nothing is written
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  // Connected before the cancel, in case WebKit asks for a destination anyway.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  report_once(download, *static_cast<Report*>(data), nullptr);
  webkit_download_cancel(download);
}

}  // namespace

void refuse_downloads(WebKitWebContext* context, std::function<void(const std::string&)> report) {
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started), new Report(std::move(report)),
      [](gpointer data, GClosure*) { delete static_cast<Report*>(data); }, GConnectFlags{});
}

}  // namespace quiltane
