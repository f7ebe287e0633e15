//===- WebServer.cpp - The station's page and JSON API over HTTP --------===//

#include "station/WebServer.h"

#include "station/Page.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <thread>

namespace tavorin {

using Json = nlohmann::json;

std::string ListenAddress::hostPort() const {
  // A host containing a colon is an IPv6 address, so it is bracketed: "::1" with port 8080 gives
  // "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Examples: "[::1]:8080" gives host "::1" and port 8080; "localhost:0" gives port 0, which Bind()
// turns into any free port; "fe80::1:80" is refused for want of brackets.
Expected<ListenAddress> ParseListen(const std::string &text) {
  auto bad = [&](const std::string &why) {
    return Problem{"--listen " + text + ": " + why};
  };
  ListenAddress a;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // This refuses a text with no ']' or with nothing after it, and one where ']' is not followed
    // directly by ':'. "[::1]:" passes here and fails below on its empty port.
    if (close == std::string::npos || close + 1 >= text.size() ||
        text[close + 1] != ':')
      return bad("not HOST:PORT ([ADDRESS]:PORT for IPv6)");
    a.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    // The last colon splits host from port. A colon at 0 means there is no host, as in ":8080".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
      return bad("not HOST:PORT");
    a.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (a.host.find(':') != std::string::npos)
      return bad("an IPv6 address is written in brackets: [ADDRESS]:PORT");
  }
  if (a.host.empty())
    return bad("no host");
  // The length limit of five digits keeps stoul from overflowing, and the empty check keeps it
  // from throwing. 0 passes and means any free port.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(portText) > 65535)
    return bad("the port is a number from 1 to 65535 (0: any free port)");
  a.port = static_cast<int>(std::stoul(portText));
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, a.host.c_str(), &v4) == 1)
    a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  else if (::inet_pton(AF_INET6, a.host.c_str(), &v6) == 1)
    a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  else
    a.loopback = a.host == "localhost";
  return a;
}

Expected<std::string> GenerateToken() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps going until all 32 are filled.
  // EINTR is retried, and a zero return counts as a failure.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return Problem{std::string("cannot make a token: getrandom: ") +
                     std::strerror(errno)};
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High nibble first: byte 0x3c gives "3c", so the token is 64 characters.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool SameToken(const std::string &given, const std::string &token) {
  // An empty token never matches, so an unset token lets no request through.
  if (token.empty())
    return false;
  // The loop always runs over the full token length. A length mismatch sets diff up front, and
  // bytes past the end of `given` are compared against 0.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^
                                       (i < given.size() ? given[i] : 0));
  return diff == 0;
}

struct WebServer::Impl {
  Station &station;
  StationLog &log;
  ListenAddress address;
  std::string token;
  httplib::Server server;
  // Stop() sets `closing`, and the event-stream threads read it.
  std::atomic<bool> closing{false};
  // Bind() sets `port` to the port actually bound, and hostAllowed() compares against it.
  int port = 0;

  Impl(Station &s, StationLog &l, ListenAddress a, std::string t)
      : station(s), log(l), address(std::move(a)), token(std::move(t)) {}

