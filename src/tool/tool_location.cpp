#include "tool/tool_location.h"

#include <string>

#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "platform/executable.h"

namespace orv {
namespace tool {

std::string LocateTool() {
  const std::wstring executable = platform::HostExecutablePath();
  if (executable.empty()) return std::string();
  const size_t cut = executable.rfind(platform::kPathSeparator);
  const std::wstring folder = cut == std::wstring::npos ? executable : executable.substr(0, cut);
  const std::string narrowFolder = wchar2string(folder.c_str());
  // The conversion answers "" for folders past its 511-byte limit; the root
  // folder is the only one that is empty on its own.
  if (narrowFolder.empty() && !folder.empty()) return std::string();
  std::string path = narrowFolder;
  path += platform::kNarrowPathSeparator;
  path += platform::PreferSixtyFourBitHelper() ? "ossutil64" : "ossutil32";
  path += platform::kExecutableSuffix;
  return path;
}

}  // namespace tool
}  // namespace orv
