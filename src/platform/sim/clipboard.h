#pragma once
// The simulated clipboard: formats as byte blocks in the order they were put, the owner, a sequence
// number that changes with every change of content, and which window holds it open. Tests act as
// other programs (copy text, hold the clipboard open) and read back every session that wrote it, with
// the formats that session left.

#include "platform/os/clipboard.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::sim {

// What one open-to-close session that changed the clipboard left on it.
struct ClipboardWrite {
  os::Hwnd opened_by = 0;
  std::vector<std::pair<os::ClipFormat, os::Blob>> formats;
  os::Dword sequence = 0;  // the sequence number after the session
};

class SimClipboard final : public os::Clipboard {
 public:
  SimClipboard();

  // ---- scripting ----
  // Another program copies text (open, empty, one CF_UNICODETEXT, close).
  void copy_text(const std::u16string& text, os::Hwnd by = 0x7001);
  // Another program puts exactly these formats.
  void copy_formats(const std::vector<std::pair<os::ClipFormat, os::Blob>>& formats, os::Hwnd by = 0x7001);
  // The CF_UNICODETEXT text now, without its terminator; none when absent.
  std::optional<std::u16string> text() const;
  std::vector<std::pair<os::ClipFormat, os::Blob>> contents() const;
  std::vector<ClipboardWrite> writes() const;
  // The registered number of a format name, registering it when new.
  os::ClipFormat format_of(const std::u16string& name);
  // A window of another program holds the clipboard open (0: nobody).
  void hold_open(os::Hwnd window);
  // Hooks for the desktop: told who holds the clipboard open whenever that changes, and asked who
  // holds it when this clipboard thinks nobody does.
  void attach(std::function<void(os::Hwnd)> opened, std::function<os::Hwnd()> held_by);

  // ---- os::Clipboard ----
  bool open_clipboard(os::Hwnd owner) override;
  bool close_clipboard() override;
  bool empty_clipboard() override;
  bool set_clipboard_data(os::ClipFormat format, const os::Blob& data) override;
  std::optional<os::Blob> get_clipboard_data(os::ClipFormat format) override;
  os::ClipFormat enum_clipboard_formats(os::ClipFormat previous) override;
  bool is_clipboard_format_available(os::ClipFormat format) override;
  os::ClipFormat register_clipboard_format(const std::u16string& name) override;
  os::Dword clipboard_sequence_number() override;
  os::Hwnd clipboard_owner() override;
  os::Dword last_error() override;

  static os::Blob utf16_blob(const std::u16string& text);  // with its terminating 0
  static std::u16string blob_text(const os::Blob& blob);    // up to the first 0

 private:
  bool check_open_locked();
  void set_open_locked(os::Hwnd window, bool open);
  os::Hwnd holder_locked() const;

  mutable std::mutex mutex_;
  std::vector<std::pair<os::ClipFormat, os::Blob>> formats_;
  std::map<std::u16string, os::ClipFormat> registered_;
  os::ClipFormat next_format_ = os::FIRST_REGISTERED_FORMAT;
  os::Dword sequence_ = 1;
  os::Hwnd owner_ = 0;
  bool open_ = false;  // opened through this interface
  os::Hwnd opened_by_ = 0;
  os::Hwnd held_by_other_ = 0;
  bool changed_in_session_ = false;
  os::Dword last_error_ = 0;
  std::vector<ClipboardWrite> writes_;
  std::function<void(os::Hwnd)> on_open_;
  std::function<os::Hwnd()> held_by_;
};

// Installs the clipboard as the session's clipboard facility; answers it.
std::shared_ptr<SimClipboard> install_clipboard(std::shared_ptr<SimClipboard> clipboard);

}  // namespace vesk::sim
