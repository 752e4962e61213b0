// Calls of a multipart upload: start, send a part, finish, give up, and the
// two listings of what is in progress.
#pragma once

#include "call.h"

namespace orvserver {

void initiateUpload(Call& call);
void uploadPart(Call& call);
void completeUpload(Call& call);
void abortUpload(Call& call);
void listParts(Call& call);
void listUploads(Call& call);

}  // namespace orvserver
