#pragma once
// UI Automation through COM, as the boundary sees it: the COM layer (apartments and the generated
// type-library binding it caches), the automation object, elements with their current properties,
// conditions and searches, and the text patterns with their ranges.
//
// Every call may fail with a COM error code: the failure is thrown as ComError carrying the HRESULT
// (the way a COM binding raises), never returned silently. A pattern an element does not support comes
// back as a null pointer with no error, as the facility does; calling through it is the caller's fault.
// Text offsets and lengths count UTF-16 units, as the facility does.

#include "platform/os/windows.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vesk::os {

// --- failures ---

class ComError : public std::runtime_error {
 public:
  explicit ComError(HResult code);
  HResult hresult() const noexcept { return code_; }

 private:
  HResult code_;
};

inline constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002u);
inline constexpr HResult E_POINTER = static_cast<HResult>(0x80004003u);
inline constexpr HResult E_ACCESSDENIED = static_cast<HResult>(0x80070005u);
inline constexpr HResult RPC_E_SERVERCALL_RETRYLATER = static_cast<HResult>(0x8001010Au);
inline constexpr HResult RPC_E_DISCONNECTED = static_cast<HResult>(0x80010108u);
inline constexpr HResult RPC_E_CHANGED_MODE = static_cast<HResult>(0x80010106u);
inline constexpr HResult CO_E_NOTINITIALIZED = static_cast<HResult>(0x800401F0u);
inline constexpr HResult UIA_E_ELEMENTNOTAVAILABLE = static_cast<HResult>(0x80040201u);
inline constexpr HResult UIA_E_ELEMENTNOTENABLED = static_cast<HResult>(0x80040200u);
inline constexpr HResult UIA_E_NOTSUPPORTED = static_cast<HResult>(0x80040204u);
inline constexpr HResult UIA_E_TIMEOUT = static_cast<HResult>(0x80131505u);
inline constexpr HResult RPC_E_WRONG_THREAD = static_cast<HResult>(0x8001010Eu);
inline constexpr HResult S_FALSE = 1;

// --- published identifiers ---


// Patterns.
inline constexpr int UIA_ValuePatternId = 10002;
inline constexpr int UIA_TextPatternId = 10014;
inline constexpr int UIA_TextPattern2Id = 10024;
// Properties.
inline constexpr int UIA_RuntimeIdPropertyId = 30000;
inline constexpr int UIA_BoundingRectanglePropertyId = 30001;
inline constexpr int UIA_ProcessIdPropertyId = 30002;
inline constexpr int UIA_ControlTypePropertyId = 30003;
inline constexpr int UIA_NamePropertyId = 30005;
inline constexpr int UIA_HasKeyboardFocusPropertyId = 30008;
inline constexpr int UIA_AutomationIdPropertyId = 30011;
inline constexpr int UIA_ClassNamePropertyId = 30012;
inline constexpr int UIA_IsPasswordPropertyId = 30019;
inline constexpr int UIA_NativeWindowHandlePropertyId = 30020;
inline constexpr int UIA_FrameworkIdPropertyId = 30024;
inline constexpr int UIA_AriaRolePropertyId = 30101;
// Control types.
inline constexpr int UIA_ButtonControlTypeId = 50000;
inline constexpr int UIA_EditControlTypeId = 50004;
inline constexpr int UIA_TextControlTypeId = 50020;
inline constexpr int UIA_DocumentControlTypeId = 50030;
inline constexpr int UIA_PaneControlTypeId = 50033;
inline constexpr int UIA_WindowControlTypeId = 50032;
// Tree scopes (flags).
enum TreeScope : int {
  TreeScope_Element = 1,
  TreeScope_Children = 2,
  TreeScope_Descendants = 4,
  TreeScope_Subtree = 7,
};
// Text units.
enum TextUnit : int {
  TextUnit_Character = 0,
  TextUnit_Format = 1,
  TextUnit_Word = 2,
  TextUnit_Line = 3,
  TextUnit_Paragraph = 4,
  TextUnit_Page = 5,
  TextUnit_Document = 6,
};
// Text range endpoints.
enum TextPatternRangeEndpoint : int {
  TextPatternRangeEndpoint_Start = 0,
  TextPatternRangeEndpoint_End = 1,
};

