#pragma once

// The tool's progress statements, e.g.
//   "Total num: 1, size: 2,097,152. OK size: 1,048,576, Progress: 50.000%, Speed: 512.00KB/s"
// and the progress report each accepted statement becomes.

#include <cstdint>
#include <string>

#include "orvmediaupload/OrvUploadConfig.h"

namespace orv {
namespace tool {

// Reads the first statement of one chunk of tool output. True when all five
// markers ("size: ", "OK size: ", ", Progress: ", "%, Speed: ", "KB/s") occur;
// the four outputs are then written (total and done in bytes, percent 0..100,
// speed in bytes per second). False leaves them untouched. Numbers read the
// same whatever locale the host has set.
bool ParseProgressStatement(const std::string& chunk, int64_t& totalSize, int64_t& okSize, double& percent,
                            double& speed);

// The host's report for one accepted statement: remaining seconds from the
// bytes left at this speed (0 when the speed is not positive), speed in whole
// bytes per second, progress as a fraction. Out-of-range figures saturate.
OrvUploadPrgInfo MakeProgressReport(int64_t totalSize, int64_t okSize, double percent, double speed);

}  // namespace tool
}  // namespace orv
