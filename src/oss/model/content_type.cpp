/*
 * Picks a MIME type from the text of a path alone: the suffix after the last dot is cut out,
 * lower-cased and looked up by a linear scan of a constant table. The file itself is not opened,
 * so its content has no influence.
 */
#include "oss/model/content_type.h"

#include <cctype>
#include <cstring>

namespace AlibabaCloud {
namespace OSS {
namespace {

struct ExtensionType {
  // Lower case and without the dot, or the exact comparison in the lookup can't match it.
  const char* extension;
  const char* type;
};

// Media first (what the hosts move), then the text and log files they upload.
constexpr ExtensionType kTypes[] = {
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"flv", "video/x-flv"},
    {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},
    {"ts", "video/mp2t"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m3u", "audio/x-mpegurl"},
    {"mpd", "application/dash+xml"},
    {"3gp", "video/3gpp"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/opus"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"srt", "application/x-subrip"},
    {"vtt", "text/vtt"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
};

}  // namespace

std::string ContentTypeForPath(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  // Marks where the file name begins, so a dot in a directory doesn't count: "a.b/c" has nameStart
  // 4 and dot 1, and gets the default.
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // The last test catches a trailing dot, as in "clip." (4 + 1 >= 5). A leading dot passes: ".png"
  // gives image/png.
  if (dot == std::string::npos || dot < nameStart || dot + 1 >= path.size())
    return "application/octet-stream";
  std::string extension = path.substr(dot + 1);
  // Without the unsigned char cast, a negative char from a non-ASCII name would be undefined
  // behaviour in tolower.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const ExtensionType& entry : kTypes) {
    if (extension == entry.extension) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace OSS
}  // namespace AlibabaCloud
