/*
 * Turns a JSON description of a desktop into calls on a Desktop and answers the names the scene
 * gave to its windows and elements. load_scene drops the keys that other simulations read, then
 * Loader::run walks the rest, windows and their elements before the settings that refer to them.
 * Small converters check each value and throw a SceneError that carries its path, such as
 * "windows[0].rect: ...". References, focus marks and click places are gathered during the walk
 * and settled after it. A failure stops the load midway, and what was added by then stays in the
 * desktop.
 */
#include "platform/sim/scene.h"

#include "platform/sim/chromium_page.h"
#include "platform/sim/reading_hosts.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>

#include <initializer_list>
#include <set>

namespace vesk::sim {

namespace {

using json::Json;

// Marked noreturn so that functions with a result, such as number() and build(), can end in a call
// to it without a return statement.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw SceneError(where + ": " + what);
}

// Reports a misspelled key instead of letting it pass unnoticed. It also checks that the entry is
// an object, so callers may go on to use contains() and [] without a test of their own.
void only_keys(const Json& object, const std::string& where, std::initializer_list<const char*> allowed) {
  if (!object.is_object()) bad(where, "expected an object");
  const std::set<std::string> known(allowed.begin(), allowed.end());
  for (const auto& item : object.items()) {
    if (known.count(item.key()) == 0) bad(where, "unknown key \"" + item.key() + "\"");
  }
}

// JSON text is UTF-8 and the desktop's texts are UTF-16, so a character outside the basic plane,
// such as an emoji, takes up two units in the result.
std::u16string u16(const Json& value, const std::string& where) {
  if (!value.is_string()) bad(where, "expected text");
  return QString::fromStdString(value.get<std::string>()).toStdU16String();
}

// JSON has no hexadecimal numbers, so handles and flags may also be written as text. Base 0 lets
// the prefix decide: "0x10" is 16 and "16" is 16, while "010" is octal and gives 8.
std::uint64_t number(const Json& value, const std::string& where) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) bad(where, "expected a number of 0 or more");
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    try {
      std::size_t used = 0;
      const auto n = std::stoull(text, &used, 0);
      // The whole text has to be used up: "12ab" parses as 12 but uses only 2 of its 4 characters,
      // so it ends at the error below. Text that is no number makes stoull throw, and the empty
      // catch leads to the same message.
      if (used == text.size()) return n;
    } catch (const std::exception&) {
    }
  }
  bad(where, "expected a number or a \"0x...\" text");
}

// Takes negative JSON numbers as they are and leaves everything else to number(), so text is
// accepted as well. The "metrics" entry needs that, because its indexes are object keys and thus
// text: "76" becomes 76.
int integer(const Json& value, const std::string& where) {
  if (value.is_number_integer()) return value.get<int>();
  return static_cast<int>(number(value, where));
}

// Unlike integer(), this refuses text: 5 and -5 are accepted, "5" is not.
int signed_integer(const Json& value, const std::string& where) {
  if (!value.is_number_integer()) bad(where, "expected a whole number");
  return value.get<int>();
}

// Whole numbers count as well, so a layout may say 8 or 8.5.
double real(const Json& value, const std::string& where) {
  if (!value.is_number()) bad(where, "expected a number");
  return value.get<double>();
}

bool truth(const Json& value, const std::string& where) {
  if (!value.is_boolean()) bad(where, "expected true or false");
  return value.get<bool>();
}

// A whole number that may be negative (a coordinate, a metric), named by its key when it is not one.
int whole(const Json& value, const std::string& where) {
  // The range is tested on the 64-bit value before it is narrowed, so 3000000000 is reported
  // instead of turning into some other int. The type test comes first because get() would throw on
  // text, and that message would lack the path.
  if (!value.is_number_integer() || value.get<std::int64_t>() < std::numeric_limits<int>::min() ||
      value.get<std::int64_t>() > std::numeric_limits<int>::max()) {
    bad(where, "expected a whole number");
  }
  return value.get<int>();
}

std::string name_of(const Json& value, const std::string& where) {
  if (!value.is_string()) bad(where, "expected text");
  return value.get<std::string>();
}

PageLeaf page_leaf(const Json& l, const std::string& where) {
  // Plain text is a short form for a leaf that has only "text"; its other fields keep their
  // defaults.
  if (l.is_string()) return PageLeaf{u16(l, where)};
  only_keys(l, where, {"text", "link", "bullet", "nameless", "unreadable_id", "failing_name"});
  PageLeaf leaf;
  if (l.contains("text")) leaf.text = u16(l["text"], where + ".text");
  if (l.contains("link")) leaf.link = truth(l["link"], where + ".link");
  if (l.contains("bullet")) leaf.bullet = truth(l["bullet"], where + ".bullet");
  if (l.contains("nameless")) leaf.nameless = truth(l["nameless"], where + ".nameless");
  if (l.contains("unreadable_id")) leaf.unreadable_id = truth(l["unreadable_id"], where + ".unreadable_id");
  if (l.contains("failing_name")) leaf.failing_name = truth(l["failing_name"], where + ".failing_name");
  return leaf;
}

