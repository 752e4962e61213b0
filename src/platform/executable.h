#pragma once

// Where the running program lives and which build of a helper program suits
// the system, for finding the command-line tool beside the host executable.

#include <string>
#include <vector>

namespace orv {
namespace platform {

// Full path of the running program's executable; empty when it cannot be
// found or decoded.
std::wstring HostExecutablePath();

// Separator between a folder and a name in HostExecutablePath().
extern const wchar_t kPathSeparator;
// The same separator as narrow text, for paths built after conversion.
extern const char kNarrowPathSeparator[];
// What follows a program's base name on disk: ".exe" on Windows, "" elsewhere.
extern const char kExecutableSuffix[];

// The running program's arguments as UTF-8, its name first, from what main
// was given. POSIX hands them over as they are. Windows hands main its line
// in the ANSI code page, which cannot hold most characters (an emoji, Chinese
// text under a Western code page), so there the wide command line is read
// and split by SplitCommandLine's rules instead. Returns false when an
// argument is no text (a lone UTF-16 surrogate).
bool ProgramArguments(int argc, char** argv, std::vector<std::string>* out);

// True when the 64-bit build of a helper program is the one to start. On
// Windows: always in a 64-bit process, and in a 32-bit one the WOW64 probe
// (a 32-bit process on 64-bit Windows); where no WOW64 exists it answers
// whether the operating system itself is 64-bit.
bool PreferSixtyFourBitHelper();

}  // namespace platform
}  // namespace orv
