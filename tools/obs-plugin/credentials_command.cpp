/*
 * Runs a command without a shell and reads access credentials from the JSON it prints. A command
 * text can first be split into arguments; these are spawned in a process group of their own with a
 * pipe as output. The pipe is drained under a size limit, a deadline and a cancel check, then the
 * group is killed. The output is parsed only if the command exited with status 0. The public
 * functions report failure by returning false with a message in error, and fill their result only
 * on success.
 */
#include "credentials_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "unique_fd.h"

extern char** environ;

namespace orvobs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kPollSlice = std::chrono::milliseconds(100);

// "2030-01-02T03:04:05Z", with optional fractional seconds.
bool ParseUtcTime(const std::string& text, int64_t* out) {
  int year, month, day, hour, minute, second, consumed = 0;
  // %n stores how many characters were read and does not count towards the six. Requiring 19
  // enforces full width: "2030-1-2T3:4:5" yields six numbers too but stops at 14.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &consumed) != 6 ||
      consumed != 19)
    return false;
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return false;
  }
  if (at + 1 != text.size() || text[at] != 'Z') return false;
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // midnight of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *out = static_cast<int64_t>(::timegm(&tm));
  return true;
}

// A missing field, one that is not a string and an empty string all count as absent, and out then
// keeps its old value.
bool TakeText(const json& doc, const char* name, std::string* out) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return false;
  *out = it->get<std::string>();
  return true;
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended abnormally";
}

}  // namespace

// A word may mix quoted and bare parts: x"y z" gives the single argument xy z. Variables and
// wildcards are not expanded and stay as plain text.
bool SplitCommandLine(const std::string& text, std::vector<std::string>* argv, std::string* error) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes a backslash escapes only a quote or another backslash. Before other
      // characters, and outside quotes, it is kept as text.
      if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
        word += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      // inWord and not the length of word marks an argument, so "" yields an empty one while a run
      // of spaces yields none.
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == '\n' || c == '\r' || c == '\0') {
      *error = "the command holds a line break or a zero byte";
      return false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) {
    *error = "the command has a '\"' without its closing '\"'";
    return false;
  }
  if (inWord) out.push_back(word);
  if (out.empty()) {
    *error = "the command is empty";
    return false;
  }
  *argv = std::move(out);
  return true;
}

bool ParseCredentialsOutput(const std::string& text, Credentials* out, std::string* error) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "the credentials command printed no JSON object";
    return false;
  }
  auto nested = doc.find("Credentials");
  // The fields may sit under "Credentials" or at the top level. This is a reference into doc, so
  // doc has to live as long as it is used.
  const json& fields = nested != doc.end() && nested->is_object() ? *nested : doc;
  Credentials c;
  if (!TakeText(fields, "AccessKeyId", &c.accessKeyId) ||
      !TakeText(fields, "AccessKeySecret", &c.accessKeySecret) ||
      !TakeText(fields, "SecurityToken", &c.securityToken)) {
    *error = "the credentials command's JSON lacks AccessKeyId, AccessKeySecret or SecurityToken";
    return false;
  }
  // Expiration is optional, and without it expiresAt keeps its initial value. If it is present but
  // malformed, the whole output is refused.
  auto expiration = fields.find("Expiration");
  if (expiration != fields.end()) {
    if (!expiration->is_string() || !ParseUtcTime(expiration->get<std::string>(), &c.expiresAt)) {
      *error = "the credentials command's Expiration is not a UTC time such as 2030-01-02T03:04:05Z";
      return false;
    }
  }
  *out = std::move(c);
  return true;
}

bool RunCredentialsCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const std::function<bool()>& cancelled, Credentials* out, std::string* error) {
  if (argv.empty()) {
    *error = "the credentials command is empty";
    return false;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of other programs the host may start meanwhile. The copy
  // that dup2 makes at descriptor 1 does not carry the flag, so the command keeps its output.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe for the credentials command: ") + std::strerror(errno);
    return false;
  }
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The child runs these actions in the order they are added, so the write end has to be copied to
  // 1 before closefrom closes everything from 3 up.
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // The host's other descriptors (sockets, files) are none of the command's business.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Group 0 makes the command the leader of a new group whose id is pid. The kill of -pid below
  // relies on this to reach the children that stay in the group.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // The host may ignore SIGPIPE or others; the command starts with defaults.
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) {
    *error = "cannot start the credentials command " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  // The host's own copy would keep the pipe open, and read would then not report the end of the
  // output.
  writeEnd.Reset();

  auto deadline = Clock::now() + timeout;
  std::string output;
  std::string failure;
  int status = 0;
  bool exited = false, eof = false;
  // Reads until the output closes, or until the command has exited and its
  // output holds nothing more: a child it left running may keep the pipe
  // open for ever.
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  while (!eof && failure.empty()) {
    // Holds an exit seen in an earlier round, so after the exit is noticed the pipe is read again
    // before an empty one ends the loop. Output written just before the exit is thus not lost.
    bool wasExited = exited;
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    char buffer[4096];
    ssize_t n = ::read(readEnd.get(), buffer, sizeof(buffer));
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
      // The deadline is not looked at while data keeps coming, so this limit is what stops a
      // command that prints without pause.
      if (output.size() > kMaxCredentialsOutput) failure = "the credentials command printed more than 64 KiB";
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      failure = std::string("cannot read the credentials command's output: ") + std::strerror(errno);
      break;
    }
    // Empty for now; after an exit seen before this read, nothing more comes.
    if (wasExited) break;
    if (cancelled && cancelled()) {
      failure = "the credentials command was stopped";
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      failure = "the credentials command did not finish within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
      break;
    }
    // Close to the deadline the wait shrinks. The 1 added below keeps a remainder under a
    // millisecond from becoming a zero wait and a busy loop.
    auto slice = std::min<Clock::duration>(kPollSlice, deadline - now);
    pollfd p{readEnd.get(), POLLIN, 0};
    // Short slices: the exit of the command is noticed by waitpid above.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
    ::poll(&p, 1, std::min(ms + 1, 20));
  }
  // Done or being ended: the whole group goes, so nothing it started lingers.
  while (failure.empty() && !exited && Clock::now() < deadline && !(cancelled && cancelled())) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
    } else {
      ::usleep(10000);
    }
  }
  ::kill(-pid, SIGKILL);
  // The kill comes first, so this blocking wait ends soon; it also collects the exit status, so no
  // zombie stays behind. A failure text set earlier is kept.
  if (!exited) {
    ::waitpid(pid, &status, 0);
    if (failure.empty())
      failure = cancelled && cancelled()
                    ? "the credentials command was stopped"
                    : "the credentials command closed its output but did not exit in time";
  }
  if (!failure.empty()) {
    *error = failure;
    return false;
  }
  // Output of a command that failed is dropped, even when it is valid JSON.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "the credentials command " + ExitText(status);
    return false;
  }
  return ParseCredentialsOutput(output, out, error);
}

}  // namespace orvobs
