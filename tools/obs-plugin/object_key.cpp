/*
 * Builds the storage key of a recording from a template. CheckKeyTemplate and ExpandObjectKey
 * share one parser, Expand, so a template accepted when checked alone cannot fail on syntax later.
 * The finished key is checked again, because the file name can still make it empty, too long or
 * start with '/'.
 */
#include "object_key.h"

#include <cstdio>

namespace orvobs {
namespace {

constexpr size_t kMaxKeyBytes = 1023;

std::string BaseName(const std::string& path) {
  // "/a/b.mkv" gives "b.mkv", and a path ending in '/' gives an empty name.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Walks the template once; with values null it only checks the syntax.
bool Expand(const std::string& keyTemplate, const std::string* date, const std::string* time,
            const std::string* file, std::string* out, std::string* error) {
  std::string result;
  for (size_t i = 0; i < keyTemplate.size(); ++i) {
    char c = keyTemplate[i];
    if (c == '}') {
      *error = "object key template has a '}' without '{'";
      return false;
    }
    if (c != '{') {
      result += c;
      continue;
    }
    // The nearest '}' closes the field, so "{a{date}" asks for a field named "a{date" and is
    // refused as unknown.
    size_t close = keyTemplate.find('}', i);
    if (close == std::string::npos) {
      *error = "object key template has a '{' without '}'";
      return false;
    }
    std::string name = keyTemplate.substr(i + 1, close - i - 1);
    const std::string* value = nullptr;
    if (name == "date") {
      value = date;
    } else if (name == "time") {
      value = time;
    } else if (name == "file") {
      value = file;
    } else {
      *error = "object key template names an unknown field (use {date}, {time}, {file})";
      return false;
    }
    // Values are appended without being scanned, so braces in a file name stay as they are.
    if (value != nullptr) result += *value;
    i = close;
  }
  if (out != nullptr) *out = result;
  return true;
}

}  // namespace

bool CheckKeyTemplate(const std::string& keyTemplate, std::string* error) {
  if (keyTemplate.empty()) {
    *error = "object key template is empty";
    return false;
  }
  if (keyTemplate.front() == '/') {
    *error = "object key template starts with '/'";
    return false;
  }
  return Expand(keyTemplate, nullptr, nullptr, nullptr, nullptr, error);
}

bool ExpandObjectKey(const std::string& keyTemplate, const std::string& recordingPath, std::time_t when,
                     std::string* key, std::string* error) {
  if (!CheckKeyTemplate(keyTemplate, error)) return false;
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) {
    *error = "the recording time cannot be turned into a date";
    return false;
  }
  char date[32];
  char time[32];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  std::snprintf(date, sizeof(date), "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::snprintf(time, sizeof(time), "%02d-%02d-%02d", local.tm_hour, local.tm_min, local.tm_sec);
  std::string d = date, t = time, f = BaseName(recordingPath);
  std::string result;
  if (!Expand(keyTemplate, &d, &t, &f, &result, error)) return false;
  // With an empty file name, "{file}/x" would become "/x". The name must not be empty even if the
  // template leaves {file} out.
  if (f.empty() || result.empty() || result.front() == '/') {
    *error = "the object key for this recording would be empty or start with '/'";
    return false;
  }
  // Counts bytes, not characters: a name in a non-Latin script reaches the limit sooner.
  if (result.size() > kMaxKeyBytes) {
    *error = "the object key for this recording would be longer than 1023 bytes";
    return false;
  }
  *key = result;
  return true;
}

}  // namespace orvobs
