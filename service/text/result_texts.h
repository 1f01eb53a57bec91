// The service's own words for its result codes and error contexts.
#pragma once

#include <string>

#include "platform/bits.h"

// A text for every code the service returns, every error context and the common COM codes,
// in our own wording. A code without a text of its own gets one that names it in hexadecimal
// ("Unknown error 0x80DEAD01."), never an empty text.
std::u16string ResultText(HRESULT code);

// What part of a transfer an error concerns, as a sentence.
std::u16string ErrorContextText(BG_ERROR_CONTEXT context);
