#pragma once
// The shell stand-in: records the process's app id and every window property written, in memory.
// Tests read what reached which window and can make the store fail. Not modelled: what the taskbar
// does with the properties.

#include "platform/os/shell.h"

#include <memory>
#include <optional>
#include <vector>

namespace vesk::sim {

class ShellSim : public os::Shell {
 public:
  ShellSim();
  os::HResult set_process_app_id(const QString& app_id) override;
  os::HResult process_app_id(QString* app_id) override;
  os::HResult window_property_store(std::uintptr_t window, std::shared_ptr<os::ShellPropertyStore>* store) override;

  struct Write {
    std::uintptr_t window;
    os::ShellProperty property;
    std::optional<QString> value;
  };
  // Every value written, in order, across all windows.
  std::vector<Write> writes() const;
  // A window's present value of a property (nothing when empty or never set).
  std::optional<QString> property(std::uintptr_t window, os::ShellProperty property) const;
  int commits(std::uintptr_t window) const;
  // Failures to answer: getting any window's store, or setting one property.
  void fail_store(os::HResult hr);
  void fail_property(os::ShellProperty property, os::HResult hr);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vesk::sim
