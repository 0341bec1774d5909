#pragma once

// The configuration errors of the schedulers. Every error that leaves a
// scheduler is InvalidConfiguration carrying one of these texts (or, for a
// thread or pool that cannot be started, the system's own text).

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qel::pipeline {

inline constexpr std::string_view kReservationExceedsLimit = "a parallel job reservation exceeds the memory limit";
inline constexpr std::string_view kWorkerPanicked = "parallel decoder worker panicked";
inline constexpr std::string_view kStoppedEarly = "parallel decoder stopped early";
inline constexpr std::string_view kStagedSubmitAfterStop = "parallel decoder stopped before staged work was submitted";
inline constexpr std::string_view kStagedStoppedEarly = "parallel staged worker stopped early";
inline constexpr std::string_view kStreamingReservationExceedsLimit =
    "a streaming job reservation exceeds the memory limit";
inline constexpr std::string_view kStreamingFull = "streaming pipeline is full";
inline constexpr std::string_view kStreamingNoPending = "streaming pipeline has no pending result";
inline constexpr std::string_view kStreamingStoppedEarly = "streaming worker stopped early";
inline constexpr std::string_view kStreamingPanicked = "streaming worker panicked";

// InvalidConfiguration carrying `text`.
inline error::Error configuration_error(std::string_view text) {
  return error::Error::invalid_configuration(std::string(text));
}

}  // namespace qel::pipeline
