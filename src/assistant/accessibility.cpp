#include "assistant/accessibility.h"

#include "assistant/executor.h"
#include "core/unicode.h"
#include "platform/accessibility.h"
#include "platform/os/installed.h"
#include "platform/os/windows.h"
#include "platform/win32.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace vesk::assistant {

namespace {

constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

std::shared_ptr<os::WindowSystem> windows() {
  auto w = os::get<os::WindowSystem>();
  if (!w) throw PlatformError("no window system");
  return w;
}

AssistantError error(const char* code) { return AssistantError(QString::fromLatin1(code)); }
NoInputSent refusal(const char* code) { return NoInputSent(QString::fromLatin1(code)); }

// At most `limit` characters (code points) of UTF-16 text, and whether there were more.
std::pair<std::string, bool> cut(const std::u16string& text, int limit) {
  const QString q = QString::fromStdU16String(text);
  if (unicode::length(q) <= limit) return {q.toStdString(), false};
  return {unicode::left(q, limit).toStdString(), true};
}

bool has_type(const PatternRow& row, int control_type) {
  return std::find(row.control_types.begin(), row.control_types.end(), control_type) != row.control_types.end();
}

void push_operation(Json& row, const char* operation) { row["operations"].push_back(operation); }

bool has_operation(const Json& row, const std::string& operation) {
  for (const Json& op : row["operations"])
    if (op == operation) return true;
  return false;
}

std::string window_title(std::uintptr_t hwnd) {
  auto w = os::get<os::WindowSystem>();
  if (!w) return "";
  const int length = w->window_text_length(hwnd);
  if (length <= 0) return "";
  std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
  const int copied = w->window_text(hwnd, buffer.data(), length + 1);
  buffer.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return cut(buffer, WindowsAccessibility::NAME_LIMIT).first;
}

}  // namespace

const std::vector<PatternRow>& PATTERNS() {
  static const std::vector<PatternRow> rows = {
      {"expand", os::UIA_ExpandCollapsePatternId,
       {os::UIA_ButtonControlTypeId, os::UIA_ComboBoxControlTypeId, os::UIA_MenuItemControlTypeId,
        os::UIA_TreeItemControlTypeId}},
      {"set_value", os::UIA_ValuePatternId,
       {os::UIA_SpinnerControlTypeId, os::UIA_ComboBoxControlTypeId, os::UIA_EditControlTypeId,
        os::UIA_DataItemControlTypeId, os::UIA_DocumentControlTypeId}},
      {"toggle", os::UIA_TogglePatternId, {os::UIA_CheckBoxControlTypeId}},
      {"select", os::UIA_SelectionItemPatternId, {os::UIA_TabItemControlTypeId, os::UIA_ListItemControlTypeId}},
      {"invoke", os::UIA_InvokePatternId,
       {os::UIA_HyperlinkControlTypeId, os::UIA_ButtonControlTypeId, os::UIA_MenuItemControlTypeId}},
  };
  return rows;
}

std::string runtime_id_text(const os::RuntimeId& id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(id[i]);
  }
  return out;
}

// ---------------------------------------------------------------- construction

WindowsAccessibility::WindowsAccessibility(ClipboardLease clipboard) : clipboard_(std::move(clipboard)) {
  auto com = os::get<os::ComLayer>();
  if (!com) throw PlatformError("no COM layer");
  const os::HResult joined = com->co_initialize_ex(os::COINIT_MULTITHREADED);
  if (joined < 0) throw os::ComError(joined);
  joined_ = true;
  try {
    const os::TypeBindingPtr binding = platform::accessibility::uia_module();
    automation_ = binding->create_automation();
    if (!automation_) throw os::ComError(os::E_POINTER);
  } catch (...) {
    automation_.reset();
    com->co_uninitialize();
    joined_ = false;
    throw;
  }
}

WindowsAccessibility::~WindowsAccessibility() {
  try {
    close();
  } catch (...) {
  }
}

void WindowsAccessibility::close() {
  finish_input();
  nodes_.clear();
  target_.reset();
  automation_.reset();
  if (joined_) {
    joined_ = false;
    if (auto com = os::get<os::ComLayer>()) com->co_uninitialize();
  }
}

void WindowsAccessibility::finish_input() {
  std::function<void()> cleanup = std::move(input_cleanup_);
  input_cleanup_ = nullptr;
  if (cleanup) cleanup();
}

// ---------------------------------------------------------------- identity

