#pragma once

#include <memory>
#include <string>
#include <vector>

#include "credentials.h"

namespace orvcp {

struct UnfinishedUpload {
  std::string key;
  std::string uploadId;
  std::string initiated;
};

struct ServiceError {
  std::string code;
  std::string message;
};

// What orvcp asks the service itself, through the library's client layer
// (linked in statically; the copies of transfers go through the shared
// library's tasks like any host's): the task interface has no listing, and
// a HEAD answers a missing bucket and a missing object with the same bare
// 404. One thread at a time.
class ServiceCalls {
 public:
  explicit ServiceCalls(const Credentials& credentials);
  ~ServiceCalls();
  ServiceCalls(const ServiceCalls&) = delete;
  ServiceCalls& operator=(const ServiceCalls&) = delete;

  // Every unfinished multipart upload of the bucket under prefix.
  bool ListUploads(const std::string& bucket, const std::string& prefix, std::vector<UnfinishedUpload>* out,
                   ServiceError* error);
  bool AbortUpload(const std::string& bucket, const UnfinishedUpload& upload, ServiceError* error);
  // False when the service says the bucket does not exist; true when it
  // exists or the question could not be answered. key narrows the probe.
  bool BucketMayExist(const std::string& bucket, const std::string& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvcp
