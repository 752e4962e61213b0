// Calls on one whole object: store, read (with ranges and conditions),
// describe, delete.
#pragma once

#include "call.h"

namespace orvserver {

void putObject(Call& call);
// GetObject, and HeadObject when the request is a HEAD.
void getObject(Call& call);
void getObjectMeta(Call& call);
void deleteObject(Call& call);

}  // namespace orvserver
