#include "orvmediaupload/OrvMediaUploadSDK.h"

// Exported for hosts that look for them; the library never reads or writes
// them and they carry no state.
int32_t nOrvMediaUploadSDK = 0;

int32_t fnOrvMediaUploadSDK() { return 42; }

OrvMediaUploadSDK::OrvMediaUploadSDK() = default;
OrvMediaUploadSDK& OrvMediaUploadSDK::operator=(const OrvMediaUploadSDK& /*other*/) { return *this; }
OrvMediaUploadSDK& OrvMediaUploadSDK::operator=(OrvMediaUploadSDK&& /*other*/) noexcept { return *this; }
void OrvMediaUploadSDK::init(std::string /*a*/, std::string /*b*/, std::string /*c*/) {}
