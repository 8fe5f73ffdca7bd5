// Load test of the real server: 64 concurrent keep-alive clients for 10 s
// against /health, then against a state call with a document open. Reports
// requests per second and the worst latency seen. Informational only.
// The durations are fixed so the figures compare from run to run.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;
constexpr auto kDuration = std::chrono::seconds(10);

// Owns one server child from a successful fork until the destructor has stopped and reaped it. The
// benchmarks pass it by reference, since a copy would signal the same pid a second time.
struct ServerProcess {
  pid_t pid = -1;
  std::string addr, token;

  // Learns the address and token from the first line the child prints. If fork or exec fails, the
  // pipe reaches its end with nothing read, both fields stay empty and the result is false.
  bool Start() {
    int fds[2];
    // Both pipe ends close on exec, but the copy dup2 makes as the child's stdout does not inherit
    // that flag and survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(QUILLMORA_SERVER_BIN, QUILLMORA_SERVER_BIN, "-listen", "127.0.0.1:0", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // Read one byte at a time up to the newline or 4096 bytes. The parent has closed its write end
    // first, or a child that died would leave read waiting forever.
    std::string line;
    char c;
    while (line.size() < 4096 && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    // {"addr":"...","token":"..."}
    auto field = [&](const std::string& name) {
      auto p = line.find("\"" + name + "\":\"");
      if (p == std::string::npos) return std::string();
      // Skips the name and the four characters around it: for addr the match is "addr":" and the
      // value starts 8 past p.
      p += name.size() + 4;
      return line.substr(p, line.find('"', p) - p);
    };
    addr = field("addr");
    token = field("token");
    return !addr.empty() && !token.empty();
  }
  ~ServerProcess() {
    // With pid still at -1, kill would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

// Returns a connected socket the caller must close, or -1. Only the first address getaddrinfo
// returns is tried.
int Dial(const std::string& addr) {
  auto colon = addr.rfind(':');
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(addr.substr(0, colon).c_str(), addr.substr(colon + 1).c_str(), &hints, &res) != 0) return -1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  int one = 1;
  // Sends small requests at once instead of holding them for an acknowledgement, which would
  // distort the latencies.
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends req and reads one whole reply (Content-Length framed). False when
// the connection failed.
bool RoundTrip(int fd, const std::string& req, std::string& buf) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE would
  // end the whole benchmark.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  size_t need = std::string::npos;
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (need == std::string::npos) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = buf.find("Content-Length: ");
      // A match beyond the header end lies in the body and does not count.
      if (cl == std::string::npos || cl > end) return false;
      // Total reply length: a header ending at 80 with Content-Length: 15 gives 80 + 4 + 15 = 99
      // bytes. stoul stops at the carriage return.
      need = end + 4 + std::stoul(buf.substr(cl + 16));
    }
    // A complete reply with a status other than 200 also yields false, so RunLoad drops that
    // connection too.
    if (buf.size() >= need) return buf.compare(0, 13, "HTTP/1.1 200 ") == 0;
  }
}

struct LoadResult {
  uint64_t requests = 0;
  uint64_t errors = 0;
  double seconds = 0;
  double worst_ms = 0;
};

LoadResult RunLoad(const ServerProcess& srv, const std::string& req) {
  std::atomic<uint64_t> total{0}, errors{0};
  // Each thread writes only its own slot, so no lock is needed; the slots are read after the
  // joins.
  std::vector<double> worst(kClients, 0);
  const auto t0 = Clock::now();
  const auto until = t0 + kDuration;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&, i] {
      int fd = Dial(srv.addr);
      std::string buf;
      uint64_t mine = 0;
      // The deadline is checked between requests, so one in flight may end after it. The elapsed
      // time is therefore measured after the joins rather than taken as kDuration.
      while (Clock::now() < until) {
        if (fd < 0) {
          errors++;
          fd = Dial(srv.addr);
          continue;
        }
        const auto s = Clock::now();
        bool ok = RoundTrip(fd, req, buf);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
        if (!ok) {
          errors++;
          ::close(fd);
          fd = -1;
          continue;
        }
        worst[static_cast<size_t>(i)] = std::max(worst[static_cast<size_t>(i)], ms);
        mine++;
      }
      if (fd >= 0) ::close(fd);
      // Added once per thread, which keeps the shared counter out of the request loop.
      total += mine;
    });
  }
  for (auto& t : threads) t.join();
  LoadResult r;
  r.requests = total;
  r.errors = errors;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.worst_ms = *std::max_element(worst.begin(), worst.end());
  return r;
}

std::string Post(const ServerProcess& srv, const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: " + srv.addr + "\r\nAuthorization: Bearer " + srv.token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void Report(benchmark::State& state, const LoadResult& r) {
  state.counters["req_per_s"] = static_cast<double>(r.requests) / r.seconds;
  state.counters["worst_ms"] = r.worst_ms;
  state.counters["requests"] = static_cast<double>(r.requests);
  state.counters["errors"] = static_cast<double>(r.errors);
  state.counters["clients"] = kClients;
}

void BM_Health(benchmark::State& state) {
  ServerProcess srv;
  if (!srv.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string req =
      "GET /health HTTP/1.1\r\nHost: " + srv.addr + "\r\nAuthorization: Bearer " + srv.token + "\r\n\r\n";
  LoadResult r;
  for (auto _ : state) r = RunLoad(srv, req);
  Report(state, r);
}

void BM_State(benchmark::State& state) {
  ServerProcess srv;
  if (!srv.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  // A document open, so each state call reads its 512-byte preview.
  char path[] = "/tmp/quillmora_load_XXXXXX";
  int fd = ::mkstemp(path);
  std::string content(64 * 1024, 'a');
  // As 31 is odd, the bytes run through all 256 values before repeating; index 9 gives 279, stored
  // as 23.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 31);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    state.SkipWithError("temp file");
    return;
  }
  ::close(fd);
  int c = Dial(srv.addr);
  std::string buf;
  // The path goes into the JSON unescaped, which works because the mkstemp template holds no
  // quotes or backslashes.
  bool loaded = c >= 0 && RoundTrip(c, Post(srv, std::string("{\"method\":\"QuillmoraLoadFile\",\"args\":[\"") + path + "\",false]}"), buf);
  if (c >= 0) ::close(c);
  if (!loaded) {
    ::unlink(path);
    state.SkipWithError("load failed");
    return;
  }
  const std::string req = Post(srv, R"({"method":"QuillmoraState","args":[]})");
  LoadResult r;
  for (auto _ : state) r = RunLoad(srv, req);
  ::unlink(path);
  Report(state, r);
}

// One iteration is a full timed run of RunLoad. Real time is used because the work happens in
// other threads and the server process while this thread waits.
BENCHMARK(BM_Health)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_State)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