// --- values ---

using RuntimeId = std::vector<std::int32_t>;

// A property value (the VARIANT of the facility, reduced to the kinds the properties use). An
// unsupported property reads as the empty alternative.
using Variant = std::variant<std::monostate, bool, std::int32_t, double, std::u16string, RuntimeId,
                             std::vector<double>, Hwnd>;

// A search condition. Conditions are values made by the automation object and are immutable.
struct Condition {
  enum class Kind { True, False, Property, And, Or, Not };
  Kind kind = Kind::True;
  int property_id = 0;
  Variant value;
  std::vector<std::shared_ptr<const Condition>> children;
};
using ConditionPtr = std::shared_ptr<const Condition>;

class Element;
class TextRange;
using ElementPtr = std::shared_ptr<Element>;
using TextRangePtr = std::shared_ptr<TextRange>;

// --- patterns ---

// A control pattern object. Callers ask an element for a pattern by id and cast to the pattern's class.
class Pattern {
 public:
  virtual ~Pattern() = default;
};
using PatternPtr = std::shared_ptr<Pattern>;

class TextRange {
 public:
  virtual ~TextRange() = default;
  virtual TextRangePtr clone() = 0;
  virtual void expand_to_enclosing_unit(TextUnit unit) = 0;
  // Flat list of (left, top, width, height) per line of the range, in physical screen pixels.
  virtual std::vector<double> bounding_rectangles() = 0;
  // At most `max_length` units of the range's text; -1 for all of it.
  virtual std::u16string text(int max_length) = 0;
  // Moves one endpoint by `count` units (backwards when negative); the other endpoint follows when it
  // would be crossed. Answers the number of units actually moved (negative backwards).
  virtual int move_endpoint_by_unit(TextPatternRangeEndpoint endpoint, TextUnit unit, int count) = 0;
  // Moves one endpoint onto an endpoint of another range of the same text.
  virtual void move_endpoint_by_range(TextPatternRangeEndpoint endpoint, const TextRangePtr& target,
                                      TextPatternRangeEndpoint target_endpoint) = 0;
  // Negative, zero or positive as this range's endpoint lies before, at or after the other's.
  virtual int compare_endpoints(TextPatternRangeEndpoint endpoint, const TextRangePtr& target,
                                TextPatternRangeEndpoint target_endpoint) = 0;
  // Makes this range the text's one selection.
  virtual void select() = 0;
  // Scrolls the host so the range shows, aligned to the top or the bottom.
  virtual void scroll_into_view(bool align_to_top) = 0;
  // The smallest element that encloses the whole range.
  virtual ElementPtr get_enclosing_element() = 0;
};

class TextPattern : public Pattern {
 public:
  virtual std::vector<TextRangePtr> selection() = 0;
  virtual TextRangePtr document_range() = 0;
  // The degenerate range nearest to a physical screen point.
  virtual TextRangePtr range_from_point(Point point) = 0;
  // The range of the text a child element of the pattern's element holds.
  virtual TextRangePtr range_from_child(const ElementPtr& child) = 0;
};

// The value pattern: the control's value as one text.
class ValuePattern : public Pattern {
 public:
  virtual std::u16string current_value() = 0;
  virtual bool current_is_read_only() = 0;
};

class TextPattern2 : public TextPattern {
 public:
  // The degenerate range at the caret; `is_active` says whether the caret is showing in the element.
  virtual TextRangePtr caret_range(bool* is_active) = 0;
};

// --- elements and the automation object ---

