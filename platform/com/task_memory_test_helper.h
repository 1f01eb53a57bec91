// For tests only: the number of task-allocator blocks alive in this process.
#pragma once

#include <cstddef>

std::size_t CoTaskMemLiveBlocks();
