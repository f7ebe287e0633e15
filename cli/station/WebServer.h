//===- WebServer.h - The station's page and JSON API over HTTP ----------===//
//
// Served by cpp-httplib on one address. Reading (the page, the cards, the
// log, the live updates) needs no token on a loopback address; acting does,
// always: a POST must carry the token in the X-Tavorin-Token header. A
// browser sends that header to another origin only after a preflight this
// server never answers, so another site cannot make the operator's browser
// fuse a card. On a loopback address the Host header must name the station
// itself (a DNS name rebound to 127.0.0.1 gets nothing), and the page
// carries the token; on any other address every request needs the token,
// and the page asks for it (or takes it from the address's #token=).
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_STATION_WEBSERVER_H
#define TAVORIN_CLI_STATION_WEBSERVER_H

#include "support/Expected.h"
#include "station/Station.h"
#include "station/StationLog.h"

#include <atomic>
#include <memory>
#include <string>

namespace tavorin {

struct ListenAddress {
  std::string host; // as given, without brackets
  int port = 0;
  bool loopback = false;
  /// "127.0.0.1:8080", "[::1]:8080": how a URL names it.
  std::string hostPort() const;
};

/// HOST:PORT, [V6]:PORT; the port from 1 to 65535, in decimal digits.
Expected<ListenAddress> ParseListen(const std::string &text);

/// 32 random bytes from getrandom(), as hexadecimal.
Expected<std::string> GenerateToken();

/// Compares in time that does not depend on where they differ.
bool SameToken(const std::string &given, const std::string &token);

class WebServer {
public:
  WebServer(Station &station, StationLog &log, ListenAddress address,
            std::string token);
  ~WebServer();
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  /// Binds the address; the port actually bound (for port 0) or why not.
  Expected<int> Bind();
  /// Serves until Stop(); call on a thread of its own.
  void Run();
  void Stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace tavorin

#endif // TAVORIN_CLI_STATION_WEBSERVER_H
