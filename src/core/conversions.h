#pragma once

#include <string>

// Narrow text in the system's narrow encoding (the ANSI code page on Windows,
// UTF-8 on POSIX) to wide text. Internal: the tool task's command line.
std::wstring string2wstring(const std::string& text);
