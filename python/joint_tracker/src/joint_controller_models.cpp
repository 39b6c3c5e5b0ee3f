/*
 * Loads identified joint-controller transfer-function models from a model directory and maps them
 * onto requested axes. LoadJointControllerModelBundle optionally reads a model_bundle.json
 * manifest, which may name the artifact file. It then reads the artifact and checks its schema
 * version, model type, axis count, output sensor and per-axis records through the ReadJson
 * helpers. File and field problems throw std::runtime_error with text that starts with the
 * offending file's path. LoadJointControllerRuntimeModels calls the bundle loader, matches
 * requested axis indices to records directly or, failing that, by position, and returns one
 * runtime model per matched request in request order.
 */
#include "vantrel/joint_tracker/detail/joint_controller_models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "vantrel/native/regular_file.hpp"
#include "vantrel/native/utf8_text.hpp"

namespace vantrel::joint_tracker::detail {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Both the manifest and the artifact must carry exactly this schema version and this model type.
constexpr std::int32_t kSchemaVersion = 1;
constexpr const char* kModelType = "joint_controller_tf_v1";

// The path as given, with a NUL and the bytes that are not UTF-8 escaped.
std::string PathText(const fs::path& path) { return native::Utf8Text(path.native()); }

// Every load error message is the escaped path followed by the given ending, which supplies its
// own leading space.
[[noreturn]] void FailFile(const fs::path& path, const std::string& ending) {
  throw std::runtime_error(PathText(path) + ending);
}

[[noreturn]] void FailField(const fs::path& path, const std::string& name, const char* ending) {
  FailFile(path, " field " + name + ending);
}

using native::Utf8Text;

// Checks in order that the path names something, that it could be queried, that it is a regular
// file that was read, that JsonNulByteReason reports nothing, and that it parses; each step has
// its own message.
Json ReadJsonFile(const fs::path& path) {
  std::error_code failure;
  if (native::NamesNothing(path, &failure)) FailFile(path, " does not exist.");
  if (failure) FailFile(path, " could not be opened: " + failure.message() + ".");
  // Anything but a regular file (a directory, a named pipe, a device, a
  // socket) is refused unopened, and said so: the file is there, it is only
  // not one that can hold an artifact.
  using Outcome = native::RegularFileContents::Outcome;
  const native::RegularFileContents file = native::ReadRegularFile(path);
  if (file.outcome == Outcome::kNotRegular) FailFile(path, " is not a regular file.");
  if (file.outcome != Outcome::kRead) FailFile(path, " could not be opened.");
  if (const auto nul = native::JsonNulByteReason(file.bytes)) {
    FailFile(path, " is not valid JSON: " + *nul + ".");
  }
  // Parser exceptions become runtime_error carrying the escaped parser message; FailFile never
  // returns, so nothing follows the catch.
  try {
    return Json::parse(file.bytes);
  } catch (const Json::exception& error) {
    FailFile(path, " is not valid JSON: " + Utf8Text(error.what()));
  }
}

const Json& RequireJsonField(const Json& value, const std::string& name, const fs::path& path) {
  // A value that is not an object is reported as missing the field, the same message as an object
  // without it.
  if (!value.is_object()) FailFile(path, " is missing required field " + name + ".");
  const auto found = value.find(name);
  if (found == value.end()) FailFile(path, " is missing required field " + name + ".");
  return *found;
}

std::int32_t ReadJsonIntField(const Json& value, const std::string& name, const fs::path& path) {
  const Json& field = RequireJsonField(value, name, path);
  if (!field.is_number_integer()) FailField(path, name, " must be an integer.");
  // Narrowing would let a huge axis index pass as a small one.
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Non-negative integers may be held as unsigned, so they are range-checked as uint64 before
  // narrowing; for example 2147483648 is rejected rather than cast.
  if (field.is_number_unsigned()) {
    const auto number = field.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(kMax)) FailField(path, name, " must fit a 32-bit integer.");
    return static_cast<std::int32_t>(number);
  }
  const auto number = field.get<std::int64_t>();
  if (number < kMin || number > kMax) FailField(path, name, " must fit a 32-bit integer.");
  return static_cast<std::int32_t>(number);
}

std::string ReadJsonStringField(const Json& value, const std::string& name, const fs::path& path) {
  const Json& field = RequireJsonField(value, name, path);
  if (!field.is_string()) FailField(path, name, " must be a string.");
  return field.get<std::string>();
}

std::vector<double> ReadJsonNumericArrayField(const Json& value, const std::string& name, const fs::path& path) {
  const Json& field = RequireJsonField(value, name, path);
  // An empty array is rejected just like a value that is not an array.
  if (!field.is_array() || field.empty()) FailField(path, name, " must be a nonempty numeric array.");
  std::vector<double> numbers;
  numbers.reserve(field.size());
  for (const Json& element : field) {
    if (!element.is_number()) FailField(path, name, " must contain only numeric values.");
    const double number = element.get<double>();
    // Each element must be a number and must stay finite once converted to double.
    if (!std::isfinite(number)) FailField(path, name, " must contain only finite values.");
    numbers.push_back(number);
  }
  return numbers;
}

