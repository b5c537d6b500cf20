#pragma once
// The system's move and size loop of the simulated session. A WM_NCLBUTTONDOWN sent to a window
// after the capture was released is recorded as one SystemDrag with its hit-test code, which is
// what tests assert; the loop itself ends at once (nothing moves).

#include "platform/os/non_client.h"

#include <memory>
#include <mutex>
#include <vector>

namespace vesk::sim {

struct SystemDrag {
  os::Hwnd window = 0;
  os::UIntPtr hit_test = 0;  // HTCAPTION for a move, HTLEFT … HTBOTTOMRIGHT for a resize
  friend bool operator==(const SystemDrag&, const SystemDrag&) = default;
};

class SystemDrags final : public os::NonClientInput {
 public:
  bool release_capture() override;
  os::LongPtr send_message(os::Hwnd window, std::uint32_t message, os::UIntPtr wparam, os::LongPtr lparam) override;

  std::vector<SystemDrag> drags() const;
  int captures_released() const;
  void clear();
  // Makes every later call throw, as a failing facility would.
  void set_raises(bool raises);

 private:
  mutable std::mutex mutex_;
  std::vector<SystemDrag> drags_;
  int released_ = 0;
  bool raises_ = false;
};

// Installs a fresh recorder as the non-client input and returns it.
std::shared_ptr<SystemDrags> install_system_drags();

}  // namespace vesk::sim
