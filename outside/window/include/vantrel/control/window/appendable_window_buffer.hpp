#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vantrel/control/window/appendable_reference_buffer.hpp"
#include "vantrel/control/window/async_window_buffer.hpp"
#include "vantrel/control/window/window_api.hpp"

namespace vantrel::control::window {

// An AsyncWindowBuffer fed by reference samples that arrive while it runs:
// its producer cuts the appended reference into windows of window_samples
// rows as soon as each is complete. After Finish, a last partial window is
// padded to full length by holding the final sample (its stop_index counts
// the padded rows). Payloads carry positions and the time of each sample
// (index times sample_time_s); their compute time is the time spent cutting.
class VANTREL_WINDOW_API AppendableWindowBuffer : public AsyncWindowBuffer {
 public:
  // Throws std::invalid_argument for window_samples 0, a sample_time_s that
  // is not finite and positive, and the cases AsyncWindowBuffer refuses.
  AppendableWindowBuffer(std::uint64_t window_samples, double sample_time_s,
                         std::optional<std::uint64_t> num_joints, std::uint64_t prefill_windows,
                         std::optional<std::uint64_t> max_buffered_windows);
  ~AppendableWindowBuffer() override;

  AppendableWindowBuffer(AppendableWindowBuffer&&) noexcept = default;
  AppendableWindowBuffer& operator=(AppendableWindowBuffer&&) noexcept = default;

  // As AppendableReferenceBuffer::AppendReference and ::Finish.
  std::pair<std::uint64_t, std::uint64_t> AppendReference(const RowMajorMatrix& command);
  void Finish();
  RowMajorMatrix ReferencePositions() const;
  std::uint64_t AvailableReferenceSamples() const;

 private:
  AppendableWindowBuffer(std::shared_ptr<AppendableReferenceBuffer> reference,
                         std::uint64_t window_samples, double sample_time_s,
                         std::uint64_t prefill_windows,
                         std::optional<std::uint64_t> max_buffered_windows);
  // Throws std::logic_error on a moved-from buffer.
  AppendableReferenceBuffer& Reference() const;

  std::shared_ptr<AppendableReferenceBuffer> reference_;
};

}  // namespace vantrel::control::window
