/*
 * Throws one family member per code from inside this shared object, so that catching code
 * elsewhere checks that the types match across the boundary.
 */
#include "error_thrower.hpp"

#include "vantrel/native/error.hpp"

namespace vantrel::native::test {

void ThrowFromLibrary(std::int32_t code) {
  switch (code) {
    case 0:
      throw InvalidArgumentError("bad argument", "sample_time_s");
    case 1:
      throw InvalidShapeError("bad shape", "positions", "rows=3");
    case 3:
      throw NotFoundError("missing", "model_bundle.json", "artifact=/x/model_bundle.json");
    case 4:
      throw UnsupportedError("unsupported", "/schema_version", std::nullopt);
    case 5:
      throw ArtifactError("/x/model_bundle.json root must be an object", "/",
                          "artifact=/x/model_bundle.json");
    // Codes 2, 6, 11 and any other code give a base Error carrying that code, the message "plain",
    // and no field or detail.
    default:
      throw Error(code, "plain", std::nullopt, std::nullopt);
  }
}

}  // namespace vantrel::native::test
