#pragma once

// Reading the JSON artifacts of a model directory: parsing with exact errors,
// the strict checks of the manifest and weights readers, and the lenient list
// reader of the feature-schema loader. Internal to the model library.
//
// Conventions of every error thrown here: the message starts with the
// artifact's path, the field is the JSON pointer of the offending value
// (pointer of the holding object + "/" + key), and the detail is
// "artifact=" + path.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::control::model::detail {

using Json = nlohmann::json;
// A JSON object's member names, in ascending byte order: constant tables, which
// nothing destroys at exit, since a load may still run on a thread that
// outlives the exit's destruction of static objects.
using KeySet = std::span<const std::string_view>;

inline constexpr const char* kManifestFilename = "model_bundle.json";
inline constexpr const char* kJointControllerArtifactFilename = "joint_controller_models.json";
inline constexpr const char* kShaperArtifactFilename = "shaper_models.native.json";

// The path as a message quotes it: a directory a caller gave may hold bytes
// that are not UTF-8, or a NUL, which are escaped (\xNN).
std::string PathText(const std::filesystem::path& path);

std::string ArtifactDetail(const std::filesystem::path& path);

// ArtifactError with the message path + suffix, the given field and the
// artifact detail.
[[noreturn]] void ThrowArtifact(const std::filesystem::path& path, const std::string& suffix,
                                std::string field);

// Parses one file. With reject_duplicates, a key repeated within one object
// makes the file invalid; without it the last occurrence wins.
Json ReadJson(const std::filesystem::path& path, bool reject_duplicates);

void RequireRootObject(const Json& document, const std::filesystem::path& path);

// Every required key must be present (checked in ascending byte order), then
// every member must be allowed; only the first violation is reported.
void CheckObjectKeys(const Json& value, const KeySet& required, const KeySet& allowed,
                     const std::filesystem::path& path, const std::string& pointer);

std::string ReadNonEmptyString(const Json& object, const std::string& key,
                               const std::filesystem::path& path, const std::string& pointer);
std::int64_t ReadPositiveInteger(const Json& object, const std::string& key,
                                 const std::filesystem::path& path, const std::string& pointer);
std::vector<std::string> ReadNonEmptyStringArray(const Json& object, const std::string& key,
                                                 const std::filesystem::path& path,
                                                 const std::string& pointer);
std::vector<std::string> ReadUniqueNonEmptyStringArray(const Json& object, const std::string& key,
                                                       const std::filesystem::path& path,
                                                       const std::string& pointer);

// An array gives one trimmed text per element (non-strings in their compact
// JSON form), a string its ";"-separated trimmed pieces; empty texts are
// dropped and any other type gives the empty list. Never throws for a type.
std::vector<std::string> ReadLenientStringList(const Json& value);

// Full match of "^j[0-9]+_rad$".
bool IsJointAngleFeatureName(const std::string& name);

// The lenient loaders read integer members through the JSON library's own
// conversion, which truncates floating-point numbers toward zero. A number
// that does not fit the target type raises std::out_of_range instead of an
// undefined conversion.
std::int64_t JsonToInt64(const Json& value, const std::string& key);
std::int32_t JsonToInt32(const Json& value, const std::string& key);

}  // namespace vantrel::control::model::detail
