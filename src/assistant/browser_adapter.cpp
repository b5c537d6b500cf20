/*
 * Carries out page actions in one browser tab by exchanging JSON messages over a bridge, and
 * judges from page snapshots whether they worked. request sends a message and accepts only a reply
 * that repeats its identifiers; observe wraps the inspected page, once validated, into an
 * Observation. perform observes again and sends the operation only if nothing has changed since
 * the caller's observation. verify sends nothing: it compares the pages before and after. The
 * adapter stays tied to the binding and target window it was built with.
 */
#include "assistant/browser_adapter.h"

#include "assistant/browser_bridge.h"

#include <QUrl>
#include <QUuid>

#include <set>

namespace vesk::assistant {

namespace {

AssistantError error(const char* code) { return AssistantError(QString::fromLatin1(code)); }

// The two overloads let request handle a bridge reply that is either plain Json or Frozen.
[[maybe_unused]] const Json& as_json(const Json& value) { return value; }
const Json& as_json(const Frozen& value) { return value.json(); }

bool whole_at_least_zero(const Json& value) {
  // Unsigned values are compared before any conversion, because a large one would turn negative as
  // int64. Floating-point numbers are refused, even 2.0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::uint64_t(LARGEST_INTEGER);
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// Limits count code points, not bytes: "é" counts as one although it takes two bytes in UTF-8.
bool text_within(const Json& value, std::size_t limit) {
  return value.is_string() && code_points(value.get_ref<const std::string&>()) <= limit;
}

bool exact_keys(const Json& object, std::initializer_list<const char*> keys) {
  // Equal size plus the presence of each key means there are no extra keys. This holds only while
  // the listed keys are distinct.
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char* key : keys)
    if (!object.contains(key)) return false;
  return true;
}

void validate_options(const Json& options) {
  if (!options.is_array() || options.size() > std::size_t(PAGE_OPTION_LIMIT)) throw error("invalid_browser_options");
  for (const Json& option : options) {
    if (!exact_keys(option, {"label", "value", "enabled"}) || !text_within(option["label"], PAGE_OPTION_LABEL_LIMIT) ||
        !text_within(option["value"], DEFAULT_TEXT_LENGTH) || !option["enabled"].is_boolean())
      throw error("invalid_browser_options");
  }
}

// The caller passes the same set for all rows of a page, so an id used twice is refused. element
// relies on this, as it returns the first match.
void validate_element(const Json& row, std::set<std::string>& ids) {
  const bool plain = exact_keys(row, {"id", "name", "role", "value", "editable"});
  const bool with_options = exact_keys(row, {"id", "name", "role", "value", "editable", "options"});
  if (!plain && !with_options) throw error("invalid_browser_element");
  for (const char* key : {"id", "name", "role", "value"})
    if (!row[key].is_string()) throw error("invalid_browser_element");
  if (!row["editable"].is_boolean()) throw error("invalid_browser_element");
  if (!ids.insert(row["id"].get<std::string>()).second) throw error("invalid_browser_element");
  if (with_options) validate_options(row["options"]);
}

// The result points into the observation, which must outlive it.
const Json& page_of(const Observation& o) { return o.facts().at("page"); }

// Returns a pointer into page, or null if no row has the id.
const Json* element(const Json& page, const std::string& id) {
  const Json& rows = member(page, "elements");
  if (!rows.is_array()) return nullptr;
  for (const Json& row : rows)
    if (member(row, "id") == id) return &row;
  return nullptr;
}

// A value that is not a string reads as empty text instead of throwing.
std::string text_arg(const Frozen& record, const char* key) {
  const Json& value = record.at(key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool has_visible_text(const Json& text) {
  if (!text.is_string()) return false;
  const QString t = QString::fromStdString(text.get<std::string>());
  for (const QChar c : t)
    if (!c.isSpace()) return true;
  return false;
}

}  // namespace

// The Id128 form has no braces or dashes, which leaves 32 hex digits.
std::string fresh_hex_id() { return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString(); }

BrowserBinding::BrowserBinding(const Json& connection_id, const Json& tab_id, const Json& window_id) {
  // text_within comes first because it proves the value is a string, which get_ref needs.
  if (!text_within(connection_id, IDENTIFIER_LENGTH) || connection_id.get_ref<const std::string&>().empty() ||
      !whole_at_least_zero(tab_id) || !whole_at_least_zero(window_id))
    throw error("invalid_browser_binding");
  connection_id_ = connection_id.get<std::string>();
  tab_id_ = tab_id.get<std::int64_t>();
  window_id_ = window_id.get<std::int64_t>();
}

// Returns the text exactly as given, not a normalised form, so verify compares addresses character
// by character.
std::string http_url(const Json& text) {
  if (!text_within(text, URL_LIMIT)) throw error("invalid_browser_url");
  const std::string& raw = text.get_ref<const std::string&>();
  const QString address = QString::fromStdString(raw);
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme();
  if (!url.isValid() || url.isRelative() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty())
    throw error("invalid_browser_url");
  // An empty user part ("http://@host") is still a user part: the authority must carry no "@".
  const qsizetype start = address.indexOf(QLatin1String("://"));
  if (start < 0) throw error("invalid_browser_url");
  qsizetype end = address.size();
  for (const QChar stop : {QChar('/'), QChar('?'), QChar('#')}) {
    const qsizetype at = address.indexOf(stop, start + 3);
    if (at >= 0 && at < end) end = at;
  }
  if (address.mid(start + 3, end - start - 3).contains(QChar('@'))) throw error("invalid_browser_url");
  return raw;
}

void validate_page(const Json& page) {
  // The exact key check comes first, so the lookups below always find their key.
  if (!exact_keys(page, {"url", "text", "title", "elements", "revision", "challenge"}))
    throw error("invalid_browser_observation");
  const Json& revision = page["revision"];
  if (!revision.is_string() || revision.get_ref<const std::string&>().empty()) throw error("invalid_browser_observation");
  const Json& elements = page["elements"];
  if (!elements.is_array() || elements.size() > std::size_t(PAGE_ELEMENT_LIMIT))
    throw error("invalid_browser_observation");
  const Json& challenge = page["challenge"];
  if (challenge != "none" && challenge != "captcha" && challenge != "authentication")
    throw error("invalid_browser_observation");
  http_url(page["url"]);
  if (!text_within(page["text"], PAGE_TEXT_LIMIT)) throw error("browser_text_limit");
  std::set<std::string> ids;
  for (const Json& row : elements) validate_element(row, ids);
}

BrowserAdapter::BrowserAdapter(BrowserBridgePtr connection, BrowserBinding binding, Target target,
                               std::int64_t generation, BrowserWindowCheck window_state, std::shared_ptr<Clock> clock)
    : connection_(std::move(connection)),
      binding_(std::move(binding)),
      target_(target.window()),
      generation_(generation),
      window_state_(std::move(window_state)),
      clock_(std::move(clock)) {}

const std::vector<std::string>& BrowserAdapter::TOOLS() { return BROWSER_TOOLS; }

void BrowserAdapter::register_tools(ToolRegistry& registry, const std::shared_ptr<BrowserAdapter>& self) const {
  const auto tool = [&](const char* name, Schema args, Schema expected, const char* effect) {
    registry.register_(Tool{name, std::move(args), std::move(expected), self, effect});
  };
  const Field element = Field::text(IDENTIFIER_LENGTH);
  const Field url = Field::text(URL_LIMIT);
  tool("browser.fill", {{"element", element}, {"text", Field::text()}}, {}, "edit");
  tool("browser.select", {{"element", element}, {"value", Field::text()}}, {}, "edit");
  tool("browser.navigate", {{"url", url}}, {}, "navigate");
  // The second schema lists what an action must state as its expected result. verify reads these
  // fields for invoke and activate; the other tools are judged by their arguments alone.
  tool("browser.invoke", {{"element", element}}, {{"url", url}}, "interact");
  tool("browser.activate", {{"element", element}},
       {{"element", element}, {"property", Field::text(DEFAULT_TEXT_LENGTH, std::vector<Json>{Json("name"), Json("value")})}, {"value", Field::text()}},
       "interact");
}

Json BrowserAdapter::request(const std::string& operation, const Json& args, const Json& revision,
                             const CancelTokenPtr& cancel) {
  if (cancel) cancel->check();
  // A new id for each message ties the reply to it, so a late answer to an earlier request is not
  // taken for this one.
  const std::string id = fresh_hex_id();
  Json message = Json::object();
  message["id"] = id;
  message["connection_id"] = binding_.connection_id();
  message["tab_id"] = binding_.tab_id();
  message["window_id"] = binding_.window_id();
  message["operation"] = operation;
  message["revision"] = revision;
  message["args"] = args.is_object() ? args : Json::object();
  const auto reply_value = connection_->request(message, cancel);
  const Json& reply = as_json(reply_value);
  if (cancel) cancel->check();
  // The binding is checked before the status, so a reply from another tab is reported as a changed
  // binding even if its status is an error.
  if (member(reply, "id") != id || member(reply, "connection_id") != binding_.connection_id() ||
      !same_json(member(reply, "tab_id"), binding_.tab_id()) ||
      !same_json(member(reply, "window_id"), binding_.window_id()))
    throw error("browser_binding_changed");
  if (member(reply, "status") != "ok") throw error("browser_unavailable");
  return member(reply, "page");
}

Observation BrowserAdapter::observe(const Target& target, const CancelTokenPtr& cancel) {
  if (!(target.window() == target_)) throw error("browser_target_changed");
  // The window is checked before the bridge is used, so no message goes out if it is no longer the
  // bound one.
  const BrowserWindowState state = window_state_(target_);
  if (!(state.target.window() == target_)) throw error("browser_window_changed");
  // The revision is null because inspecting is what finds out the current one.
  Json page = request("inspect", Json::object(), nullptr, cancel);
  validate_page(page);
  Json facts = Json::object();
  // Copied first, because page is moved into facts on the next line.
  const Json challenge = page["challenge"];
  facts["page"] = std::move(page);
  if (challenge != "none") facts["handoff"] = challenge;
  return Observation(fresh_hex_id(), generation_.load(), target_, clock_->monotonic(),
                     state.bounds.to_json(), state.dpi, facts);
}

void BrowserAdapter::perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) {
  // Observes afresh, which also repeats the target and page checks right before input is sent.
  const Observation now = observe(observed.target(), cancel);
  if (!now.same_state(observed)) throw BeforeInputChanged(QStringLiteral("browser_revision_changed"));
  const std::string& tool = action.tool();
  std::string operation = tool.rfind("browser.", 0) == 0 ? tool.substr(8) : tool;
  // Strips the 8 characters of "browser.", so "browser.fill" becomes "fill". The browser gets the
  // same operation for activate and invoke; they differ only in what verify expects.
  if (operation == "activate") operation = "invoke";
  const Json& page = page_of(now);
  const Frozen& args = action.args();
  if (operation == "navigate") {
    http_url(args.at("url"));
  } else {
    const Json* row = element(page, text_arg(args, "element"));
    if (row == nullptr || (operation == "fill" && member(*row, "editable") != true))
      throw NoInputSent(QStringLiteral("browser_element_changed"));
    if (operation == "select") {
      const std::string wanted = text_arg(args, "value");
      const Json& options = member(*row, "options");
      const Json* chosen = nullptr;
      int matches = 0;
      if (options.is_array()) {
        for (const Json& option : options) {
          if (member(option, "value") == wanted) {
            ++matches;
            chosen = &option;
          }
        }
      }
      // The value must belong to exactly one option: none means it is gone, and two would be
      // ambiguous. Testing the count first also keeps chosen from being used while null.
      if (matches != 1 || member(*chosen, "enabled") != true)
        throw NoInputSent(QStringLiteral("browser_option_changed"));
    }
  }
  // Sends the revision of the page just checked, not that of the caller. The page in the reply is
  // ignored; verify judges the outcome from a later observation.
  request(operation, args.json(), page["revision"], cancel);
}

bool BrowserAdapter::verify(const Action& action, const Observation& before, const Observation& after) {
  const Json& was = page_of(before);
  const Json& now = page_of(after);
  // While a challenge is shown no action counts as done, whatever the page says.
  if (member(now, "challenge") != "none") return false;
  const std::string& tool = action.tool();
  const Frozen& args = action.args();
  const Frozen& expected = action.expected();
  const bool same_url = member(was, "url") == member(now, "url");
  if (tool == "browser.select") {
    const Json* row = element(now, text_arg(args, "element"));
    // A select must stay on the same address, while fill below makes no such demand.
    return same_url && row != nullptr && member(*row, "value") == text_arg(args, "value");
  }
  if (tool == "browser.fill") {
    const Json* row = element(now, text_arg(args, "element"));
    return row != nullptr && member(*row, "value") == text_arg(args, "text");
  }
  if (tool == "browser.activate") {
    if (!same_url) return false;
    const std::string id = text_arg(expected, "element");
    const std::string property = text_arg(expected, "property");
    if (property != "name" && property != "value") return false;
    const std::string value = text_arg(expected, "value");
    const Json* old_row = element(was, id);
    const Json* new_row = element(now, id);
    if (old_row == nullptr || new_row == nullptr) return false;
    // The property must have changed to the expected value. If a button's name was already "Pause"
    // before, finding "Pause" afterwards proves nothing.
    return member(*old_row, property.c_str()) != value && member(*new_row, property.c_str()) == value;
  }
  if (tool == "browser.navigate" || tool == "browser.invoke") {
    const std::string url = http_url(tool == "browser.navigate" ? args.at("url") : expected.at("url"));
    // An invoke has to lead to a new address, so being there already is no success. A navigate to
    // the current address may still pass.
    if (tool == "browser.invoke" && member(was, "url") == url) return false;
    // The address alone is not enough: a page whose text is empty or only white space does not
    // count as arrived.
    return member(now, "url") == url && has_visible_text(member(now, "text"));
  }
  return false;
}

}  // namespace vesk::assistant
