/*
 * Expands a printf-style UTF-16 format into a string. FormatInto copies plain text, has
 * ReadDirective parse what follows each '%', and picks an Append function by the conversion
 * character; those for text and integers build a bare field and leave padding to AppendField. One
 * argument list is shared by pointer all the way down, so arguments are consumed in format order,
 * a '*' width or precision before the value it applies to.
 */
#include "platform/crt/wide_format.h"

#include <cstdint>
#include <cstring>

#include "platform/win32/string_conversion.h"

namespace {

enum class Width { kShort, kInt32, kInt64 };

struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
  // Read by the integer conversions only; the text ones look at narrow_text, which is why h sets
  // both.
  Width integer_width = Width::kInt32;
  bool narrow_text = false;  // h: the string or character is narrow
};

// Adds only what is missing: length 3 in width 5 gives two spaces. A field longer than the width
// is never cut.
void Pad(std::u16string* out, std::size_t length, int width) {
  if (width > 0 && length < static_cast<std::size_t>(width)) {
    out->append(static_cast<std::size_t>(width) - length, u' ');
  }
}

void AppendField(std::u16string* out, const std::u16string& field, const Directive& directive) {
  if (!directive.left) Pad(out, field.size(), directive.width);
  out->append(field);
  if (directive.left) Pad(out, field.size(), directive.width);
}

// Narrow text in a wide format is converted as the thread's code page reads it.
std::u16string Widen(const char* text, std::size_t bytes) {
  if (bytes == 0) return {};
  const int source_bytes = static_cast<int>(bytes);
  // The first call only measures, the second fills. A precision that cuts a multi-byte character,
  // such as %.1hs on a two-byte one, leaves an incomplete sequence that comes out as U+FFFD.
  const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, text, source_bytes, nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, text, source_bytes, wide.data(), units);
  return wide;
}

void AppendString(std::u16string* out, std::va_list* args, const Directive& directive) {
  std::u16string field;
  if (directive.narrow_text) {
    const char* text = va_arg(*args, const char*);
    if (text == nullptr) text = "(null)";
    // The precision counts bytes of narrow text.
    const std::size_t bytes = directive.precision < 0
                                  ? std::strlen(text)
                                  : strnlen(text, static_cast<std::size_t>(directive.precision));
    field = Widen(text, bytes);
  } else {
    const WCHAR* text = va_arg(*args, const WCHAR*);
    if (text == nullptr) text = u"(null)";
    std::size_t units = 0;
    while (text[units] != u'\0' &&
           (directive.precision < 0 || units < static_cast<std::size_t>(directive.precision))) {
      ++units;
    }
    field.assign(text, units);
  }
  AppendField(out, field, directive);
}

void AppendCharacter(std::u16string* out, std::va_list* args, const Directive& directive) {
  // Small integer types reach a variadic function promoted to int, so both the wide and the narrow
  // character are read as one.
  const int value = va_arg(*args, int);
  std::u16string field;
  if (directive.narrow_text) {
    const char byte = static_cast<char>(value);
    field = Widen(&byte, 1);
  } else {
    field.assign(1, static_cast<WCHAR>(value));
  }
  AppendField(out, field, directive);
}

std::int64_t ReadSigned(std::va_list* args, Width width) {
  // A short arrives as an int, and the cast keeps its low 16 bits: 65535 under %hd prints as -1.
  if (width == Width::kShort) return static_cast<std::int16_t>(va_arg(*args, int));
  if (width == Width::kInt64) return va_arg(*args, std::int64_t);
  return va_arg(*args, std::int32_t);
}

std::uint64_t ReadUnsigned(std::va_list* args, Width width) {
  if (width == Width::kShort) return static_cast<std::uint16_t>(va_arg(*args, unsigned));
  if (width == Width::kInt64) return va_arg(*args, std::uint64_t);
  return va_arg(*args, std::uint32_t);
}