Target WindowsAccessibility::identity(std::uintptr_t window) {
  auto w = windows();
  os::Dword pid = 0;
  w->window_thread_process_id(window, &pid);
  if (pid == 0) throw PlatformError("window has no process");
  const os::Handle process = w->open_process(os::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == 0) throw PlatformError("process cannot be opened");
  std::uint64_t created = 0;
  const bool read = w->process_times(process, &created, nullptr, nullptr, nullptr);
  w->close_handle(process);
  if (!read || created <= FILETIME_UNIX_EPOCH) throw PlatformError("process times cannot be read");
  // FILETIME counts 100 ns from 1601; the same process always gives the same seconds.
  const double started = static_cast<double>(created - FILETIME_UNIX_EPOCH) / 1e7;
  return Target(static_cast<std::int64_t>(window), static_cast<std::int64_t>(pid), started);
}

// ---------------------------------------------------------------- snapshot

Snapshot WindowsAccessibility::snapshot(const Target& target, const CancelTokenPtr& cancel) {
  for (int attempt = 1;; ++attempt) {
    if (cancel) cancel->check();
    try {
      return this->attempt(target, cancel);
    } catch (const os::ComError& failure) {
      nodes_.clear();
      target_.reset();
      if (failure.hresult() == os::UIA_E_ELEMENTNOTAVAILABLE && attempt < ATTEMPTS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_MS));
        continue;
      }
      throw;
    }
  }
}

Snapshot WindowsAccessibility::attempt(const Target& target, const CancelTokenPtr& cancel) {
  if (cancel) cancel->check();
  auto w = windows();
  const auto hwnd = static_cast<std::uintptr_t>(target.hwnd());
  // A window closed since it was captured has no identity any more: that is a changed window here.
  std::optional<Target> current;
  try {
    const Target found = identity(hwnd);
    current = Target(found.hwnd(), found.pid(), found.process_started(),
                     target.element_id() ? Json(*target.element_id()) : Json(nullptr));
  } catch (const PlatformError&) {
    throw error("window_identity_or_visibility");
  }
  if (!(*current == target) || !w->is_window_visible(hwnd) || w->is_iconic(hwnd))
    throw error("window_identity_or_visibility");

  const os::ElementPtr root = automation_->element_from_handle(hwnd);
  if (!root || root->current_process_id() != target.pid()) throw error("wrong_process");

  const std::vector<os::ElementPtr> all = root->find_all(os::TreeScope_Descendants, automation_->create_true_condition());
  const bool oversized = static_cast<int>(all.size()) > NODE_LIMIT;

  nodes_.clear();
  target_ = target;

  std::vector<os::ElementPtr> walked;
  bool focused_found = false;
  if (oversized) {
    if (os::ElementPtr focused = focused_descendant(root, target, cancel)) {
      walked.push_back(focused);
      focused_found = true;
    }
  } else {
    walked = all;
  }

  Json controls = Json::array();
  for (const os::ElementPtr& element : walked) {
    if (cancel) cancel->check();
    if (std::optional<Json> row = row_of(element, target)) controls.push_back(std::move(*row));
  }

  os::Rect rect{};
  if (!w->window_rect(hwnd, &rect)) throw error("window_identity_or_visibility");
  const std::uint32_t dpi = w->dpi_for_window(hwnd);

  Json facts = Json::object();
  facts["foreground"] = w->foreground_window() == hwnd;
  facts["window"] = {{"title", window_title(hwnd)}, {"process", platform::process_name(hwnd).toStdString()}};
  facts["controls"] = std::move(controls);
  facts["accessibility"] = {
      {"enumeration_complete", !oversized},
      {"node_count", static_cast<std::int64_t>(all.size())},
      {"reason", !oversized ? "available" : (focused_found ? "focused_control_only" : "node_limit_use_visual")}};
  return Snapshot{*current, Bounds{rect.left, rect.top, rect.right, rect.bottom}, static_cast<std::int64_t>(dpi),
                  std::move(facts)};
}

os::ElementPtr WindowsAccessibility::focused_descendant(const os::ElementPtr& root, const Target& target,
                                                        const CancelTokenPtr& cancel) {
  try {
    const os::ElementPtr focused = automation_->focused_element();
    if (!focused || focused->current_process_id() != target.pid()) return nullptr;
    const os::RuntimeId root_id = root->runtime_id();
    const os::RuntimeId focused_id = focused->runtime_id();
    if (focused_id == root_id) return nullptr;
    const os::TreeWalkerPtr walker = automation_->control_view_walker();
    std::set<os::RuntimeId> seen{focused_id};
    os::ElementPtr at = focused;
    for (int step = 0; step < ANCESTRY_LIMIT; ++step) {
      if (cancel) cancel->check();
      at = walker->get_parent_element(at);
      if (!at) return nullptr;
      const os::RuntimeId id = at->runtime_id();
      if (id == root_id) return focused;
      if (!seen.insert(id).second) return nullptr;
    }
    return nullptr;
  } catch (const os::ComError&) {
    return nullptr;
  }
}

