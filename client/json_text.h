// JSON's pieces for the listings of both client programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

// `text` as a JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// The same literal at the end of `out`, for output built in one piece.
void AppendJsonString(std::string_view text, std::string* out);

// A byte count, or null while it is unknown.
std::string JsonSize(const std::optional<UINT64>& size);
