/*
 * Turns orvcp's command line into a checked Options value, and also holds the usage text and the
 * arithmetic that shares a speed limit among connections. ParseCommandLine takes the command from
 * the first argument and lets CLI11 collect the rest as text. It then runs that text through the
 * small number, size and object name parsers, which the command's own rules follow. Failures come
 * back as false with a message in the error string, and the caller's Options is written only when
 * the whole line was accepted.
 */
#include "cli_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvcp {
namespace {

// Accepts decimal digits only. strtoll by itself would skip leading blanks and take a sign, so the
// first character is tested beforehand: " 5", "+5" and "-5" are refused, and callers never see a
// negative value. The result may be used only after true, because "12x" stores 12 and then returns
// false.
bool ParseWholeNumber(const std::string& text, int64_t* out) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end == text.c_str()) return false;
  *out = value;
  // The whole text must have been consumed, so trailing characters of any kind make it invalid.
  return *end == '\0';
}

// Splits at '/' only. A path that ends in '/' gives an empty name, which ParseObjectName treats as
// having no name to offer.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The service's rule: 3 to 63 of [a-z0-9-], not starting or ending with '-'.
bool IsBucketName(const std::string& name) {
  // The length test must come first, as front() and back() need a non-empty string.
  if (name.size() < 3 || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// The two arguments of a command in the order they are typed, as the usage errors print them.
struct Positional {
  const char* first;
  const char* second;
};

// Which positionals each command takes, for the usage errors.
Positional PositionalNames(Command command) {
  switch (command) {
    case Command::kUpload:
    case Command::kToolUpload:
      return {"FILE", "BUCKET/KEY"};
    case Command::kDownload:
      return {"BUCKET/KEY", "FILE"};
    // The null names must not reach the usage error, which appends them to a string.
    // ParseCommandLine returns for the other commands before it asks, so a new command that takes
    // two arguments needs its own case here.
    default:
      return {nullptr, nullptr};
  }
}

}  // namespace

// Reads digits followed by an optional binary suffix in either case: "8M" gives value 8 and shift
// 20, so 8 << 20 = 8388608. "8MB" is refused, as only "m" and "mib" stand for that unit. The
// output is left untouched on failure.
bool ParseByteSize(const std::string& text, int64_t* out) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Eighteen digits always fit in int64_t, the largest being 999999999999999999. Leading zeros
  // count towards the eighteen.
  if (digits == 0 || digits > 18) return false;
  int64_t value = 0;
  if (!ParseWholeNumber(text.substr(0, digits), &value)) return false;
  std::string suffix = text.substr(digits);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int shift = 0;
  if (suffix.empty() || suffix == "b") {
    shift = 0;
  } else if (suffix == "k" || suffix == "kib") {
    shift = 10;
  } else if (suffix == "m" || suffix == "mib") {
    shift = 20;
  } else if (suffix == "g" || suffix == "gib") {
    shift = 30;
  } else {
    return false;
  }
  // Compares before shifting, since the shifted value could overflow. With shift 30 the largest
  // value allowed is 8589934591, so "8589934592G" is refused.
  if (value > (INT64_MAX >> shift)) return false;
  *out = value << shift;
  return true;
}

// Splits BUCKET/KEY at the first '/', so the key may contain more of them. An empty key, or one
// ending in '/', is completed with the base name of fallbackName: "media/2024/" with "/home/a.mkv"
// becomes bucket "media" and key "2024/a.mkv". An empty fallbackName makes a full key mandatory.
// The output is written only after every check has passed.
bool ParseObjectName(const std::string& text, const std::string& fallbackName, ObjectName* out,
                     std::string* error) {
  std::string rest = text;
  const std::string scheme = "oss://";
  // compare() clamps the length to the text, so input shorter than the scheme is simply unequal.
  if (rest.compare(0, scheme.size(), scheme) == 0) rest = rest.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (!IsBucketName(bucket)) {
    *error = "'" + text + "' does not start with a bucket name (3 to 63 of a-z, 0-9 and '-')";
    return false;
  }
  if (key.empty() || key.back() == '/') {
    std::string base = BaseName(fallbackName);
    if (base.empty()) {
      *error = "'" + text + "' names no object key";
      return false;
    }
    key += base;
  }
  // Tested after the name was appended, so the key cannot be empty here. "bucket//x" is caught at
  // this point, because its key is "/x".
  if (key.front() == '/' || key.front() == '\\') {
    *error = "object key in '" + text + "' must not start with '/' or '\\'";
    return false;
  }
  // Counts bytes, not characters, and includes an appended file name.
  if (key.size() > 1023) {
    *error = "object key in '" + text + "' is longer than 1023 bytes";
    return false;
  }
  out->bucket = bucket;
  out->key = key;
  return true;
}

