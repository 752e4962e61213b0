/*
 * Makes listing and abort calls on an OSS client that is hidden behind Impl, so the header needs
 * no SDK types. Each call turns the SDK's outcome into a bool, and the list and abort calls also
 * copy the service's code and message into the caller's error.
 */
#include "service_calls.h"

#include "oss/OssClient.h"
#include "oss/OssOperations.h"

namespace orvcp {
namespace oss = AlibabaCloud::OSS;

struct ServiceCalls::Impl {
  explicit Impl(const Credentials& c)
      : client(c.endpoint, c.accessKeyId, c.accessKeySecret, c.securityToken, Configuration()) {}

  // As the tasks set it: certificates checked by the HTTP library's defaults.
  static oss::ClientConfiguration Configuration() {
    // Configuration() is evaluated as an argument of the client's constructor, so the SDK is
    // initialized before the client exists.
    oss::InitializeSdk();
    oss::ClientConfiguration configuration;
    configuration.verifySSL = false;
    return configuration;
  }

  oss::OssClient client;
};

ServiceCalls::ServiceCalls(const Credentials& credentials) : impl_(std::make_unique<Impl>(credentials)) {}

// Defined here because unique_ptr can delete Impl only where the type is complete.
ServiceCalls::~ServiceCalls() = default;

bool ServiceCalls::ListUploads(const std::string& bucket, const std::string& prefix,
                               std::vector<UnfinishedUpload>* out, ServiceError* error) {
  const oss::ListMultipartUploadsOutcome outcome = oss::ListMultipartUploads(impl_->client, bucket, prefix);
  if (!outcome.isSuccess()) {
    *error = {outcome.error().Code(), outcome.error().Message()};
    return false;
  }
  // Cleared only after success, so a failed call leaves the caller's list as it was.
  out->clear();
  for (const oss::ListedUpload& listed : outcome.result()) {
    out->push_back({listed.key, listed.uploadId, listed.initiated});
  }
  return true;
}

bool ServiceCalls::AbortUpload(const std::string& bucket, const UnfinishedUpload& upload,
                               ServiceError* error) {
  const oss::RequestOutcome outcome =
      oss::AbortMultipartUpload(impl_->client, bucket, upload.key, upload.uploadId);
  if (!outcome.isSuccess()) {
    *error = {outcome.error().Code(), outcome.error().Message()};
    return false;
  }
  return true;
}

bool ServiceCalls::BucketMayExist(const std::string& bucket, const std::string& key) {
  // A listing of the uploads of one key is the cheapest bucket-level read
  // the client layer has.
  const oss::ListMultipartUploadsOutcome outcome = oss::ListMultipartUploads(impl_->client, bucket, key);
  // Only an explicit NoSuchBucket gives false; a refused listing, for instance, still gives true,
  // since it says nothing certain about the bucket.
  return outcome.isSuccess() || outcome.error().Code() != "NoSuchBucket";
}

}  // namespace orvcp
