#pragma once

// A loopback HTTP server for the tests of remotes that need a password or never answer. It binds
// 127.0.0.1 on a port the system picks, serves from a thread of its own, and ends with the object
// or after two minutes, whichever comes first.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace sightcheck {

class HttpStub {
 public:
  enum class Mode {
    unauthorized,  // every request gets 401 with a Basic challenge
    silent,        // connections are accepted and held, and nothing is ever answered
  };

  explicit HttpStub(Mode mode);
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;
  ~HttpStub();

  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Blocks until count connections have been accepted, or a minute has passed; true when they
  // came.
  bool waitForConnections(int count);

  // True when some request carried an Authorization header.
  bool sawAuthorization();

 private:
  void serve();

  Mode mode;
  int listener = -1;
  int port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  int connections = 0;
  bool authorization = false;
  bool stopping = false;
  std::thread server;
};

}  // namespace sightcheck
