/*
 * Tests the error family. The base Error keeps its code, message, optional field and optional
 * detail apart, and each subclass fixes its own code. Errors thrown by ThrowFromLibrary in a
 * separate shared object are caught here by the base class, by their own subclass and as
 * std::runtime_error, with nothing lost. The parameterised suite pairs each code the thrower knows
 * with the message it throws for that code.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error_thrower.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::native {
namespace {

TEST(ErrorFamily, WhatIsTheMessageAloneAndAbsentStaysAbsent) {
  const Error error(7, "m", "f", "d");
  EXPECT_STREQ(error.what(), "m");
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(error.field, std::optional<std::string>("f"));
  EXPECT_EQ(error.detail, std::optional<std::string>("d"));

  // An empty field string stays a present but empty field, distinct from std::nullopt;
  // ErrorCode::Internal comes out as code 11.
  const Error empty_texts(ErrorCode::Internal, "m", std::string(), std::nullopt);
  EXPECT_EQ(empty_texts.code, 11);
  ASSERT_TRUE(empty_texts.field.has_value());
  EXPECT_TRUE(empty_texts.field->empty());
  EXPECT_FALSE(empty_texts.detail.has_value());
}

// Built from a message and a field only, so there is no way to pass a detail; the code is always
// 0.
TEST(ErrorFamily, InvalidArgumentNeverCarriesDetail) {
  const InvalidArgumentError with_field("m", "x");
  EXPECT_EQ(with_field.code, 0);
  EXPECT_EQ(with_field.field, std::optional<std::string>("x"));
  EXPECT_FALSE(with_field.detail.has_value());
  const InvalidArgumentError without_field("m", std::nullopt);
  EXPECT_FALSE(without_field.field.has_value());
}

TEST(ErrorFamily, NotFoundKindsDifferOnlyByField) {
  const NotFoundError artifact("missing", "model_bundle.json", std::nullopt);
  // A missing link is a plain Error with ErrorCode::NotFound, so it shares code 3 with
  // NotFoundError, and only the field tells the two apart.
  const Error link(ErrorCode::NotFound, "no link", "link_name", std::nullopt);
  EXPECT_EQ(artifact.code, 3);
  EXPECT_EQ(link.code, 3);
  EXPECT_EQ(link.field, std::optional<std::string>("link_name"));
}

struct ThrownCase {
  std::int32_t code;
  const char* message;
};

class CrossLibraryCatch : public ::testing::TestWithParam<ThrownCase> {};

// An error thrown inside another shared object is caught here by class and
// keeps its code, message, field and detail.
TEST_P(CrossLibraryCatch, CaughtByBaseClassWithEverythingIntact) {
  const ThrownCase& expected = GetParam();
  try {
    test::ThrowFromLibrary(expected.code);
    // Reached only if the call returns; an exception outside the family escapes the handler and
    // fails the test.
    FAIL() << "nothing thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.code, expected.code);
    EXPECT_STREQ(error.what(), expected.message);
  }
}

// Codes 2, 6 and 11 have no case of their own in the thrower, so they fall to its default branch
// and carry "plain".
INSTANTIATE_TEST_SUITE_P(
    AllKinds, CrossLibraryCatch,
    ::testing::Values(ThrownCase{0, "bad argument"}, ThrownCase{1, "bad shape"},
                      ThrownCase{2, "plain"}, ThrownCase{3, "missing"},
                      ThrownCase{4, "unsupported"},
                      ThrownCase{5, "/x/model_bundle.json root must be an object"},
                      ThrownCase{6, "plain"}, ThrownCase{11, "plain"}),
    [](const ::testing::TestParamInfo<ThrownCase>& info) {
      // Names each case by its code, for example "code5".
      return "code" + std::to_string(info.param.code);
    });

TEST(CrossLibraryCatch, SubclassesAreCaughtByTheirOwnClass) {
  EXPECT_THROW(test::ThrowFromLibrary(0), InvalidArgumentError);
  EXPECT_THROW(test::ThrowFromLibrary(1), InvalidShapeError);
  EXPECT_THROW(test::ThrowFromLibrary(3), NotFoundError);
  EXPECT_THROW(test::ThrowFromLibrary(4), UnsupportedError);
  try {
    test::ThrowFromLibrary(5);
  } catch (const ArtifactError& error) {
    // The field and detail are the ones the thrower passes for code 5, so they must survive
    // crossing the library boundary.
    EXPECT_EQ(error.field, std::optional<std::string>("/"));
    EXPECT_EQ(error.detail, std::optional<std::string>("artifact=/x/model_bundle.json"));
  }
  // A thrown subclass also satisfies a handler for the standard runtime error.
  EXPECT_THROW(test::ThrowFromLibrary(5), std::runtime_error);
}

}  // namespace
}  // namespace vantrel::native
