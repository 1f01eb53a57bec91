// The custom headers a client sets on a job: "Name: value" lines separated by CRLF, sent with
// every request of the job's transfers. Split here alone, so that the lines checked when they
// are set are the lines that go on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The lines of `headers`, split at each CRLF; empty lines are left out.
std::vector<std::u16string_view> CustomHeaderLines(std::u16string_view headers);

// Whether every line can go on the wire as one header: a lone CR or LF, or a NUL, would let
// the text smuggle something else into the request, and a line without a name before a colon
// is no header.
bool ValidCustomHeaders(std::u16string_view headers);

// The lines of a job's headers in UTF-8, for a transfer request; none when the job has none.
std::vector<std::string> RequestHeaderLines(const std::optional<std::u16string>& headers);
