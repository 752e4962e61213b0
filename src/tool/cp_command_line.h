#pragma once

// The tool's cp command line, built so that every value reaches the tool as
// exactly one argument under the Windows argument rules (CommandLineToArgvW),
// which platform::SplitCommandLine applies on every system.

#include <string>

#include "orvmediaupload/OrvUploadConfig.h"

namespace orv {
namespace tool {

// Text to put between two double quotes so that it reads back unchanged: a
// double quote becomes \" and a run of backslashes before a double quote
// (the closing one included) is doubled. Other backslashes stay single.
//   a b      -> a b
//   a"b      -> a\"b
//   C:\dir\  -> C:\dir\\      (the closing quote follows)
//   x\"y     -> x\\\"y
std::string EscapeInsideQuotes(const std::string& value);

// A value as one argument: unchanged when it holds no blank, tab or double
// quote, otherwise quoted and escaped. An empty value becomes "", so that it
// still takes its place: a tool must never have to guess whether the word
// after an option is its value or the next option.
std::string QuoteArgument(const std::string& value);

// The program name follows simpler rules (no escapes at all): it is quoted
// when it holds a blank or a tab. A name that no line can carry, one that is
// empty or holds a double quote, becomes "" so that starting it fails rather
// than starting some other program.
std::string QuoteProgramPath(const std::string& path);

// toolPath cp "filePath" oss://bucket/objectKey [--part-size N ] [--maxupspeed B ] [--parallel T]
//   --checkpoint-dir "dir" -e endpoint -i id -k secret --sts-region region -t token
// (an empty region is written as "")
// The numeric options appear only when they differ from the tool's defaults
// (part size 8388608, no speed limit, 3 threads); the speed is limitSpeed
// KiB/s written in bytes per second.
std::string BuildToolCommandLine(const std::string& toolPath, const OrvUploadConfig& config);

}  // namespace tool
}  // namespace orv
