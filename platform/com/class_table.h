// The class table: what CoCreateInstance can create. Servers register their classes here,
// usually from a static initializer, before main runs.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

// Creates a new object and asks it for `riid`; on failure leaves *ppv null.
using ClassFactoryFunction = HRESULT (*)(REFIID riid, void** ppv);

// Adds or replaces the factory of `clsid`. Thread-safe; returns true so that it can
// initialise a static.
bool RegisterClassFactory(REFCLSID clsid, ClassFactoryFunction factory);

// The factory registered for `clsid`, or null. Thread-safe.
ClassFactoryFunction FindClassFactory(REFCLSID clsid);
