// IUnknown: reference counting and interface queries, the base of every interface.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Rules every implementation keeps: QueryInterface with a null out pointer gives E_POINTER;
// an interface it does not answer gives E_NOINTERFACE and stores null; a pointer handed out
// carries one reference, which its receiver releases once.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
