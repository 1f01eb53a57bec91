// The task allocator: every text, hash and array that crosses an interface is allocated here
// by its giver and freed here by its receiver. Thread-safe.
#pragma once

#include <cstddef>

// Null when the block cannot be had. A zero-byte request still gives a distinct block.
void* CoTaskMemAlloc(std::size_t bytes);

// Frees a block from CoTaskMemAlloc; null is allowed and does nothing.
void CoTaskMemFree(void* block);
