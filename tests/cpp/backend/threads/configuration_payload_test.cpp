// NativeShaper::SetTcpPayloadMassKg sets the payload of the shaper's own
// configuration while other threads read it or copy the whole configuration
// (a new shaper built from it, for one): every copy and every read must hold
// one of the payloads set, whole. The field is atomic, so this holds by
// construction whatever the interleaving; under ThreadSanitizer a plain
// access to it would be reported as a race.
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/backend/backend_configuration.hpp"

namespace {

using vantrel::control::shaper::backend::BackendConfiguration;

// Two payloads that differ in both halves of their bits, so that half of one
// with half of the other is neither.
constexpr double kFirstKg = 0.1;
constexpr double kSecondKg = 1.5;
constexpr int kRounds = 20000;

bool IsOneSet(double payload_kg) { return payload_kg == kFirstKg || payload_kg == kSecondKg; }

TEST(BackendConfigurationThreads, CopiesAndReadsTakenWhileThePayloadIsSetHoldOnePayload) {
  BackendConfiguration configuration;
  configuration.tcp_payload_mass_kg = kFirstKg;
  std::thread setter([&configuration] {
    for (int k = 0; k < kRounds; ++k) {
      configuration.tcp_payload_mass_kg = (k % 2 == 0) ? kSecondKg : kFirstKg;
    }
  });
  std::int64_t torn = 0;
  for (int k = 0; k < kRounds; ++k) {
    const BackendConfiguration copy(configuration);
    const double read = configuration.tcp_payload_mass_kg;
    torn += static_cast<int>(!IsOneSet(copy.tcp_payload_mass_kg)) + static_cast<int>(!IsOneSet(read));
  }
  setter.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(configuration.tcp_payload_mass_kg, kFirstKg);
}

// The field converts like the double it stands for: set from one, read as
// one, copied and assigned with the record.
TEST(BackendConfigurationThreads, ThePayloadBehavesAsADouble) {
  BackendConfiguration configuration;
  EXPECT_EQ(configuration.tcp_payload_mass_kg, 0.0);
  configuration.tcp_payload_mass_kg = 2.25;
  BackendConfiguration assigned;
  assigned = configuration;
  const double read = assigned.tcp_payload_mass_kg;
  EXPECT_EQ(read, 2.25);
  EXPECT_EQ(BackendConfiguration(std::move(assigned)).tcp_payload_mass_kg.load(), 2.25);
}

}  // namespace