  static void json(httplib::Response &res, int status, const Json &body) {
    res.status = status;
    // The replace handler keeps invalid UTF-8 in a message or card field from making dump() throw.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) +
                        "\n",
                    "application/json");
  }
  static void error(httplib::Response &res, int status,
                    const std::string &message) {
    json(res, status, Json{{"error", message}});
  }

  bool hostAllowed(const httplib::Request &req) const {
    if (!address.loopback)
      return true; // every request carries the token instead
    std::string host = req.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port);
    for (const std::string &name : {address.hostPort(), "127.0.0.1" + suffix,
                                    "localhost" + suffix, "[::1]" + suffix})
      if (host == name)
        return true;
    return false;
  }

  bool carriesToken(const httplib::Request &req, bool headerOnly) const {
    if (SameToken(req.get_header_value("X-Tavorin-Token"), token))
      return true;
    // An EventSource and a download link cannot set a header; they only
    // read, so the query may carry the token for them.
    return !headerOnly && SameToken(req.get_param_value("token"), token);
  }

  // A browser names the page an action came from; one from elsewhere is
  // turned away even if it somehow holds the token.
  bool sameOrigin(const httplib::Request &req) const {
    if (!req.has_header("Origin"))
      return true;
    std::string origin = req.get_header_value("Origin");
    return origin == "http://" + req.get_header_value("Host");
  }

  void routes() {
    server.set_default_headers(
        {{"Cache-Control", "no-store"},
         {"X-Content-Type-Options", "nosniff"},
         {"X-Frame-Options", "DENY"},
         {"Referrer-Policy", "no-referrer"},
         {"Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; "
          "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
          "form-action 'none'; frame-ancestors 'none'"}});
    // Checks run in this order: Host first, then the method for /api/ paths, then origin and
    // header token for every POST, and the token for /api/ GETs only off loopback. The page, its
    // CSS and its script need no token on any address.
    server.set_pre_routing_handler(
        [this](const httplib::Request &req, httplib::Response &res) {
          if (!hostAllowed(req)) {
            error(res, 403, "this station answers only to its own address");
            return httplib::Server::HandlerResponse::Handled;
          }
          // rfind from position 0 is a prefix test.
          const bool api = req.path.rfind("/api/", 0) == 0;
          if (api && req.method != "GET" && req.method != "POST") {
            error(res, 405, "only GET and POST");
            return httplib::Server::HandlerResponse::Handled;
          }
          if (req.method == "POST") {
            if (!sameOrigin(req)) {
              error(res, 403, "an action from another origin");
              return httplib::Server::HandlerResponse::Handled;
            }
            if (!carriesToken(req, true)) {
              error(res, 401,
                    "an action needs the station's token in the "
                    "X-Tavorin-Token header");
              return httplib::Server::HandlerResponse::Handled;
            }
          } else if (api && !address.loopback && !carriesToken(req, false)) {
            error(res, 401, "this station needs its token");
            return httplib::Server::HandlerResponse::Handled;
          }
          return httplib::Server::HandlerResponse::Unhandled;
        });

    server.Get("/", [this](const httplib::Request &, httplib::Response &res) {
      std::string page = kPageHtml;
      size_t at = page.find("{{TOKEN}}");
      // Hexadecimal, so it needs no escaping inside the attribute.
      if (at != std::string::npos)
        page.replace(at, 9, address.loopback ? token : std::string());
      res.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/station.css",
               [](const httplib::Request &, httplib::Response &res) {
                 res.set_content(kPageCss, "text/css; charset=utf-8");
               });
    server.Get(
        "/station.js", [](const httplib::Request &, httplib::Response &res) {
          res.set_content(kPageJs, "application/javascript; charset=utf-8");
        });

    server.Get(
        "/api/cards", [this](const httplib::Request &, httplib::Response &res) {
          res.set_content(station.CardsJson() + "\n", "application/json");
        });
    server.Get("/api/images", [this](const httplib::Request &,
                                     httplib::Response &res) {
      res.set_content(station.ImagesJson() + "\n", "application/json");
    });
    // The id is one path segment with no slash, taken from the first capture group.
    server.Post(R"(/api/cards/([^/]+)/fuse)",
                [this](const httplib::Request &req, httplib::Response &res) {
                  const std::string id = req.matches[1];
                  switch (station.Fuse(id)) {
                  case FuseAnswer::Started:
                    return json(res, 202, Json{{"started", {id}}});
                  case FuseAnswer::Unknown:
                    return error(res, 404, "no such card (taken out?)");
                  case FuseAnswer::Busy:
                    return error(res, 409, "this card is being fused");
                  case FuseAnswer::Stopping:
                    return error(res, 503, "the station is stopping");
                  }
                });
    server.Post("/api/fuse-all",
                [this](const httplib::Request &, httplib::Response &res) {
                  // Stopping is checked first so that nothing new is started. Whatever FuseAll()
                  // returns is sent as "started".
                  if (station.Stopping())
                    return error(res, 503, "the station is stopping");
                  json(res, 202, Json{{"started", station.FuseAll()}});
                });
    server.Get("/api/log", [this](const httplib::Request &req,
                                  httplib::Response &res) {
      std::string format =
          req.has_param("format") ? req.get_param_value("format") : "json";
      if (format != "json" && format != "csv")
        return error(res, 400, "format is json or csv");
      // Every request reads the whole log from the database.
      Expected<std::vector<LogEntry>> entries = log.All();
      if (!entries)
        return error(res, 500, entries.error());
      if (format == "csv") {
        res.set_header("Content-Disposition",
                       "attachment; filename=\"station-log.csv\"");
        res.set_content(LogCsv(*entries), "text/csv; charset=utf-8");
      } else {
        res.set_content(LogJson(*entries), "application/json");
      }
    });
    server.Get("/api/events", [this](const httplib::Request &,
                                     httplib::Response &res) {
      // Each connection has its own counter of the last state it sent. It is shared into the
      // provider lambda, which httplib calls again for each chunk, and it starts at 0.
      auto seen = std::make_shared<uint64_t>(0);
      res.set_chunked_content_provider(
          "text/event-stream", [this, seen](size_t, httplib::DataSink &sink) {
            // `closing` is checked both before and after the wait, so after Stop() a stream ends
            // once its current wait returns.
            if (closing)
              return false;
            uint64_t now =
                station.WaitForChange(*seen, std::chrono::milliseconds(10000));
            if (closing)
              return false;
            std::string message;
            if (now == *seen) {
              // An unchanged value sends a line starting with ':', which EventSource ignores as a
              // comment. It keeps an idle connection open.
              message = ": still here\n\n";
            } else {
              *seen = now;
              message =
                  "retry: 1000\nevent: state\ndata: " + station.CardsJson() +
                  "\n\n";
            }
            // The write fails once the client has gone, and returning false ends this stream.
            if (!sink.write(message.data(), message.size()))
              return false;
            // Progress of many cards is sent a few times a second, not
            // once per chunk of each.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return true;
          });
    });
  }
};

