#pragma once
// The records and failure kinds the whole assistant shares: frozen (bounded, immutable) JSON values,
// argument fields and schemas, the assistant's window target, one look at a window, one proposed
// action and the executor's account of it. Every record checks its fields when it is built and
// fails with an AssistantError whose message is one code; a failed build leaves nothing behind.

#include "core/assistant_error.h"
#include "core/json.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::assistant {

using json::Json;

// The codes raised by the contracts (freeze, identifiers, argument fields and schemas, and the
// checks of targets, observations, actions and results); other modules add their own.
inline const QStringList CONTRACT_CODES = {
    QStringLiteral("data_depth"),           QStringLiteral("invalid_key"),
    QStringLiteral("number_size"),          QStringLiteral("invalid_json"),
    QStringLiteral("data_size"),            QStringLiteral("invalid_identifier"),
    QStringLiteral("invalid_integer"),      QStringLiteral("argument_type"),
    QStringLiteral("argument_size"),        QStringLiteral("argument_range"),
    QStringLiteral("argument_choice"),      QStringLiteral("argument_fields"),
    QStringLiteral("invalid_process_identity"), QStringLiteral("invalid_target"),
    QStringLiteral("invalid_timestamp"),    QStringLiteral("invalid_bounds"),
    QStringLiteral("invalid_facts"),        QStringLiteral("invalid_action_data"),
    QStringLiteral("invalid_status"),
};

// The adapter's promise that its last look before any input found the window changed, and that
// nothing was sent. The code is the adapter's own.
class BeforeInputChanged : public AssistantError {
 public:
  using AssistantError::AssistantError;
};

// A cancel token fired or the task's generation ended. Deliberately not an AssistantError.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// The bounds every frozen value keeps.
inline constexpr std::int64_t FREEZE_BUDGET = 131072;
inline constexpr int FREEZE_DEPTH = 12;
inline constexpr std::int64_t LARGEST_INTEGER = 9223372036854775807LL;
inline constexpr int DEFAULT_TEXT_LENGTH = 16000;
inline constexpr int IDENTIFIER_LENGTH = 160;

// An immutable JSON value within the freeze bounds. Copies share one tree, so a frozen value passes
// between threads and records without copying. Objects keep their member order; equality ignores it,
// never takes a boolean for a number, and compares integers and reals by value.
class Frozen {
 public:
  Frozen();  // the empty object
  const Json& json() const { return *value_; }
  const Json& operator*() const { return *value_; }
  const Json* operator->() const { return value_.get(); }
  bool is_object() const { return value_->is_object(); }
  // The member of an object, or null when absent (or when this is not an object).
  const Json& at(std::string_view key) const;
  bool contains(std::string_view key) const;
  friend bool operator==(const Frozen& a, const Frozen& b);

 private:
  friend Frozen freeze(const Json& value);
  explicit Frozen(std::shared_ptr<const Json> value) : value_(std::move(value)) {}
  std::shared_ptr<const Json> value_;
};

// Equality of JSON values as frozen values see it (member order ignored, booleans apart from numbers).
bool same_json(const Json& a, const Json& b);

// The member `key` of an object, or null when the value is no object or has no such member; for
// reading replies whose shape is checked as they are read.
inline const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The frozen copy of a value, or an AssistantError: "data_depth", "invalid_key", "number_size",
// "invalid_json", "data_size". One budget serves the whole call; the walk is depth-first in member
// order and the first failure wins.
Frozen freeze(const Json& value);
inline Frozen freeze(const Frozen& value) { return value; }
// Freezes JSON text from outside. Numbers are judged by the text as written, so an integer literal
// beyond the 64-bit range fails with "number_size" even where a parser would have made it a real;
// text that is not JSON (or not UTF-8) fails with "invalid_json".
Frozen freeze_text(std::string_view text);

// Text of 1 to 160 characters, else "invalid_identifier".
std::string identifier(const Json& value);
// An integer (never a boolean or a real) not below `minimum`, else "invalid_integer".
std::int64_t integer(const Json& value, std::int64_t minimum = 1);

// The number of code points of UTF-8 text (the text is assumed valid).
std::size_t code_points(std::string_view utf8);

struct Field {
  enum class Kind { Text, Boolean, Integer, Real };
  Kind kind = Kind::Text;
  int max_length = DEFAULT_TEXT_LENGTH;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::vector<Json> choices;

  static Field text(int max_length = DEFAULT_TEXT_LENGTH, std::vector<Json> choices = {});
  static Field boolean();
  static Field whole(std::optional<double> minimum = {}, std::optional<double> maximum = {});
  static Field real(std::optional<double> minimum = {}, std::optional<double> maximum = {});

  // The value unchanged, or "argument_type", "argument_size", "argument_range", "argument_choice".
  const Json& validate(const Json& value) const;
};

