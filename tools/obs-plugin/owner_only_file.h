// Small files of the plugin that hold its state or a user's credentials, and
// the folder they live in. One implementation per system.
#pragma once

#include <string>

namespace orvobs {

// Replaces path with text so that a reader sees the old file or the new one,
// never a mix, and only this user can read it (mode 0600). The temporary file
// <path>.tmp is created exclusively and never through a link: whatever stands
// there (the rest of a crash, a planted link) is removed first, and a link
// planted again in between makes the save fail instead of writing through it.
bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& text, std::string* error);

// Reads at most maxBytes; a larger file is an error, so is a missing one
// (*missing then says so, for callers that take it as empty).
bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* text, bool* missing,
                   std::string* error);

// Moves path to aside, over whatever stands there: a damaged file kept for
// a person to look at.
bool SetFileAside(const std::string& path, const std::string& aside, std::string* error);

// Makes the folder (and those above it) if need be, and makes it this
// user's alone: it holds the secret.
bool MakePrivateFolder(const std::string& path, std::string* error);

}  // namespace orvobs