double ReadJsonFiniteNumberField(const Json& value, const std::string& name, const fs::path& path) {
  const Json& field = RequireJsonField(value, name, path);
  if (!field.is_number()) FailField(path, name, " must be numeric.");
  const double number = field.get<double>();
  if (!std::isfinite(number)) FailField(path, name, " must be finite.");
  return number;
}

void RequireModelType(const std::string& model_type, const fs::path& path) {
  if (model_type != kModelType) FailFile(path, " uses unsupported joint-controller model type " + model_type + ".");
}

// Fields are read in a fixed order, so the first missing or malformed one decides which error is
// reported.
JointControllerAxisRecord ReadAxisRecord(const Json& element, const fs::path& path) {
  JointControllerAxisRecord record;
  record.axis = ReadJsonIntField(element, "axis", path);
  record.selected_pose = ReadJsonIntField(element, "selected_pose", path);
  record.numerator = ReadJsonNumericArrayField(element, "numerator", path);
  record.denominator = ReadJsonNumericArrayField(element, "denominator", path);
  const Json& poles = RequireJsonField(element, "poles", path);
  // Unlike numerator and denominator, poles may be an empty array; each element must be an object
  // with finite real and imag fields.
  if (!poles.is_array()) FailField(path, "poles", " must be an array.");
  for (const Json& pole : poles) {
    record.poles.push_back(
        {ReadJsonFiniteNumberField(pole, "real", path), ReadJsonFiniteNumberField(pole, "imag", path)});
  }
  record.natural_frequency_rad_s = ReadJsonFiniteNumberField(element, "natural_frequency_rad_s", path);
  record.natural_frequency_hz = ReadJsonFiniteNumberField(element, "natural_frequency_hz", path);
  record.damping_ratio = ReadJsonFiniteNumberField(element, "damping_ratio", path);
  record.measured_frequency_min_hz = ReadJsonFiniteNumberField(element, "measured_frequency_min_hz", path);
  record.measured_frequency_max_hz = ReadJsonFiniteNumberField(element, "measured_frequency_max_hz", path);
  return record;
}

}  // namespace

JointControllerModelBundle LoadJointControllerModelBundle(const fs::path& model_directory) {
  const fs::path manifest_path = model_directory / "model_bundle.json";
  fs::path artifact_path = model_directory / "joint_controller_models.json";
  // The manifest is optional; without it, the artifact is the default joint_controller_models.json
  // in the same directory.
  const bool has_manifest = !native::NamesNothing(manifest_path);
  if (has_manifest) {
    const Json manifest = ReadJsonFile(manifest_path);
    const std::int32_t version = ReadJsonIntField(manifest, "schema_version", manifest_path);
    if (version != kSchemaVersion) {
      FailField(manifest_path, "schema_version",
                (" " + std::to_string(version) + " is unsupported; expected schema version " +
                 std::to_string(kSchemaVersion) + ".")
                    .c_str());
    }
    RequireModelType(ReadJsonStringField(manifest, "model_type", manifest_path), manifest_path);
    const auto filenames = manifest.find("artifact_filenames");
    if (filenames != manifest.end()) {
      if (!filenames->is_array() || filenames->empty()) {
        FailField(manifest_path, "artifact_filenames", " must be a nonempty array.");
      }
      for (const Json& name : *filenames) {
        if (!name.is_string()) FailField(manifest_path, "artifact_filenames", " must contain only strings.");
      }
      // Only the first listed filename is used, taken relative to the model directory; the others
      // are checked only to be strings.
      artifact_path = model_directory / filenames->front().get<std::string>();
    }
  }

  const Json artifact = ReadJsonFile(artifact_path);
  JointControllerModelBundle bundle;
  bundle.schema_version = ReadJsonIntField(artifact, "schema_version", artifact_path);
  if (bundle.schema_version != kSchemaVersion) {
    const std::string value = std::to_string(bundle.schema_version);
    // With a manifest, whose version was already checked to equal kSchemaVersion, the mismatch is
    // reported as the manifest and artifact disagreeing.
    if (has_manifest) {
      FailFile(manifest_path, " schema_version " + std::to_string(kSchemaVersion) + " does not match " +
                                  PathText(artifact_path) + " schema_version " + value +
                                  ". Update the manifest and artifact together.");
    }
    FailFile(artifact_path, " field schema_version " + value + " is unsupported; expected schema version " +
                                std::to_string(kSchemaVersion) + ".");
  }
  bundle.model_type = ReadJsonStringField(artifact, "model_type", artifact_path);
  RequireModelType(bundle.model_type, artifact_path);
  bundle.num_axes = ReadJsonIntField(artifact, "num_axes", artifact_path);
  // num_axes must be at least 1 and is later required to equal the record count, so a loaded
  // bundle always holds at least one record.
  if (bundle.num_axes < 1) FailField(artifact_path, "num_axes", " must be positive.");
  bundle.output_sensor = ReadJsonStringField(artifact, "output_sensor", artifact_path);
  if (bundle.output_sensor.empty()) FailField(artifact_path, "output_sensor", " must be a nonempty string.");
  const Json& axes = RequireJsonField(artifact, "axes", artifact_path);
  if (!axes.is_array()) FailField(artifact_path, "axes", " must be an array.");
  // A set of the axes so far finds a repeat in one pass: files may hold
  // many records.
  std::unordered_set<std::int32_t> seen_axes;
  for (const Json& element : axes) {
    JointControllerAxisRecord record = ReadAxisRecord(element, artifact_path);
    // Axis checks run after the whole record is read, so any field error within that record is
    // reported before a bad or repeated axis.
    if (record.axis < 0) FailFile(artifact_path, " axis indices must be non-negative.");
    if (!seen_axes.insert(record.axis).second) {
      FailFile(artifact_path, " contains duplicate axis " + std::to_string(record.axis) + ".");
    }
    bundle.axes.push_back(std::move(record));
  }
  if (static_cast<std::size_t>(bundle.num_axes) != bundle.axes.size()) {
    FailFile(artifact_path, " num_axes must match the number of axis records.");
  }
  return bundle;
}