// A paragraph ("leaves"), an embedded frame ("frame") or a container ("children").
PageNode page_node(const Json& n, const std::string& where) {
  only_keys(n, where, {"leaves", "frame", "children", "rtl", "role", "class", "object_before", "object_after",
                       "unreadable_id"});
  PageNode node;
  // Reads the nested nodes under `key` by calling page_node again, so frames and containers can
  // nest to any depth. Call it only once contains(key) is known to hold, since [] on a const Json
  // needs an existing key.
  const auto list = [&](const char* key) {
    if (!n[key].is_array()) bad(where + "." + key, "expected a list");
    std::vector<PageNode> children;
    for (const Json& c : n[key]) children.push_back(page_node(c, where + "." + key));
    return children;
  };
  // The first of the three keys found, in this order, decides the kind, and the other two are then
  // not read. A node with "leaves" keeps the default kind, and a node with none of the three is an
  // error.
  if (n.contains("leaves")) {
    if (!n["leaves"].is_array()) bad(where + ".leaves", "expected a list of leaves");
    for (const Json& l : n["leaves"]) node.leaves.push_back(page_leaf(l, where + ".leaves"));
  } else if (n.contains("frame")) {
    node.kind = PageNode::Kind::Frame;
    node.children = list("frame");
  } else if (n.contains("children")) {
    node.kind = PageNode::Kind::Container;
    node.children = list("children");
  } else {
    bad(where, "expected leaves, frame or children");
  }
  if (n.contains("rtl")) node.rtl = truth(n["rtl"], where + ".rtl");
  if (n.contains("role")) node.role = u16(n["role"], where + ".role");
  if (n.contains("class")) node.class_name = u16(n["class"], where + ".class");
  if (n.contains("object_before")) node.object_before = truth(n["object_before"], where + ".object_before");
  if (n.contains("object_after")) node.object_after = truth(n["object_after"], where + ".object_after");
  if (n.contains("unreadable_id")) node.unreadable_id = truth(n["unreadable_id"], where + ".unreadable_id");
  return node;
}

// The last two numbers are edges, not sizes: [10, 20, 110, 70] is 100 wide and 50 high.
Rect rect(const Json& value, const std::string& where) {
  if (!value.is_array() || value.size() != 4) bad(where, "expected [left, top, right, bottom]");
  return Rect{whole(value[0], where), whole(value[1], where), whole(value[2], where), whole(value[3], where)};
}

int control_type(const Json& value, const std::string& where) {
  // The order matters: the UI Automation control type ids run upward from 50000 in just this
  // order, so the index gives the id. "Button" at 0 is 50000, "Edit" at 4 is 50004 and "Document"
  // at 30 is 50030. A name inserted or moved would shift the ids after it.
  static const char* const kNames[] = {
      "Button",   "Calendar",  "CheckBox",  "ComboBox",  "Edit",      "Hyperlink",    "Image",
      "ListItem", "List",      "Menu",      "MenuBar",   "MenuItem",  "ProgressBar",  "RadioButton",
      "ScrollBar", "Slider",   "Spinner",   "StatusBar", "Tab",       "TabItem",      "Text",
      "ToolBar",  "ToolTip",   "Tree",      "TreeItem",  "Custom",    "Group",        "Thumb",
      "DataGrid", "DataItem",  "Document",  "SplitButton", "Window",  "Pane",         "Header",
      "HeaderItem", "Table",   "TitleBar",  "Separator", "SemanticZoom", "AppBar"};
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i) {
      if (name == kNames[i]) return 50000 + i;
    }
  }
  // Numeric ids are accepted too, as 50004 or "50004". A name missing from the list also lands
  // here and is refused, because it does not parse as a number.
  return integer(value, where);
}

// A place in a window where a left click changes what the window shows: its title becomes `title`.
struct ClickEffect {
  Hwnd window = 0;
  // In screen coordinates, since it is compared directly with the tracked pointer.
  os::Rect rect{};
  std::u16string title;
};

// Follows the pointer that SendInput moves (absolute moves span the virtual screen from 0 to 65,535)
// and gives a window its new title when the left button comes up inside one of its click places.
// The desktop keeps the listener, so the desktop it is given outlives it.
void follow_clicks(Desktop& desktop, std::vector<ClickEffect> effects) {
  struct State {
    std::mutex mutex;
    os::Point cursor{};
  };
  // The listener runs long after this function has returned, so the pointer's place lives in a
  // shared object that the listener owns, not on this stack.
  auto state = std::make_shared<State>();
  Desktop* desk = &desktop;
  desktop.on_send_input([desk, state, effects = std::move(effects)](const std::vector<os::Input>& inputs) {
    for (const os::Input& input : inputs) {
      if (input.type != os::INPUT_MOUSE) continue;
      const os::MouseInput& mi = input.u.mi;
      os::Point at{};
      {
        // The lock covers only the tracked position. It is released before set_title is called, so
        // the desktop is not entered while this mutex is held.
        std::lock_guard lock(state->mutex);
        // An event without the move bit leaves the pointer where it was, so a lone button event
        // counts at the last known place.
        if ((mi.dwFlags & 0x0001) != 0) {
          if ((mi.dwFlags & 0x8000) != 0) {
            // Metrics 76 to 79 are the left, top, width and height of the virtual screen. They are
            // read at each move, so a metric changed after loading takes effect. The lower bound
            // of 2 keeps width - 1 and height - 1 at 1 or more, as a size of 0 would otherwise
            // turn the scale negative.
            const int left = desk->system_metrics(76), top = desk->system_metrics(77);
            const int width = std::max(desk->system_metrics(78), 2), height = std::max(desk->system_metrics(79), 2);
            // Maps 0 to 65,535 onto the first to the last pixel: with left 0 and width 1920, dx
            // 65535 gives 1919 and dx 32768 gives 959.51, rounded to 960. On a virtual screen that
            // starts at -1920, the same values are shifted by that left edge.
            state->cursor.x = left + static_cast<std::int32_t>(std::lround(mi.dx * (width - 1) / 65535.0));
            state->cursor.y = top + static_cast<std::int32_t>(std::lround(mi.dy * (height - 1) / 65535.0));
          } else {
            // A relative move is added as it stands, with no speed-up and no limit at the screen's
            // edges.
            state->cursor.x += mi.dx;
            state->cursor.y += mi.dy;
          }
        }
        at = state->cursor;
      }
      if ((mi.dwFlags & 0x0004) == 0) continue;  // only a left button coming up clicks
      for (const ClickEffect& effect : effects) {
        // Right and bottom edges lie outside the place, so two that touch do not both match.
        // Places that overlap all take effect in the order listed, so for one window the later
        // title is set last.
        if (at.x >= effect.rect.left && at.x < effect.rect.right && at.y >= effect.rect.top && at.y < effect.rect.bottom)
          desk->set_title(effect.window, effect.title);
      }
    }
  });
}

