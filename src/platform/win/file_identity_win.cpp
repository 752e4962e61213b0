#include "platform/file_identity.h"
#include "platform/win/file_handle.h"
#include "platform/win/wide_text.h"

namespace orv {
namespace platform {

// The number returned is a Windows error code (GetLastError), the system's
// own kind of number here.
int QueryFileIdentity(const std::string& path, FileIdentity* identity) {
  std::wstring wide;
  if (!win::WidePath(path, &wide)) return ERROR_NO_UNICODE_TRANSLATION;
  // No access rights are needed to read the attributes, and backup
  // semantics lets the same call open a folder.
  win::ScopedFileHandle handle(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return static_cast<int>(GetLastError());
  FileIdentity result;
  if (!win::IdentityOfHandle(handle.get(), &result)) return static_cast<int>(GetLastError());
  result.isLink = false;  // followed
  *identity = result;
  return 0;
}

}  // namespace platform
}  // namespace orv
