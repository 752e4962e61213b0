/*
 * Turns the arguments of a cp command into CpOptions or a reason for refusing them.
 * ParseCpOptions() checks the command word, takes source and destination from fixed places and
 * then walks the options: FindOption() maps a spelling to a Field, and Store() converts and keeps
 * the value. Results gather in a local copy that is handed over only on success, so a failed parse
 * leaves *options untouched.
 */
#include "cp_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace orv {
namespace ossutil {
namespace {

// One value per setting, not per spelling: "-e" and "--endpoint" both lead to kEndpoint.
enum class Field {
  kPartSize,
  kMaxUpSpeed,
  kParallel,
  kCheckpointDir,
  kEndpoint,
  kAccessKeyId,
  kAccessKeySecret,
  kStsRegion,
  kSecurityToken,
};

struct OptionName {
  const char* name;
  Field field;
};

// A new option needs a row here, a case in Store() and a line in CpUsage(); a new spelling of an
// old one needs no new case.
const OptionName kOptions[] = {
    {"--part-size", Field::kPartSize},
    {"--maxupspeed", Field::kMaxUpSpeed},
    {"--parallel", Field::kParallel},
    {"--checkpoint-dir", Field::kCheckpointDir},
    {"-e", Field::kEndpoint},
    {"--endpoint", Field::kEndpoint},
    {"-i", Field::kAccessKeyId},
    {"--access-key-id", Field::kAccessKeyId},
    {"-k", Field::kAccessKeySecret},
    {"--access-key-secret", Field::kAccessKeySecret},
    {"--sts-region", Field::kStsRegion},
    {"-t", Field::kSecurityToken},
    {"--sts-token", Field::kSecurityToken},
};

// Matches the whole argument exactly, with no abbreviations. The result points into the constant
// table, so it stays valid; nullptr means unknown.
const OptionName* FindOption(const std::string& arg) {
  for (const OptionName& option : kOptions) {
    if (arg == option.name) return &option;
  }
  return nullptr;
}

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// A command word worth repeating in an error: short and plain lower-case, so
// that a credential shifted into the command's place is never printed.
bool IsPlainWord(const std::string& arg) {
  if (arg.empty() || arg.size() > 16) return false;
  for (char c : arg) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Accepts a decimal number only if it fills the text to its end: "5k" fails at the "k" and an
// empty text fails too, while strtoll itself lets leading blanks and a sign pass. *value is
// written only on success.
bool ParseInteger(const std::string& name, const std::string& text, int64_t minimum, int64_t maximum,
                  int64_t* value, std::string* error) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  if (text.empty() || *end != '\0' || end == begin || errno == ERANGE || parsed < minimum ||
      parsed > maximum) {
    *error = name + " needs a whole number from " + std::to_string(minimum) + " to " +
             std::to_string(maximum) + ", not \"" + text + "\"";
    return false;
  }
  *value = parsed;
  return true;
}

// Plain assignment, so the last of several wins: "--parallel 2 --parallel 5" leaves 5. Text values
// are taken as they are, empty ones included.
bool Store(const OptionName& option, const std::string& value, CpOptions* options, std::string* error) {
  int64_t number = 0;
  switch (option.field) {
    case Field::kPartSize:
      if (!ParseInteger(option.name, value, 1, INT64_MAX, &number, error)) return false;
      options->partSize = number;
      return true;
    case Field::kMaxUpSpeed:
      // Zero is allowed here, unlike for the part size, because it stands for no limit.
      if (!ParseInteger(option.name, value, 0, INT64_MAX, &number, error)) return false;
      options->maxUpSpeed = number;
      return true;
    case Field::kParallel:
      // The upper bound also keeps the cast to int below from losing anything.
      if (!ParseInteger(option.name, value, 1, 1000, &number, error)) return false;
      options->parallel = static_cast<int>(number);
      return true;
    case Field::kCheckpointDir:
      options->checkpointDir = value;
      return true;
    case Field::kEndpoint:
      options->endpoint = value;
      return true;
    case Field::kAccessKeyId:
      options->accessKeyId = value;
      return true;
    case Field::kAccessKeySecret:
      options->accessKeySecret = value;
      return true;
    case Field::kStsRegion:
      options->stsRegion = value;
      return true;
    case Field::kSecurityToken:
      options->securityToken = value;
      return true;
  }
  return false;
}

bool SplitDestination(const std::string& url, const std::string& source, CpOptions* options,
                      std::string* error) {
  const std::string scheme = "oss://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    *error = "the destination must be oss://bucket/key, not \"" + url + "\"";
    return false;
  }
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  // Without a slash find() returns npos, and substr then takes all of the rest as the bucket.
  options->bucket = rest.substr(0, slash);
  options->key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (options->bucket.empty()) {
    *error = "the destination \"" + url + "\" names no bucket";
    return false;
  }
  if (options->key.empty() || options->key.back() == '/') {
    const size_t cut = source.find_last_of('/');
    const std::string name = cut == std::string::npos ? source : source.substr(cut + 1);
    // Happens for a source ending in a slash, which leaves nothing to name the object by.
    if (name.empty()) {
      *error = "the destination \"" + url + "\" names no object and the source no file name";
      return false;
    }
    options->key += name;
  }
  return true;
}

}  // namespace

