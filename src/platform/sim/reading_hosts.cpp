/*
 * Builds small element trees on a Desktop, one shape per kind of text host. Each builder fills an
 * ElementSpec, hands it to add_element and hangs further elements below the node it gets back, so
 * a parent is added before its children. The node returned is the outermost one made.
 */
#include "platform/sim/reading_hosts.h"

namespace vesk::sim {

NodePtr add_word_document(Desktop& desktop, const NodePtr& parent, Rect rect, const std::vector<std::u16string>& paragraphs,
                          TextLayout layout) {
  ElementSpec spec;
  spec.class_name = u"_WwG";
  spec.name = u"Page 1 content";
  spec.control_type = os::UIA_DocumentControlTypeId;
  spec.framework_id = u"Win32";
  spec.rect = rect;
  TextSpec text;
  // The last paragraph gets its mark too: "ab" and "c" become "ab\rc\r", with "c" at offset 3.
  for (const std::u16string& paragraph : paragraphs) text.value += paragraph + u"\r";
  text.layout = layout;
  text.pattern2 = false;
  spec.text = std::move(text);
  return desktop.add_element(parent, std::move(spec));
}

NodePtr add_line_viewer(Desktop& desktop, const NodePtr& parent, Rect rect, const std::vector<RenderedLine>& lines) {
  ElementSpec page;
  page.class_name = u"AVPageView";
  page.control_type = os::UIA_DocumentControlTypeId;
  page.rect = rect;
  TextSpec dead;
  dead.dead = true;
  dead.pattern2 = false;
  // With the page's text pattern dead, the lines can be read only from the values of the Edit
  // children added below.
  page.text = dead;
  const NodePtr document = desktop.add_element(parent, std::move(page));
  for (const RenderedLine& line : lines) {
    ElementSpec edit;
    edit.control_type = os::UIA_EditControlTypeId;
    edit.rect = line.rect;
    edit.value = line.text;
    desktop.add_element(document, std::move(edit));
  }
  return document;
}

NodePtr add_pdf_viewer(Desktop& desktop, const NodePtr& parent, Rect rect, const std::vector<std::u16string>& lines,
                       TextLayout layout) {
  ElementSpec outer;
  outer.control_type = os::UIA_DocumentControlTypeId;
  outer.framework_id = u"Chrome";
  outer.rect = rect;
  TextSpec text;
  text.layout = layout;
  text.pattern2 = false;
  std::vector<std::pair<int, int>> spans;
  for (const std::u16string& line : lines) {
    // Spans are start and end offsets in the outer text and leave out the line break: "ab" and
    // "cde" give (0, 2) and (3, 6), as the "\n" sits at offset 2.
    const int start = static_cast<int>(text.value.size());
    text.value += line;
    spans.emplace_back(start, static_cast<int>(text.value.size()));
    text.value += u"\n";
  }
  outer.text = text;
  const NodePtr document = desktop.add_element(parent, std::move(outer));
  ElementSpec embed;
  embed.control_type = os::UIA_PaneControlTypeId;
  embed.framework_id = u"Chrome";
  embed.rect = rect;
  const NodePtr pane = desktop.add_element(document, std::move(embed));
  ElementSpec viewer;
  viewer.control_type = os::UIA_DocumentControlTypeId;
  viewer.framework_id = u"Chrome";
  viewer.rect = rect;
  viewer.value = std::u16string(PDF_VIEWER_ADDRESS) + u"index.html";
  const NodePtr inner = desktop.add_element(pane, std::move(viewer));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ElementSpec leaf;
    leaf.control_type = os::UIA_TextControlTypeId;
    leaf.framework_id = u"Chrome";
    leaf.name = lines[i];
    // Row i lies i line heights below layout.y: with y 100 and line_height 20, row 2 runs from 140
    // to 160.
    const int top = static_cast<int>(layout.y + static_cast<double>(i) * layout.line_height);
    // The width is the count of UTF-16 units times char_width: from x 10, five units of 8 end at
    // 50.
    leaf.rect = Rect{static_cast<int>(layout.x),
                     top,
                     static_cast<int>(layout.x + static_cast<double>(lines[i].size()) * layout.char_width),
                     static_cast<int>(top + layout.line_height)};
    leaf.text_span = spans[i];
    desktop.add_element(inner, std::move(leaf));
  }
  return document;
}

NodePtr add_password_field(Desktop& desktop, const NodePtr& parent, Rect rect, std::u16string secret) {
  ElementSpec spec;
  spec.control_type = os::UIA_EditControlTypeId;
  spec.is_password = true;
  spec.name = secret;
  spec.rect = rect;
  spec.value = secret;
  TextSpec text;
  text.value = std::move(secret);
  // The secret has been moved into text.value, so its length is taken from there; the selection
  // covers the whole text.
  text.selections = {{0, static_cast<int>(text.value.size())}};
  spec.text = std::move(text);
  return desktop.add_element(parent, std::move(spec));
}

NodePtr add_own_element(Desktop& desktop, const NodePtr& parent, ElementSpec spec) {
  // Replaces any process id the caller put in the spec.
  spec.process_id = Desktop::own_process_id();
  return desktop.add_element(parent, std::move(spec));
}

}  // namespace vesk::sim
