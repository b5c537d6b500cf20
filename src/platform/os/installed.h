#pragma once
// Where the boundary finds the operating-system facilities it stands on. Each facility is an
// interface in this folder; start-up installs the implementation (on this machine the simulated
// desktop of platform/sim) and tests install a fresh one per case. Nothing above platform/ calls this.

#include <memory>
#include <mutex>

namespace vesk::os {

template <class Facility>
class Installed {
 public:
  static void set(std::shared_ptr<Facility> impl) {
    std::lock_guard lock(mutex());
    slot() = std::move(impl);
  }
  // The installed implementation, or null when none is installed.
  static std::shared_ptr<Facility> get() {
    std::lock_guard lock(mutex());
    return slot();
  }

 private:
  static std::shared_ptr<Facility>& slot() {
    static std::shared_ptr<Facility> s;
    return s;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
};

template <class Facility>
void install(std::shared_ptr<Facility> impl) {
  Installed<Facility>::set(std::move(impl));
}

template <class Facility>
std::shared_ptr<Facility> get() {
  return Installed<Facility>::get();
}

}  // namespace vesk::os