// An ordered map from argument name to field; its order is the order of validation.
class Schema {
 public:
  Schema() = default;
  Schema(std::initializer_list<std::pair<std::string, Field>> fields);
  const std::vector<std::pair<std::string, Field>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  // The frozen object of validated members in the schema's order, or "argument_fields" (not an
  // object, or other keys than the schema's names) before any field is looked at.
  Frozen validate(const Json& value) const;
  Frozen validate(const Frozen& value) const { return validate(value.json()); }

 private:
  std::vector<std::pair<std::string, Field>> fields_;
};

// The identity of one top-level window: handle, owning process and that process's start time, and
// optionally an element inside it. Wherever it is written into JSON it is {"hwnd", "pid",
// "process_started"}.
class Target {
 public:
  Target(const Json& hwnd, const Json& pid, const Json& process_started, const Json& element_id = nullptr);
  std::int64_t hwnd() const { return hwnd_; }
  std::int64_t pid() const { return pid_; }
  double process_started() const { return started_; }
  const std::optional<std::string>& element_id() const { return element_id_; }
  // The same target without an element id.
  Target window() const;
  Json to_json() const;
  friend bool operator==(const Target&, const Target&) = default;
  friend auto operator<=>(const Target&, const Target&) = default;

 private:
  std::int64_t hwnd_ = 0;
  std::int64_t pid_ = 0;
  double started_ = 0;
  std::optional<std::string> element_id_;
};

struct Bounds {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
  Json to_json() const { return Json::array({left, top, right, bottom}); }
};

// One look at one window through one tool adapter.
class Observation {
 public:
  Observation(const Json& id, const Json& generation, const std::optional<Target>& target,
              const Json& captured_at, const Json& bounds, const Json& dpi, const Json& facts);
  const std::string& id() const { return id_; }
  std::int64_t generation() const { return generation_; }
  const Target& target() const { return target_; }
  double captured_at() const { return captured_at_; }
  const Bounds& bounds() const { return bounds_; }
  std::int64_t dpi() const { return dpi_; }
  const Frozen& facts() const { return facts_; }
  // Nothing changed: generation, target, bounds, dpi and facts equal (id and capture time ignored).
  bool same_state(const Observation& other) const;

 private:
  std::string id_;
  std::int64_t generation_ = 0;
  Target target_;
  double captured_at_ = 0;
  Bounds bounds_;
  std::int64_t dpi_ = 0;
  Frozen facts_;
};

// One concrete call of a registered tool, bound to the look it was made from.
class Action {
 public:
  Action(const Json& id, const Json& tool, const Json& args, const Json& observation_id, const Json& generation,
         const Json& expected = Json::object());
  const std::string& id() const { return id_; }
  const std::string& tool() const { return tool_; }
  const Frozen& args() const { return args_; }
  const std::string& observation_id() const { return observation_id_; }
  std::int64_t generation() const { return generation_; }
  const Frozen& expected() const { return expected_; }

 private:
  std::string id_;
  std::string tool_;
  Frozen args_;
  std::string observation_id_;
  std::int64_t generation_ = 0;
  Frozen expected_;
};

// The executor's account of one action.
class Result {
 public:
  Result(std::string action_id, const std::string& status, std::optional<Observation> observation = {},
         const Json& evidence = nullptr, std::optional<std::string> error_code = {});
  const std::string& action_id() const { return action_id_; }
  const std::string& status() const { return status_; }
  const std::optional<Observation>& observation() const { return observation_; }
  const Frozen& evidence() const { return evidence_; }
  const std::optional<std::string>& error_code() const { return error_code_; }

 private:
  std::string action_id_;
  std::string status_;
  std::optional<Observation> observation_;
  Frozen evidence_;
  std::optional<std::string> error_code_;
};

inline const std::vector<std::string> RESULT_STATUSES = {"verified", "blocked", "failed", "cancelled",
                                                         "uncertain"};

// One stack frame of a failure: the source file's name without folders, the function's name without
// its parameters, and the line number (0 when unknown).
struct FailureFrame {
  QString file;
  QString function;
  int line = 0;
};
// The innermost `count` frames of the failure, from the frame that caught it down to the frame that
// raised it, outermost first. Call it where the failure was caught.
std::vector<FailureFrame> failure_stack(std::exception_ptr failure, int count = 8);
// The "name:line:function" locations a failure log line carries: failure_stack joined by ",", each
// function name without spaces and with its commas written ";".
QString failure_frames(std::exception_ptr failure, int count = 8);
// The bare name of a failure's kind ("AssistantError", "WorkerUnavailable", "runtime_error").
QString failure_kind(std::exception_ptr failure);
// Writes "assistant failure stage=%s type=%s frames=%s" at warning level: locations only, never the
// failure's message. Never fails its caller.
void log_failure(const QString& stage, std::exception_ptr failure) noexcept;

}  // namespace vesk::assistant

template <>
struct std::hash<vesk::assistant::Target> {
  std::size_t operator()(const vesk::assistant::Target& t) const noexcept;
};
