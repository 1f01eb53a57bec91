// Interface map identifiers for the background copy service's callback interfaces, the ones
// the program's own objects implement (platform/bits.h).
#pragma once

#include "platform/atl/interface_id.h"
#include "platform/bits.h"

template <>
struct InterfaceIdOf<IBackgroundCopyCallback> {
  static constexpr const IID& value = IID_IBackgroundCopyCallback;
};

template <>
struct InterfaceIdOf<IBackgroundCopyCallback2> {
  static constexpr const IID& value = IID_IBackgroundCopyCallback2;
};
