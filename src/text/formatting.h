#pragma once
// Layout: the optional pass that breaks a finished segment into lines (greeting, paragraphs, list
// items) without changing a word. The backend's "format" function proposes a layout; the layout
// lock accepts from it only changes of white space and new list markers, and the text that is
// inserted is rebuilt from the input's own characters. Every failure gives the input back. Nothing
// here logs text.

#include "core/json.h"
#include "service/account.h"
#include "service/http.h"

#include <QString>
#include <QStringView>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::text::formatting {

// The model name written into Layout's cost rows; the server chooses the model.
inline const QString MODEL = QStringLiteral("gemini-3.5-flash-lite");
inline constexpr int MAX_CHARS = 8000;           // longest text sent, in characters
inline constexpr double TIMEOUT = 2.0;           // seconds for the whole attempt, headers included
inline constexpr std::size_t MAX_REPLY_BYTES = 262144;

// A list marker at the start of a line: any spaces and tabs, then a bullet ("-", "•" or "*") or one
// to three ASCII digits followed by "." or ")", then at least one space or tab.
inline const QString LIST_MARKER = QStringLiteral(R"(^[ \t]*(?:[-\x{2022}*]|[0-9]{1,3}[.)])[ \t]+)");

// Layout's own white space (25 characters: U+00A0 is one, U+001C..U+001F and U+200B are not), its
// line breaks, and the full-width marks after which a new line may start.
bool is_whitespace(char32_t cp);
bool is_line_break(char32_t cp);
bool is_break_after(char32_t cp);

// True when the line begins with a list marker.
bool is_list_item(QStringView line);

// What the lock lets through: the output's boundaries (skeleton offset -> line breaks there) and the
// new markers ("- " or "n. ") by skeleton offset.
using Boundaries = std::vector<std::pair<qsizetype, int>>;  // sorted by offset
struct Lock {
  Boundaries boundaries;
  std::map<qsizetype, QString> markers;
};
// The layout lock on the input and a proposed layout; nothing when it refuses.
std::optional<Lock> accepted_layout_lock(const QString& before, const QString& after);

// The rebuilt text from the input's characters, or nothing when `after` fails the lock.
std::optional<QString> layout_rebuild(const QString& before, const QString& after);

// One attempt, for the cost records.
struct LayoutResult {
  QString text;             // the rebuilt layout when accepted, else the input
  QString status;           // "skipped", "completed", "failed" or "cancelled"
  bool accepted = false;
  QString request_id;       // "" for "skipped"
  qint64 input_tokens = 0;
  qint64 output_tokens = 0;
};

using HeadersSource = std::function<service::Headers()>;
// (URL, body, seconds left, headers) -> (status, the parsed JSON body or nothing). A failure to
// connect, send or read is thrown.
using LayoutReply = std::pair<int, std::optional<json::Json>>;
using LayoutTransport =
    std::function<LayoutReply(const QString& url, const json::Json& body, double timeout, const service::Headers& headers)>;

// The plain transport: POST over the process's HTTP client, the whole exchange bounded by `timeout`.
// A body over MAX_REPLY_BYTES or not UTF-8 JSON reads as nothing; an error status (400 and above)
// comes with its parsed body, or an empty object.
LayoutReply post(const QString& url, const json::Json& body, double timeout, const service::Headers& headers);
// The same over a given client.
LayoutTransport post_over(std::shared_ptr<service::http::Client> client);

// One Layout attempt on the caller's thread, bounded by `timeout` seconds; never fails. `headers`
// and `transport` run on the attempt's own thread "Vesk layout", which may outlive the call while it
// waits on the network (its reply is then dropped), so whatever they capture must stay alive on its
// own (shared ownership, not references to the caller's objects).
LayoutResult format_layout(const QString& text, const QString& language, const QString& url, HeadersSource headers,
                           LayoutTransport transport = post, double timeout = TIMEOUT);

// Attempt threads still running (they end at the latest when their transport's time-out passes).
int attempts_running();

}  // namespace vesk::text::formatting
