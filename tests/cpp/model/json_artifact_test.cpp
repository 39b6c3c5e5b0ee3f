// Parsing and the generic strict checks, seen through the readers that use
// them: the strict manifest reader (duplicates rejected) and the lenient
// feature-schema loader (duplicates kept).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "vantrel/control/model/feature_schema.hpp"
#include "vantrel/control/model/model_bundle.hpp"

namespace vantrel::control::model::testing {
namespace {

constexpr std::int32_t kNotFound = 3;
constexpr std::int32_t kArtifact = 5;

TEST(ReadJson, MissingManifestIsNotFoundWithTheFileNameAsField) {
  TemporaryDirectory directory;
  const auto manifest = (directory.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelBundle::Load(directory.path()); }, kNotFound,
                    manifest + " does not exist", "model_bundle.json", "artifact=" + manifest);
}

// A directory, named pipe, device or socket is no artifact: refused without
// being opened (a pipe would wait for a writer for ever, /dev/zero never
// ends, opening a terminal could make it the controlling one, and a socket
// cannot be opened at all), as a malformed artifact at the root.
TEST(ReadJson, ManifestThatIsNotARegularFileIsAnArtifactError) {
  TemporaryDirectory directory;
  const auto manifest = directory.path() / "model_bundle.json";
  const auto text = manifest.string();
  const auto bind_socket = +[](const std::filesystem::path& path) {
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(socket_fd);  // the bound name stays behind as a socket file
  };
  for (const auto make : {+[](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
                          +[](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                          +[](const std::filesystem::path& path) {
                            std::filesystem::create_symlink("/dev/zero", path);
                          },
                          bind_socket}) {
    std::filesystem::remove(manifest);
    make(manifest);
    ExpectNativeError([&] { ModelBundle::Load(directory.path()); }, kArtifact, text + " is not a regular file", "/",
                      "artifact=" + text);
  }
}

struct MalformedText {
  const char* name;
  const char* text;
  const char* message_end;  // the end of the message after the parser's own text
};

class MalformedJson : public ::testing::TestWithParam<MalformedText> {};

TEST_P(MalformedJson, IsAnArtifactErrorAtTheRoot) {
  TemporaryDirectory directory;
  const auto manifest = directory.path() / "model_bundle.json";
  WriteText(manifest, GetParam().text);
  try {
    ModelBundle::Load(directory.path());
    FAIL() << "expected an artifact error";
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, kArtifact);
    const std::string message = error.what();
    const std::string prefix = manifest.string() + " is not valid JSON: ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    const std::string end = GetParam().message_end;
    EXPECT_GE(message.size(), end.size());
    EXPECT_EQ(message.substr(message.size() - end.size()), end) << message;
    EXPECT_EQ(error.field, "/");
    EXPECT_EQ(error.detail, "artifact=" + manifest.string());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedJson,
    ::testing::Values(MalformedText{"Empty", "", ""},
                      MalformedText{"TrailingText", "{} x", ""},
                      MalformedText{"Comment", "{} // note", ""},
                      MalformedText{"NumberBeyondDouble", "{\"a\": 1e400}", ""},
                      MalformedText{"DuplicateRootKey", "{\"a\": 1, \"a\": 2}",
                                    "duplicate object key 'a'"},
                      MalformedText{"DuplicateNestedKey",
                                    "{\"metadata\": [{\"k\": {\"b\": 1, \"b\": 1}}]}",
                                    "duplicate object key 'b'"},
                      // Bytes that are not UTF-8 are quoted as \xNN, so the
                      // message stays text; well-formed sequences stay as
                      // they are.
                      MalformedText{"NotUtf8", "{\"\u00e9t\xe9\": 1}", "last read: '\"\u00e9t\\xE9\"'; expected string literal"},
                      MalformedText{"SurrogateBytes", "{\"\xed\xa0\x80\": 1}",
                                    "last read: '\"\\xED\\xA0'; expected string literal"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadJson, SameKeyInSiblingObjectsPassesTheDuplicateGuard) {
  TemporaryDirectory directory;
  auto manifest = ValidManifest(2);
  manifest["metadata"] = Json::parse(R"({"x": {"b": 1}, "y": [{"b": 2}, {"b": 3}], "b": 4})");
  WriteJson(directory.path() / "model_bundle.json", manifest);
  WriteJson(directory.path() / "shaper_models.native.json", ValidWeights({}, 1));
  EXPECT_EQ(ModelBundle::Load(directory.path()).axis_count(), 2);
}

TEST(ReadJson, DeeplyNestedDocumentIsParsedAndReleasedWithoutRecursion) {
  // A million open arrays and objects under "metadata": the duplicate guard,
  // the parser and the document's destruction must all cope.
  constexpr std::size_t kDepth = 1000000;
  std::string nested;
  for (std::size_t level = 0; level < kDepth; ++level) {
    nested += level % 2 == 0 ? "[" : R"({"k":)";
  }
  nested += "0";
  for (std::size_t level = kDepth; level-- > 0;) {
    nested += level % 2 == 0 ? "]" : "}";
  }
  TemporaryDirectory directory;
  auto text = ValidManifest(2).dump();
  text.insert(1, "\"metadata\": " + nested + ", ");
  WriteText(directory.path() / "model_bundle.json", text);
  WriteJson(directory.path() / "shaper_models.native.json", ValidWeights({}, 1));
  EXPECT_EQ(ModelBundle::Load(directory.path()).axis_count(), 2);
  EXPECT_EQ(LoadShaperRuntimeFeatureSchema(directory.path()).base_joint_count, 2);
}

TEST(ReadJson, LenientReadersKeepTheLastOfARepeatedKey) {
  TemporaryDirectory directory;
  WriteText(directory.path() / "model_bundle.json",
            R"({"feature_names": ["speed"], "feature_names": ["r_mm", "j0_rad"]})");
  const auto schema = LoadShaperRuntimeFeatureSchema(directory.path());
  EXPECT_EQ(schema.feature_names, (std::vector<std::string>{"r_mm", "j0_rad"}));
}

TEST(RequireRootObject, ArrayRootIsRejectedAtTheRootPointer) {
  TemporaryDirectory directory;
  const auto manifest = (directory.path() / "model_bundle.json").string();
  WriteText(manifest, "[1, 2]");
  ExpectNativeError([&] { ModelBundle::Load(directory.path()); }, kArtifact,
                    manifest + " root must be an object", "/", "artifact=" + manifest);
  ExpectNativeError([&] { LoadShaperRuntimeFeatureSchema(directory.path()); }, kArtifact,
                    manifest + " root must be an object", "/", "artifact=" + manifest);
}

}  // namespace
}  // namespace vantrel::control::model::testing