// Unlike ParseObjectName, this takes the part after the first '/' as it stands: it may be empty,
// which leaves just the bucket, and a trailing '/' gets no file name appended.
bool ParseBucketPrefix(const std::string& text, ObjectName* out, std::string* error) {
  std::string rest = text;
  const std::string scheme = "oss://";
  if (rest.compare(0, scheme.size(), scheme) == 0) rest = rest.substr(scheme.size());
  const size_t slash = rest.find('/');
  ObjectName name;
  name.bucket = rest.substr(0, slash);
  name.key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (!IsBucketName(name.bucket)) {
    *error = "'" + text + "' does not start with a bucket name (3 to 63 of a-z, 0-9 and '-')";
    return false;
  }
  *out = name;
  return true;
}

namespace {

// The text CLI11 gives for an option left without its value starts with the
// option's name: "--limit: 1 required TEXT missing".
std::string MissingValueMessage(const CLI::ArgumentMismatch& e) {
  // "--limit: 1 required TEXT missing" becomes "--limit needs a value". Text that doesn't start
  // with "--" or has no colon is passed on unchanged.
  const std::string text = e.what();
  const size_t colon = text.find(':');
  if (text.compare(0, 2, "--") == 0 && colon != std::string::npos)
    return text.substr(0, colon) + " needs a value";
  return text;
}

}  // namespace

