/*
 * Turns JSON into immutable, bounded Frozen values and builds the assistant's checked records from
 * them. Text goes through TextBuilder into a document, which then takes the same path as any other
 * value: Walk checks it and freeze copies it. Field and Schema check arguments against declared
 * kinds and limits, and the constructors of Target, Observation, Action and Result check their
 * JSON parts one by one. A refusal is an AssistantError carrying a short code, and the order of
 * the checks decides which code a value with several faults gets. The last part condenses a caught
 * exception into one log line.
 */
#include "assistant/contracts.h"

#include "core/crash_log.h"
#include "core/log.h"
#include "core/threads.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace vesk::assistant {

namespace {

// A number written in JSON text as an integer too long for any 64-bit integer. The text reader keeps
// it as a binary value of this subtype so that the walk reports it in order, with its own code.
constexpr std::uint64_t OVERSIZED_INTEGER = 0x4E53;

// Decodes each sequence to its code point, because the byte pattern alone is not enough: C0 80 is
// well formed but encodes 0 in two bytes, and ED A0 80 gives the surrogate D800. Both are refused,
// as are values above 10FFFF and a sequence cut off by the end of the text.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= n) return false;
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// One pass over a value that enforces depth, total size and number range. The budget is shared by
// the whole tree: each value and each key costs 1, and text costs its bytes as well. For
// {"ab":"cde"} that is 1 for the object, 1 + 2 for the key and 1 + 3 for the string, 8 in all.
struct Walk {
  std::int64_t budget = FREEZE_BUDGET;

  void text_units(const std::string& text) {
    if (!valid_utf8(text)) throw AssistantError(QStringLiteral("invalid_json"));
    // The cost is capped at one more than the full budget, which is enough to make any remaining
    // budget negative and keeps the subtraction from overflowing.
    budget -= static_cast<std::int64_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(FREEZE_BUDGET) + 1));
  }

  // Called after the subtraction, so a budget of exactly 0 still passes, and text that is not
  // UTF-8 is reported before its size is.
  void after(int) const {
    if (budget < 0) throw AssistantError(QStringLiteral("data_size"));
  }

  // Tells freeze whether the copy needs the pass that turns unsigned integers into signed ones.
  bool unsigned_seen = false;

  // Checks one value at `depth`; nothing is copied here.
  void check(const Json& v, int depth) {
    if (depth > FREEZE_DEPTH) throw AssistantError(QStringLiteral("data_depth"));
    budget -= 1;
    switch (v.type()) {
      case Json::value_t::object:
        // Every key is text in this representation; the walk still visits each key as a value.
        for (auto it = v.begin(); it != v.end(); ++it) {
          // A key counts as a value one level down, so an object at the deepest allowed level
          // passes only when it is empty.
          if (depth + 1 > FREEZE_DEPTH) throw AssistantError(QStringLiteral("data_depth"));
          budget -= 1;
          text_units(it.key());
          after(depth + 1);
          check(it.value(), depth + 1);
        }
        break;
      case Json::value_t::array:
        for (const Json& element : v) check(element, depth + 1);
        break;
      case Json::value_t::string:
        text_units(v.get_ref<const std::string&>());
        break;
      case Json::value_t::null:
      case Json::value_t::boolean:
        break;
      case Json::value_t::number_integer:
        // The lowest 64-bit value is refused, while -9223372036854775807 still passes.
        if (v.get<std::int64_t>() == std::numeric_limits<std::int64_t>::min())
          throw AssistantError(QStringLiteral("number_size"));
        break;
      case Json::value_t::number_unsigned:
        // The library's reader stores non-negative integers as unsigned, so this is the usual
        // branch for whole numbers that came from text.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(LARGEST_INTEGER))
          throw AssistantError(QStringLiteral("number_size"));
        unsigned_seen = true;
        break;
      case Json::value_t::number_float:
        if (!std::isfinite(v.get<double>())) throw AssistantError(QStringLiteral("invalid_json"));
        break;
      case Json::value_t::binary:
        if (v.get_binary().has_subtype() && v.get_binary().subtype() == OVERSIZED_INTEGER)
          throw AssistantError(QStringLiteral("number_size"));
        throw AssistantError(QStringLiteral("invalid_json"));
      default:
        throw AssistantError(QStringLiteral("invalid_json"));
    }
    after(depth);
  }
};

