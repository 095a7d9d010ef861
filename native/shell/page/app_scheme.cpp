#include "shell/page/app_scheme.h"

#include <libsoup/soup.h>

#include <atomic>
#include <string>

#include "shell/config/app_config.h"
#include "shell/page/app_scheme_serve.h"

namespace quiltane {

namespace {

std::atomic<std::size_t> requests{0};

struct Job {
  const PageStore* store;
  std::string uri;
  SchemeResponse response;
};

void serve_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<Job*>(data);
  job->response = serve_app_request(job->uri, *job->store);
  g_task_return_boolean(task, TRUE);
}

// Back on the main thread: hand the response to WebKit.
void served_cb(GObject* source, GAsyncResult* result, gpointer) {
  auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  SchemeResponse& response = job->response;

  GBytes* body = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_content_type(answer, response.header("Content-Type").c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void request_cb(WebKitURISchemeRequest* request, gpointer data) {
  ++requests;
  auto* job = new Job{static_cast<const PageStore*>(data), webkit_uri_scheme_request_get_uri(request), {}};
  GTask* task = g_task_new(request, nullptr, served_cb, nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, serve_in_thread);
  g_object_unref(task);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const PageStore& store) {
  const std::string scheme(config::kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), request_cb, const_cast<PageStore*>(&store), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Only documents of the app scheme itself may show its pages: a remote
  // page that frames or opens quiltane://localhost gets nothing of ours.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  // A secure context, as an https page is: its fetches to the coordinator
  // (https, or loopback http in test builds) are not mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::size_t app_scheme_requests() { return requests.load(); }

}  // namespace quiltane