std::vector<JointAxisRuntimeModel> LoadJointControllerRuntimeModels(
    const fs::path& model_directory, const std::vector<std::int32_t>& requested_axis_indices, bool require_all_axes) {
  const auto& requested = requested_axis_indices;
  // The request must be nonempty and free of repeats; the repeat check uses a sorted copy so the
  // original order is kept for the output.
  if (requested.empty()) throw std::invalid_argument("At least one requested axis index is required.");
  std::vector<std::int32_t> sorted(requested);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::invalid_argument("requested_axis_indices must not contain duplicate axes.");
  }

  JointControllerModelBundle bundle = LoadJointControllerModelBundle(model_directory);
  // Maps each axis to its record's position; axes are already unique, so every emplace inserts.
  std::map<std::int32_t, std::size_t> record_of_axis;
  for (std::size_t k = 0; k < bundle.axes.size(); ++k) record_of_axis.emplace(bundle.axes[k].axis, k);

  std::vector<std::optional<std::size_t>> chosen(requested.size());
  bool all_direct = true;
  for (std::size_t j = 0; j < requested.size(); ++j) {
    const auto found = record_of_axis.find(requested[j]);
    if (found != record_of_axis.end()) {
      chosen[j] = found->second;
    } else {
      all_direct = false;
    }
  }
  // Axes are unique and non-negative, so "all below K" means exactly 0..K-1.
  const std::size_t record_count = bundle.axes.size();
  const bool bundle_is_positional =
      record_of_axis.empty() || static_cast<std::size_t>(record_of_axis.rbegin()->first) < record_count;
  // When some requested axis has no record of that index, the records count equals the request
  // count and the records are numbered 0..K−1, then request j takes the record of axis j. Direct
  // matches are remapped too. With records 0, 1, 2, a request of 2, 1, 7 takes the records of axes
  // 0, 1, 2 respectively.
  if (!all_direct && record_count == requested.size() && bundle_is_positional) {
    // at() always finds j here, since the records cover 0..K−1 and j < K.
    for (std::size_t j = 0; j < requested.size(); ++j) chosen[j] = record_of_axis.at(static_cast<std::int32_t>(j));
  }

  // With require_all_axes, every unmatched request is listed in one error; without it, unmatched
  // requests are simply left out of the result.
  if (require_all_axes) {
    std::string missing;
    for (std::size_t j = 0; j < requested.size(); ++j) {
      if (!chosen[j]) missing.append(" ").append(std::to_string(requested[j]));
    }
    if (!missing.empty()) throw std::runtime_error("Joint model bundle is missing requested axis/axes" + missing + ".");
  }

  std::vector<JointAxisRuntimeModel> models;
  for (std::size_t j = 0; j < requested.size(); ++j) {
    if (!chosen[j]) continue;
    const JointControllerAxisRecord& record = bundle.axes[*chosen[j]];
    // Each model carries the requested index as its axis, not the record's own axis, along with
    // the record's polynomials and the full record.
    models.push_back(JointAxisRuntimeModel{requested[j], record.selected_pose, record.numerator, record.denominator,
                                           record});
  }
  return models;
}

}  // namespace vantrel::joint_tracker::detail
