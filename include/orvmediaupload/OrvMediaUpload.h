#pragma once

// Umbrella header: everything a host needs. The libobs util functions that
// the library re-exports come from libobs's own headers (<util/base.h> ...).
#include "orvmediaupload/OrvExport.h"
#include "orvmediaupload/OrvUploadConfig.h"
#include "orvmediaupload/OrvBaseTask.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "orvmediaupload/OrvOssSDKLiveUpload.h"
#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssUtilUpload.h"
#include "orvmediaupload/OrvMediaUploadSDK.h"
