/*
 * Turns the argument list into one Options value in a single left-to-right pass: the command word
 * first, then options and positionals in any mix. After the pass the two positionals are matched
 * to the command, bucket and key are split out, and numbers not given take their defaults. The
 * work is done on a local copy that reaches *out on success alone, so a failed parse leaves the
 * caller's Options as they were.
 */
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvcp {
namespace {

// The check of the first character turns away what strtoll would let through, such as leading
// blanks, "+5" or "-5". Trailing text is noticed last, after *out has been written: "12x" stores
// 12 and returns false, so callers must go by the result.
bool ParseWholeNumber(const std::string& text, int64_t* out) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end == text.c_str()) return false;
  *out = value;
  return *end == '\0';
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The service's rule: 3 to 63 of [a-z0-9-], not starting or ending with '-'.
bool IsBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    // The casts matter: these functions are undefined for a negative char, which a byte above 127
    // can be.
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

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
    default:
      // The null names must not reach the usage error, which appends them to a string.
      // ParseCommandLine returns for help and demo before it asks; a new command with positionals
      // needs a case above.
      return {nullptr, nullptr};
  }
}

}  // namespace

// Splits the text into leading digits and a suffix, then shifts by the suffix's power of two: "5M"
// gives 5 and "m", so 5 << 20 = 5242880. Signs, blanks and fractions are refused.
bool ParseByteSize(const std::string& text, int64_t* out) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Eighteen digits always fit in 64 bits, so from here only the suffix can push the value over.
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
  // Compared before shifting, because an overflow could not be noticed afterwards. With G the
  // largest number accepted is 8589934591.
  if (value > (INT64_MAX >> shift)) return false;
  *out = value << shift;
  return true;
}

bool ParseObjectName(const std::string& text, const std::string& fallbackName, ObjectName* out,
                     std::string* error) {
  std::string rest = text;
  const std::string scheme = "oss://";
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
    // Downloads pass an empty fallback, so for them a key that is empty or ends in '/' fails here.
    if (base.empty()) {
      *error = "'" + text + "' names no object key";
      return false;
    }
    key += base;
  }
  // The key cannot be empty by now, so front() is valid. "my-bucket//x" is caught here, its key
  // being "/x".
  if (key.front() == '/' || key.front() == '\\') {
    *error = "object key in '" + text + "' must not start with '/' or '\\'";
    return false;
  }
  // Counts bytes, not characters, and includes a base name added above.
  if (key.size() > 1023) {
    *error = "object key in '" + text + "' is longer than 1023 bytes";
    return false;
  }
  out->bucket = bucket;
  out->key = key;
  return true;
}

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

  std::vector<std::string> positionals;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read it again as an option. "--limit -5" therefore complains about the value '-5', not about
    // an unknown option.
    auto takeValue = [&](std::string* value) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *value = argv[++i];
      return true;
    };
    std::string value;
    if (arg == "--help" || arg == "-h") {
      // Help ends the parse at once: later arguments are not looked at, but a mistake before it
      // has already been reported.
      options.command = Command::kHelp;
      *out = options;
      return true;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--force" || arg == "-f") {
      options.force = true;
    } else if (arg == "--no-keys") {
      options.keys = false;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--endpoint") {
      if (!takeValue(&options.endpoint)) return false;
      // An empty string in Options means "not given", so an explicit empty value is refused
      // instead of quietly becoming the default. The same holds for the next two options.
      if (options.endpoint.empty()) {
        *error = "--endpoint must not be empty";
        return false;
      }
    } else if (arg == "--ca-file") {
      if (!takeValue(&options.caFile)) return false;
      if (options.caFile.empty()) {
        *error = "--ca-file must not be empty";
        return false;
      }
    } else if (arg == "--checkpoint-dir") {
      if (!takeValue(&options.checkpointDir)) return false;
      if (options.checkpointDir.empty()) {
        *error = "--checkpoint-dir must not be empty";
        return false;
      }
    } else if (arg == "--limit") {
      if (!takeValue(&value)) return false;
      if (!ParseWholeNumber(value, &options.limitKiB) || options.limitKiB > kMaxLimitKiB) {
        *error = "--limit takes KiB/s per connection, 0 (unlimited) to " + std::to_string(kMaxLimitKiB) +
                 ", not '" + value + "'";
        return false;
      }
    } else if (arg == "--threads") {
      if (!takeValue(&value)) return false;
      int64_t threads = 0;
      // The range is checked on the 64-bit value, before the cast below could cut it down.
      // Refusing 0 keeps it free to mean "not given".
      if (!ParseWholeNumber(value, &threads) || threads < 1 || threads > kMaxThreads) {
        *error = "--threads takes 1 to " + std::to_string(kMaxThreads) + ", not '" + value + "'";
        return false;
      }
      options.threads = static_cast<int32_t>(threads);
    } else if (arg == "--part-size") {
      if (!takeValue(&value)) return false;
      // The lower bound also refuses 0, which stands for "not given" until the defaults are filled
      // in.
      if (!ParseByteSize(value, &options.partSize) || options.partSize < kMinPartSize ||
          options.partSize > kMaxPartSize) {
        *error = "--part-size takes 100K to 5G bytes (suffixes K, M, G), not '" + value + "'";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option '" + arg + "'";
      return false;
    } else {
      // A lone "-" and an empty argument count as positionals too.
      positionals.push_back(arg);
    }
  }

  // Demo leaves before the defaults are filled in, so its threads and partSize stay 0 unless
  // given.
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
  if (options.command == Command::kDownload) {
    options.localPath = positionals[1];
    if (!ParseObjectName(positionals[0], std::string(), &options.object, error)) return false;
  } else {
    // Set first, because the next line uses it to name the object when the key is left open.
    options.localPath = positionals[0];
    if (!ParseObjectName(positionals[1], options.localPath, &options.object, error)) return false;
  }
  if (options.localPath.empty()) {
    *error = std::string(names.first) + " must not be empty";
    return false;
  }
  // Filled in after the loop, so 0 can be told apart from a given value until then.
  if (options.threads == 0) options.threads = kDefaultThreads;
  if (options.partSize == 0) options.partSize = kDefaultPartSize;
  *out = options;
  return true;
}