std::optional<Json> WindowsAccessibility::row_of(const os::ElementPtr& element, const Target& target) {
  if (element->current_process_id() != target.pid() || element->current_is_offscreen() ||
      element->current_is_password())
    return std::nullopt;
  const int type = element->current_control_type();
  const std::string id = runtime_id_text(element->runtime_id());
  Json row = Json::object();
  row["id"] = id;
  row["name"] = cut(element->current_name(), NAME_LIMIT).first;
  row["control_type"] = type;
  row["operations"] = Json::array();
  row["focused"] = element->current_has_keyboard_focus();

  if (type == os::UIA_TreeItemControlTypeId) {
    try {
      if (os::ElementPtr parent = automation_->control_view_walker()->get_parent_element(element)) {
        if (parent->current_process_id() == target.pid()) row["parent_id"] = runtime_id_text(parent->runtime_id());
      }
    } catch (const os::ComError&) {
    }
  }

  const bool enabled = element->current_is_enabled();
  for (const PatternRow& pattern : PATTERNS()) {
    if (!has_type(pattern, type)) continue;
    const std::string operation = pattern.operation;
    os::PatternPtr object;
    try {
      object = element->current_pattern(pattern.pattern_id);
      if (!object) continue;
      if (operation == "set_value") {
        auto value = std::dynamic_pointer_cast<os::SettableValuePattern>(object);
        if (!value) continue;
        const std::u16string current = value->current_value();
        const QString text = QString::fromStdU16String(current);
        if (unicode::length(text) > VALUE_LIMIT) continue;
        row["value"] = text.toStdString();
        if (type == os::UIA_DataItemControlTypeId) {
          // A data item's commit cannot be read back: it is shown, never set.
          if (!current.empty()) row["value_status"] = "unverified_commit_semantics";
          continue;
        }
        if (current.empty()) {
          // An empty value must agree with the text pattern; text there means the value lies.
          std::u16string readback;
          try {
            if (auto text_pattern = std::dynamic_pointer_cast<os::TextPattern>(element->current_pattern(os::UIA_TextPatternId))) {
              if (auto range = text_pattern->document_range()) readback = range->text(VALUE_LIMIT + 1);
            }
          } catch (const os::ComError&) {
            readback.clear();
          }
          if (!readback.empty()) {
            row.erase("value");
            row["value_status"] = "conflicting_text_readback";
            const auto [kept, more] = cut(readback, VALUE_LIMIT);
            row["text_readback"] = kept;
            row["text_readback_truncated"] = more;
            continue;
          }
        }
        if (value->current_is_read_only()) continue;
      } else if (operation == "expand") {
        auto expand = std::dynamic_pointer_cast<os::ExpandCollapsePattern>(object);
        if (!expand) continue;
        const int state = expand->current_expand_collapse_state();
        if (state == os::ExpandCollapseState_Collapsed) row["expansion"] = "collapsed";
        else if (state == os::ExpandCollapseState_Expanded) row["expansion"] = "expanded";
        else if (state == os::ExpandCollapseState_PartiallyExpanded) row["expansion"] = "partial";
        else continue;
      } else if (operation == "toggle") {
        auto toggle = std::dynamic_pointer_cast<os::TogglePattern>(object);
        if (!toggle) continue;
        const int state = toggle->current_toggle_state();
        // A mixed box is neither checked nor unchecked: it carries no "checked", so a toggle to
        // either state reaches the provider, which refuses it.
        if (state == os::ToggleState_On || state == os::ToggleState_Off) row["checked"] = state == os::ToggleState_On;
      } else if (operation == "select") {
        auto select = std::dynamic_pointer_cast<os::SelectionItemPattern>(object);
        if (!select) continue;
        row["selected"] = select->current_is_selected();
      } else if (operation == "invoke") {
        if (!std::dynamic_pointer_cast<os::InvokePattern>(object)) continue;
      }
    } catch (const os::ComError&) {
      continue;
    }
    if (!enabled) continue;
    push_operation(row, pattern.operation);
    nodes_[{id, operation}] = Entry{object, nullptr};
    if (operation == "invoke" && !row["name"].get<std::string>().empty()) {
      push_operation(row, "dismiss");
      nodes_[{id, "dismiss"}] = Entry{object, nullptr};
    }
  }

  if (enabled && element->current_is_keyboard_focusable()) {
    push_operation(row, "focus");
    nodes_[{id, "focus"}] = Entry{nullptr, element};
    const bool editor = type == os::UIA_EditControlTypeId || type == os::UIA_DocumentControlTypeId;
    if (row.value("value_status", "") == "conflicting_text_readback") {
      const std::vector<std::string> chords =
          input::observed_chords(row["name"].get<std::string>() + " " + row["text_readback"].get<std::string>());
      if (!chords.empty()) {
        row["shortcuts"] = chords;
        push_operation(row, "reveal_text");
        nodes_[{id, "reveal_text"}] = Entry{nullptr, element};
      }
    }
    if (editor && row["focused"].get<bool>() && row.contains("value")) {
      push_operation(row, "type_keys");
      nodes_[{id, "type_keys"}] = Entry{nullptr, element};
    }
    if (editor && has_operation(row, "set_value")) {
      push_operation(row, "replace_text");
      nodes_[{id, "replace_text"}] = Entry{nullptr, element};
      if (!row["value"].get<std::string>().empty()) push_operation(row, "edit_text");
    }
  }
  if (row["name"].get<std::string>().empty() && row["operations"].empty()) return std::nullopt;
  return row;
}

