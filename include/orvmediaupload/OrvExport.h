#pragma once

/* Every name a host may use carries ORV_API; everything else is hidden by the
   build (-fvisibility=hidden), so the dynamic symbol table is the public API.
   Plain C too: the C interface's header includes it. */
#if defined(_WIN32)
#  if defined(ORV_BUILDING_LIBRARY)
#    define ORV_API __declspec(dllexport)
#  else
#    define ORV_API __declspec(dllimport)
#  endif
#else
#  define ORV_API __attribute__((visibility("default")))
#endif
