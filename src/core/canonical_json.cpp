#include "core/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

namespace vesk::json {

namespace {

// Builds the document as nlohmann's own DOM reader does, but refuses a repeated member name in any
// object and an integer literal that only fits a real.
class UniqueNamesReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(number_integer_t value) { return place(value); }
  bool number_unsigned(number_unsigned_t value) { return place(value); }
  bool number_float(number_float_t value, const string_t& literal) {
    // The reader hands an integer too large for 64 bits over as a real; its literal tells.
    if (literal.find_first_of(".eE") == string_t::npos) return false;
    return place(value);
  }
  bool string(string_t& value) { return place(std::move(value)); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (too_deep()) return false;
    Json* object = slot(Json::object());
    if (object == nullptr) return false;
    open_.push_back(object);
    names_.emplace_back();
    return true;
  }
  bool key(string_t& name) {
    if (!names_.back().insert(name).second) return false;
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    names_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    Json* array = slot(Json::array());
    if (array == nullptr) return false;
    open_.push_back(array);
    names_.emplace_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    names_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

  // One more level would pass the limit the record files and network messages keep.
  bool too_deep() const { return open_.size() >= static_cast<std::size_t>(RECORD_DEPTH_LIMIT); }

 private:
  template <class V>
  bool place(V&& value) {
    return slot(Json(std::forward<V>(value))) != nullptr;
  }
  // Puts a value where the document is at and returns where it now lives. Only the innermost open
  // container grows, so the pointers to the open ones stay valid.
  Json* slot(Json value) {
    if (open_.empty()) {
      if (placed_root_) return nullptr;
      placed_root_ = true;
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  Json root_;
  bool placed_root_ = false;
  std::vector<Json*> open_;
  std::vector<std::set<std::string>> names_;
  std::string key_;
};

// The escape \uXXXX of one UTF-16 code unit, in lower-case hexadecimal.
void append_hex4(std::string& out, unsigned unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xFu];
}

// `text` is valid UTF-8 (the reader checked it); a broken sequence is written as U+FFFD all the same.
void append_string(std::string& out, const std::string& text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p;
    std::size_t extra = 0;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c >= 0x20 && c <= 0x7E) {
        out.push_back(static_cast<char>(c));
      } else {
        append_hex4(out, c);
      }
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      c &= 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07;
      extra = 3;
    } else {
      c = 0xFFFD;
    }
    ++p;
    for (std::size_t i = 0; i < extra; ++i) {
      if (p >= end || (*p & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (*p & 0x3F);
      ++p;
    }
    if (c > 0xFFFF) {
      c -= 0x10000;
      append_hex4(out, 0xD800 + (c >> 10));
      append_hex4(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_hex4(out, c);
    }
  }
  out.push_back('"');
}

// The shortest digits that read back as `value`, placed as fixed notation for decimal exponents
// from -4 to 15 (with ".0" when nothing follows the point) and as d.ddde+XX otherwise.
bool append_real(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, result.ptr);
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  out += sign;
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return true;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  out += exp;
  return true;
}

bool write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Byte order of UTF-8 is code-point order.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, *name);
        out.push_back(':');
        if (!write(out, *member)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!write(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<Json::number_integer_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<Json::number_unsigned_t>());
      return true;
    case Json::value_t::number_float:
      return append_real(out, value.get<double>());
    default:
      return false;
  }
}

}  // namespace

std::optional<Json> parse_unique(std::string_view text) {
  UniqueNamesReader reader;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.take();
}

std::optional<std::string> canonical(const Json& value) {
  std::string out;
  if (!write(out, value)) return std::nullopt;
  return out;
}

}  // namespace vesk::json
