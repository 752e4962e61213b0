// Which operation serves which OSS call name.
#include <cstring>

#include "bucket_calls.h"
#include "call.h"
#include "multipart_calls.h"
#include "object_calls.h"

namespace orvserver {
namespace {

struct Route {
  const char* op;
  CallHandler handler;
};

// HEAD on an object shares the GET handler. A name that operationName can return but that has no
// row, such as DeleteBucket, makes dispatch answer 501, so a new operation needs both a name there
// and a row here.
constexpr Route kRoutes[] = {
    {"PutObject", putObject},
    {"GetObject", getObject},
    {"HeadObject", getObject},
    {"GetObjectMeta", getObjectMeta},
    {"DeleteObject", deleteObject},
    {"InitiateMultipartUpload", initiateUpload},
    {"UploadPart", uploadPart},
    {"CompleteMultipartUpload", completeUpload},
    {"AbortMultipartUpload", abortUpload},
    {"ListParts", listParts},
    {"ListMultipartUploads", listUploads},
    {"ListObjects", listObjects},
    {"ListBuckets", listBuckets},
    {"GetBucketInfo", getBucketInfo},
    {"PutBucket", putBucket},
};

}  // namespace

CallHandler handlerFor(const std::string& op) {
  // op is a std::string, so the comparison is by text, not by pointer.
  for (const auto& r : kRoutes)
    if (op == r.op) return r.handler;
  return nullptr;
}

}  // namespace orvserver
