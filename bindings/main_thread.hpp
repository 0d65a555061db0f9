#pragma once

#include <Python.h>

// _PyOS_IsMainThread(): whether the calling thread is the main thread of the main
// interpreter, the one that runs signal handlers. CPython 3.13 still exports it but no
// longer declares it in its headers.
#if PY_VERSION_HEX >= 0x030D0000
extern "C" int _PyOS_IsMainThread(void);
#endif
