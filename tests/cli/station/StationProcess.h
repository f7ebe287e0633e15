//===- StationProcess.h - tavorin station run as the operator runs it ----===//

#ifndef TAVORIN_TESTS_STATION_STATIONPROCESS_H
#define TAVORIN_TESTS_STATION_STATIONPROCESS_H

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace station_test {

/// The real program with its arguments; stdout is read until it names the
/// address it serves, stderr goes to a file the test can read.
class StationProcess {
public:
  StationProcess(const std::vector<std::string> &args,
                 const std::string &errFile) {
    std::vector<std::string> all = {TAVORIN_BINARY, "station"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~StationProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      ::close(out_);
  }

  /// The port it serves on, once it says so; 0 when it ended first (its
  /// exit status is then exitStatus()).
  int WaitForPort(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      size_t at = out_text_.find("station: http://");
      size_t eol = at == std::string::npos ? at : out_text_.find('\n', at);
      if (eol != std::string::npos) {
        size_t colon = out_text_.rfind(':', eol);
        return std::atoi(out_text_.c_str() + colon + 1);
      }
      pollfd fd = {out_, POLLIN, 0};
      if (::poll(&fd, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0)
          return 0;
        out_text_.append(buf, static_cast<size_t>(n));
      }
    }
    return 0;
  }

  /// Everything it printed on stdout so far.
  const std::string &Out() {
    char buf[4096];
    pollfd fd = {out_, POLLIN, 0};
    while (::poll(&fd, 1, 0) > 0) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0)
        break;
      out_text_.append(buf, static_cast<size_t>(n));
    }
    return out_text_;
  }

  /// The token it printed.
  std::string Token() {
    const std::string &out = Out();
    size_t at = out.find("token for POST requests: ");
    if (at != std::string::npos) {
      at += 25;
      return out.substr(at, out.find('\n', at) - at);
    }
    at = out.find("#token=");
    if (at == std::string::npos)
      return "";
    at += 7;
    return out.substr(at, out.find(' ', at) - at);
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  /// Waits for it to end; its exit status, or -1 on a timeout (it is then
  /// killed).
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string out_text_;
};

/// GET a JSON document; null when the request failed.
inline nlohmann::json GetJson(httplib::Client &client, const std::string &path,
                              const httplib::Headers &headers = {}) {
  auto res = client.Get(path.c_str(), headers);
  if (!res || res->status != 200)
    return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

/// The card whose path ends with `suffix`, from /api/cards.
inline nlohmann::json CardAt(const nlohmann::json &cards,
                             const std::string &suffix) {
  if (!cards.is_object())
    return nullptr;
  for (const nlohmann::json &c : cards["cards"]) {
    std::string path = c["path"];
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      return c;
  }
  return nullptr;
}

/// Polls /api/cards until `done` holds for it, or the timeout passes.
template <typename Pred>
nlohmann::json
WaitForCards(httplib::Client &client, Pred done,
             std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  nlohmann::json cards;
  while (std::chrono::steady_clock::now() < end) {
    cards = GetJson(client, "/api/cards");
    if (cards.is_object() && done(cards))
      return cards;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cards;
}

} // namespace station_test

#endif // TAVORIN_TESTS_STATION_STATIONPROCESS_H
