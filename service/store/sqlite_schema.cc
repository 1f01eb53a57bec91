// The store's own SQL functions and how SQLite is set up before the first connection.
#include "service/store/sqlite_schema.h"

#include <cstdint>
#include <limits>

// Asks SQLite, once per process, for no preallocated page cache, and supplies the two callbacks of
// a saturating sum, which share one 64-bit total that SQLite zeroes at the first step.
void ConfigureSqlite() {
  [[maybe_unused]] static const bool configured =
      sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
}

void SizeSumStep(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  auto* sum = static_cast<std::int64_t*>(sqlite3_aggregate_context(context, sizeof(std::int64_t)));
  if (sum == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const std::int64_t value = sqlite3_value_int64(argv[0]);
  // Only operands of the same sign overflow, so the value's sign tells which end was passed.
  if (__builtin_add_overflow(*sum, value, sum)) {
    *sum = value < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  }
}

void SizeSumFinal(sqlite3_context* context) {
  // Size 0 allocates nothing: null means no row was stepped.
  auto* sum = static_cast<std::int64_t*>(sqlite3_aggregate_context(context, 0));
  sqlite3_result_int64(context, sum == nullptr ? 0 : *sum);
}