// Works on a local Options and copies it to the caller's at each successful return, so values
// stored before a later check fails are discarded. The order of the steps matters: help and
// version are answered before any value is checked, and the argument count is judged last, once
// the command's options are known to be good.
bool ParseCommandLine(int argc, const char* const* argv, Options* out, std::string* error) {
  Options options;
  if (argc < 2) {
    *error = "no command given";
    return false;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    options.command = Command::kHelp;
    *out = options;
    return true;
  } else if (command == "--version" || command == "-V" || command == "version") {
    options.command = Command::kVersion;
    *out = options;
    return true;
  } else if (command == "uploads") {
    options.command = Command::kUploads;
  } else if (command == "upload") {
    options.command = Command::kUpload;
  } else if (command == "download") {
    options.command = Command::kDownload;
  } else if (command == "tool-upload") {
    options.command = Command::kToolUpload;
  } else if (command == "demo") {
    options.command = Command::kDemo;
  } else {
    *error = "unknown command '" + command + "'";
    return false;
  }

  // Every command takes every option; values arrive as text and are checked
  // below, so each refusal keeps orvcp's own wording.
  CLI::App app;
  // Removes CLI11's built-in help flag, so that -h and --help can be registered below as a plain
  // flag and parsing doesn't end in CLI11's own help handling.
  app.set_help_flag();
  // Arguments CLI11 doesn't know are kept in remaining() rather than thrown as an error, and are
  // sorted out after parsing.
  app.allow_extras();
  app.positionals_at_end(false);
  bool help = false, version = false, quiet = false, json = false;
  std::string limit, perConnection, threads, partSize;
  std::vector<std::string> positionals;
  app.add_flag("-h,--help", help);
  app.add_flag("-V,--version", version);
  app.add_flag("-q,--quiet", quiet);
  app.add_flag("--json", json);
  app.add_flag("--abort", options.abort);
  app.add_flag("-v,--verbose", options.verbose);
  app.add_flag("-f,--force", options.force);
  app.add_flag("--keep", options.keep);
  bool noKeys = false;
  app.add_flag("--no-keys", noKeys);
  auto* endpoint = app.add_option("--endpoint", options.endpoint);
  auto* checkpointDir = app.add_option("--checkpoint-dir", options.checkpointDir);
  auto* limitOption = app.add_option("--limit", limit);
  auto* perConnectionOption = app.add_option("--limit-per-connection", perConnection);
  auto* threadsOption = app.add_option("--threads", threads);
  auto* partSizeOption = app.add_option("--part-size", partSize);
  auto* caFile = app.add_option("--ca-file", options.caFile);
  // A repeated option takes its last value, so "--limit 5 --limit 9" means 9. The positionals are
  // registered after this loop on purpose: under the same policy, the earlier arguments would be
  // dropped.
  for (CLI::Option* option : app.get_options()) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("positionals", positionals);

  std::vector<std::string> args;
  // CLI11's parse() for a vector expects the arguments in reverse order. Stopping at index 2
  // leaves out the program name and the command.
  for (int i = argc - 1; i >= 2; --i) args.emplace_back(argv[i]);
  try {
    app.parse(args);
  } catch (const CLI::ArgumentMismatch& e) {
    *error = MissingValueMessage(e);
    return false;
  } catch (const CLI::ParseError& e) {
    *error = e.what();
    return false;
  }
  if (help || version) {
    // Starts afresh, so options given beside --help or --version have no effect. Help wins when
    // both are present.
    options = Options();
    options.command = help ? Command::kHelp : Command::kVersion;
    *out = options;
    return true;
  }
  // --json takes precedence over --quiet; giving both selects JSON output with resultOnly set.
  options.output = json ? OutputMode::kJson : quiet ? OutputMode::kQuiet : OutputMode::kHuman;
  options.resultOnly = json && quiet;
  for (const std::string& extra : app.remaining()) {
    // Anything longer than a lone '-' that begins with a dash is taken for a mistyped option; the
    // rest joins the positionals and is counted with them.
    if (extra.size() > 1 && extra[0] == '-') {
      *error = "unknown option '" + extra + "'";
      return false;
    }
    positionals.push_back(extra);
  }
  options.keys = !noKeys;
  // count() tells an option that was given empty from one that was left out, which the string
  // alone could not.
  if (endpoint->count() > 0 && options.endpoint.empty()) {
    *error = "--endpoint must not be empty";
    return false;
  }
  if (checkpointDir->count() > 0 && options.checkpointDir.empty()) {
    *error = "--checkpoint-dir must not be empty";
    return false;
  }
  if (caFile->count() > 0 && options.caFile.empty()) {
    *error = "--ca-file must not be empty";
    return false;
  }
  if (limitOption->count() > 0 && perConnectionOption->count() > 0) {
    *error = "--limit and --limit-per-connection do not go together";
    return false;
  }
  // The parse inside the condition also stores the limit. Just the upper bound needs a test, as
  // ParseWholeNumber lets no negative number through.
  if (limitOption->count() > 0 &&
      (!ParseWholeNumber(limit, &options.limitKiB) || options.limitKiB > kMaxLimitKiB)) {
    *error = "--limit takes KiB/s for the whole transfer, 0 (unlimited) to " + std::to_string(kMaxLimitKiB) +
             ", not '" + limit + "'";
    return false;
  }
  if (perConnectionOption->count() > 0) {
    // Shares limitKiB with --limit, which is why the two options exclude each other; limitScope
    // records how the number is to be read.
    if (!ParseWholeNumber(perConnection, &options.limitKiB) || options.limitKiB > kMaxLimitKiB) {
      *error = "--limit-per-connection takes KiB/s per connection, 0 (unlimited) to " +
               std::to_string(kMaxLimitKiB) + ", not '" + perConnection + "'";
      return false;
    }
    options.limitScope = LimitScope::kPerConnection;
  }
  if (threadsOption->count() > 0) {
    int64_t value = 0;
    if (!ParseWholeNumber(threads, &value) || value < 1 || value > kMaxThreads) {
      *error = "--threads takes 1 to " + std::to_string(kMaxThreads) + ", not '" + threads + "'";
      return false;
    }
    // The range was checked on the 64-bit value, so narrowing cannot turn a huge number into an
    // acceptable one.
    options.threads = static_cast<int32_t>(value);
  }
  if (partSizeOption->count() > 0 && (!ParseByteSize(partSize, &options.partSize) ||
                                      options.partSize < kMinPartSize || options.partSize > kMaxPartSize)) {
    *error = "--part-size takes 100K to 5G bytes (suffixes K, M, G), not '" + partSize + "'";
    return false;
  }

  if (options.abort && options.command != Command::kUploads) {
    *error = "--abort goes with 'orvcp uploads' only";
    return false;
  }
  // uploads and demo return from their own branches, before the defaults for threads and part size
  // are filled in.
  if (options.command == Command::kUploads) {
    if (positionals.size() != 1) {
      *error = "uploads needs BUCKET[/PREFIX]";
      if (positionals.size() > 1) *error += ", got an extra '" + positionals[1] + "'";
      return false;
    }
    if (!ParseBucketPrefix(positionals[0], &options.object, error)) return false;
    *out = options;
    return true;
  }
  if (options.command == Command::kDemo) {
    if (!positionals.empty()) {
      *error = "demo takes no arguments, got '" + positionals.front() + "'";
      return false;
    }
    *out = options;
    return true;
  }
  const Positional names = PositionalNames(options.command);
  if (positionals.size() != 2) {
    *error = command + " needs " + names.first + " and " + names.second;
    if (positionals.size() > 2) *error += ", got an extra '" + positionals[2] + "'";
    return false;
  }
  // A download passes no fallback name, so its object key must be complete; an upload offers the
  // local file's name for a missing one.
  if (options.command == Command::kDownload) {
    options.localPath = positionals[1];
    if (!ParseObjectName(positionals[0], std::string(), &options.object, error)) return false;
  } else {
    options.localPath = positionals[0];
    if (!ParseObjectName(positionals[1], options.localPath, &options.object, error)) return false;
  }
  if (options.localPath.empty()) {
    *error = "FILE must not be empty";
    return false;
  }
  // A thread count given on the command line is at least 1, so zero here means the option was
  // absent.
  if (options.threads == 0) options.threads = kDefaultThreads;
  if (options.partSize == 0) options.partSize = kDefaultPartSize;
  *out = options;
  return true;
}

