#pragma once
// The Word region: writes a passage straight into the active document of a running Word through its
// object model, over the range it tracks, after checking that the window, the document, the
// selection and the text are exactly as it last left them. Positions are UTF-16 code units of the
// document's main story, and every text it holds writes line breaks as carriage returns.

#include "platform/os/word.h"
#include "text/live_edit.h"

#include <utility>

namespace vesk::live_edit {

class WordRegion final : public Region {
 public:
  // Attaches to the running Word and records its selection. Throws ComError when Word is not
  // running or a call fails, and TargetChanged "Word is not the selected window" when Word's active
  // window is not the target's.
  explicit WordRegion(const platform::Target& target);

  bool valid() override;
  void update(const QString& passage) override;

  os::WordApplicationPtr word;
  os::WordDocumentPtr doc;
  int start = 0;
  int end = 0;
  QString expected_document;
  std::pair<int, int> expected_selection{0, 0};
};

// The text of a Word range, "" where Word gives none.
QString word_text(const os::WordRangePtr& range);

}  // namespace vesk::live_edit
