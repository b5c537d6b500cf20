#pragma once
// Microsoft Word's automation object model, reduced to what placement asks of it: the running
// application (got as the active object), its active window and document, the selection, and ranges
// of the document's main story by character position. Positions count UTF-16 code units, and Word
// writes a paragraph mark as a carriage return. Every call may fail with a COM error code, thrown as
// ComError the way a COM binding raises.

#include "platform/os/automation.h"

#include <memory>
#include <optional>
#include <string>

namespace vesk::os {

// The active object is not registered: the application is not running.
inline constexpr HResult MK_E_UNAVAILABLE = static_cast<HResult>(0x800401E3u);
// The server is busy or rejected the call.
inline constexpr HResult RPC_E_CALL_REJECTED = static_cast<HResult>(0x80010001u);

class WordRange {
 public:
  virtual ~WordRange() = default;
  virtual int start() = 0;
  virtual int end() = 0;
  virtual void set_start(int position) = 0;
  virtual void set_end(int position) = 0;
  // The range's text; none where Word gives none.
  virtual std::optional<std::u16string> text() = 0;
  // Replaces the range's text; the range then spans the new text.
  virtual void set_text(const std::u16string& text) = 0;
};
using WordRangePtr = std::shared_ptr<WordRange>;

class WordSelection {
 public:
  virtual ~WordSelection() = default;
  virtual int start() = 0;
  virtual int end() = 0;
  virtual std::optional<std::u16string> text() = 0;
  virtual WordRangePtr range() = 0;
  virtual void set_range(int start, int end) = 0;
};
using WordSelectionPtr = std::shared_ptr<WordSelection>;

class WordDocument {
 public:
  virtual ~WordDocument() = default;
  // The document's path and name.
  virtual std::u16string full_name() = 0;
  // The whole main story.
  virtual WordRangePtr content() = 0;
  // The range from `start` to `end` of the main story.
  virtual WordRangePtr range(int start, int end) = 0;
};
using WordDocumentPtr = std::shared_ptr<WordDocument>;

class WordWindow {
 public:
  virtual ~WordWindow() = default;
  virtual Hwnd hwnd() = 0;
};
using WordWindowPtr = std::shared_ptr<WordWindow>;

class WordApplication {
 public:
  virtual ~WordApplication() = default;
  virtual WordWindowPtr active_window() = 0;
  virtual WordDocumentPtr active_document() = 0;
  virtual WordSelectionPtr selection() = 0;
};
using WordApplicationPtr = std::shared_ptr<WordApplication>;

// The COM layer's running-object lookup for Word.
class WordAutomation {
 public:
  virtual ~WordAutomation() = default;
  // The running application registered under `prog_id` ("Word.Application"); throws ComError
  // MK_E_UNAVAILABLE when none is running.
  virtual WordApplicationPtr active_object(const std::u16string& prog_id) = 0;
};

}  // namespace vesk::os
