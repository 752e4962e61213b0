// The service's XML answers as the client reads them: error bodies, the
// initiate, list-parts, list-uploads and complete results. Nothing may crash or read past
// the body, and a list-parts page says only what its body holds.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "oss/model/xml_bodies.h"

namespace {

using namespace AlibabaCloud::OSS;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  OssError error;
  if (ParseErrorBody(body, &error)) Check(error.Code().size() <= body.size());
  std::string uploadId;
  if (ParseInitiateMultipartUpload(body, &uploadId)) Check(uploadId.size() <= body.size());
  ListPartsPage page;
  if (ParseListParts(body, &page)) {
    // Every listed part came from an element of the body.
    Check(page.parts.size() <= body.size() / 7 + 1);
    for (const ListedPart& part : page.parts) Check(part.eTag.size() <= body.size());
  }
  ListUploadsPage uploads;
  if (ParseListMultipartUploads(body, &uploads)) {
    Check(uploads.uploads.size() <= body.size() / 8 + 1);
    Check(!uploads.truncated || !uploads.nextKeyMarker.empty());
    for (const ListedUpload& upload : uploads.uploads) {
      Check(!upload.key.empty() && !upload.uploadId.empty() && upload.key.size() <= body.size());
    }
  }
  std::string eTag;
  if (ParseCompleteMultipartUpload(body, &eTag)) Check(eTag.size() <= body.size());
  Check(SameETag(body, body));
  Check(StripQuotes(body).size() <= body.size());
  return 0;
}