// The working state of a single load. load_scene initialises it by position, so the order of the
// first four members matters; `clicks` is left out there and starts empty.
struct Loader {
  Desktop& desktop;
  SceneNames names;
  // Element "hwnd" references and the UI Automation focus are settled once every window exists.
  std::vector<std::pair<NodePtr, Json>> handle_refs;
  // Elements marked "focused", each with its path so that a second one can be reported by its
  // place in the scene.
  std::vector<std::pair<NodePtr, std::string>> pending;
  // Gathered from all windows, so that one listener can serve them together.
  std::vector<ClickEffect> clicks;

  // Resolves a window by name or by handle. Names are tried first, so a window named "0x10" is
  // found before the text is read as handle 16. A handle is passed on as given, without a look at
  // whether the scene has such a window.
  Hwnd window_ref(const Json& value, const std::string& where) {
    if (value.is_string()) {
      auto it = names.windows.find(value.get<std::string>());
      if (it != names.windows.end()) return it->second;
      const std::string text = value.get<std::string>();
      // Text that does not start with a digit cannot be a handle, so it is reported as an unknown
      // name; number() would complain of a malformed number and hide the real mistake.
      if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) bad(where, "no window named \"" + text + "\"");
    }
    return static_cast<Hwnd>(number(value, where));
  }

  // Starts from a default TextSpec, changes just the fields the scene gives and then replaces the
  // element's text as a whole.
  void text(ElementSpec& spec, const Json& t, const std::string& where) {
    only_keys(t, where, {"value", "selection", "caret", "caret_active", "pattern2", "layout", "value_pattern",
                         "read_only", "value_hides_objects", "paste", "pattern", "dead", "char_rects", "unmeasured",
                         "point_offset", "move_shortfall", "move_drift"});
    TextSpec text;
    if (t.contains("value")) text.value = u16(t["value"], where + ".value");
    if (t.contains("selection")) {
      const Json& list = t["selection"];
      if (!list.is_array()) bad(where + ".selection", "expected a list of [start, end]");
      for (const Json& s : list) {
        if (!s.is_array() || s.size() != 2) bad(where + ".selection", "expected [start, end]");
        text.selections.emplace_back(whole(s[0], where + ".selection"), whole(s[1], where + ".selection"));
      }
    }
    if (t.contains("caret")) text.caret = integer(t["caret"], where + ".caret");
    if (t.contains("caret_active")) text.caret_active = truth(t["caret_active"], where + ".caret_active");
    if (t.contains("pattern2")) text.pattern2 = truth(t["pattern2"], where + ".pattern2");
    if (t.contains("value_pattern")) text.value_pattern = truth(t["value_pattern"], where + ".value_pattern");
    if (t.contains("read_only")) text.read_only = truth(t["read_only"], where + ".read_only");
    if (t.contains("value_hides_objects"))
      text.value_hides_objects = truth(t["value_hides_objects"], where + ".value_hides_objects");
    if (t.contains("paste")) {
      static const std::map<std::string, PasteMode> modes{
          {"normal", PasteMode::Normal},
          {"one_line_break", PasteMode::OneLineBreak},
          {"ignore", PasteMode::Ignore},
          {"late", PasteMode::Late},
          {"drop_leading_space", PasteMode::DropLeadingSpace},
          {"drop_space_after", PasteMode::DropSpaceAfter},
      };
      const Json& mode = t["paste"];
      // A mode that is not text is treated like an unknown word, so both get the message that
      // lists the choices.
      auto it = mode.is_string() ? modes.find(mode.get<std::string>()) : modes.end();
      if (it == modes.end()) bad(where + ".paste", "expected one of normal, one_line_break, ignore, late, "
                                                   "drop_leading_space, drop_space_after");
      text.paste = it->second;
    }
    if (t.contains("pattern")) text.pattern = truth(t["pattern"], where + ".pattern");
    if (t.contains("dead")) text.dead = truth(t["dead"], where + ".dead");
    if (t.contains("char_rects")) {
      const Json& list = t["char_rects"];
      if (!list.is_array()) bad(where + ".char_rects", "expected a list of [left, top, width, height] or null");
      for (const Json& r : list) {
        // A null still adds an entry, an empty one, so the boxes after it keep their position in
        // the list.
        if (r.is_null()) {
          text.char_rects.emplace_back();
          continue;
        }
        if (!r.is_array() || r.size() != 4) bad(where + ".char_rects", "expected [left, top, width, height] or null");
        // Unlike rect(), these four are left, top, width and height, and they may be fractions.
        text.char_rects.push_back(CharBox{real(r[0], where), real(r[1], where), real(r[2], where), real(r[3], where)});
      }
    }
    if (t.contains("unmeasured")) {
      const Json& list = t["unmeasured"];
      if (!list.is_array()) bad(where + ".unmeasured", "expected a list of offsets");
      for (const Json& n : list) text.unmeasured.insert(integer(n, where + ".unmeasured"));
    }
    if (t.contains("point_offset")) text.point_offset = signed_integer(t["point_offset"], where + ".point_offset");
    if (t.contains("move_shortfall")) text.move_shortfall = integer(t["move_shortfall"], where + ".move_shortfall");
    if (t.contains("move_drift")) text.move_drift = signed_integer(t["move_drift"], where + ".move_drift");
    if (t.contains("layout")) layout(text.layout, t["layout"], where + ".layout");
    spec.text = std::move(text);
  }

  // Writes only the fields that are present, so the caller's `layout` supplies the defaults. Both
  // text() and build() use it.
  void layout(TextLayout& layout, const Json& l, const std::string& w) {
    only_keys(l, w, {"x", "y", "char_width", "line_height", "caret_width", "collapsed_rects", "wrap", "top_row_quirk"});
    if (l.contains("x")) layout.x = real(l["x"], w + ".x");
    if (l.contains("y")) layout.y = real(l["y"], w + ".y");
    if (l.contains("char_width")) layout.char_width = real(l["char_width"], w + ".char_width");
    if (l.contains("line_height")) layout.line_height = real(l["line_height"], w + ".line_height");
    if (l.contains("caret_width")) layout.caret_width = real(l["caret_width"], w + ".caret_width");
    if (l.contains("collapsed_rects")) layout.collapsed_rects = truth(l["collapsed_rects"], w + ".collapsed_rects");
    if (l.contains("wrap")) layout.wrap = integer(l["wrap"], w + ".wrap");
    if (l.contains("top_row_quirk")) layout.top_row_quirk = truth(l["top_row_quirk"], w + ".top_row_quirk");
  }

  // Element properties shared by "elements" entries and a window's own "uia" entry.
  void properties(ElementSpec& spec, const Json& e, const std::string& where) {
    // Fields whose key is absent stay untouched, which lets a window's "uia" entry adjust the node
    // the desktop has already made. Keys are not checked here: each caller runs only_keys first,
    // and the list for "uia" is shorter, so "framework" or "failing", for example, is refused
    // there although this function can read it.
    if (e.contains("class")) spec.class_name = u16(e["class"], where + ".class");
    if (e.contains("name")) spec.name = u16(e["name"], where + ".name");
    if (e.contains("automation_id")) spec.automation_id = u16(e["automation_id"], where + ".automation_id");
    if (e.contains("control_type")) spec.control_type = control_type(e["control_type"], where + ".control_type");
    if (e.contains("runtime_id")) {
      const Json& r = e["runtime_id"];
      if (!r.is_array()) bad(where + ".runtime_id", "expected a list of numbers");
      os::RuntimeId id;
      for (const Json& n : r) id.push_back(whole(n, where + ".runtime_id"));
      spec.runtime_id = id;
    }
    if (e.contains("keyboard_focus")) spec.has_keyboard_focus = truth(e["keyboard_focus"], where + ".keyboard_focus");
    if (e.contains("password")) spec.is_password = truth(e["password"], where + ".password");
    if (e.contains("rect")) spec.rect = rect(e["rect"], where + ".rect");
    if (e.contains("pid")) spec.process_id = static_cast<Dword>(number(e["pid"], where + ".pid"));
    if (e.contains("text")) text(spec, e["text"], where + ".text");
    if (e.contains("framework")) spec.framework_id = u16(e["framework"], where + ".framework");
    if (e.contains("aria_role")) spec.aria_role = u16(e["aria_role"], where + ".aria_role");
    if (e.contains("raw_only")) spec.raw_only = truth(e["raw_only"], where + ".raw_only");
    if (e.contains("value")) spec.value = u16(e["value"], where + ".value");
    // Read after "pid", so a true value wins when both are given; false leaves the process id as
    // it was.
    if (e.contains("own_process") && truth(e["own_process"], where + ".own_process")) {
      spec.process_id = Desktop::own_process_id();
    }
    if (e.contains("failing")) {
      const Json& list = e["failing"];
      if (!list.is_array()) bad(where + ".failing", "expected a list of call names");
      for (const Json& call : list) {
        if (!call.is_string()) bad(where + ".failing", "expected a call name");
        spec.failing.insert(call.get<std::string>());
      }
    }
    if (e.contains("text_span")) {
      const Json& span = e["text_span"];
      if (!span.is_array() || span.size() != 2) bad(where + ".text_span", "expected [start, end]");
      spec.text_span = std::make_pair(integer(span[0], where), integer(span[1], where));
    }
  }

  // A ready-made host ("build": "word_document", "line_viewer", "pdf_viewer", "password_field" or
  // "chromium_page").
  NodePtr build(const NodePtr& parent, const Json& e, const std::string& where) {
    // One list of keys covers all the kinds, and each kind reads only those it uses.
    only_keys(e, where, {"build", "id", "rect", "paragraphs", "lines", "layout", "secret", "title", "body",
                         "point_offset", "pdf", "paragraph_gap"});
    // A "build" that is not text becomes an empty kind, matches none of the branches and ends at
    // the error at the bottom.
    const std::string kind = e["build"].is_string() ? e["build"].get<std::string>() : "";
    const Rect area = e.contains("rect") ? rect(e["rect"], where + ".rect") : Rect{};
    TextLayout text_layout;
    if (e.contains("layout")) layout(text_layout, e["layout"], where + ".layout");
    // A lambda, so the list is demanded only by the kind that needs it: "paragraphs" may be
    // missing from a PDF viewer but not from a word document.
    const auto texts = [&](const char* key) {
      std::vector<std::u16string> list;
      if (!e.contains(key) || !e[key].is_array()) bad(where + "." + key, "expected a list of texts");
      for (const Json& item : e[key]) list.push_back(u16(item, where + "." + key));
      return list;
    };
    if (kind == "word_document") return add_word_document(desktop, parent, area, texts("paragraphs"), text_layout);
    if (kind == "chromium_page") {
      ChromiumPageSpec page;
      // Without "rect" the page keeps the default of ChromiumPageSpec, while the other kinds get
      // the empty `area`.
      if (e.contains("rect")) page.rect = area;
      if (e.contains("title")) page.title = u16(e["title"], where + ".title");
      if (e.contains("layout")) {
        // Once "layout" is given, all four values come from it, and those it leaves out are
        // TextLayout's defaults. Without "layout" the page keeps its own.
        page.x = text_layout.x, page.y = text_layout.y, page.char_width = text_layout.char_width;
        page.line_height = text_layout.line_height;
        // A wrap of 0 or less does not replace the page's own wrap.
        if (text_layout.wrap > 0) page.wrap = text_layout.wrap;
      }
      if (e.contains("paragraph_gap")) page.paragraph_gap = real(e["paragraph_gap"], where + ".paragraph_gap");
      if (e.contains("point_offset")) page.point_offset = signed_integer(e["point_offset"], where + ".point_offset");
      if (e.contains("pdf")) page.pdf = truth(e["pdf"], where + ".pdf");
      if (!e.contains("body") || !e["body"].is_array()) bad(where + ".body", "expected a list of paragraphs and containers");
      // The order of "body" is the order of the page's nodes.
      for (const Json& n : e["body"]) page.body.push_back(page_node(n, where + ".body"));
      return add_chromium_page(desktop, parent, page);
    }
    if (kind == "pdf_viewer") return add_pdf_viewer(desktop, parent, area, texts("lines"), text_layout);
    if (kind == "password_field") {
      return add_password_field(desktop, parent, area, e.contains("secret") ? u16(e["secret"], where + ".secret") : u"");
    }
    if (kind == "line_viewer") {
      std::vector<RenderedLine> lines;
      if (!e.contains("lines") || !e["lines"].is_array()) bad(where + ".lines", "expected a list of {text, rect}");
      for (const Json& line : e["lines"]) {
        only_keys(line, where + ".lines", {"text", "rect"});
        // A missing "text" falls back to an empty line, but a missing "rect" falls back to an
        // empty list, which rect() refuses. So the text is optional and the rect is required.
        lines.push_back(RenderedLine{u16(line.value("text", Json("")), where + ".lines.text"),
                                     rect(line.value("rect", Json::array()), where + ".lines.rect")});
      }
      return add_line_viewer(desktop, parent, area, lines);
    }
    bad(where + ".build", "expected word_document, line_viewer, pdf_viewer, password_field or chromium_page");
  }

  // Adds a ready-made host or a plain element, then its children below it. children() and
  // element() call each other, so the tree is added depth first, parents before what they hold.
  void element(const NodePtr& parent, const Json& e, const std::string& where) {
    if (e.is_object() && e.contains("build")) {
      const NodePtr built = build(parent, e, where);
      // The id stands for the node the builder returned, the outermost one, not for the parts
      // beneath it.
      if (e.contains("id")) names.elements[e["id"].get<std::string>()] = built;
      return;
    }
    only_keys(e, where, {"id", "class", "name", "automation_id", "control_type", "runtime_id", "keyboard_focus",
                         "password", "rect", "pid", "hwnd", "text", "focused", "children", "framework", "aria_role",
                         "raw_only", "value", "own_process", "failing", "text_span"});
    ElementSpec spec;
    properties(spec, e, where);
    const NodePtr node = desktop.add_element(parent, spec);
    if (e.contains("id")) {
      const std::string id = name_of(e["id"], where + ".id");
      // Ids share one map for the whole scene, so an element in another window can clash as well.
      if (names.elements.count(id) != 0) bad(where + ".id", "duplicate id \"" + id + "\"");
      names.elements[id] = node;
    }
    // The window named may come later in the scene, so the raw value is kept until run() can
    // resolve it.
    if (e.contains("hwnd")) handle_refs.emplace_back(node, e["hwnd"]);
    // Only noted here; run() sets the focus once it knows that no other element asked for it.
    if (e.contains("focused") && truth(e["focused"], where + ".focused")) pending.emplace_back(node, where);
    if (e.contains("children")) children(node, e["children"], where + ".children");
  }

  void children(const NodePtr& parent, const Json& list, const std::string& where) {
    if (!list.is_array()) bad(where, "expected a list");
    // The index goes into the path, so an error reads like "windows[0].elements[2].rect: ...".
    for (std::size_t i = 0; i < list.size(); ++i) element(parent, list[i], where + "[" + std::to_string(i) + "]");
  }

  // Adds the window before anything that hangs on it, because its node and handle are needed by
  // its elements, click places and child windows. Child windows are added last, by the same
  // function, with this handle as their parent.
  void window(const Json& w, Hwnd parent, const std::string& where) {
    only_keys(w, where, {"name", "hwnd", "pid", "thread", "title", "class", "rect", "client", "style", "ex_style",
                         "visible", "minimized", "maximized", "children", "uia", "elements", "clicks"});
    WindowSpec spec;
    spec.parent = parent;
    if (w.contains("hwnd")) spec.hwnd = static_cast<Hwnd>(number(w["hwnd"], where + ".hwnd"));
    if (w.contains("pid")) spec.process_id = static_cast<Dword>(number(w["pid"], where + ".pid"));
    if (w.contains("thread")) spec.thread_id = static_cast<Dword>(number(w["thread"], where + ".thread"));
    if (w.contains("title")) spec.title = u16(w["title"], where + ".title");
    if (w.contains("class")) spec.class_name = u16(w["class"], where + ".class");
    if (w.contains("rect")) spec.rect = rect(w["rect"], where + ".rect");
    if (w.contains("client")) {
      const Json& c = w["client"];
      if (!c.is_array() || c.size() != 2) bad(where + ".client", "expected [x, y]");
      spec.client_origin = os::Point{whole(c[0], where + ".client"), whole(c[1], where + ".client")};
    }
    if (w.contains("style")) spec.style = static_cast<Dword>(number(w["style"], where + ".style"));
    if (w.contains("ex_style")) spec.ex_style = static_cast<Dword>(number(w["ex_style"], where + ".ex_style"));
    if (w.contains("visible")) spec.visible = truth(w["visible"], where + ".visible");
    if (w.contains("minimized")) spec.minimized = truth(w["minimized"], where + ".minimized");
    if (w.contains("maximized")) spec.maximized = truth(w["maximized"], where + ".maximized");
    // Parent 0 marks a top-level window, which keeps the defaults of WindowSpec for a process or
    // thread the scene does not give.
    if (parent != 0) {
      // A child window belongs to its parent's process and thread unless it says otherwise.
      const NodePtr parent_node = desktop.window_element(parent);
      if (!w.contains("pid") && parent_node) spec.process_id = parent_node->spec.process_id.value_or(0);
      if (!w.contains("thread")) spec.thread_id = desktop.window_thread_process_id(parent, nullptr);
    }
    // The returned handle is used from here on, as the scene need not give one.
    const Hwnd hwnd = desktop.add_window(spec);
    if (w.contains("name")) {
      const std::string name = name_of(w["name"], where + ".name");
      if (names.windows.count(name) != 0) bad(where + ".name", "duplicate name \"" + name + "\"");
      names.windows[name] = hwnd;
    }
    if (w.contains("clicks")) {
      const Json& list = w["clicks"];
      if (!list.is_array()) bad(where + ".clicks", "expected a list");
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + ".clicks[" + std::to_string(i) + "]";
        const Json& c = list[i];
        only_keys(c, at, {"rect", "title"});
        // A place without both would have nowhere to click or nothing to change, so neither has a
        // default.
        if (!c.contains("rect") || !c.contains("title")) bad(at, "needs \"rect\" and \"title\"");
        clicks.push_back(ClickEffect{hwnd, rect(c["rect"], at + ".rect"), u16(c["title"], at + ".title")});
      }
    }
    const NodePtr node = desktop.window_element(hwnd);
    if (w.contains("uia")) {
      const Json& u = w["uia"];
      only_keys(u, where + ".uia", {"id", "class", "name", "automation_id", "control_type", "runtime_id",
                                     "keyboard_focus", "password", "rect", "pid", "text", "focused"});
      // The node already belongs to the desktop's tree, so its spec is changed inside edit(); a
      // new element has its spec filled in before it is added.
      desktop.edit([&] { properties(node->spec, u, where + ".uia"); });
      if (u.contains("id")) names.elements[name_of(u["id"], where + ".uia.id")] = node;
      // A window's own element counts towards the same limit of one focused element as those below
      // it.
      if (u.contains("focused") && truth(u["focused"], where + ".uia.focused")) pending.emplace_back(node, where + ".uia");
    }
    if (w.contains("elements")) children(node, w["elements"], where + ".elements");
    if (w.contains("children")) {
      const Json& list = w["children"];
      if (!list.is_array()) bad(where + ".children", "expected a list");
      for (std::size_t i = 0; i < list.size(); ++i) window(list[i], hwnd, where + ".children[" + std::to_string(i) + "]");
    }
  }

  // Applies the scene section by section in a fixed order, whatever the order of its keys. Windows
  // go before "foreground", "focus", "caret" and "clipboard_open_by", because these look names up
  // in the map that window() fills. A top-level key that is absent causes no call, so the desktop
  // keeps its state for it.
  void run(const Json& s) {
    // "comment" is accepted but not read, which leaves room for a note in the scene.
    only_keys(s, "scene", {"processes", "windows", "foreground", "focus", "caret", "layouts", "keys_down",
                           "clipboard_open_by", "send_input_accepts", "monitors", "metrics", "client_area_animation",
                           "tick_count", "last_input_tick", "dwm", "automation", "comment"});
    if (s.contains("processes")) {
      const Json& list = s["processes"];
      if (!list.is_array()) bad("processes", "expected a list");
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string where = "processes[" + std::to_string(i) + "]";
        const Json& p = list[i];
        only_keys(p, where, {"pid", "image", "openable", "image_readable"});
        ProcessSpec spec;
        // The pid is the one field a process must have, as the other keys only replace defaults in
        // ProcessSpec.
        if (!p.contains("pid")) bad(where, "a process needs a \"pid\"");
        spec.process_id = static_cast<Dword>(number(p["pid"], where + ".pid"));
        if (p.contains("image")) spec.image_path = u16(p["image"], where + ".image");
        if (p.contains("openable")) spec.openable = truth(p["openable"], where + ".openable");
        if (p.contains("image_readable")) spec.image_readable = truth(p["image_readable"], where + ".image_readable");
        desktop.add_process(spec);
      }
    }
    if (s.contains("windows")) {
      const Json& list = s["windows"];
      if (!list.is_array()) bad("windows", "expected a list");
      for (std::size_t i = 0; i < list.size(); ++i) window(list[i], 0, "windows[" + std::to_string(i) + "]");
    }
    // The listener is installed only when some window has click places.
    if (!clicks.empty()) follow_clicks(desktop, std::move(clicks));
    for (auto& [node, ref] : handle_refs) {
      const Hwnd hwnd = window_ref(ref, "elements.hwnd");
      // As with "uia", the node is already in the tree, so the change goes through edit().
      desktop.edit([&] { node->spec.native_window = hwnd; });
    }
    if (s.contains("foreground")) desktop.set_foreground(window_ref(s["foreground"], "foreground"));
    if (s.contains("focus")) desktop.focus(window_ref(s["focus"], "focus"));
    if (s.contains("caret")) {
      const Json& c = s["caret"];
      only_keys(c, "caret", {"window", "rect"});
      if (!c.contains("window") || !c.contains("rect")) bad("caret", "needs \"window\" and \"rect\"");
      desktop.set_caret(window_ref(c["window"], "caret.window"), rect(c["rect"], "caret.rect"));
    }
    // Reports the second element in walk order: a window's own element comes first, then its
    // elements, then its child windows.
    if (pending.size() > 1) bad(pending[1].second, "only one element can be \"focused\"");
    // Set after desktop.focus(), so the element comes second when a scene gives both a focused
    // window and a focused element.
    if (!pending.empty()) desktop.set_focused_element(pending.front().first);
    if (s.contains("layouts")) {
      const Json& l = s["layouts"];
      only_keys(l, "layouts", {"installed", "own", "threads"});
      if (l.contains("installed")) {
        std::vector<Hkl> list;
        for (const Json& h : l["installed"]) list.push_back(static_cast<Hkl>(number(h, "layouts.installed")));
        desktop.set_installed_layouts(list);
      }
      if (l.contains("own")) desktop.set_own_layout(static_cast<Hkl>(number(l["own"], "layouts.own")));
      if (l.contains("threads")) {
        if (!l["threads"].is_object()) bad("layouts.threads", "expected an object of thread id to layout");
        for (const auto& item : l["threads"].items()) {
          // Thread ids are object keys and so arrive as text; wrapping the key in Json lets
          // number() read it, with "420" and "0x1A4" meaning the same thread.
          desktop.set_thread_layout(static_cast<Dword>(number(Json(item.key()), "layouts.threads")),
                                    static_cast<Hkl>(number(item.value(), "layouts.threads." + item.key())));
        }
      }
    }
    if (s.contains("keys_down")) {
      // Listed keys are set as held down and the others are left alone. A code may be a number or
      // text, so 17 and "0x11" are the same key.
      for (const Json& k : s["keys_down"]) desktop.set_key_down(integer(k, "keys_down"), true);
    }
    if (s.contains("clipboard_open_by")) desktop.set_clipboard_open_by(window_ref(s["clipboard_open_by"], "clipboard_open_by"));
    if (s.contains("send_input_accepts")) {
      desktop.set_send_input_accepts(static_cast<std::uint32_t>(number(s["send_input_accepts"], "send_input_accepts")));
    }
    if (s.contains("monitors")) {
      const Json& list = s["monitors"];
      if (!list.is_array()) bad("monitors", "expected a list");
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string where = "monitors[" + std::to_string(i) + "]";
        const Json& m = list[i];
        only_keys(m, where, {"device", "rect", "work", "primary", "readable"});
        MonitorSpec spec;
        if (m.contains("device")) spec.device = u16(m["device"], where + ".device");
        if (m.contains("rect")) spec.rect = rect(m["rect"], where + ".rect");
        // Without "work" the whole monitor is the work area. It takes spec.rect, so "rect" has to
        // be read first.
        spec.work = m.contains("work") ? rect(m["work"], where + ".work") : spec.rect;
        if (m.contains("primary")) spec.primary = truth(m["primary"], where + ".primary");
        if (m.contains("readable")) spec.readable = truth(m["readable"], where + ".readable");
        desktop.add_monitor(spec);
      }
    }
    if (s.contains("metrics")) {
      if (!s["metrics"].is_object()) bad("metrics", "expected an object of index to value");
      for (const auto& item : s["metrics"].items()) {
        // The index is an object key and is parsed from text, while the value goes through whole()
        // because it may be negative: {"76": -1920} puts the virtual screen's left edge left of 0.
        desktop.set_metric(integer(Json(item.key()), "metrics"), whole(item.value(), "metrics." + item.key()));
      }
    }
    if (s.contains("client_area_animation")) {
      const Json& a = s["client_area_animation"];
      // Null is a value of its own here: it passes nullopt to the desktop, while leaving the key
      // out makes no call.
      desktop.set_client_area_animation(a.is_null() ? std::nullopt
                                                    : std::optional<bool>(truth(a, "client_area_animation")));
    }
    if (s.contains("tick_count")) desktop.set_tick_count(static_cast<Dword>(number(s["tick_count"], "tick_count")));
    if (s.contains("last_input_tick")) {
      const Json& t = s["last_input_tick"];
      // Null passes nullopt here as well, which differs from tick 0.
      desktop.set_last_input_tick(t.is_null() ? std::nullopt
                                              : std::optional<Dword>(static_cast<Dword>(number(t, "last_input_tick"))));
    }
    if (s.contains("dwm")) {
      const std::string mode = s["dwm"].is_string() ? s["dwm"].get<std::string>() : "";
      if (mode == "windows11") {
        desktop.set_windows_version(WindowsVersion::Windows11);
      } else if (mode == "windows10") {
        desktop.set_windows_version(WindowsVersion::Windows10);
      } else if (mode == "none") {
        // Turns only DWM off; the Windows version stays as it was.
        desktop.set_dwm_available(false);
      } else {
        bad("dwm", "expected \"windows11\", \"windows10\" or \"none\"");
      }
    }
    if (s.contains("automation")) {
      const Json& a = s["automation"];
      only_keys(a, "automation", {"loader", "cached", "cache_folder"});
      if (a.contains("loader")) {
        const std::string loader = a["loader"].is_string() ? a["loader"].get<std::string>() : "";
        if (loader != "complete" && loader != "incomplete") bad("automation.loader", "expected \"complete\" or \"incomplete\"");
        desktop.set_generation_complete(loader == "complete");
      }
      if (a.contains("cached")) {
        const std::string cached = a["cached"].is_string() ? a["cached"].get<std::string>() : "";
        if (cached == "complete" || cached == "empty") {
          // "complete" seeds the cache with true and "empty" with false, while "none" is valid but
          // makes no call.
          desktop.seed_cached_binding(cached == "complete");
        } else if (cached != "none") {
          bad("automation.cached", "expected \"none\", \"complete\" or \"empty\"");
        }
      }
      if (a.contains("cache_folder")) {
        const Json& f = a["cache_folder"];
        // Null passes no folder at all; text is converted and passed as the folder.
        desktop.set_binding_cache_folder(f.is_null() ? std::nullopt
                                                     : std::optional<std::u16string>(u16(f, "automation.cache_folder")));
      }
    }
  }
};

}  // namespace

