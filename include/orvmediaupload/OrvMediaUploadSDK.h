#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "orvmediaupload/OrvExport.h"

// Call once before the first task and once after the last one, from one
// thread, while no task runs.
ORV_API void StartOssSDK();
ORV_API void StopOssSDK();

// Locale multibyte text -> UTF-8; null gives "".
ORV_API std::string char2string(const char* text);
// Wide text -> UTF-8 through a 512-byte buffer: results of 512 bytes or more give "".
ORV_API std::string wchar2string(const wchar_t* text);

// The library's log handler: nothing is written while param is null.
ORV_API void def_log_handler(int level, const char* format, va_list args, void* param);

ORV_API int32_t fnOrvMediaUploadSDK();
ORV_API extern int32_t nOrvMediaUploadSDK;

class ORV_API OrvMediaUploadSDK {
 public:
  OrvMediaUploadSDK();
  OrvMediaUploadSDK& operator=(const OrvMediaUploadSDK& other);
  OrvMediaUploadSDK& operator=(OrvMediaUploadSDK&& other) noexcept;
  void init(std::string a, std::string b, std::string c);
};
