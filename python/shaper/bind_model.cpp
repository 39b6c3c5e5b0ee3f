/*
 * Publishes the native model types to Python on the root module's existing "model" submodule:
 * filename and version constants, read-only record classes, the dense network pieces, the model
 * bundle with its workspace, and the model loaders. BindModel sets the constants first, then
 * registers the records and then the network and bundle, and last aliases one class. It reads
 * "model" from the root and "ModelType" from that submodule, so both must already exist when it
 * runs. Every directory loader goes through LoadWithoutLock, and bundle inference runs with the
 * interpreter lock released.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "file_system_path.hpp"
#include "vantrel/control/model/feature_schema.hpp"
#include "vantrel/control/model/joint_controller_model.hpp"
#include "vantrel/control/model/model_bundle.hpp"
#include "vantrel/control/model/model_loader.hpp"
#include "vantrel/control/model/shaper_net.hpp"
#include "vantrel/native/error.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

namespace model = control::model;

// These constants become module attributes in BindModel, so Python sees exactly these values.
constexpr std::string_view kModelBundleFilename = "model_bundle.json";
constexpr std::string_view kJointControllerArtifactFilename = "joint_controller_models.json";
constexpr std::string_view kShaperArtifactFilename = "shaper_models.native.json";
// Exposed to Python as a plain int.
constexpr std::int64_t kShaperArtifactVersion = 1;
constexpr std::string_view kFeatureBasePrefix = "j";
constexpr std::string_view kFeatureBaseSuffix = "_rad";

// Builds the str from pointer and length, so the view does not need a terminating null.
py::str Text(std::string_view text) { return py::str(text.data(), text.size()); }

// Runs a native loader on the directory with the interpreter lock released.
template <typename Loader>
auto LoadWithoutLock(const FileSystemPath& directory, Loader loader) {
  using Result = decltype(loader(std::filesystem::path()));
  // The optional lets Result be built inside the unlocked block even if it has no default
  // constructor, and keeps it alive past that block so Python-side conversion happens only after
  // the lock is held again.
  std::optional<Result> result;
  {
    // The loader must not touch Python objects while this guard is alive; the path is rebuilt from
    // the raw bytes held by FileSystemPath.
    const ReleasedGil released;
    result.emplace(loader(std::filesystem::path(directory.bytes)));
  }
  // An exception thrown by the loader leaves the block before this line, so result is only read
  // once it has been filled.
  return std::move(*result);
}

// Accepts any float-convertible array-like and copies it into a VectorF. For example, shape (3,)
// gives a 3-element bias, while shape (2, 3) throws InvalidShapeError naming "bias".
VectorF BiasFromObject(const py::handle& object) {
  const ContiguousArray<float> array = ToContiguousArray<float>(object);
  if (array.ndim() != 1) {
    throw native::InvalidShapeError("bias must be one-dimensional", "bias", std::nullopt);
  }
  VectorF bias(array.shape(0));
  // Skipping memcpy for an empty bias avoids passing a possibly null data pointer to it.
  if (bias.size() > 0) {
    std::memcpy(bias.data(), array.data(), sizeof(float) * static_cast<std::size_t>(bias.size()));
  }
  return bias;
}

// The element views of list properties refer into their owner and keep it
// alive.
template <typename Element>
py::list ViewList(std::vector<Element>& elements, const py::handle& owner) {
  // Each element is wrapped by pointer, not copied, so the views stay valid only while the vector
  // keeps its storage.
  py::list list;
  for (auto& element : elements) {
    // reference_internal with owner as parent keeps the owning record alive for as long as any
    // element view exists.
    list.append(py::cast(&element, py::return_value_policy::reference_internal, owner));
  }
  return list;
}

// Registers the schema, joint controller and layer-kind types, which Python can read but not
// modify, plus the free schema loader.
void BindRecords(py::module_& model_module) {
  py::class_<model::ShaperRuntimeFeatureSchema>(model_module, "ShaperRuntimeFeatureSchema")
      .def_property_readonly("feature_names",
                             [](const model::ShaperRuntimeFeatureSchema& schema) {
                               // The lambda returns by value, so Python receives a converted copy,
                               // and editing that list does not change the schema.
                               return schema.feature_names;
                             })
      .def_property_readonly("feature_units",
                             [](const model::ShaperRuntimeFeatureSchema& schema) {
                               return schema.feature_units;
                             })
      .def_property_readonly("input_feature_count",
                             [](const model::ShaperRuntimeFeatureSchema& schema) {
                               return schema.input_feature_count;
                             })
      .def_property_readonly("base_joint_count",
                             [](const model::ShaperRuntimeFeatureSchema& schema) {
                               return schema.base_joint_count;
                             })
      .def_property_readonly("base_joint_reference_angles",
                             [](const model::ShaperRuntimeFeatureSchema& schema) {
                               return schema.base_joint_reference_angles;
                             })
      .def_property_readonly("calibration_schema_version",
                             [](const model::ShaperRuntimeFeatureSchema& schema) {
                               return schema.calibration_schema_version;
                             })
      .def_property_readonly("is_legacy", &model::ShaperRuntimeFeatureSchema::is_legacy)
      .def_static("legacy", &model::ShaperRuntimeFeatureSchema::Legacy);

  // Returns the schema by value, loaded with the interpreter lock released.
  model_module.def(
      "load_shaper_runtime_feature_schema",
      [](const FileSystemPath& directory) {
        return LoadWithoutLock(directory, [](const std::filesystem::path& path) {
          return model::LoadShaperRuntimeFeatureSchema(path);
        });
      },
      py::arg("directory"));

  py::class_<model::JointControllerPole>(model_module, "JointControllerPole")
      .def_property_readonly("real",
                             [](const model::JointControllerPole& pole) { return pole.real; })
      .def_property_readonly("imag",
                             [](const model::JointControllerPole& pole) { return pole.imag; });

  py::class_<model::JointControllerAxis>(model_module, "JointControllerAxis")
      .def_property_readonly("axis",
                             [](const model::JointControllerAxis& axis) { return axis.axis; })
      .def_property_readonly(
          "selected_pose", [](const model::JointControllerAxis& axis) { return axis.selected_pose; })
      .def_property_readonly("numerator",
                             [](const model::JointControllerAxis& axis) { return axis.numerator; })
      .def_property_readonly(
          "denominator", [](const model::JointControllerAxis& axis) { return axis.denominator; })
      .def_property_readonly("poles",
                             [](const py::handle& self) {
                               // Takes self as a handle so the same Python object can be passed to
                               // ViewList as the owner; the cast yields a reference, not a copy.
                               auto& axis = self.cast<model::JointControllerAxis&>();
                               return ViewList(axis.poles, self);
                             })
      .def_property_readonly("natural_frequency_rad_s",
                             [](const model::JointControllerAxis& axis) {
                               return axis.natural_frequency_rad_s;
                             })
      .def_property_readonly(
          "natural_frequency_hz",
          [](const model::JointControllerAxis& axis) { return axis.natural_frequency_hz; })
      .def_property_readonly(
          "damping_ratio", [](const model::JointControllerAxis& axis) { return axis.damping_ratio; })
      .def_property_readonly("measured_frequency_min_hz",
                             [](const model::JointControllerAxis& axis) {
                               return axis.measured_frequency_min_hz;
                             })
      .def_property_readonly("measured_frequency_max_hz",
                             [](const model::JointControllerAxis& axis) {
                               return axis.measured_frequency_max_hz;
                             });

  // The model type always reads back as the submodule's own member, whatever
  // the artifact said.
  py::object module_reference = model_module;
  // The capture holds a reference to the submodule object, so the lambda below can resolve
  // attributes on it later.
  py::class_<model::JointControllerModel>(model_module, "JointControllerModel")
      .def_property_readonly(
          "schema_version",
          [](const model::JointControllerModel& record) { return record.schema_version; })
      .def_property_readonly("model_type",
                             [module_reference](const py::handle& /*self*/) {
                               // The lookup runs on every access and ignores the record, so it
                               // returns whatever ModelType.JOINT_CONTROLLER is on the module at
                               // that moment.
                               return module_reference.attr("ModelType").attr("JOINT_CONTROLLER");
                             })
      .def_property_readonly(
          "num_axes", [](const model::JointControllerModel& record) { return record.num_axes; })
      .def_property_readonly(
          "output_sensor",
          [](const model::JointControllerModel& record) { return record.output_sensor; })
      .def_property_readonly("axes",
                             [](const py::handle& self) {
                               // Same owner-backed view pattern as JointControllerAxis.poles.
                               auto& record = self.cast<model::JointControllerModel&>();
                               return ViewList(record.axes, self);
                             })
      .def_static(
          "load",
          [](const FileSystemPath& directory) {
            return LoadWithoutLock(directory, [](const std::filesystem::path& path) {
              return model::JointControllerModel::Load(path);
            });
          },
          py::arg("directory"));

  // LINEAR_RELU is the only value registered for this enum.
  py::enum_<model::ShaperLayerKind>(model_module, "ShaperLayerKind")
      .value("LINEAR_RELU", model::ShaperLayerKind::LINEAR_RELU);
}

