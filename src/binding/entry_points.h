// The eleven entry points as one enumeration, with the name each is exported by and what a
// missing one means, built from the one list in corvex_interface.h.
//
//   InfoOf(EntryPoint::Corvex_Command).exportName  // "Corvex_Command"
#pragma once

#include <iterator>

#include "binding/corvex_interface.h"

namespace binding {

// The entry points, named as they are exported, in binding order.
#define CX_ENTRY_ENUM(name, type, need) name,
enum class EntryPoint { CORVEX_ENTRY_POINTS(CX_ENTRY_ENUM) };
#undef CX_ENTRY_ENUM

struct EntryPointInfo {
  const char* exportName;
  CorvexExportNeed need;
};
#define CX_ENTRY_INFO(name, type, need) {#name, need},
inline constexpr EntryPointInfo kEntryPoints[] = {CORVEX_ENTRY_POINTS(CX_ENTRY_INFO)};
#undef CX_ENTRY_INFO
inline constexpr int kEntryPointCount = static_cast<int>(std::size(kEntryPoints));

constexpr const EntryPointInfo& InfoOf(EntryPoint entry) {
  return kEntryPoints[static_cast<int>(entry)];
}

}  // namespace binding
