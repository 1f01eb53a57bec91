// UTF-16 from the service and UTF-8 for the terminal, through the platform's conversions.
#pragma once

#include <string>
#include <string_view>

// `text` as UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(std::u16string_view text);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string WellFormedUtf8(std::string_view text);

// `text` as UTF-16 when every byte of it is well-formed UTF-8; false, and `out` untouched,
// when one is not, since a changed byte would name another URL or another file.
bool ExactUtf16(std::string_view text, std::u16string& out);