// Converts a 2-D feature array to a matrix, with errors naming "features", and runs the bundle
// with the lock released. It returns (order_probabilities, mode_parameters) as arrays. The
// workspace is written during the unlocked call, so two threads sharing one workspace could run in
// it at the same time.
py::tuple InferBatch(const model::ModelBundle& bundle, const py::handle& features_object,
                     model::ModelWorkspace& workspace) {
  const auto features = MatrixFromArray<float>(features_object, "features");
  // Same optional-outside-the-unlocked-block pattern as LoadWithoutLock.
  std::optional<model::ModelBatchOutputs> outputs;
  {
    const ReleasedGil released;
    outputs.emplace(bundle.InferBatch(features, workspace));
  }
  return py::make_tuple(MatrixToArray<float>(outputs->order_probabilities),
                        MatrixToArray<float>(outputs->mode_parameters));
}

// Splits a [samples, axes, inputs] array into one axes×inputs matrix per sample and runs the
// sequence inference. It reassembles the per-sample outputs into [samples, axes, 1] and [samples,
// axes, 4] arrays.
py::tuple InferSequence(const model::ModelBundle& bundle, const py::handle& features_object,
                        model::ModelWorkspace& workspace) {
  const ContiguousArray<float> array = ToContiguousArray<float>(features_object);
  if (array.ndim() != 3) {
    throw native::InvalidShapeError("features must be [samples, axes, input_features]",
                                    "features", std::nullopt);
  }
  const auto samples = array.shape(0);
  const auto axes = array.shape(1);
  const auto inputs = array.shape(2);
  // This is the float count per sample. For shape (5, 6, 12), block is 72, and sample 2 starts at
  // offset 144.
  const auto block = static_cast<std::size_t>(axes * inputs);
  // Samples without values never fit a loaded bundle (it has at least one
  // axis and one input feature), so the native call rejects the first one,
  // after its workspace check. Handing over only that one keeps an empty
  // array of a huge sample count from allocating a matrix per sample.
  const py::ssize_t converted = block > 0 ? samples : std::min<py::ssize_t>(samples, 1);
  // With shape (10, 0, 5), block is 0, converted is 1, and only a single empty 0×5 matrix is
  // built.
  std::vector<RowMajorMatrixF> matrices;
  matrices.reserve(static_cast<std::size_t>(converted));
  for (py::ssize_t sample = 0; sample < converted; ++sample) {
    // The matrix is sized axes×inputs, matching one contiguous slice of the row-major input.
    auto& matrix = matrices.emplace_back(axes, inputs);
    // Empty samples skip memcpy, so a null data pointer is never passed to it.
    if (block > 0) {
      std::memcpy(matrix.data(), array.data() + sample * axes * inputs, block * sizeof(float));
    }
  }

  std::optional<model::ModelSequenceOutputs> outputs;
  {
    const ReleasedGil released;
    outputs.emplace(bundle.InferSequence(matrices, workspace));
  }

  // This code reaches these arrays only when the native call did not throw. When block is 0 and
  // samples is above 0, the comment above says that call rejects the sample. When samples is 0, no
  // matrices are passed, and the copy loop below does nothing.
  py::array_t<float> order({samples, axes, py::ssize_t{1}});
  py::array_t<float> mode({samples, axes, py::ssize_t{4}});
  // With zero axes both arrays have no elements, so no data pointer is needed. A zero input count
  // with nonzero axes was already rejected by the native call.
  if (axes > 0) {
    float* order_data = order.mutable_data();
    float* mode_data = mode.mutable_data();
    for (py::ssize_t sample = 0; sample < samples; ++sample) {
      const auto index = static_cast<std::size_t>(sample);
      // Each sample contributes axes floats of order and axes*4 of mode. With axes=6, sample 2
      // writes order_data[12..17] and mode_data[48..71].
      std::memcpy(order_data + sample * axes, outputs->order_probabilities[index].data(),
                  static_cast<std::size_t>(axes) * sizeof(float));
      std::memcpy(mode_data + sample * axes * 4, outputs->mode_parameters[index].data(),
                  static_cast<std::size_t>(axes) * 4 * sizeof(float));
    }
  }
  return py::make_tuple(std::move(order), std::move(mode));
}