// The ranges and defaults in this text are typed by hand, so a change to kDefaultThreads,
// kMaxThreads or kDefaultPartSize must be repeated here.
std::string UsageText() {
  return "Usage:\n"
         "  orvcp upload FILE BUCKET/KEY [options]       resumable multipart upload\n"
         "  orvcp download BUCKET/KEY FILE [options]     resumable ranged download\n"
         "  orvcp tool-upload FILE BUCKET/KEY [options]  upload through ossutil64/ossutil32 beside orvcp\n"
         "  orvcp demo [--keep] [--verbose]              self-contained demo against a local server\n"
         "  orvcp --help\n"
         "\n"
         "Options:\n"
         "  --endpoint URL        service endpoint (default: $ORV_ENDPOINT)\n"
         "  --ca-file FILE        also trust the CA certificates in FILE (PEM) for https, e.g. a\n"
         "                        private server's; this run only (needs root or user namespaces)\n"
         "  --checkpoint-dir DIR  where resumable transfers keep their checkpoints\n"
         "                        (default: $XDG_CACHE_HOME/orvcp or ~/.cache/orvcp)\n"
         "  --limit KIB           speed limit in KiB/s per connection (tool-upload: for the whole\n"
         "                        upload); 0 = unlimited (default)\n"
         "  --threads N           parallel parts, 1 to 64 (default 3)\n"
         "  --part-size B         part size in bytes, suffixes K, M, G (default 8M)\n"
         "  --force               download: replace FILE if it exists\n"
         "  --no-keys             do not read speed keys from the terminal\n"
         "  --verbose             show the library's log lines\n"
         "\n"
         "BUCKET/KEY may start with oss://. A KEY that is empty or ends in '/' takes the file's name.\n"
         "A download into an existing folder keeps the object's base name.\n"
         "\n"
         "Credentials come from the environment: ORV_ACCESS_KEY_ID, ORV_ACCESS_KEY_SECRET,\n"
         "ORV_SECURITY_TOKEN (required for uploads, optional for downloads), ORV_ENDPOINT.\n"
         "\n"
         "While a transfer runs: Ctrl-C stops it; the same command run again resumes from the\n"
         "checkpoint. With a terminal on stdin, '+' doubles the limit, '-' halves it, '0' lifts it\n"
         "(SDK transfers only; the tool keeps the limit it was started with).\n"
         "\n"
         "Exit status: 0 done, 1 failed, 2 bad command line, 3 credentials refused, 130 stopped.\n";
}

}  // namespace orvcp
