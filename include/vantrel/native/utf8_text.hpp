#pragma once

// Error messages that quote file contents, paths or names must stay valid
// UTF-8: a message carrying bytes Python cannot decode reaches the caller as a
// UnicodeDecodeError instead of the error it describes. Shared by the model,
// dynamics and joint tracker readers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::native {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
inline std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  // The second byte's range is narrowed after some leads: overlong forms,
  // surrogates and code points past U+10FFFF are not UTF-8.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : low;
    high = lead == 0xED ? 0x9F : high;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : low;
    high = lead == 0xF4 ? 0x8F : high;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// `text` with every byte that is not part of a well-formed UTF-8 sequence,
// and every NUL, written as \xNN (a JSON parser quotes the bytes it last read
// as they are; a path or a name a caller gave may hold any byte). A message
// reaches the caller as a C string, which a NUL would end.
inline std::string Utf8Text(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = text.front() == '\0' ? 0 : Utf8SequenceLength(text);
    if (length != 0) {
      result.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    const auto value = static_cast<unsigned char>(text.front());
    result += "\\x";
    result += kHex[value >> 4];
    result += kHex[value & 0xF];
    text.remove_prefix(1);
  }
  return result;
}

// Why `bytes` cannot be JSON text because of a NUL byte, or nothing. The
// parser ends its input at a NUL and would take what lies before it for the
// whole file; JSON text holds none (a NUL in a string is written \u0000).
inline std::optional<std::string> JsonNulByteReason(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  if (nul == std::string_view::npos) {
    return std::nullopt;
  }
  return "byte " + std::to_string(nul) + " is a NUL, which JSON text never holds";
}

}  // namespace vantrel::native