// Works on a copy of the scene, so the caller still has the keys removed here for the other
// simulations. Failures leave as SceneError: one raised by the converters passes unchanged, and
// other standard exceptions, such as a type error from the JSON library, are wrapped with the
// prefix "scene: ".
SceneNames load_scene(Desktop& desktop, const json::Json& scene) {
  Loader loader{desktop, {}, {}, {}};
  try {
    // The spell checker's "spelling" key and the system's "system" key are read by their own
    // simulations (sim/spell_checking.h, sim/system_info.h).
    json::Json desktop_part = scene;
    // Erasing by key throws on anything but an object, so a scene of another type is left alone
    // for run() to refuse with "scene: expected an object".
    if (desktop_part.is_object()) {
      desktop_part.erase("spelling");
      desktop_part.erase("system");
    }
    // The "applications" key is read by the catalogue's simulation (sim/applications.h).
    if (desktop_part.is_object()) desktop_part.erase("applications");
    loader.run(desktop_part);
  } catch (const SceneError&) {
    // This handler has to come before the general one, so that a message that already names its
    // place does not get a second prefix.
    throw;
  } catch (const std::exception& failure) {
    throw SceneError(std::string("scene: ") + failure.what());
  }
  return loader.names;
}

// A file that cannot be opened or parsed is reported before the desktop is touched.
SceneNames load_scene_file(Desktop& desktop, const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw SceneError("scene file cannot be opened");
  const auto parsed = json::parse(file.readAll());
  if (!parsed) throw SceneError("scene file is not JSON");
  return load_scene(desktop, *parsed);
}

}  // namespace vesk::sim
