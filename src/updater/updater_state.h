// The updater's managed state: the pending update, the phase the person sees, and the counters
// and flags that keep checks and installations single-flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/updater/updater.h"

namespace zelqo_desktop_lib::updater {

using Update = zelqo::updater::Update;

enum class PhaseTag : std::uint8_t { Idle, Checking, UpToDate, CheckFailed, Available, Downloading, Installing, Failed };

// One phase with the fields its tag carries (the others stay empty).
struct UpdatePhase {
  PhaseTag tag = PhaseTag::Idle;
  std::string version;                 // Available, Downloading, Installing, Failed
  std::string message;                 // CheckFailed, Failed
  std::optional<std::string> notes;    // Available
  std::uint64_t downloaded = 0;        // Downloading
  std::optional<std::uint64_t> total;  // Downloading

  bool operator==(const UpdatePhase&) const = default;

  static UpdatePhase idle() { return {}; }
  static UpdatePhase checking() { return {PhaseTag::Checking, {}, {}, {}, 0, {}}; }
  static UpdatePhase up_to_date() { return {PhaseTag::UpToDate, {}, {}, {}, 0, {}}; }
  static UpdatePhase check_failed(std::string m) { return {PhaseTag::CheckFailed, {}, std::move(m), {}, 0, {}}; }
  static UpdatePhase available(std::string v, std::optional<std::string> n) {
    return {PhaseTag::Available, std::move(v), {}, std::move(n), 0, {}};
  }
  static UpdatePhase downloading(std::string v, std::uint64_t d, std::optional<std::uint64_t> t) {
    return {PhaseTag::Downloading, std::move(v), {}, {}, d, t};
  }
  static UpdatePhase installing(std::string v) { return {PhaseTag::Installing, std::move(v), {}, {}, 0, {}}; }
  static UpdatePhase failed(std::string v, std::string m) { return {PhaseTag::Failed, std::move(v), std::move(m), {}, 0, {}}; }
};

// "idle", "checking", "upToDate", "checkFailed", "available", "downloading", "installing", "failed".
std::string_view phase_name(PhaseTag tag);

class UpdaterState {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::updater::UpdaterState";

  std::mutex pending_mu;  // guards pending
  std::optional<Update> pending;
  std::mutex phase_mu;  // guards phase
  UpdatePhase phase;
  std::atomic<std::uint64_t> status_generation{0};
  std::atomic<std::uint32_t> attention{0};
  std::atomic<bool> checking{false};
  std::atomic<bool> installing{false};
};

}  // namespace zelqo_desktop_lib::updater