// ---------------------------------------------------------------- perform

void WindowsAccessibility::focus_check(const std::string& element, const CancelTokenPtr& cancel) {
  if (cancel) cancel->check();
  const os::ElementPtr focused = automation_->focused_element();
  auto w = windows();
  if (!target_ || w->foreground_window() != static_cast<std::uintptr_t>(target_->hwnd()) || !focused ||
      focused->current_process_id() != target_->pid() || focused->current_is_password() ||
      runtime_id_text(focused->runtime_id()) != element)
    throw error("focused_field_changed");
}

void WindowsAccessibility::perform(const std::string& operation, const Json& args, const CancelTokenPtr& cancel) {
  if (!target_) throw refusal("target_changed");
  try {
    if (!(identity(static_cast<std::uintptr_t>(target_->hwnd())) == target_->window())) throw refusal("target_changed");
  } catch (const PlatformError&) {
    throw refusal("target_changed");
  }
  if (windows()->foreground_window() != static_cast<std::uintptr_t>(target_->hwnd())) throw refusal("foreground_changed");
  const std::string element = args.value("element", "");
  // A missing entry is a lookup failure, not an assistant error: the executor reports it as the
  // adapter's failure.
  const Entry& entry = nodes_.at({element, operation});
  if (cancel) cancel->check();
  const input::Check check = [this, element, cancel] { focus_check(element, cancel); };
  // The check right after the focus moved comes before any input: its refusal sent nothing.
  const auto first_check = [&] {
    try {
      check();
    } catch (const NoInputSent&) {
      throw;
    } catch (const AssistantError& e) {
      throw NoInputSent(e.code());
    }
  };

  if (operation == "set_value") {
    auto value = std::dynamic_pointer_cast<os::SettableValuePattern>(entry.pattern);
    value->set_value(QString::fromStdString(args.at("text").get<std::string>()).toStdU16String());
  } else if (operation == "expand") {
    auto expand = std::dynamic_pointer_cast<os::ExpandCollapsePattern>(entry.pattern);
    const int state = expand->current_expand_collapse_state();
    if (state < 0 || state > 2) throw refusal("not_expandable");
    const int wanted = args.at("expanded").get<bool>() ? os::ExpandCollapseState_Expanded : os::ExpandCollapseState_Collapsed;
    if (state != wanted) {
      if (wanted == os::ExpandCollapseState_Expanded) expand->expand();
      else expand->collapse();
    }
  } else if (operation == "toggle") {
    auto toggle = std::dynamic_pointer_cast<os::TogglePattern>(entry.pattern);
    const int wanted = args.at("checked").get<bool>() ? os::ToggleState_On : os::ToggleState_Off;
    const int state = toggle->current_toggle_state();
    if (state != os::ToggleState_On && state != os::ToggleState_Off) throw refusal("indeterminate_toggle");
    if (state != wanted) toggle->toggle();
  } else if (operation == "select") {
    std::dynamic_pointer_cast<os::SelectionItemPattern>(entry.pattern)->select();
  } else if (operation == "invoke" || operation == "dismiss") {
    std::dynamic_pointer_cast<os::InvokePattern>(entry.pattern)->invoke();
  } else if (operation == "focus") {
    entry.element->set_focus();
  } else if (operation == "reveal_text") {
    entry.element->set_focus();
    first_check();
    input::key_chord(args.at("chord").get<std::string>(), check);
  } else if (operation == "replace_text") {
    entry.element->set_focus();
    first_check();
    input::Paste paste;
    if (clipboard_) {
      paste = [this, cancel](const std::string& text, const input::Check& given) -> input::Cleanup {
        std::function<void()> restore = clipboard_(text, cancel);
        try {
          input::key_chord("CTRL+V", given);
        } catch (...) {
          if (restore) restore();
          throw;
        }
        return restore;
      };
    }
    input_cleanup_ = input::replace_focused_text(args.at("text").get<std::string>(), check, paste);
  } else if (operation == "type_keys") {
    input::type_unicode(args.at("text").get<std::string>(), check);
  } else {
    throw refusal("unsupported_operation");
  }
}

}  // namespace vesk::assistant
