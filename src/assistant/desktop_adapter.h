#pragma once
// The tool adapter for any desktop window reached through UI Automation: the eleven "ui." tools on
// the generic control rows of the provider's snapshots, a check right before any input that the
// window is still exactly as observed, and a read-back rule of its own for each tool. Every call
// comes from the thread that made it, the tool worker, where the provider's COM objects live.

#include "assistant/accessibility.h"
#include "assistant/executor.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vesk::assistant {

class DesktopAdapter final : public ToolAdapter {
 public:
  static constexpr int PREFLIGHT_LOOKS = 3;
  static constexpr int PREFLIGHT_PAUSE_MS = 25;

  DesktopAdapter(std::shared_ptr<DesktopProvider> provider, std::int64_t generation,
                 std::shared_ptr<Clock> clock = SystemClock::shared());

  // Registers the eleven tools with this adapter.
  void register_tools(ToolRegistry& registry, const std::shared_ptr<DesktopAdapter>& self) const;

  Observation observe(const Target& target, const CancelTokenPtr& cancel) override;
  bool has_preflight() const override { return true; }
  Observation preflight(const Observation& before, const CancelTokenPtr& cancel) override;
  void perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) override;
  bool verify(const Action& action, const Observation& before, const Observation& after) override;
  std::optional<Json> recovery_evidence(const Action& action, const Observation& before,
                                        const Observation& after) override;
  bool has_finish_input() const override { return true; }
  void finish_input() override;

  // The row of the observation's controls with this id, or none.
  static std::optional<Json> control(const Observation& observation, const std::string& element);
  // The value "ui.edit_text" writes: the row's value with its one occurrence of "old_text" replaced.
  static std::string edited_text(const Json& row, const Json& args);

  std::int64_t generation() const { return generation_; }

 private:
  void owner_check(const CancelTokenPtr& cancel) const;

  std::shared_ptr<DesktopProvider> provider_;
  const std::int64_t generation_;
  std::shared_ptr<Clock> clock_;
  const std::thread::id owner_;
};

}  // namespace vesk::assistant
