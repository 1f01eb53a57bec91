// The identifier of an interface type, for interface maps (platform/atl/com_object_root.h).
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknown.h"

// Specialised next to each interface an object may list in its map, with
//   static constexpr const IID& value = IID_IName;
template <typename Interface>
struct InterfaceIdOf;

template <>
struct InterfaceIdOf<IUnknown> {
  static constexpr const IID& value = IID_IUnknown;
};