// Shared by the dense layer and the linear head, so Record must have weight and bias members. The
// weight must be 2-D, with errors naming "weight", and the bias must be 1-D.
template <typename Record>
Record LinearFromObjects(const py::handle& weight, const py::handle& bias) {
  Record record;
  record.weight = MatrixFromArray<float>(weight, "weight");
  record.bias = BiasFromObject(bias);
  return record;
}

// Registers the trainable pieces, the bundle with its inference methods and workspace, and the
// loader that returns either model kind.
void BindNetworkAndBundle(py::module_& model_module) {
  py::class_<model::ShaperDenseLayer>(model_module, "ShaperDenseLayer")
      .def(py::init([](const py::handle& weight, const py::handle& bias) {
             auto layer = LinearFromObjects<model::ShaperDenseLayer>(weight, bias);
             // The constructor always sets LINEAR_RELU, the only layer kind bound in BindRecords.
             layer.kind = model::ShaperLayerKind::LINEAR_RELU;
             return layer;
           }),
           py::arg("weight"), py::arg("bias"))
      .def_property_readonly("weight",
                             [](const model::ShaperDenseLayer& layer) {
                               return MatrixToArray<float>(layer.weight);
                             })
      .def_property_readonly("bias", [](const model::ShaperDenseLayer& layer) {
        return VectorToArray<float>(layer.bias);
      });

  py::class_<model::ShaperLinearHead>(model_module, "ShaperLinearHead")
      .def(py::init([](const py::handle& weight, const py::handle& bias) {
             return LinearFromObjects<model::ShaperLinearHead>(weight, bias);
           }),
           py::arg("weight"), py::arg("bias"))
      .def_property_readonly(
          "weight",
          [](const model::ShaperLinearHead& head) { return MatrixToArray<float>(head.weight); })
      .def_property_readonly("bias", [](const model::ShaperLinearHead& head) {
        return VectorToArray<float>(head.bias);
      });

  py::class_<model::ShaperNet>(model_module, "ShaperNet")
      .def(py::init([](std::int64_t input_feature_count, std::vector<model::ShaperDenseLayer> body_layers,
                       const model::ShaperLinearHead& order_head,
                       const model::ShaperLinearHead& mode_head) {
             return model::ShaperNet(input_feature_count, std::move(body_layers), order_head,
                                     mode_head);
           }),
           py::arg("input_feature_count"), py::arg("body_layers"), py::arg("order_head"),
           py::arg("mode_head"))
      .def_property_readonly("input_feature_count", &model::ShaperNet::input_feature_count)
      .def_property_readonly("order_feature_count", &model::ShaperNet::order_feature_count)
      .def_property_readonly("mode_feature_count", &model::ShaperNet::mode_feature_count);

  py::class_<model::ModelBundle>(model_module, "ModelBundle")
      .def_static(
          "load",
          [](const FileSystemPath& directory) {
            return LoadWithoutLock(directory, [](const std::filesystem::path& path) {
              return model::ModelBundle::Load(path);
            });
          },
          py::arg("directory"))
      .def_property_readonly("axis_count", &model::ModelBundle::axis_count)
      .def_property_readonly("feature_schema", &model::ModelBundle::feature_schema,
                             py::return_value_policy::reference_internal)
      .def("infer_batch", &InferBatch, py::arg("features"), py::arg("workspace"))
      .def("infer_sequence", &InferSequence, py::arg("features"), py::arg("workspace"));

  py::class_<model::ModelWorkspace>(model_module, "ModelWorkspace")
      .def(py::init<const model::ModelBundle&>(), py::arg("bundle"), py::keep_alive<1, 2>());

  // Exposed so Python can compare against the kind reported by the loader.
  py::enum_<model::ModelLoader::LoadedKind>(model_module, "LoadedModelKind")
      .value("SHAPER", model::ModelLoader::LoadedKind::SHAPER)
      .value("JOINT_CONTROLLER", model::ModelLoader::LoadedKind::JOINT_CONTROLLER);

  py::class_<model::ModelLoader>(model_module, "ModelLoader")
      .def_static(
          "load",
          [](const FileSystemPath& directory) -> py::object {
            auto loaded = LoadWithoutLock(directory, [](const std::filesystem::path& path) {
              return model::ModelLoader::Load(path);
            });
            // Casts whichever alternative the variant holds to its own bound Python type; anything
            // other than index 0 is treated as alternative 1.
            if (loaded.index() == 0) {
              return py::cast(std::move(std::get<0>(loaded)));
            }
            return py::cast(std::move(std::get<1>(loaded)));
          },
          py::arg("directory"))
      .def_static(
          "inspect",
          [](const FileSystemPath& directory) {
            // Returns Inspect's result converted to Python, computed with the lock released.
            return LoadWithoutLock(directory, [](const std::filesystem::path& path) {
              return model::ModelLoader::Inspect(path);
            });
          },
          py::arg("directory"));
}

}  // namespace

