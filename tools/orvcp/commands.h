#pragma once

#include "cli_options.h"
#include "console.h"

namespace orvcp {

class InterruptHandlers;

// upload, download and tool-upload: one transfer through the library's
// tasks, with the bar, the controls and the words of its outcome. Returns
// the exit status.
int RunCopy(const Options& options, InterruptHandlers* interrupts, Console& console);

// uploads: the bucket's unfinished multipart uploads, listed or aborted.
int RunUploads(const Options& options, Console& console);

}  // namespace orvcp
