#pragma once
// Tests only: a loopback HTTP server on a free port of 127.0.0.1 that answers
// with the handlers a test installs and records every request it receives.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  // The query as parsed by the server, e.g. page_size=1.
  httplib::Params params;
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap files;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHttpServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
      throw std::runtime_error("fake server cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeHttpServer() {
    release_hanging();
    server_.stop();
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Installs a handler for a method ("GET", "POST", "PUT", "DELETE") and a path pattern.
  void on(const std::string& method, const std::string& pattern, Handler handler) {
    auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req,
                                                        httplib::Response& res) {
      record(req);
      handler(req, res);
    };
    if (method == "GET") {
      server_.Get(pattern, wrapped);
    } else if (method == "POST") {
      server_.Post(pattern, wrapped);
    } else if (method == "PUT") {
      server_.Put(pattern, wrapped);
    } else if (method == "DELETE") {
      server_.Delete(pattern, wrapped);
    } else {
      throw std::invalid_argument(method);
    }
  }

  // Answers every request of that method and pattern with a fixed status and body.
  void reply(const std::string& method, const std::string& pattern, int status, std::string body,
             std::string content_type = "application/json") {
    on(method, pattern,
       [status, body, content_type](const httplib::Request&, httplib::Response& res) {
         res.status = status;
         res.set_content(body, content_type);
       });
  }

  // A handler that holds the request open until the test ends or releases it.
  void hang(const std::string& method, const std::string& pattern) {
    on(method, pattern, [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, std::chrono::seconds(30), [this] { return hang_released_; });
      res.status = 200;
    });
  }
  void release_hanging() {
    {
      std::lock_guard lock(mutex_);
      hang_released_ = true;
    }
    released_.notify_all();
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  void record(const httplib::Request& req) {
    RecordedRequest r{req.method, req.path, req.params, req.headers, req.body, req.files};
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hang_released_ = false;
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
inline int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace nimbrel::testing
