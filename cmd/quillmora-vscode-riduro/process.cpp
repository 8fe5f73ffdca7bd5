// Process plumbing: the command line, the bearer token and the log line.

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "bridge.h"
#include "quillmora/kit/text.h"

namespace quillmora::riduro {

// Main prints this after Listen has returned, so `addr` is the bound address rather than the
// requested one. The trailing newline ends the record for a reader that takes it line by line.
std::string startupLine(std::string_view addr, std::string_view token) {
  json::Record r;
  r.Add("addr", std::string(addr));
  r.Add("token", std::string(token));
  // Texts always encode (bytes that are not UTF-8 become U+FFFD).
  return json::Encode(json::Value(std::move(r))).value_or(std::string("{}")) + "\n";
}

Result<std::string> randomToken() {
  unsigned char raw[32];
  size_t have = 0;
  // getrandom may return fewer bytes than asked for, so `have` marks where the next call goes on:
  // after 20 bytes it asks for the other 12.
  while (have < sizeof raw) {
    ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::Fail("getrandom: " + kit::ErrnoText(errno));
    }
    have += static_cast<size_t>(n);
  }
  return kit::HexEncode(kit::ByteView(raw, sizeof raw));
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program);
  out += ":\n  -listen string\n    \taddress for the localhost bridge (default \"127.0.0.1:0\")\n";
  return out;
}

// On a fault or a help request `flags` is empty and `err` holds the text the caller prints, with
// exit status 2 or 0. A repeated -listen overwrites the earlier one.
FlagOutcome parseFlags(std::span<const std::string> args, std::string_view program,
                       std::string& err) {
  Flags flags;
  auto fail = [&](std::string message) {
    err = std::move(message) + "\n" + usageText(program);
    return FlagOutcome{std::nullopt, 2};
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view s = args[i];
    // The options end at the first argument that is not one, or after "--".
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;
    }
    std::string_view name = s.substr(dashes);
    // One or two dashes mean the same, so a third one lands in `name` and is refused here, as is
    // "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(s));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-listen=a=b" gives the value "a=b". "-listen=" gives an empty
    // value, which still counts as present below.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "listen") {
      if (name == "help" || name == "h") {
        err = usageText(program);
        return FlagOutcome{std::nullopt, 0};
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, even with a leading dash; advancing `i`
      // keeps it from being parsed as an option.
      value = args[++i];
    }
    flags.listen = std::string(*value);
  }
  return FlagOutcome{std::move(flags), 0};
}

std::string logPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // The stamp takes 20 characters for a four-digit year, so it fits `buf`.
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void logLine(std::string_view message) {
  // One write, so lines from different threads never interleave.
  std::string line = logPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the line, as stderr is itself the place for reporting
    // errors.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quillmora::riduro
