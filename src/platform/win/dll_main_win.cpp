// The DLL's entry point. Loading, unloading and thread starts run no code of
// the library: every global it keeps is constant-initialised.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
