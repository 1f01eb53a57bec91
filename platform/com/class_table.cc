#include "platform/com/class_table.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct ClassTable {
  std::mutex mutex;
  std::vector<std::pair<CLSID, ClassFactoryFunction>> entries;
};

// Built on first use: servers register from static initializers of other translation units,
// whose order relative to this one is unspecified.
ClassTable& Table() {
  static ClassTable table;
  return table;
}

}  // namespace

bool RegisterClassFactory(REFCLSID clsid, ClassFactoryFunction factory) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& entry : table.entries) {
    if (entry.first == clsid) {
      entry.second = factory;
      return true;
    }
  }
  table.entries.emplace_back(clsid, factory);
  return true;
}

ClassFactoryFunction FindClassFactory(REFCLSID clsid) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const auto& entry : table.entries) {
    if (entry.first == clsid) return entry.second;
  }
  return nullptr;
}
