#pragma once
// Ready-made hosts of text that a screen reader meets, built on the simulated desktop's element
// tree: a word processor's document (paragraphs ended by "\r", wrapped rows), a viewer whose text
// pattern is dead but which shows one Edit per rendered line, the browser's built-in PDF viewer
// (a Document holding the viewer's own Document), password fields and elements of this program.
// Each builder answers the node it made; a test may change its spec inside Desktop::edit.

#include "platform/sim/desktop.h"

#include <string>
#include <vector>

namespace vesk::sim {

// The start of the value of the browser's PDF viewer Document.
inline constexpr char16_t PDF_VIEWER_ADDRESS[] = u"chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/";

// A word processor's document page: a Document with a text pattern over the paragraphs, each ended
// by its mark "\r", laid out from `layout` (its `wrap` splits long paragraphs into rows).
NodePtr add_word_document(Desktop& desktop, const NodePtr& parent, Rect rect, const std::vector<std::u16string>& paragraphs,
                          TextLayout layout);

struct RenderedLine {
  std::u16string text;
  Rect rect{};
};
// A viewer whose Document's text pattern fails every call, with one Edit per rendered line whose
// value holds that line's text in reading order.
NodePtr add_line_viewer(Desktop& desktop, const NodePtr& parent, Rect rect, const std::vector<RenderedLine>& lines);

// The browser's PDF viewer: an outer Chrome Document whose text pattern covers the lines (one row
// each), holding among its descendants the viewer's Document (value PDF_VIEWER_ADDRESS...) and one
// Text element per line with its span in the outer text.
NodePtr add_pdf_viewer(Desktop& desktop, const NodePtr& parent, Rect rect, const std::vector<std::u16string>& lines,
                       TextLayout layout);

// A password field with a name and a value that must never be read.
NodePtr add_password_field(Desktop& desktop, const NodePtr& parent, Rect rect, std::u16string secret);

// An element of this program's own process.
NodePtr add_own_element(Desktop& desktop, const NodePtr& parent, ElementSpec spec);

}  // namespace vesk::sim
