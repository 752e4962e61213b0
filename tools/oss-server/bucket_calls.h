// Calls on a bucket or on the service: list buckets, list a bucket's
// objects, create a bucket, ask after one.
#pragma once

#include "call.h"

namespace orvserver {

void listBuckets(Call& call);
// Both the marker form and list-type=2 with continuation tokens.
void listObjects(Call& call);
void putBucket(Call& call);
void getBucketInfo(Call& call);

}  // namespace orvserver
