#pragma once
// The clipboard of the session (user32's clipboard calls): opened by one window at a time, holding
// any number of formats, each a block of bytes; its owner is the window that last emptied it, and a
// sequence number changes with every change of its content, so a program can tell whether what it
// put there is still there.
//
// Calls answer the way the facility does (false, 0, none) and leave the last error set.

#include "platform/os/windows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::os {

using ClipFormat = std::uint32_t;
using Blob = std::vector<std::uint8_t>;

// Standard formats (published values).
inline constexpr ClipFormat CF_TEXT = 1;
inline constexpr ClipFormat CF_BITMAP = 2;
inline constexpr ClipFormat CF_OEMTEXT = 7;
inline constexpr ClipFormat CF_DIB = 8;
inline constexpr ClipFormat CF_UNICODETEXT = 13;
inline constexpr ClipFormat CF_HDROP = 15;
inline constexpr ClipFormat CF_LOCALE = 16;
// Registered formats are numbered from here on.
inline constexpr ClipFormat FIRST_REGISTERED_FORMAT = 0xC000;

// Names of the registered formats that keep a content out of clipboard monitors, the clipboard
// history and the cloud clipboard (the last two carry a 32-bit 0 to say "no").
inline constexpr char16_t EXCLUDE_FROM_MONITORS[] = u"ExcludeClipboardContentFromMonitorProcessing";
inline constexpr char16_t CAN_INCLUDE_IN_HISTORY[] = u"CanIncludeInClipboardHistory";
inline constexpr char16_t CAN_UPLOAD_TO_CLOUD[] = u"CanUploadToCloudClipboard";

inline constexpr Dword ERROR_CLIPBOARD_NOT_OPEN = 1418;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Opens the clipboard for the calling program on behalf of `owner` (0: no window); false when
  // another window holds it open.
  virtual bool open_clipboard(Hwnd owner) = 0;
  virtual bool close_clipboard() = 0;
  // Drops every format; the window that opened the clipboard becomes its owner. Needs it open.
  virtual bool empty_clipboard() = 0;
  // Puts one format (replacing the same format). Needs it open.
  virtual bool set_clipboard_data(ClipFormat format, const Blob& data) = 0;
  // The bytes of one format; none when absent. Needs it open.
  virtual std::optional<Blob> get_clipboard_data(ClipFormat format) = 0;
  // The formats present, in the order they were put: the one after `previous` (0 for the first),
  // 0 after the last. Needs it open.
  virtual ClipFormat enum_clipboard_formats(ClipFormat previous) = 0;
  virtual bool is_clipboard_format_available(ClipFormat format) = 0;
  // The number of a registered format; the same name always gives the same number; 0 on failure.
  virtual ClipFormat register_clipboard_format(const std::u16string& name) = 0;
  virtual Dword clipboard_sequence_number() = 0;
  virtual Hwnd clipboard_owner() = 0;
  virtual Dword last_error() = 0;
};

}  // namespace vesk::os
