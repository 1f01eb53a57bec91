// The COM runtime: apartments, object creation through the class table.
//
// Threads: CoInitialize makes the calling thread a single-threaded apartment (STA). Objects
// created in an STA keep non-atomic counts and are called only on that thread; other threads
// reach them through an ApartmentReference (platform/com/apartment.h).
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_ALL = 0x17,
};

// Makes the calling thread an STA. S_OK the first time, S_FALSE when the thread already is
// one (each success is balanced by one CoUninitialize). `reserved` must be null.
HRESULT CoInitialize(LPVOID reserved);

// Balances one successful CoInitialize. The last one ends the apartment: references still
// held for it are released on this thread and calls posted to it that never ran are dropped.
void CoUninitialize();

// Creates an object of a class registered in the class table (platform/com/class_table.h)
// and asks it for `riid`. REGDB_E_CLASSNOTREG for an unknown class, CO_E_NOTINITIALIZED on a
// thread without CoInitialize, CLASS_E_NOAGGREGATION for a non-null outer object. On failure
// *ppv is null.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD cls_context, REFIID riid,
                         LPVOID* ppv);
