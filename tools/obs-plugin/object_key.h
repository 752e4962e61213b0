// Object keys for recordings, from a template such as
// "recordings/{date}/{time}-{file}".
#pragma once

#include <ctime>
#include <string>

namespace orvobs {

// {date} is the local date as YYYY-MM-DD, {time} the local time as HH-MM-SS,
// {file} the recording's file name without its folder. Any other brace is an
// error. Returns false with the reason in *error, for a bad template or a
// result that is no usable key (empty, over 1023 bytes, leading '/').
bool ExpandObjectKey(const std::string& keyTemplate, const std::string& recordingPath, std::time_t when,
                     std::string* key, std::string* error);

// Checks the template alone, so a bad one is reported when the settings load.
bool CheckKeyTemplate(const std::string& keyTemplate, std::string* error);

}  // namespace orvobs
