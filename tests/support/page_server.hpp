#pragma once
#include "support/loop_thread.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace mirvo::test {

// A loopback HTTP server (libsoup) on its own thread. Unknown paths answer 404.
class PageServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string query;                           // raw, without '?'
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };
  struct Response {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::map<std::string, std::string> headers;
  };
  using Handler = std::function<Response(const Request&)>;

  // Listens on 127.0.0.1:`port` (0 picks a free one). Throws if the port is taken.
  explicit PageServer(std::uint16_t port = 0);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void add_page(std::string path, std::string content_type, std::string body);
  // Handlers run on the server thread.
  void add_handler(std::string path, Handler handler);

  std::uint16_t port() const noexcept { return port_; }
  std::string url(std::string_view path = "/") const;

  std::vector<Request> requests() const;
  void clear_requests();
  std::size_t request_count(std::string_view path) const;
  // First request recorded for `path`, waiting (while iterating the thread-default
  // main context) up to `timeout` for one to arrive.
  std::optional<Request> wait_for_request(std::string_view path, std::chrono::milliseconds timeout) const;

 private:
  void serve(SoupServerMessage* msg, const char* path);

  mutable std::mutex mutex_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<Request> requests_;
  std::uint16_t port_ = 0;
  GObjectPtr<SoupServer> server_;
  LoopThread loop_;
};

}  // namespace mirvo::test