// One integer kind inside frozen values: unsigned integers (all within range by now) become signed.
void sign_integers(Json& v) {
  // Must run after Walk has accepted the value: the range check there is what makes this cast
  // lossless, and its depth check bounds the recursion here.
  if (v.is_number_unsigned()) {
    v = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_structured()) {
    for (auto& member : v) sign_integers(member);
  }
}

// Tells why the reader reported a real: "1e3" and "1.0" were written as reals, whereas
// 18446744073709551616 has neither point nor exponent and became one only because it does not fit
// 64 bits.
bool is_integer_lexeme(const std::string& lexeme) {
  return lexeme.find_first_of(".eE") == std::string::npos;
}

// Builds the document of JSON text. Values deeper than the freeze depth are not built: their
// container stays empty at a depth the walk refuses, so nesting costs no stack and no memory.
class TextBuilder {
 public:
  Json root;
  // Set when the top value is placed. The root cannot show this by itself, since it is null both
  // before parsing and after the text "null".
  bool started = false;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Json(v)); }
  bool number_float(double v, const std::string& lexeme) {
    if (is_integer_lexeme(lexeme)) return put(Json::binary({}, OVERSIZED_INTEGER));
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(nlohmann::json::binary_t&) { return put(Json::binary({})); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    // Keys inside a skipped container have no member to name, so they are dropped.
    if (skipping_ > 0) return true;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // Returning false makes the parse end with a plain false instead of an exception; freeze_text
  // turns that into "invalid_json".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next value goes; null while skipping below the depth bound.
  Json* place(Json v) {
    // With no container open this is the top value of the document.
    if (stack_.empty()) {
      root = std::move(v);
      started = true;
      return &root;
    }
    Level& level = stack_.back();
    Json& parent = *level.container;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Members are appended in order; a repeated key replaces the earlier member, as parsers do.
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    // The index gives a member's position without scanning the list, which keeps large objects
    // from costing quadratic time. With {"a":1,"b":2,"a":3} the second "a" finds position 0, so
    // the result is a = 3, b = 2 and the first position is kept.
    auto [at, fresh] = level.index.emplace(key_, members.size());
    if (!fresh) {
      members[at->second].second = std::move(v);
      return &members[at->second].second;
    }
    members.emplace_back(key_, std::move(v));
    return &members.back().second;
  }
  bool put(Json v) {
    if (skipping_ > 0) return true;
    place(std::move(v));
    return true;
  }
  // While skipping, only the nesting is counted. The parser still reads the skipped part, so a
  // syntax error in it gives "invalid_json" and not "data_depth".
  bool open(Json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    Json* at = place(std::move(container));
    // The number of open containers equals the depth of the new one. It is placed before this test
    // so that the walk finds it, empty, at depth FREEZE_DEPTH + 1 and refuses it.
    if (static_cast<int>(stack_.size()) >= FREEZE_DEPTH + 1) {
      // This container already lies beyond the bound; the walk refuses it, its contents are skipped.
      skipping_ = 1;
      return true;
    }
    stack_.push_back(Level{at, {}});
    return true;
  }
  bool close() {
    // Undoes open step by step: a skipped container sets the count to 1, one nested in it makes it
    // 2, and their ends bring it back to 0. Nothing is popped meanwhile, because a skipped
    // container was never pushed.
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  // An open container and the positions of its members by key. The pointer stays valid because new
  // values go only into the innermost open container, so an outer list does not grow, and cannot
  // move its elements, while an inner one is open.
  struct Level {
    Json* container;
    std::unordered_map<std::string, std::size_t> index;
  };
  std::vector<Level> stack_;
  std::string key_;
  int skipping_ = 0;
};

// Compares by numeric value across the three ways a number can be stored, so 1 equals 1.0 whether
// the 1 is signed or unsigned.
bool numbers_equal(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    // An integer and a real are equal when they denote the same number.
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    const Json& real = a.is_number_float() ? a : b;
    const Json& whole = a.is_number_float() ? b : a;
    const double r = real.get<double>();
    // A fraction, NaN or a real beyond the signed 64-bit range is settled here as unequal, before
    // any conversion.
    if (std::trunc(r) != r || r < -9.3e18 || r > 9.3e18) return false;
    const long double wl = whole.is_number_unsigned() ? static_cast<long double>(whole.get<std::uint64_t>())
                                                      : static_cast<long double>(whole.get<std::int64_t>());
    return static_cast<long double>(r) == wl;
  }
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    // The sign is tested first, because -1 cast to unsigned would equal 18446744073709551615.
    return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

// A single null that outlives its callers, so that Frozen::at can return a reference even when
// there is no member.
const Json& null_json() {
  static const Json n;
  return n;
}

bool is_number_not_bool(const Json& v) { return v.is_number(); }

double as_double(const Json& v) {
  // Unsigned has to be tested first: is_number_integer is true for unsigned values as well, and a
  // large one read as signed would turn negative.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// Compares a number with a bound exactly where both are whole, else as reals.
int compare_number(const Json& v, double bound) {
  // As reals, 9007199254740993 and a bound of 9007199254740992 would round to the same number;
  // compared as integers, the value is correctly above the bound. The limits on the bound keep its
  // cast within 64 bits.
  if (v.is_number_integer() && !v.is_number_unsigned() && std::trunc(bound) == bound && bound > -9.2e18 &&
      bound < 9.2e18) {
    const auto i = v.get<std::int64_t>();
    const auto b = static_cast<std::int64_t>(bound);
    return i < b ? -1 : (i > b ? 1 : 0);
  }
  const double d = as_double(v);
  return d < bound ? -1 : (d > bound ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------- frozen values

Frozen::Frozen() : value_(std::make_shared<const Json>(Json::object())) {}

// Gives null for a missing key and also when the value is not an object, so lookups need no check
// first. A member that is itself null looks the same; use contains to tell them apart.
const Json& Frozen::at(std::string_view key) const {
  if (!value_->is_object()) return null_json();
  auto it = value_->find(std::string(key));
  return it == value_->end() ? null_json() : *it;
}

bool Frozen::contains(std::string_view key) const {
  return value_->is_object() && value_->contains(std::string(key));
}

bool operator==(const Frozen& a, const Frozen& b) {
  // Copies that share one document are equal without a walk through it.
  return a.value_ == b.value_ || same_json(*a.value_, *b.value_);
}

// Deep equality that ignores the order of object members and compares numbers by value. Numbers
// come before the type test, since 1 and 1.0 have different types.
bool same_json(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // Keys are unique within an object, so equal sizes plus finding each key of one in the other
      // means the key sets are the same.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

Frozen freeze(const Json& value) {
  Walk walk;
  // The check comes before the copy, so a value that is too large or too deep is refused without
  // being duplicated. The copy then cuts the tie to the caller's value, whose later changes do not
  // reach the frozen one.
  walk.check(value, 0);
  auto copy = std::make_shared<Json>(value);
  if (walk.unsigned_seen) sign_integers(*copy);
  return Frozen(std::shared_ptr<const Json>(std::move(copy)));
}

Frozen freeze_text(std::string_view text) {
  if (!valid_utf8(text)) throw AssistantError(QStringLiteral("invalid_json"));
  TextBuilder builder;
  // The last argument demands that the text ends after the one value, so "{} {}" is refused.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || !builder.started) throw AssistantError(QStringLiteral("invalid_json"));
  return freeze(builder.root);
}

// Counts the bytes that start a character and passes over continuation bytes, so "é" counts 1
// although it is two bytes long. The count is meaningful only for valid UTF-8.
std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string identifier(const Json& value) {
  if (!value.is_string()) throw AssistantError(QStringLiteral("invalid_identifier"));
  const auto& text = value.get_ref<const std::string&>();
  const std::size_t n = code_points(text);
  // The length limit is in characters, not bytes, so text in any script gets the same room.
  if (n < 1 || n > static_cast<std::size_t>(IDENTIFIER_LENGTH) || !valid_utf8(text))
    throw AssistantError(QStringLiteral("invalid_identifier"));
  return text;
}

// Takes whole numbers stored as signed or unsigned. A real such as 3.0 is refused although its
// value is whole, and so is true, because neither is stored as an integer.
std::int64_t integer(const Json& value, std::int64_t minimum) {
  std::int64_t v = 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(LARGEST_INTEGER)) throw AssistantError(QStringLiteral("invalid_integer"));
    v = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    v = value.get<std::int64_t>();
  } else {
    throw AssistantError(QStringLiteral("invalid_integer"));
  }
  if (v < minimum) throw AssistantError(QStringLiteral("invalid_integer"));
  return v;
}

// ---------------------------------------------------------------- fields and schemas

Field Field::text(int max_length, std::vector<Json> choices) {
  Field f;
  f.kind = Kind::Text;
  f.max_length = max_length;
  f.choices = std::move(choices);
  return f;
}

Field Field::boolean() {
  Field f;
  f.kind = Kind::Boolean;
  return f;
}

// A bound left empty leaves that side open; bounds that are given are inclusive.
Field Field::whole(std::optional<double> minimum, std::optional<double> maximum) {
  Field f;
  f.kind = Kind::Integer;
  f.minimum = minimum;
  f.maximum = maximum;
  return f;
}

Field Field::real(std::optional<double> minimum, std::optional<double> maximum) {
  Field f;
  f.kind = Kind::Real;
  f.minimum = minimum;
  f.maximum = maximum;
  return f;
}

// Checks kind, then length, then range, then the list of choices, and throws the code of the first
// that fails. It returns the reference it was given, so the result lives only as long as the
// caller's value.
const Json& Field::validate(const Json& value) const {
  bool kind_ok = false;
  switch (kind) {
    case Kind::Text: kind_ok = value.is_string(); break;
    case Kind::Boolean: kind_ok = value.is_boolean(); break;
    case Kind::Integer: kind_ok = value.is_number_integer(); break;
    // A whole number is accepted where a real is asked for; the reverse does not hold.
    case Kind::Real: kind_ok = is_number_not_bool(value) && std::isfinite(as_double(value)); break;
  }
  if (!kind_ok) throw AssistantError(QStringLiteral("argument_type"));
  if (kind == Kind::Text && code_points(value.get_ref<const std::string&>()) > static_cast<std::size_t>(max_length))
    throw AssistantError(QStringLiteral("argument_size"));
  if (value.is_number()) {
    if ((minimum && compare_number(value, *minimum) < 0) || (maximum && compare_number(value, *maximum) > 0))
      throw AssistantError(QStringLiteral("argument_range"));
  }
  if (!choices.empty()) {
    const bool listed = std::any_of(choices.begin(), choices.end(), [&](const Json& c) { return same_json(c, value); });
    if (!listed) throw AssistantError(QStringLiteral("argument_choice"));
  }
  return value;
}

Schema::Schema(std::initializer_list<std::pair<std::string, Field>> fields) : fields_(fields) {}

Frozen Schema::validate(const Json& value) const {
  // With the same number of members and every declared name present, no undeclared member can be
  // left. For fields x and y, {"y":2,"z":1} has the right count but fails on the missing x.
  if (!value.is_object() || value.size() != fields_.size()) throw AssistantError(QStringLiteral("argument_fields"));
  for (const auto& [name, field] : fields_) {
    if (!value.contains(name)) throw AssistantError(QStringLiteral("argument_fields"));
  }
  Json out = Json::object();
  // Members are written in the order of the schema, so the order in the input does not affect the
  // result.
  for (const auto& [name, field] : fields_) out[name] = field.validate(value.at(name));
  return freeze(out);
}

// ---------------------------------------------------------------- records

Target::Target(const Json& hwnd, const Json& pid, const Json& process_started, const Json& element_id) {
  hwnd_ = integer(hwnd);
  pid_ = integer(pid);
  // The start time is part of the identity because the system reuses process ids; 0, which process
  // lookups use for "no such process", is refused.
  if (!process_started.is_number() || !std::isfinite(as_double(process_started)) || as_double(process_started) <= 0)
    throw AssistantError(QStringLiteral("invalid_process_identity"));
  started_ = as_double(process_started);
  if (!element_id.is_null()) element_id_ = identifier(element_id);
}

// Drops the element, leaving a target that names the window alone.
Target Target::window() const {
  Target t = *this;
  t.element_id_.reset();
  return t;
}

Json Target::to_json() const {
  Json j = Json::object();
  j["hwnd"] = hwnd_;
  j["pid"] = pid_;
  j["process_started"] = started_;
  return j;
}

Observation::Observation(const Json& id, const Json& generation, const std::optional<Target>& target,
                         const Json& captured_at, const Json& bounds, const Json& dpi, const Json& facts)
    : target_(1, 1, 1) {
  id_ = identifier(id);
  generation_ = integer(generation);
  dpi_ = integer(dpi);
  // Until here target_ holds only the placeholder of ones from the initialiser list; the real
  // target replaces it once it is known to be present.
  if (!target) throw AssistantError(QStringLiteral("invalid_target"));
  target_ = *target;
  if (!captured_at.is_number() || !std::isfinite(as_double(captured_at)))
    throw AssistantError(QStringLiteral("invalid_timestamp"));
  captured_at_ = as_double(captured_at);
  if (!bounds.is_array() || bounds.size() != 4 ||
      !std::all_of(bounds.begin(), bounds.end(), [](const Json& b) { return b.is_number_integer(); }))
    throw AssistantError(QStringLiteral("invalid_bounds"));
  // Without this test a large unsigned edge would wrap to a negative number in the conversion
  // below.
  for (const Json& b : bounds)
    if (b.is_number_unsigned() && b.get<std::uint64_t>() > static_cast<std::uint64_t>(LARGEST_INTEGER))
      throw AssistantError(QStringLiteral("invalid_bounds"));
  bounds_ = Bounds{bounds[0].get<std::int64_t>(), bounds[1].get<std::int64_t>(), bounds[2].get<std::int64_t>(),
                   bounds[3].get<std::int64_t>()};
  // Edges may be negative but the area must not be empty: [-1920, 0, 0, 1080] passes, while equal
  // left and right edges do not.
  if (bounds_.right <= bounds_.left || bounds_.bottom <= bounds_.top) throw AssistantError(QStringLiteral("invalid_bounds"));
  if (!facts.is_object()) throw AssistantError(QStringLiteral("invalid_facts"));
  facts_ = freeze(facts);
}

// Leaves out the id and the capture time, which may differ between two observations of an
// unchanged window.
bool Observation::same_state(const Observation& other) const {
  return generation_ == other.generation_ && target_ == other.target_ && bounds_ == other.bounds_ &&
         dpi_ == other.dpi_ && facts_ == other.facts_;
}

Action::Action(const Json& id, const Json& tool, const Json& args, const Json& observation_id, const Json& generation,
               const Json& expected) {
  id_ = identifier(id);
  tool_ = identifier(tool);
  observation_id_ = identifier(observation_id);
  generation_ = integer(generation);
  // Shape is tested before freezing, so a list or text gives "invalid_action_data", while an
  // object that breaks the bounds gives the freeze code.
  if (!args.is_object()) throw AssistantError(QStringLiteral("invalid_action_data"));
  args_ = freeze(args);
  if (!expected.is_object()) throw AssistantError(QStringLiteral("invalid_action_data"));
  expected_ = freeze(expected);
}

Result::Result(std::string action_id, const std::string& status, std::optional<Observation> observation,
               const Json& evidence, std::optional<std::string> error_code)
    : action_id_(std::move(action_id)), observation_(std::move(observation)), error_code_(std::move(error_code)) {
  if (std::find(RESULT_STATUSES.begin(), RESULT_STATUSES.end(), status) == RESULT_STATUSES.end())
    throw AssistantError(QStringLiteral("invalid_status"));
  status_ = status;
  // Missing evidence becomes an empty object, so readers can look up keys without testing for
  // null.
  evidence_ = evidence.is_null() ? Frozen() : freeze(evidence);
}

// ---------------------------------------------------------------- the failure line

namespace {

// The function's name without its parameter list and qualifiers.
QString function_name(QString name) {
  name = name.trimmed();
  // An optimized build names the copies the compiler splits off a function (its cold part, where a
  // catch handler runs; its partial and specialized copies) " [clone .cold]" and the like.
  while (name.endsWith(QLatin1Char(']'))) {
    const qsizetype clone = name.lastIndexOf(QLatin1String(" [clone "));
    // A name may end in "]" for another reason; without this exit the loop would not end.
    if (clone < 0) break;
    name.truncate(clone);
  }
  for (const char* suffix : {" const", " &&", " &", " noexcept"}) {
    if (name.endsWith(QLatin1String(suffix))) name.chop(static_cast<int>(std::strlen(suffix)));
  }
  if (name.endsWith(QLatin1Char(')'))) {
    // Scans back to the parenthesis that opens the parameter list, counting nested pairs. For
    // "void a::f(int (*)(char))" the level returns to 0 only at the one after f, leaving "void
    // a::f".
    int level = 0;
    for (qsizetype i = name.size() - 1; i >= 0; --i) {
      if (name[i] == QLatin1Char(')')) ++level;
      else if (name[i] == QLatin1Char('(') && --level == 0) {
        // A name that starts with the matching parenthesis is kept whole, since cutting there
        // would leave nothing.
        if (i > 0) name.truncate(i);
        break;
      }
    }
  }
  name = name.trimmed();
  return name.isEmpty() ? QStringLiteral("?") : name;
}

// The same with no separator of the log line in it.
QString bare_function(const QString& function) {
  QString name = function;
  // Frames are joined with commas and the fields of the line are separated by spaces, so "map<int,
  // char>::at" becomes "map<int;char>::at".
  name.replace(QLatin1Char(','), QLatin1Char(';'));
  name.replace(QLatin1Char(' '), QString());
  return name.isEmpty() ? QStringLiteral("?") : name;
}

}  // namespace

// Keeps only what follows the last "::", so std::runtime_error is logged as runtime_error.
QString failure_kind(std::exception_ptr failure) {
  QString name = exception_type_name(failure);
  const qsizetype cut = name.lastIndexOf(QStringLiteral("::"));
  return cut >= 0 ? name.mid(cut + 2) : name;
}

__attribute__((noinline)) std::vector<FailureFrame> failure_stack(std::exception_ptr failure, int count) {
  const crash_log::Stack thrown = crash_log::stack_of(failure);
  const crash_log::Stack here = crash_log::current_stack();
  // The frames both stacks share lead to the frame that caught the failure; the thrown stack from
  // that frame on runs from the catcher down to the raiser.
  std::size_t shared = 0;
  // A frame is shared when it is the same function in the same file, whichever part of it runs: the
  // catching frame runs its handler in the function's cold part in an optimized build.
  while (shared < thrown.size() && shared < here.size() &&
         function_name(thrown[shared].function) == function_name(here[shared].function) &&
         thrown[shared].file == here[shared].file)
    ++shared;
  // Steps back to the last shared frame, the catcher. If main, run, load, parse threw and main,
  // run, log_failure is current, two frames are shared and the result starts at run. With nothing
  // shared the whole thrown stack is taken.
  std::size_t first = shared > 0 ? shared - 1 : 0;
  const std::size_t most = static_cast<std::size_t>(std::max(count, 0));
  // When there are too many, the frames nearest the raise are kept: of run, load, parse with a
  // count of 2, load and parse remain. A negative count acts as 0 and gives none.
  if (thrown.size() - first > most) first = thrown.size() - most;
  std::vector<FailureFrame> frames;
  for (std::size_t i = first; i < thrown.size(); ++i) {
    const crash_log::Frame& f = thrown[i];
    frames.push_back(FailureFrame{QFileInfo(f.file).fileName(), function_name(f.function), f.line});
  }
  return frames;
}

__attribute__((noinline)) QString failure_frames(std::exception_ptr failure, int count) {
  QStringList out;
  for (const FailureFrame& f : failure_stack(failure, count))
    out << QStringLiteral("%1:%2:%3").arg(f.file, QString::number(f.line), bare_function(f.function));
  return out.join(QLatin1Char(','));
}

void log_failure(const QString& stage, std::exception_ptr failure) noexcept {
  // Usable inside a catch handler: building the line can itself throw, and an exception leaving a
  // noexcept function would end the program, so the line is given up instead.
  try {
    log::warning(QStringLiteral("assistant failure stage=%1 type=%2 frames=%3")
                     .arg(stage, failure_kind(failure), failure_frames(failure)));
  } catch (...) {
  }
}

}  // namespace vesk::assistant

// Mixes the parts of the identity in a fixed order, each step multiplying first so that swapping
// hwnd and pid changes the result. The element id joins only when there is one. A field that
// counts for equality may be left out here, but one that does not must never be added, or equal
// targets would land in different buckets.
std::size_t std::hash<vesk::assistant::Target>::operator()(const vesk::assistant::Target& t) const noexcept {
  std::size_t h = std::hash<std::int64_t>{}(t.hwnd());
  h = h * 1000003u ^ std::hash<std::int64_t>{}(t.pid());
  h = h * 1000003u ^ std::hash<double>{}(t.process_started());
  if (t.element_id()) h = h * 1000003u ^ std::hash<std::string>{}(*t.element_id());
  return h;
}
