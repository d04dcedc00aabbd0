/*
 * Runs a small HTTP server on the loopback address that either stays silent or asks for a login.
 * One thread, serve, takes the connections one after another; in silent mode it holds them open
 * unanswered, otherwise it reads the request head and refuses with 401. The test's thread reads
 * the connection count and the authorization flag, which like stopping are guarded by mutex.
 */
#include "http_stub.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace sightcheck {

namespace {

constexpr auto lifetime = std::chrono::minutes(2);
// Also about the longest an idle serve takes to notice stopping, and so what the destructor waits
// for.
constexpr int pollMilliseconds = 50;
constexpr size_t connectionLimit = 64;

const char unauthorizedAnswer[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"stub\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n\r\n";

}  // namespace

HttpStub::HttpStub(Mode mode) : mode(mode) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listener, 0) << strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads it back for url.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << strerror(errno);
  EXPECT_EQ(listen(listener, 16), 0) << strerror(errno);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  server = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  // The lock must be released before the join, as serve takes it in each round, and the listener
  // closed after it, as serve still polls it.
  server.join();
  close(listener);
}

std::string HttpStub::url() const {
  return "http://127.0.0.1:" + std::to_string(port);
}

bool HttpStub::waitForConnections(int count) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::minutes(1), [&] { return connections >= count; });
}

bool HttpStub::sawAuthorization() {
  std::lock_guard<std::mutex> lock(mutex);
  return authorization;
}

void HttpStub::serve() {
  const auto end = std::chrono::steady_clock::now() + lifetime;
  std::vector<int> held;  // silent connections, open until the stub ends
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping)
        break;
    }
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, pollMilliseconds) <= 0)
      continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
      continue;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++connections;
    }
    changed.notify_all();
    if (mode == Mode::silent) {
      if (held.size() < connectionLimit) {
        held.push_back(connection);
      } else {
        close(connection);
      }
      continue;
    }
    // Read the request head, bounded in time, then refuse it.
    std::string request;
    char buffer[4096];
    // The head may come in pieces, so its end is sought in all that has arrived. A hundred waits
    // of 50 ms limit a client that sends nothing to about 5 seconds.
    for (int polls = 0; polls < 100 && request.find("\r\n\r\n") == std::string::npos; ++polls) {
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, pollMilliseconds) <= 0)
        continue;
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0)
        break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // The leading line break ties the match to the start of a header line, so Proxy-Authorization
    // does not count.
    if (request.find("\r\nAuthorization:") != std::string::npos ||
        request.find("\r\nauthorization:") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex);
      authorization = true;
    }
    (void)!write(connection, unauthorizedAnswer, sizeof unauthorizedAnswer - 1);
    close(connection);
  }
  for (const int connection : held)
    close(connection);
}

}  // namespace sightcheck
