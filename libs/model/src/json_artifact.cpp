/*
 * Shared JSON helpers for model artifacts. ReadJson loads a file into a document after file-kind
 * and NUL-byte checks, and can reject duplicate keys. Strict readers throw ArtifactError with a
 * JSON pointer for each rule a field breaks, while the lenient reader turns arrays or
 * semicolon-separated strings into trimmed string lists. Integer conversion truncates floats and
 * refuses those outside the target range. Error messages name the path as UTF-8 text, and
 * ThrowArtifact adds "artifact=<path>" as detail.
 */
#include "json_artifact.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "vantrel/native/error.hpp"
#include "vantrel/native/regular_file.hpp"
#include "vantrel/native/utf8_text.hpp"

namespace vantrel::control::model::detail {
namespace {

namespace fs = std::filesystem;

// Parse callback that refuses a key repeated within one object. Arrays open
// no key set, so the same key may appear in sibling objects at any depth.
class DuplicateKeyGuard {
 public:
  // One key set is opened per object. A key already in the innermost set, or a key with no open
  // object, throws, and ReadJson reports this as invalid JSON. Returning true keeps every parsed
  // value.
  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects_.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects_.empty()) {
          open_objects_.pop_back();
        }
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (open_objects_.empty() || !open_objects_.back().insert(key).second) {
          throw std::runtime_error("duplicate object key '" + key + "'");
        }
        break;
      }
      default:
        break;
    }
    return true;
  }

 private:
  std::vector<std::set<std::string>> open_objects_;
};

// Writes the message "field <key><suffix>" and extends the pointer by the key, so "/axes/0" with
// key "name" gives "/axes/0/name".
[[noreturn]] void ThrowFieldError(const fs::path& path, const std::string& key,
                                  const std::string& pointer, const std::string& suffix) {
  ThrowArtifact(path, " field " + key + suffix, pointer + "/" + key);
}