WebServer::WebServer(Station &station, StationLog &log, ListenAddress address,
                     std::string token)
    : impl_(std::make_unique<Impl>(station, log, std::move(address),
                                   std::move(token))) {
  // httplib's default also sets SO_REUSEPORT, which lets a second station
  // share a port that is in use instead of being refused.
  impl_->server.set_socket_options([](socket_t sock) {
    // This replaces httplib's socket setup with SO_REUSEADDR alone, so a port another station
    // holds makes Bind() fail.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // No request of the API has a body worth reading; a large one would only
  // be held in memory.
  impl_->server.set_payload_max_length(64 * 1024);
  // Each open page holds one connection for its live updates.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Routes are registered here, before Bind() and Run() can serve a request.
  impl_->routes();
}

WebServer::~WebServer() { Stop(); }

Expected<int> WebServer::Bind() {
  const ListenAddress &a = impl_->address;
  // bind_to_any_port returns the chosen port or a negative value. bind_to_port returns a bool,
  // mapped here to the requested port or -1.
  int port = a.port == 0
                 ? impl_->server.bind_to_any_port(a.host)
                 : (impl_->server.bind_to_port(a.host, a.port) ? a.port : -1);
  if (port <= 0)
    return Problem{"--listen " + a.hostPort() +
                   ": cannot listen there (address in use, or not one of "
                   "this machine's)"};
  impl_->port = port;
  // The address's port is updated too, so hostPort() and the Host check name the real port after a
  // bind to port 0.
  impl_->address.port = port;
  return port;
}

// This blocks in httplib's accept loop until Stop() is called.
void WebServer::Run() { impl_->server.listen_after_bind(); }

void WebServer::Stop() {
  // `closing` is set before stop(), so event streams that wake afterwards end instead of writing
  // again.
  impl_->closing = true;
  impl_->server.stop();
}

} // namespace tavorin