// Zero or less means unlimited and stays 0. Otherwise the total is divided, rounding down: 1000
// KiB/s over 3 connections gives 333 each. The result is raised to at least 1, because 2 over 3
// would round to 0 and lift the limit altogether; the connections together may then exceed the
// total. A connection count below 1 is treated as 1.
int64_t ConnectionLimitKiB(int64_t totalKiB, int32_t connections) {
  if (totalKiB <= 0) return 0;
  return std::max<int64_t>(totalKiB / std::max(connections, 1), 1);
}

// The ranges and defaults are spelled out as text here, whereas ParseCommandLine checks against
// constants such as kMaxThreads and kDefaultPartSize, so a changed constant needs its line here
// changed too.
std::string UsageText() {
  return "Usage:\n"
         "  orvcp upload FILE BUCKET/KEY [options]       resumable multipart upload\n"
         "  orvcp download BUCKET/KEY FILE [options]     resumable ranged download\n"
         "  orvcp tool-upload FILE BUCKET/KEY [options]  upload through ossutil64/ossutil32 beside orvcp\n"
         "  orvcp uploads BUCKET[/PREFIX] [--abort]      list (or abort) unfinished multipart uploads\n"
         "  orvcp demo [--keep] [--verbose]              self-contained demo against a local server\n"
         "  orvcp --help | --version\n"
         "\n"
         "Options:\n"
         "  --endpoint URL        service endpoint (default: $OSS_ENDPOINT, else $ORV_ENDPOINT)\n"
         "  --ca-file FILE        also trust the CA certificates in FILE (PEM) for https, e.g. a\n"
         "                        private server's; this run only (needs root or user namespaces)\n"
         "  --checkpoint-dir DIR  where resumable transfers keep their checkpoints\n"
         "                        (default: $XDG_CACHE_HOME/orvcp or ~/.cache/orvcp)\n"
         "  --limit KIB           speed limit in KiB/s for the whole transfer, shared by its\n"
         "                        connections; 0 = unlimited (default)\n"
         "  --limit-per-connection KIB  the same limit for each connection instead\n"
         "  --threads N           parallel parts, 1 to 64 (default 3)\n"
         "  --part-size B         part size in bytes, suffixes K, M, G (default 8M)\n"
         "  --force               download: replace FILE if it exists\n"
         "  --no-keys             do not read speed keys from the terminal\n"
         "  --verbose             show the library's log lines\n"
         "  -q, --quiet           print errors only\n"
         "  --json                one JSON object per line on stdout: progress, notes and a final\n"
         "                        result line (with --quiet: the result line only)\n"
         "  --abort               uploads: abort every upload listed (their parts are deleted)\n"
         "\n"
         "BUCKET/KEY may start with oss://. A KEY that is empty or ends in '/' takes the file's name.\n"
         "A download into an existing folder keeps the object's base name.\n"
         "\n"
         "Credentials come from the environment, under the names the vendor's tools use:\n"
         "OSS_ACCESS_KEY_ID, OSS_ACCESS_KEY_SECRET, OSS_SESSION_TOKEN (required for uploads,\n"
         "optional for downloads) and OSS_ENDPOINT. They win over orvcp's own names, which are\n"
         "read only when neither OSS_ key variable is set: ORV_ACCESS_KEY_ID,\n"
         "ORV_ACCESS_KEY_SECRET, ORV_SECURITY_TOKEN; a key is never paired across the two sets.\n"
         "The endpoint: --endpoint, else OSS_ENDPOINT, else ORV_ENDPOINT.\n"
         "\n"
         "While a transfer runs: Ctrl-C stops it; the same command run again resumes from the\n"
         "checkpoint. With a terminal on stdin, '+' doubles the limit, '-' halves it, '0' lifts it\n"
         "(SDK transfers only; the tool keeps the limit it was started with).\n"
         "A stopped upload leaves its parts stored on the service until it is resumed or aborted:\n"
         "'orvcp uploads BUCKET' lists such uploads, '--abort' removes them.\n"
         "\n"
         "Exit status: 0 done, 1 failed, 2 bad command line or input, 3 credentials refused\n"
         "(unknown key, wrong secret, bad or expired token), 130 stopped.\n";
}

}  // namespace orvcp
