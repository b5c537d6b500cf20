/*
 * Keeps an app id and per-window property writes in memory, with failures that can be switched on.
 * window_property_store hands out a store bound to one window, and that store shares one State
 * with the ShellSim, so a value set through the store shows at once in property and writes. The
 * mutex inside State guards both sides.
 */
#include "platform/sim/shell.h"

#include <map>
#include <mutex>

namespace vesk::sim {

struct ShellSim::State {
  std::mutex mutex;
  std::optional<QString> app_id;
  std::vector<Write> writes;
  std::map<std::pair<std::uintptr_t, os::ShellProperty>, QString> values;
  std::map<std::uintptr_t, int> commits;
  os::HResult store_failure = os::hresult::OK;
  std::map<os::ShellProperty, os::HResult> property_failures;
};

namespace {

// One window's store; it writes through to the shell's records.
class WindowStoreSim : public os::ShellPropertyStore {
 public:
  // Sharing ownership of the State lets a store go on working after the ShellSim that made it is
  // gone.
  WindowStoreSim(std::shared_ptr<ShellSim::State> state, std::uintptr_t window)
      : state_(std::move(state)), window_(window) {}

  os::HResult set_value(os::ShellProperty property, const std::optional<QString>& value) override {
    std::lock_guard lock(state_->mutex);
    // A property set to fail returns before anything is recorded, so neither writes nor values
    // shows the attempt.
    if (auto it = state_->property_failures.find(property); it != state_->property_failures.end()) return it->second;
    // Clearing is logged as well: setting "a" and then nullopt leaves two writes but no entry in
    // values.
    state_->writes.push_back({window_, property, value});
    if (value) {
      state_->values[{window_, property}] = *value;
    } else {
      state_->values.erase({window_, property});
    }
    return os::hresult::OK;
  }

  // Only counts the call. set_value has already applied the values, so they can be read before any
  // commit.
  os::HResult commit() override {
    std::lock_guard lock(state_->mutex);
    ++state_->commits[window_];
    return os::hresult::OK;
  }

 private:
  std::shared_ptr<ShellSim::State> state_;
  std::uintptr_t window_;
};

}  // namespace

ShellSim::ShellSim() : state_(std::make_shared<State>()) {}

os::HResult ShellSim::set_process_app_id(const QString& app_id) {
  std::lock_guard lock(state_->mutex);
  state_->app_id = app_id;
  return os::hresult::OK;
}

os::HResult ShellSim::process_app_id(QString* app_id) {
  std::lock_guard lock(state_->mutex);
  if (!state_->app_id) return os::hresult::FAIL;
  if (app_id != nullptr) *app_id = *state_->app_id;
  return os::hresult::OK;
}

os::HResult ShellSim::window_property_store(std::uintptr_t window, std::shared_ptr<os::ShellPropertyStore>* store) {
  std::lock_guard lock(state_->mutex);
  // Tested before the window, so window 0 gets this code too. Stores handed out earlier never look
  // at store_failure and keep working.
  if (state_->store_failure != os::hresult::OK) return state_->store_failure;
  if (window == 0) return os::hresult::INVALID_ARG;
  if (store != nullptr) *store = std::make_shared<WindowStoreSim>(state_, window);
  return os::hresult::OK;
}

std::vector<ShellSim::Write> ShellSim::writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

std::optional<QString> ShellSim::property(std::uintptr_t window, os::ShellProperty property) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->values.find({window, property});
  if (it == state_->values.end()) return std::nullopt;
  return it->second;
}

int ShellSim::commits(std::uintptr_t window) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->commits.find(window);
  return it == state_->commits.end() ? 0 : it->second;
}

void ShellSim::fail_store(os::HResult hr) {
  std::lock_guard lock(state_->mutex);
  state_->store_failure = hr;
}

void ShellSim::fail_property(os::ShellProperty property, os::HResult hr) {
  std::lock_guard lock(state_->mutex);
  // OK means no failure, so the rule is dropped and later writes are recorded again.
  if (hr == os::hresult::OK) {
    state_->property_failures.erase(property);
  } else {
    state_->property_failures[property] = hr;
  }
}

}  // namespace vesk::sim