bool ParseCpOptions(const std::vector<std::string>& args, CpOptions* options, std::string* error) {
  CpOptions parsed;
  if (args.empty()) {
    *error = "no command given; the only command is cp";
    return false;
  }
  if (IsHelp(args[0])) {
    options->help = true;
    return true;
  }
  if (args[0] != "cp") {
    *error = IsPlainWord(args[0]) ? "unknown command \"" + args[0] + "\"; the only command is cp"
                                  : "unknown command; the only command is cp";
    return false;
  }
  if (args.size() < 3) {
    *error = "cp needs exactly a local file and an oss://bucket/key destination";
    return false;
  }
  // The two paths and every option's value are read by their place alone:
  // a file named "-h" or a secret "--help" is a value like any other.
  parsed.source = args[1];
  if (parsed.source.empty()) {
    *error = "the local file name is empty";
    return false;
  }
  // Needs parsed.source set first, since the key may borrow its file name.
  if (!SplitDestination(args[2], parsed.source, &parsed, error)) return false;
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Does not end the walk, so a mistake in a later option is still reported instead of the help.
    if (IsHelp(arg)) {
      parsed.help = true;
      continue;
    }
    const OptionName* option = FindOption(arg);
    std::string value;
    if (option != nullptr) {
      if (i + 1 >= args.size()) {
        *error = std::string(option->name) + " needs a value";
        return false;
      }
      // Steps over the value so that it is not read as an option: with "-k" at index 3 the value
      // is index 4 and the next round starts at 5.
      value = args[++i];
    } else if (arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
      option = FindOption(arg.substr(0, arg.find('=')));
      // The message repeats only the part before the "=", as the value might be a secret.
      if (option == nullptr) {
        *error = "unknown option " + arg.substr(0, arg.find('='));
        return false;
      }
      // Cut at the first "=", so the value may hold more of them: "--endpoint=a=b" gives "a=b".
      value = arg.substr(arg.find('=') + 1);
    } else if (arg.size() > 1 && arg[0] == '-' && arg.size() <= 32) {
      *error = "unknown option " + arg;
      // Only a short argument with a leading dash is echoed. Anything else is reported by its
      // position, counted from 1 with the command word included, so a misplaced long token is not
      // printed.
      return false;
    } else {
      *error = "cp takes one local file and one destination; argument " + std::to_string(i + 1) +
               " is neither an option nor its value";
      return false;
    }
    // option is not null here, because each branch that found none has returned.
    if (!Store(*option, value, &parsed, error)) return false;
  }
  // Comes before the checks for required values, so help needs neither endpoint nor credentials.
  if (parsed.help) {
    *options = parsed;
    return true;
  }

  // An option given with an empty value counts as missing here, just like one left out.
  if (parsed.endpoint.empty()) {
    *error = "no endpoint: give -e";
    return false;
  }
  if (parsed.accessKeyId.empty() || parsed.accessKeySecret.empty()) {
    *error = "no credentials: give -i and -k";
    return false;
  }
  *options = parsed;
  return true;
}

// The defaults for part size and parallel are written out in this text, not read from CpOptions,
// so a change there has to be repeated here.
std::string CpUsage(const std::string& program) {
  return "Usage: " + program +
         " cp LOCAL_FILE oss://BUCKET/KEY -e ENDPOINT -i KEY_ID -k KEY_SECRET [options]\n"
         "\n"
         "Uploads one local file to one object, in parts, resuming from a checkpoint when one is\n"
         "given. A stand-in for the vendor's command-line tool with the cp options the tool upload\n"
         "task uses; it prints a progress statement at least once a second, a line of success when\n"
         "the upload is complete, and the service's error code when it fails.\n"
         "\n"
         "Options:\n"
         "  -e, --endpoint URL        service endpoint; without a scheme https is used\n"
         "  -i, --access-key-id ID    access key id\n"
         "  -k, --access-key-secret S access key secret (never printed)\n"
         "  -t, --sts-token TOKEN     security token of temporary credentials (never printed)\n"
         "  --sts-region REGION       accepted and ignored (requests are signed without a region)\n"
         "  --part-size BYTES         part size (default 8388608)\n"
         "  --parallel N              parts uploaded at once (default 3)\n"
         "  --maxupspeed BYTES        upper limit of the whole upload in bytes per second (0: none)\n"
         "  --checkpoint-dir DIR      folder for the checkpoint that lets a new run resume\n"
         "  -h, --help                show this text\n"
         "\n"
         "The local file, the destination and each option's value are taken by their place, whatever\n"
         "they look like: write an empty value as \"\".\n"
         "Exit status: 0 on success, 1 when the upload failed, 2 for a bad command line.\n";
}

}  // namespace ossutil
}  // namespace orv