class Element {
 public:
  virtual ~Element() = default;
  virtual RuntimeId runtime_id() = 0;
  virtual std::u16string current_class_name() = 0;
  virtual std::u16string current_name() = 0;
  virtual int current_control_type() = 0;
  virtual bool current_has_keyboard_focus() = 0;
  virtual bool current_is_password() = 0;
  virtual Rect current_bounding_rectangle() = 0;
  virtual int current_process_id() = 0;
  virtual Hwnd current_native_window_handle() = 0;
  virtual std::u16string current_framework_id() = 0;
  virtual std::u16string current_aria_role() = 0;
  // Gives the element the keyboard focus.
  virtual void set_focus() = 0;
  virtual Variant current_property_value(int property_id) = 0;
  // The pattern object, or null (no error) when the element does not support it.
  virtual PatternPtr current_pattern(int pattern_id) = 0;
  virtual std::vector<ElementPtr> find_all(TreeScope scope, const ConditionPtr& condition) = 0;
};

// A view of the element tree. The control view leaves out elements that only the raw view shows and
// lifts their children into their place. A missing relative is null, with no error.
class TreeWalker {
 public:
  virtual ~TreeWalker() = default;
  virtual ElementPtr get_parent_element(const ElementPtr& element) = 0;
  virtual ElementPtr get_first_child_element(const ElementPtr& element) = 0;
  virtual ElementPtr get_last_child_element(const ElementPtr& element) = 0;
  virtual ElementPtr get_next_sibling_element(const ElementPtr& element) = 0;
  virtual ElementPtr get_previous_sibling_element(const ElementPtr& element) = 0;
};
using TreeWalkerPtr = std::shared_ptr<TreeWalker>;

// IUIAutomation: one per user, made from the binding on the thread that uses it. It and every
// element, pattern and range it gives belong to that thread: using one from another thread fails.
class Automation {
 public:
  virtual ~Automation() = default;
  virtual ElementPtr focused_element() = 0;
  virtual ElementPtr element_from_handle(Hwnd window) = 0;
  // The topmost element under a physical screen point, as windows lie on the screen.
  virtual ElementPtr element_from_point(Point point) = 0;
  virtual TreeWalkerPtr control_view_walker() = 0;
  virtual TreeWalkerPtr raw_view_walker() = 0;
  // Whether two elements are the same element of the same provider.
  virtual bool compare_elements(const ElementPtr& first, const ElementPtr& second) = 0;
  virtual ConditionPtr create_property_condition(int property_id, const Variant& value) = 0;
  virtual ConditionPtr create_and_condition(const ConditionPtr& first, const ConditionPtr& second) = 0;
  virtual ConditionPtr create_true_condition() = 0;
};
using AutomationPtr = std::shared_ptr<Automation>;

// --- the COM layer ---

// One generated binding of a type library: the classes and interfaces it offers.
class TypeBinding {
 public:
  virtual ~TypeBinding() = default;
  virtual std::u16string name() = 0;
  // Whether the binding offers a class or interface of that name ("CUIAutomation", "IUIAutomation").
  virtual bool offers(const std::string& symbol) = 0;
  // Creates the automation object (class CUIAutomation asked for as IUIAutomation).
  virtual AutomationPtr create_automation() = 0;
};
using TypeBindingPtr = std::shared_ptr<TypeBinding>;

class ComLayer {
 public:
  virtual ~ComLayer() = default;
  // Apartments of the calling thread.
  virtual HResult co_initialize_ex(Dword coinit) = 0;
  virtual void co_uninitialize() = 0;
  // The binding of the type library in `library_file` ("UIAutomationCore.dll"): the loaded one when
  // there is one, else the cached one, else generated now and cached.
  virtual TypeBindingPtr load_type_library(const std::u16string& library_file) = 0;
  // Names of the bindings loaded in memory.
  virtual std::vector<std::u16string> loaded_bindings() = 0;
  // Drops a loaded binding from memory.
  virtual void unload_binding(const std::u16string& name) = 0;
  // Deletes the cached source of a binding; false when there is none or it cannot be deleted.
  virtual bool delete_cached_binding(const std::u16string& name) = 0;
  // Clears the loader's lookup caches, so the next load finds or generates bindings afresh.
  virtual void clear_lookup_caches() = 0;
  // The folder in which generated bindings are cached; none when the layer keeps no such folder.
  virtual std::optional<std::u16string> binding_cache_folder() = 0;
};

}  // namespace vesk::os
