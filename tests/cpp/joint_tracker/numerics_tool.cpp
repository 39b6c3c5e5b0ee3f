// Test driver for the Python suite: reads one transfer function as JSON on
// standard input, prints its realisation, zero-order hold, sampled impulse
// response and prediction matrices as JSON, so scipy can check them.
//
// input:  {"numerator": [...], "denominator": [...], "sample_time_s": T,
//          "impulse_samples": K, "horizon_samples": N}

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>

#include "vantrel/joint_tracker/detail/transfer_function.hpp"

namespace detail = vantrel::joint_tracker::detail;

namespace {

nlohmann::json Rows(const detail::Matrix& matrix) {
  nlohmann::json rows = nlohmann::json::array();
  for (std::uint64_t i = 0; i < matrix.rows; ++i) {
    rows.push_back(std::vector<double>(matrix.data.begin() + i * matrix.cols,
                                       matrix.data.begin() + (i + 1) * matrix.cols));
  }
  return rows;
}

nlohmann::json Describe(const detail::StateSpaceModel& model) {
  return {{"A", Rows(model.A)}, {"B", Rows(model.B)}, {"C", Rows(model.C)}, {"D", Rows(model.D)}};
}

}  // namespace

int main() {
  try {
    const nlohmann::json input = nlohmann::json::parse(std::cin);
    const double period = input.at("sample_time_s").get<double>();
    const detail::StateSpaceModel continuous = detail::RealizeTransferFunction(
        input.at("numerator").get<std::vector<double>>(), input.at("denominator").get<std::vector<double>>());
    const detail::StateSpaceModel discrete = detail::DiscretizeZeroOrderHold(continuous, period);
    const detail::PredictionMatrices prediction =
        detail::BuildPredictionMatrices(discrete, input.at("horizon_samples").get<int>());
    const nlohmann::json output = {
        {"continuous", Describe(continuous)},
        {"discrete", Describe(discrete)},
        {"impulse", detail::ComputeImpulseResponse(continuous, period, input.at("impulse_samples").get<std::uint64_t>())},
        {"free_response", Rows(prediction.free_response)},
        {"lifted_input", Rows(prediction.lifted_input)},
    };
    std::cout << output.dump() << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}
