/*
 * Keeps an ordered list of formats and lets callers change it in two ways. The clipboard interface
 * works in sessions: open, then empty, set or read, then close, which records what a changing
 * session left. The scripting calls replace the content directly, with no session and no record.
 * One non-recursive mutex guards the state, so the methods ending in _locked expect it to be held,
 * and the hook that reports opening and closing runs after it is released.
 */
#include "platform/sim/clipboard.h"

#include "platform/os/installed.h"

#include <algorithm>

namespace vesk::sim {

SimClipboard::SimClipboard() = default;

// Writes each unit low byte first and ends with a zero unit, so "A" becomes 41 00 00 00 in hex.
os::Blob SimClipboard::utf16_blob(const std::u16string& text) {
  os::Blob blob;
  blob.reserve((text.size() + 1) * 2);
  for (char16_t unit : text) {
    blob.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  blob.push_back(0);
  blob.push_back(0);
  return blob;
}

// Reads low byte first and ignores an odd last byte; a block without a terminator is read to its
// end.
std::u16string SimClipboard::blob_text(const os::Blob& blob) {
  std::u16string text;
  for (size_t i = 0; i + 1 < blob.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(blob[i] | (blob[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

void SimClipboard::copy_text(const std::u16string& text, os::Hwnd by) {
  copy_formats({{os::CF_UNICODETEXT, utf16_blob(text)}}, by);
}

// Works even while a session is open. The sequence number rises as it would for one emptying plus
// one set per format, so copying a text adds 2.
void SimClipboard::copy_formats(const std::vector<std::pair<os::ClipFormat, os::Blob>>& formats, os::Hwnd by) {
  std::lock_guard lock(mutex_);
  formats_ = formats;
  owner_ = by;
  sequence_ += 1 + static_cast<os::Dword>(formats.size());
}

std::optional<std::u16string> SimClipboard::text() const {
  std::lock_guard lock(mutex_);
  for (const auto& [format, blob] : formats_)
    if (format == os::CF_UNICODETEXT) return blob_text(blob);
  return std::nullopt;
}

std::vector<std::pair<os::ClipFormat, os::Blob>> SimClipboard::contents() const {
  std::lock_guard lock(mutex_);
  return formats_;
}

std::vector<ClipboardWrite> SimClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// Takes no lock here, because the call takes the mutex itself.
os::ClipFormat SimClipboard::format_of(const std::u16string& name) { return register_clipboard_format(name); }

void SimClipboard::hold_open(os::Hwnd window) {
  std::lock_guard lock(mutex_);
  held_by_other_ = window;
}

void SimClipboard::attach(std::function<void(os::Hwnd)> opened, std::function<os::Hwnd()> held_by) {
  std::lock_guard lock(mutex_);
  on_open_ = std::move(opened);
  held_by_ = std::move(held_by);
}

// A holder set by hold_open comes first, then this clipboard's own session, then the hook's
// answer. The hook is called with the mutex held, so it must not call back into this clipboard.
os::Hwnd SimClipboard::holder_locked() const {
  if (held_by_other_ != 0) return held_by_other_;
  if (open_) return opened_by_;
  return held_by_ ? held_by_() : 0;
}

bool SimClipboard::check_open_locked() {
  if (!open_) {
    last_error_ = os::ERROR_CLIPBOARD_NOT_OPEN;
    return false;
  }
  return true;
}

bool SimClipboard::open_clipboard(os::Hwnd owner) {
  std::function<void(os::Hwnd)> notify;
  {
    std::lock_guard lock(mutex_);
    // open_ is tested on its own because a session opened without a window has holder 0. A second
    // open is refused even for the same window.
    if (open_ || holder_locked() != 0) {
      last_error_ = os::ERROR_ACCESS_DENIED;
      return false;
    }
    open_ = true;
    opened_by_ = owner;
    changed_in_session_ = false;
    // Copied under the lock and called after it, so the hook may use the clipboard.
    notify = on_open_;
  }
  // Opened without a window, the clipboard shows no open window, as on Windows.
  if (notify) notify(owner);
  return true;
}

bool SimClipboard::close_clipboard() {
  std::function<void(os::Hwnd)> notify;
  {
    std::lock_guard lock(mutex_);
    if (!check_open_locked()) return false;
    // Has to run before opened_by_ is cleared. A session that only read leaves no record, while
    // emptying an already empty clipboard counts as a change.
    if (changed_in_session_) writes_.push_back(ClipboardWrite{opened_by_, formats_, sequence_});
    open_ = false;
    opened_by_ = 0;
    changed_in_session_ = false;
    notify = on_open_;
  }
  if (notify) notify(0);
  return true;
}

// This is where a session takes ownership; setting data leaves the owner as it was.
bool SimClipboard::empty_clipboard() {
  std::lock_guard lock(mutex_);
  if (!check_open_locked()) return false;
  formats_.clear();
  owner_ = opened_by_;
  sequence_ += 1;
  changed_in_session_ = true;
  return true;
}

bool SimClipboard::set_clipboard_data(os::ClipFormat format, const os::Blob& data) {
  std::lock_guard lock(mutex_);
  if (!check_open_locked()) return false;
  if (format == 0) {
    last_error_ = os::ERROR_INVALID_PARAMETER;
    return false;
  }
  // A format already present is replaced in its place, so the order of enumeration does not
  // change.
  auto it = std::find_if(formats_.begin(), formats_.end(), [&](const auto& entry) { return entry.first == format; });
  if (it != formats_.end())
    it->second = data;
  else
    formats_.emplace_back(format, data);
  sequence_ += 1;
  changed_in_session_ = true;
  return true;
}

std::optional<os::Blob> SimClipboard::get_clipboard_data(os::ClipFormat format) {
  std::lock_guard lock(mutex_);
  if (!check_open_locked()) return std::nullopt;
  for (const auto& [f, blob] : formats_)
    if (f == format) return blob;
  return std::nullopt;
}

// Pass 0 to start and then the last answer: with two formats, 0 gives the first, the first gives
// the second, and the second gives 0. Clearing the error first lets a caller tell the end of the
// list from a clipboard that is not open. A format not in the list also ends the walk.
os::ClipFormat SimClipboard::enum_clipboard_formats(os::ClipFormat previous) {
  std::lock_guard lock(mutex_);
  if (!check_open_locked()) return 0;
  last_error_ = os::ERROR_SUCCESS;
  if (previous == 0) return formats_.empty() ? 0 : formats_.front().first;
  for (size_t i = 0; i < formats_.size(); ++i)
    if (formats_[i].first == previous) return i + 1 < formats_.size() ? formats_[i + 1].first : 0;
  return 0;
}

bool SimClipboard::is_clipboard_format_available(os::ClipFormat format) {
  std::lock_guard lock(mutex_);
  return std::any_of(formats_.begin(), formats_.end(), [&](const auto& entry) { return entry.first == format; });
}

// The same name gets the same number again; new names count up from FIRST_REGISTERED_FORMAT.
os::ClipFormat SimClipboard::register_clipboard_format(const std::u16string& name) {
  std::lock_guard lock(mutex_);
  if (name.empty()) {
    last_error_ = os::ERROR_INVALID_PARAMETER;
    return 0;
  }
  auto it = registered_.find(name);
  if (it != registered_.end()) return it->second;
  const os::ClipFormat format = next_format_++;
  registered_[name] = format;
  return format;
}

os::Dword SimClipboard::clipboard_sequence_number() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

os::Hwnd SimClipboard::clipboard_owner() {
  std::lock_guard lock(mutex_);
  return owner_;
}

// Successful calls leave an earlier error standing, except for enumeration, which resets it.
os::Dword SimClipboard::last_error() {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::shared_ptr<SimClipboard> install_clipboard(std::shared_ptr<SimClipboard> clipboard) {
  os::install<os::Clipboard>(clipboard);
  return clipboard;
}

}  // namespace vesk::sim