void AppendInteger(std::u16string* out, std::va_list* args, const Directive& directive,
                   WCHAR conversion) {
  const bool is_signed = conversion == u'd' || conversion == u'i';
  bool negative = false;
  std::uint64_t magnitude;
  if (is_signed) {
    const std::int64_t value = ReadSigned(args, directive.integer_width);
    negative = value < 0;
    // Through unsigned, so that the most negative value has a magnitude too.
    magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  } else {
    magnitude = ReadUnsigned(args, directive.integer_width);
  }

  const unsigned base = conversion == u'x' || conversion == u'X' ? 16 : 10;
  const char16_t* digit_set = conversion == u'X' ? u"0123456789ABCDEF" : u"0123456789abcdef";
  std::u16string digits;
  // Yields the lowest digit first, hence the insertion at the front. Zero leaves the string empty,
  // and the minimum below decides what it shows.
  for (std::uint64_t rest = magnitude; rest != 0; rest /= base) {
    digits.insert(digits.begin(), digit_set[rest % base]);
  }
  // With no precision a zero still shows one digit; with precision 0 it shows none.
  const std::size_t minimum_digits =
      directive.precision < 0 ? 1 : static_cast<std::size_t>(directive.precision);
  // Precision counts digits, not the sign: %.5d of -42 gives -00042.
  if (digits.size() < minimum_digits) digits.insert(0, minimum_digits - digits.size(), u'0');

  std::u16string prefix;
  // A minus sign excludes the other two, and plus wins over space. Unsigned conversions ignore
  // both flags; a hexadecimal zero gets no 0x even with #.
  if (is_signed) {
    if (negative) {
      prefix = u"-";
    } else if (directive.plus) {
      prefix = u"+";
    } else if (directive.space) {
      prefix = u" ";
    }
  } else if (directive.alternate && magnitude != 0 && base == 16) {
    prefix = conversion == u'X' ? u"0X" : u"0x";
  }

  const std::size_t length = prefix.size() + digits.size();
  // Zeros go between prefix and digits: %06d of -42 has length 3, so three zeros make -00042 and
  // AppendField finds nothing left to pad. The left flag or an explicit precision turns this off,
  // and the field is padded with spaces.
  if (directive.zero && !directive.left && directive.precision < 0 && directive.width > 0 &&
      length < static_cast<std::size_t>(directive.width)) {
    digits.insert(0, static_cast<std::size_t>(directive.width) - length, u'0');
  }
  AppendField(out, prefix + digits, directive);
}

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// Without any digits the result is 0, so "%.d" means precision 0. Once the value reaches nine
// digits further ones are skipped but still consumed, which keeps it at 999999999 or less.
int ReadNumber(const WCHAR** cursor) {
  int value = 0;
  while (IsDigit(**cursor)) {
    // Saturates instead of overflowing on an absurd width.
    if (value < 100000000) value = value * 10 + (**cursor - u'0');
    ++*cursor;
  }
  return value;
}

// Reads the directive after its '%'; leaves *cursor on the conversion character.
Directive ReadDirective(const WCHAR** cursor, std::va_list* args) {
  Directive directive;
  // A reference to the caller's pointer, so each step here moves the caller's position too.
  const WCHAR*& p = *cursor;
  // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%08x" is the
  // zero flag with width 8.
  for (;; ++p) {
    if (*p == u'-') {
      directive.left = true;
    } else if (*p == u'+') {
      directive.plus = true;
    } else if (*p == u' ') {
      directive.space = true;
    } else if (*p == u'#') {
      directive.alternate = true;
    } else if (*p == u'0') {
      directive.zero = true;
    } else {
      break;
    }
  }
  if (*p == u'*') {
    ++p;
    directive.width = va_arg(*args, int);
    // A negative width argument means left alignment in its magnitude: -6 acts like "%-6".
    // INT32_MIN has no positive counterpart in an int, so it becomes no width.
    if (directive.width < 0) {
      directive.left = true;
      directive.width = directive.width == INT32_MIN ? 0 : -directive.width;
    }
  } else {
    directive.width = ReadNumber(&p);
  }
  if (*p == u'.') {
    ++p;
    if (*p == u'*') {
      ++p;
      directive.precision = va_arg(*args, int);
      // A negative precision argument counts as none given, unlike 0.
      if (directive.precision < 0) directive.precision = -1;
    } else {
      directive.precision = ReadNumber(&p);
    }
  }
  // The && chain stops at the first mismatch, so the terminator is never passed when the format
  // ends early. The two-letter ll has to be tried before the single l.
  if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
    directive.integer_width = Width::kInt64;
    p += 3;
  } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
    p += 3;
  } else if (p[0] == u'l' && p[1] == u'l') {
    directive.integer_width = Width::kInt64;
    p += 2;
  } else if (*p == u'l' || *p == u'w') {
    // On this platform a long is 32 bits; for text, l and w mean wide, as no letter does.
    ++p;
  } else if (*p == u'h') {
    directive.integer_width = Width::kShort;
    directive.narrow_text = true;
    ++p;
  }
  return directive;
}

void FormatInto(std::u16string* out, const WCHAR* format, std::va_list* args) {
  const WCHAR* p = format;
  while (*p != u'\0') {
    if (*p != u'%') {
      out->push_back(*p++);
      continue;
    }
    // Remembers the '%' so that an unknown directive can be copied back whole: "%5q" comes out as
    // "%5q".
    const WCHAR* start = p++;
    const Directive directive = ReadDirective(&p, args);
    const WCHAR conversion = *p;
    switch (conversion) {
      case u'%':
        out->push_back(u'%');
        break;
      case u'c':
        AppendCharacter(out, args, directive);
        break;
      case u's':
        AppendString(out, args, directive);
        break;
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
        AppendInteger(out, args, directive, conversion);
        break;
      default:
        // Unknown or cut short by the end of the format: shown as written.
        out->append(start, p);
        // Returning here keeps the increment after the switch from stepping over the terminator.
        if (conversion == u'\0') return;
        out->push_back(conversion);
        break;
    }
    // ReadDirective stopped on the conversion character; this moves past it.
    ++p;
  }
}

}  // namespace

std::u16string FormatWide(const WCHAR* format, std::va_list args) {
  // The helpers take the list by pointer, so that what one consumes the next one sees.
  std::va_list copy;
  // Where va_list is an array type, a parameter of that type is really a pointer, and its address
  // would not be a va_list*. The local copy is a true va_list.
  va_copy(copy, args);
  std::u16string out;
  FormatInto(&out, format, &copy);
  va_end(copy);
  return out;
}
