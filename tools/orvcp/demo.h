#pragma once

#include "cli_options.h"

namespace orvcp {

class InterruptHandlers;

// The self-contained demo: a private server, a generated clip, a stopped
// and resumed upload with a live limit change, a download compared by MD5,
// an upload through the stand-in tool and a refused credential. Returns the
// exit status: 0 only when every check held.
int RunDemo(const Options& options, InterruptHandlers* interrupts);

}  // namespace orvcp
