#pragma once
// The dictation's phase and generation. Every refusal at the field, quiet end and fail-closed stop
// moves to a new generation, so any late result of the old one is dropped by its generation check.

#include <QString>

#include <stdexcept>

namespace vesk::app {

enum class Phase { IDLE, RECORDING, TRANSCRIBING, INSERTING, SUCCESS, ERROR };

// "idle", "recording", "transcribing", "inserting", "success", "error": also the card's states and
// the phase named in the diagnostics.
inline QString phase_value(Phase phase) {
  switch (phase) {
    case Phase::IDLE: return QStringLiteral("idle");
    case Phase::RECORDING: return QStringLiteral("recording");
    case Phase::TRANSCRIBING: return QStringLiteral("transcribing");
    case Phase::INSERTING: return QStringLiteral("inserting");
    case Phase::SUCCESS: return QStringLiteral("success");
    case Phase::ERROR: return QStringLiteral("error");
  }
  return QStringLiteral("idle");
}

class AlreadyActive : public std::runtime_error {
 public:
  AlreadyActive() : std::runtime_error("A dictation is already active") {}
};

struct DictationState {
  Phase phase = Phase::IDLE;
  int generation = 0;

  // The new generation; refused while recording, transcribing or inserting.
  int begin() {
    if (phase == Phase::RECORDING || phase == Phase::TRANSCRIBING || phase == Phase::INSERTING) throw AlreadyActive();
    ++generation;
    phase = Phase::RECORDING;
    return generation;
  }
  void cancel() {
    ++generation;
    phase = Phase::IDLE;
  }
};

}  // namespace vesk::app