bool IsTrimmedAway(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

// Only these four ASCII blanks are removed; any other whitespace stays in the text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsTrimmedAway(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsTrimmedAway(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The JSON library's compact serialisation (no blanks, non-ASCII kept),
// written without recursion: a value nested a million levels deep in a
// manifest would otherwise overflow the stack. Scalars and keys go through
// the library itself, so the text is exactly what its dump() gives.
std::string CompactText(const Json& value) {
  // Each turn first writes the pending value: a scalar's text, or a container's opening bracket
  // together with a new frame. It then advances the innermost frame, closing it when it is
  // exhausted. Otherwise it writes a comma before every child but the first, the key for objects,
  // and takes the child as the next pending value. [1,{"a":2}] comes out as exactly that text.
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::string text;
  std::vector<Frame> open;
  const Json* current = &value;
  while (true) {
    if (current != nullptr) {
      if (current->is_array() || current->is_object()) {
        const bool is_object = current->is_object();
        text.push_back(is_object ? '{' : '[');
        open.push_back(Frame{current, current->cbegin()});
      } else {
        text += current->dump();
      }
      current = nullptr;
    }
    if (open.empty()) {
      return text;
    }
    auto& frame = open.back();
    const bool is_object = frame.container->is_object();
    if (frame.next == frame.container->cend()) {
      text.push_back(is_object ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (frame.next != frame.container->cbegin()) {
      text.push_back(',');
    }
    if (is_object) {
      text += Json(frame.next.key()).dump();
      text.push_back(':');
    }
    current = &*frame.next;
    ++frame.next;
  }
}

void AppendTrimmed(std::vector<std::string>& list, std::string_view text) {
  const auto trimmed = Trim(text);
  if (!trimmed.empty()) {
    list.emplace_back(trimmed);
  }
}

using native::Utf8Text;

template <typename Integer>
Integer JsonToInteger(const Json& value, const std::string& key) {
  if (value.is_number_float()) {
    // Truncation toward zero, defined only when the result fits.
    const double truncated = std::trunc(value.get<double>());
    constexpr double lower = static_cast<double>(std::numeric_limits<Integer>::min());
    constexpr double upper = -lower;  // 2^(bits-1), exactly representable
    // For int32 the bounds are -2147483648 and 2147483648, so 2147483647.9 truncates to 2147483647
    // and passes while 2147483648.0 throws; NaN fails both comparisons, and the negated test turns
    // that into a throw. digits + 1 gives the width named in the message, such as 64.
    if (!(truncated >= lower && truncated < upper)) {
      throw std::out_of_range(key + " does not fit a " +
                              std::to_string(std::numeric_limits<Integer>::digits + 1) +
                              "-bit signed integer");
    }
    return static_cast<Integer>(truncated);
  }
  // Integers (kept modulo 2^bits), booleans and type errors as the JSON
  // library's own conversion makes them.
  return value.get<Integer>();
}

}  // namespace

std::string PathText(const fs::path& path) { return Utf8Text(path.native()); }

std::string ArtifactDetail(const fs::path& path) { return "artifact=" + path.string(); }

void ThrowArtifact(const fs::path& path, const std::string& suffix, std::string field) {
  throw native::ArtifactError(PathText(path) + suffix, std::move(field), ArtifactDetail(path));
}

// Nothing at the path gives NotFoundError with the file name as field, and so does a file that
// cannot be opened. A failed check, a file that is not regular, NUL bytes and parse failures give
// ArtifactError at "/". Comments in the text are parse errors, because the last argument is false.
// With reject_duplicates, the guard's exception is caught here and reported as invalid JSON.
Json ReadJson(const fs::path& path, bool reject_duplicates) {
  std::error_code failure;
  if (native::NamesNothing(path, &failure)) {
    throw native::NotFoundError(PathText(path) + " does not exist", path.filename().string(),
                                ArtifactDetail(path));
  }
  if (failure) {
    ThrowArtifact(path, " could not be opened: " + failure.message(), "/");
  }
  using Outcome = native::RegularFileContents::Outcome;
  const native::RegularFileContents file = native::ReadRegularFile(path);
  if (file.outcome == Outcome::kNotOpened) {
    throw native::NotFoundError(PathText(path) + " could not be opened", path.filename().string(),
                                ArtifactDetail(path));
  }
  // A directory, named pipe, device or socket where the artifact belongs is
  // refused without being opened: a pipe would block, a device never end.
  if (file.outcome == Outcome::kNotRegular) {
    ThrowArtifact(path, " is not a regular file", "/");
  }
  if (const auto nul = native::JsonNulByteReason(file.bytes)) {
    ThrowArtifact(path, " is not valid JSON: " + *nul, "/");
  }
  try {
    if (reject_duplicates) {
      return Json::parse(file.bytes, DuplicateKeyGuard{}, true, false);
    }
    return Json::parse(file.bytes, nullptr, true, false);
  } catch (const std::exception& error) {
    ThrowArtifact(path, " is not valid JSON: " + Utf8Text(error.what()), "/");
  }
}

void RequireRootObject(const Json& document, const fs::path& path) {
  if (!document.is_object()) {
    ThrowArtifact(path, " root must be an object", "/");
  }
}

// Required keys are checked first, in their order, and a non-object value fails on the first of
// them. Then every present key must appear in allowed, which binary_search needs sorted. A
// required key missing from allowed would therefore always be reported as unknown.
void CheckObjectKeys(const Json& value, const KeySet& required, const KeySet& allowed,
                     const fs::path& path, const std::string& pointer) {
  for (const std::string_view key : required) {
    if (!value.is_object() || !value.contains(key)) {
      const std::string name(key);
      ThrowArtifact(path, " is missing required field " + name, pointer + "/" + name);
    }
  }
  for (const auto& member : value.items()) {
    if (!std::ranges::binary_search(allowed, std::string_view(member.key()))) {
      ThrowArtifact(path, " contains unknown field " + member.key(), pointer + "/" + member.key());
    }
  }
}

// The key must be present, or at() raises the library's own error; only a present value of the
// wrong type, or empty text, becomes a field error.
std::string ReadNonEmptyString(const Json& object, const std::string& key, const fs::path& path,
                               const std::string& pointer) {
  const auto& value = object.at(key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    ThrowFieldError(path, key, pointer, " must be a nonempty string");
  }
  return value.get<std::string>();
}

std::int64_t ReadPositiveInteger(const Json& object, const std::string& key, const fs::path& path,
                                 const std::string& pointer) {
  const auto& value = object.at(key);
  // Floats are refused even when whole, such as 3.0.
  if (!value.is_number_integer()) {
    ThrowFieldError(path, key, pointer, " must be an integer");
  }
  // An unsigned value above the signed range wraps to a negative number.
  const auto number = value.get<std::int64_t>();
  if (number <= 0) {
    ThrowFieldError(path, key, pointer, " must be positive");
  }
  return number;
}

std::vector<std::string> ReadNonEmptyStringArray(const Json& object, const std::string& key,
                                                 const fs::path& path,
                                                 const std::string& pointer) {
  const auto& value = object.at(key);
  if (!value.is_array() || value.empty()) {
    ThrowFieldError(path, key, pointer, " must be a nonempty string array");
  }
  std::vector<std::string> texts;
  texts.reserve(value.size());
  // A bad element is reported with its index in the pointer, for example "/names/2".
  for (std::size_t index = 0; index < value.size(); ++index) {
    const auto& element = value[index];
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) {
      ThrowArtifact(path, " field " + key + " must contain nonempty strings",
                    pointer + "/" + key + "/" + std::to_string(index));
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::vector<std::string> ReadUniqueNonEmptyStringArray(const Json& object, const std::string& key,
                                                       const fs::path& path,
                                                       const std::string& pointer) {
  auto texts = ReadNonEmptyStringArray(object, key, path, pointer);
  // The views in seen point into texts, which is not modified afterwards. The first repeat is
  // reported, so ["a","b","a"] fails at index 2.
  std::set<std::string_view> seen;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (!seen.insert(texts[index]).second) {
      ThrowArtifact(path, " field " + key + " contains duplicate value " + texts[index],
                    pointer + "/" + key + "/" + std::to_string(index));
    }
  }
  return texts;
}

// In an array, strings are trimmed and other elements are written as compact JSON text, so 5 gives
// "5" and null gives "null". A string is split at ';' and each piece trimmed, so " a;;b ;" gives
// {"a","b"}. Items that are empty after trimming are dropped, and any other value type gives an
// empty list.
std::vector<std::string> ReadLenientStringList(const Json& value) {
  std::vector<std::string> list;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_string()) {
        AppendTrimmed(list, element.get_ref<const std::string&>());
      } else {
        AppendTrimmed(list, CompactText(element));
      }
    }
  } else if (value.is_string()) {
    std::string_view rest = value.get_ref<const std::string&>();
    while (!rest.empty()) {
      const auto separator = rest.find(';');
      AppendTrimmed(list, rest.substr(0, separator));
      if (separator == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(separator + 1);
    }
  }
  return list;
}

// Accepts 'j', one or more ASCII digits, then "_rad", case-sensitively: "j12_rad" passes, while
// "j_rad" (too short) and "J1_rad" do not.
bool IsJointAngleFeatureName(const std::string& name) {
  constexpr std::string_view suffix = "_rad";
  if (name.size() < 2 + suffix.size() || name.front() != 'j' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  for (std::size_t index = 1; index < name.size() - suffix.size(); ++index) {
    if (name[index] < '0' || name[index] > '9') {
      return false;
    }
  }
  return true;
}

std::int64_t JsonToInt64(const Json& value, const std::string& key) {
  return JsonToInteger<std::int64_t>(value, key);
}

std::int32_t JsonToInt32(const Json& value, const std::string& key) {
  return JsonToInteger<std::int32_t>(value, key);
}

}  // namespace vantrel::control::model::detail
