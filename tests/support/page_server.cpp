/*
 * Runs a libsoup HTTP server on a private LoopThread and routes each request by exact path to
 * handlers added from test threads. serve runs on the loop thread: it turns the message into a
 * Request, records it, copies the matching handler out under mutex_, runs it without the lock and
 * writes the Response back. Tests read the record through requests, request_count and
 * wait_for_request under the same mutex. The server is created and destroyed inside loop_.call.
 */
#include "support/page_server.hpp"

#include "support/wait.hpp"

#include <libsoup/soup.h>
#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace mirvo::test {
namespace {

// soup_server_get_uris hands back GUri references the caller owns; this releases each of them and
// then the list.
void free_uri_list(GSList* list) {
  g_slist_free_full(list, [](gpointer uri) { g_uri_unref(static_cast<GUri*>(uri)); });
}
using UriListPtr = Owned<GSList, free_uri_list>;

PageServer::Request to_request(SoupServerMessage* msg, const char* path) {
  PageServer::Request req;
  req.method = soup_server_message_get_method(msg);
  req.path = path;
  if (const char* query = g_uri_get_query(soup_server_message_get_uri(msg))) req.query = query;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(msg),
      [](const char* name, const char* value, gpointer data) {
        // Names are lower-cased and repeats are joined, so "Accept: a" and "accept: b" become
        // {"accept": "a, b"}.
        auto& headers = *static_cast<std::map<std::string, std::string>*>(data);
        std::string key = name;
        std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
        auto [it, fresh] = headers.try_emplace(key, value);
        if (!fresh) it->second += std::string(", ") + value;
      },
      &req.headers);
  // For an empty body data may be null, which leaves req.body empty.
  GBytesPtr body{soup_message_body_flatten(soup_server_message_get_request_body(msg))};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
  if (data) req.body.assign(data, size);
  return req;
}

}  // namespace

PageServer::PageServer(std::uint16_t port) {
  loop_.call([&] {
    // A handler on the null path receives every request, so all routing happens in serve.
    server_.reset(soup_server_new("server-header", "mirvo-test", nullptr));
    soup_server_add_handler(
        server_.get(), nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
          static_cast<PageServer*>(self)->serve(msg, path);
        },
        this, nullptr);
    GError* raw_error = nullptr;
    const bool ok = soup_server_listen_local(server_.get(), port, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw_error);
    GErrorPtr error{raw_error};
    if (!ok) {
      // Dropped here on the loop thread: a throwing constructor skips ~PageServer, and loop_,
      // declared last, would be stopped before server_ was released.
      server_.reset();
      throw std::runtime_error("PageServer: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                               (error ? error->message : "unknown error"));
    }
    UriListPtr uris{soup_server_get_uris(server_.get())};
    // With port 0 the port the system picked is read back from the first listening URI.
    port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  });
}

PageServer::~PageServer() {
  // The server and its connections belong to the loop thread's context.
  loop_.call([this] {
    soup_server_disconnect(server_.get());
    server_.reset();
  });
}

void PageServer::add_page(std::string path, std::string content_type, std::string body) {
  add_handler(std::move(path),
              [content_type = std::move(content_type), body = std::move(body)](const Request&) {
                return Response{200, content_type, body, {}};
              });
}

void PageServer::add_handler(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // A later registration for the same path replaces the earlier one.
  handlers_.insert_or_assign(std::move(path), std::move(handler));
}

std::string PageServer::url(std::string_view path) const {
  std::string out = "http://127.0.0.1:" + std::to_string(port_);
  if (!path.starts_with('/')) out += '/';
  return out.append(path);
}

void PageServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<PageServer::Request> PageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t PageServer::request_count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count(requests_, path, &Request::path));
}

// wait_until's own result is ignored; found holds the first match in arrival order, or nothing on
// timeout.
std::optional<PageServer::Request> PageServer::wait_for_request(std::string_view path,
                                                                std::chrono::milliseconds timeout) const {
  std::optional<Request> found;
  wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        if (auto it = std::ranges::find(requests_, path, &Request::path); it != requests_.end()) found = *it;
        return found.has_value();
      },
      timeout);
  return found;
}

void PageServer::serve(SoupServerMessage* msg, const char* path) {
  // Every request is recorded before dispatch, including those answered 404. The handler is copied
  // so it runs without mutex_ and may call add_handler or requests without deadlock.
  Request req = to_request(msg, path);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
  }
  Response res{404, "text/plain", "not found\n", {}};
  if (handler) {
    try {
      res = handler(req);
    } catch (const std::exception& e) {
      res = {500, "text/plain", std::string("handler threw: ") + e.what() + "\n", {}};
    }
  }
  soup_server_message_set_status(msg, static_cast<guint>(res.status), nullptr);
  // Copied because res is a local that is gone once serve returns.
  soup_server_message_set_response(msg, res.content_type.c_str(), SOUP_MEMORY_COPY, res.body.data(),
                                   res.body.size());
  auto* headers = soup_server_message_get_response_headers(msg);
  // replace rather than append, so a handler header overrides one libsoup already set under that
  // name.
  for (const auto& [name, value] : res.headers)
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
}

}  // namespace mirvo::test