void BindModel(py::module_& root) {
  // Reads an existing attribute and casts it to a module; it does not create a submodule.
  py::module_ model_module = root.attr("model");
  model_module.attr("MODEL_BUNDLE_FILENAME") = Text(kModelBundleFilename);
  model_module.attr("JOINT_CONTROLLER_ARTIFACT_FILENAME") = Text(kJointControllerArtifactFilename);
  model_module.attr("KORRIN_SHAPER_ARTIFACT_FILENAME") = Text(kShaperArtifactFilename);
  model_module.attr("KORRIN_SHAPER_ARTIFACT_VERSION") = kShaperArtifactVersion;
  model_module.attr("SHAPER_FEATURE_BASE_PREFIX") = Text(kFeatureBasePrefix);
  model_module.attr("SHAPER_FEATURE_BASE_SUFFIX") = Text(kFeatureBaseSuffix);
  // Reads ModelType.JOINT_CONTROLLER once at binding time, unlike the model_type property, which
  // looks it up on every access.
  model_module.attr("JOINT_CONTROLLER_MODEL_TYPE") =
      model_module.attr("ModelType").attr("JOINT_CONTROLLER");

  BindRecords(model_module);
  BindNetworkAndBundle(model_module);
  // MapFitterPy becomes the very same class object as ModelBundle, not a subclass, so isinstance
  // checks and loaded objects are identical under either name.
  model_module.attr("MapFitterPy") = model_module.attr("ModelBundle");
}

}  // namespace vantrel::python
