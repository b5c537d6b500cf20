/*
 * Turns an Observation into a bounded JSON record of what the window held, marked historical.
 * native_source renders only the control rows, while route_source tries three kinds in order:
 * control rows if there are any, then a string description, then the text of a browser page
 * without a challenge, and otherwise returns none. Both row-based paths end in native_from, which
 * spends one text budget across the rows. Text is measured in code points throughout, and no state
 * is kept between calls.
 */
#include "assistant/source_context.h"

#include <QString>

namespace vesk::assistant {
namespace {

// The list of members that may reach a source; ids and operations stay out because they are not
// named here. The order matters too: text budget is spent in this order, so a name is served
// before a formula.
const char* const MEMBERS[] = {"name", "value_status", "value", "text_readback", "checked", "selected", "formula", "has_formula"};

bool has_rows(const Json& controls) { return controls.is_array() && !controls.empty(); }

// A page without a "challenge" member counts as having none.
bool browser_page(const Observation& look) {
  const Json& page = look.facts().at("page");
  return page.is_object() && page.value("challenge", Json("none")) == "none";
}

// The limit is shared by all rows and charged only for strings. With a limit of 10, a name of 5
// and a value of 9 code points, the value is cut to 5, later strings of that row become empty, and
// the next control ends the loop.
Json native_from(const Observation& look, const Json& controls, std::size_t limit) {
  std::size_t budget = limit;
  const Json& accessibility = look.facts().at("accessibility");
  // An enumeration known to be incomplete marks the source truncated even if each row fits.
  bool truncated = accessibility.is_object() && accessibility.value("enumeration_complete", Json(true)) == false;
  Json rows = Json::array();
  if (controls.is_array()) {
    for (const Json& control : controls) {
      if (budget == 0) {
        truncated = true;
        break;
      }
      if (!control.is_object()) continue;
      Json row = Json::object();
      for (const char* member : MEMBERS) {
        if (!control.contains(member)) continue;
        const Json& value = control[member];
        if (value.is_string()) {
          const std::string& text = value.get_ref<const std::string&>();
          const std::size_t length = code_points(text);
          const std::size_t kept = std::min(length, budget);
          if (kept < length) truncated = true;
          row[member] = cut_text(text, kept);
          budget -= kept;
        } else if (value.is_boolean() || value.is_number()) {
          row[member] = value;
        }
      }
      // Controls with none of the listed members use up no place among the SOURCE_ROWS.
      if (row.empty()) continue;
      rows.push_back(std::move(row));
      if (rows.size() == SOURCE_ROWS) {
        truncated = true;
        break;
      }
    }
  }
  Json source{{"kind", "native"}, {"historical", true}, {"truncated", truncated}};
  // Carried along so that a spreadsheet source can later be matched to its workbook and sheet
  // before its cells are read again.
  if (look.facts().contains("spreadsheet")) source["spreadsheet"] = look.facts().at("spreadsheet");
  source["target"] = look.target().window().to_json();
  source["controls"] = std::move(rows);
  return source;
}

bool has_op(const Json& row, const char* op) {
  if (!row.is_object() || !row.contains("operations") || !row["operations"].is_array()) return false;
  for (const Json& o : row["operations"])
    if (o == op) return true;
  return false;
}

}  // namespace

// Walks UTF-16 units but counts a surrogate pair as one, so a pair is not split. A letter, an
// emoji and a letter cut to 2 keep the letter and the whole emoji, which is three units.
std::string cut_text(const std::string& text, std::size_t limit) {
  if (code_points(text) <= limit) return text;
  const QString q = QString::fromStdString(text);
  QString out;
  std::size_t count = 0;
  for (auto it = q.cbegin(); it != q.cend() && count < limit; ++it) {
    out.append(*it);
    if (it->isHighSurrogate() && it + 1 != q.cend()) out.append(*++it);
    ++count;
  }
  return out.toStdString();
}

Json native_source(const Observation& look, std::size_t limit) {
  return native_from(look, look.facts().at("controls"), limit);
}

std::optional<Json> route_source(const Observation& look) {
  const Json& controls = look.facts().at("controls");
  if (has_rows(controls)) {
    Json first = Json::array(), rest = Json::array();
    for (const Json& row : controls) {
      // Conflicting or editable rows go first so that the budget and row limit are spent on them
      // before the others. Order within each group is kept.
      const bool ahead = (row.is_object() && row.value("value_status", Json()) == "conflicting_text_readback") ||
                         has_op(row, "set_value") || has_op(row, "replace_text");
      (ahead ? first : rest).push_back(row);
    }
    for (const Json& row : rest) first.push_back(row);
    return native_from(look, first, ROUTE_SOURCE_LIMIT);
  }
  const Json target = look.target().window().to_json();
  const Json& description = look.facts().at("description");
  if (description.is_string())
    return Json{{"kind", "visual"}, {"historical", true}, {"target", target},
                {"description", cut_text(description.get<std::string>(), ROUTE_SOURCE_LIMIT)}};
  if (browser_page(look)) {
    const Json& page = look.facts().at("page");
    const std::string text = page.value("text", Json("")).is_string() ? page["text"].get<std::string>() : "";
    return Json{{"kind", "browser"}, {"historical", true}, {"target", target}, {"url", page.value("url", Json(""))},
                {"text", cut_text(text, ROUTE_SOURCE_LIMIT)}, {"truncated", code_points(text) > ROUTE_SOURCE_LIMIT}};
  }
  return std::nullopt;
}

}  // namespace vesk::assistant
