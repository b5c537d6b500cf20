/*
 * Puts one action before the owner and carries the answer back to the thread that asked. The call
 * operator builds a shared request, posts it by a queued signal and polls its events; show_request
 * builds the dialog on the service's own thread, and the dialog's finished handler decides the
 * answer. An approval then goes through settle, which repeats on a timer until the observed window
 * is in front again, while a refusal is done at once. The request is the only state the two
 * threads share, so its result is written before the event that announces it is set.
 */
#include "assistant/ui/review.h"

#include "assistant/applications.h"
#include "assistant/executor.h"
#include "core/unicode.h"
#include "platform/os/installed.h"
#include "platform/os/windows.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vesk::assistant {

namespace {

// Null becomes empty text; a value that is neither text nor null is shown as its JSON, so the
// number 5 reads 5 and true reads true.
QString text_of(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_null()) return {};
  return QString::fromStdString(value.dump());
}

// Adds no ellipsis, unlike typed_text: a shortened label or chord simply ends at the limit.
QString cut(const QString& text, int limit) {
  return unicode::length(text) <= limit ? text : unicode::left(text, limit);
}

// The control's label in curly quotation marks, or "the selected control".
QString target_label(const Action& action, const Observation& observation) {
  const Json& element = action.args().at("element");
  const Json& controls = observation.facts().at("controls");
  if (!element.is_null() && controls.is_array()) {
    for (const Json& row : controls) {
      if (!row.is_object() || !row.contains("id") || !same_json(row["id"], element)) continue;
      // Runs of white space, line breaks included, become one space before the cut, so a control's
      // name cannot split the sentence over lines and the limit counts only what is shown.
      QString name = text_of(row.value("name", Json())).simplified();
      name = cut(name, LABEL_LIMIT);
      if (!name.isEmpty()) return QStringLiteral("\u201C") + name + QStringLiteral("\u201D");
      // The first row with the matching id decides: if its name is blank, no later row is tried
      // and the general phrase is used.
      break;
    }
  }
  return QStringLiteral("the selected control");
}

// Only a JSON true counts. The text "true", a number or null gives false, so the sentence then
// says Collapse or unchecked.
bool flag(const Action& action, const char* name) {
  const Json& value = action.args().at(name);
  return value.is_boolean() && value.get<bool>();
}

// Anything but a number counts as 0, the left or top edge of the picture. The value is not clamped
// here.
double fraction(const Action& action, const char* name) {
  const Json& value = action.args().at(name);
  return value.is_number() ? value.get<double>() : 0.0;
}

// Typed text as the sentence shows it: each line break (CR LF, CR or LF) as one visible ↵, cut to
// 1,000 characters.
QString typed_text(const Action& action) {
  QString text = text_of(action.args().at("text"));
  // CR LF has to go first, or each pair would turn into two marks. "a", CR LF, "b", LF becomes
  // a↵b↵.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\u21B5"));
  text.replace(QLatin1Char('\r'), QChar(0x21B5));
  text.replace(QLatin1Char('\n'), QChar(0x21B5));
  // The ellipsis comes on top of the limit: a text of 1,200 characters shows its first 1,000 and
  // then the mark.
  if (unicode::length(text) > TYPED_LIMIT) text = unicode::left(text, TYPED_LIMIT) + QStringLiteral("\u2026");
  return QStringLiteral("\u201C") + text + QStringLiteral("\u201D");
}

}  // namespace

// The first matching tool name wins. The two lambdas put off looking up the element and the chord
// until a branch needs them, because not every tool has these arguments.
QString action_summary(const Action& action, const Observation& observation) {
  const std::string& tool = action.tool();
  const auto target = [&] { return target_label(action, observation); };
  const auto chord = [&] { return cut(text_of(action.args().at("chord")), CHORD_LIMIT); };
  if (tool == "ui.invoke") return QStringLiteral("Activate %1.").arg(target());
  if (tool == "ui.dismiss") return QStringLiteral("Activate %1 to dismiss it.").arg(target());
  // Both values go in through one arg call, so a %2 that happens to stand in the chord or the
  // label stays plain text and is not filled in.
  if (tool == "ui.reveal_text") return QStringLiteral("Press %1 in %2 to make its text accessible.").arg(chord(), target());
  if (tool == "ui.focus") return QStringLiteral("Focus %1.").arg(target());
  if (tool == "sheet.save") return QStringLiteral("Save the current workbook to its existing file.");
  if (tool == "ui.expand")
    return QStringLiteral("%1 %2.").arg(flag(action, "expanded") ? QStringLiteral("Expand") : QStringLiteral("Collapse"),
                                         target());
  if (tool == "ui.replace_text") return QStringLiteral("Replace the text in %1.").arg(target());
  if (tool == "ui.set_value") return QStringLiteral("Change the value of %1.").arg(target());
  if (tool == "ui.edit_text") return QStringLiteral("Edit part of the text in %1.").arg(target());
  // Typed line breaks press Enter, so the owner sees exactly what will be typed.
  const bool breaks = has_line_break(action.args().at("text"));
  // Must stand before the plain ui.type_keys branch, which tests the same name and would otherwise
  // hide the line breaks from the owner.
  if (tool == "ui.type_keys" && breaks)
    return QStringLiteral("Type %1 into %2; each \u21B5 is a line break that acts as Enter.").arg(typed_text(action), target());
  if (tool == "ui.type_keys") return QStringLiteral("Type text into %1.").arg(target());
  if (tool == "ui.toggle")
    return QStringLiteral("Set %1 to %2.").arg(target(), flag(action, "checked") ? QStringLiteral("checked")
                                                                                   : QStringLiteral("unchecked"));
  if (tool == "ui.select") return QStringLiteral("Select %1.").arg(target());
  if (tool == "screen.click") return QStringLiteral("Click at the marked position.");
  if (tool == "screen.drag") return QStringLiteral("Drag from marker 1 to marker 2.");
  if (tool == "screen.press_key") return QStringLiteral("Press %1 in the current window.").arg(chord());
  if (tool == "screen.type_text" && breaks)
    return QStringLiteral("Type %1 into the focused field; each \u21B5 is a line break that acts as Enter.")
        .arg(typed_text(action));
  if (tool == "screen.type_text") return QStringLiteral("Type text into the focused field.");
  if (tool == "screen.scroll") return QStringLiteral("Scroll in the current window.");
  // A tool without a sentence of its own still gets a dialog; the exact name and arguments are in
  // its details.
  return QStringLiteral("Perform the action shown in the details.");
}

std::optional<QImage> review_preview(const QByteArray& png, const Action& action) {
  QImage decoded;
  if (!decoded.loadFromData(png, "PNG")) return std::nullopt;
  // The aspect ratio is kept, so one side may stay below its limit: 1920 × 1080 becomes 480 × 270.
  // The conversion matters because QPainter cannot draw on an indexed image, which a PNG may
  // decode to.
  QImage picture = decoded.scaled(PREVIEW_WIDTH, PREVIEW_HEIGHT, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const bool click = action.tool() == "screen.click";
  const bool drag = action.tool() == "screen.drag";
  if (!click && !drag) return picture;
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(QStringLiteral("#ffb454")), 3));
  // One less than the size, so that a fraction of 1 lands on the last pixel and not beside the
  // picture: at a width of 480, 1.0 gives 479 and 0.5 gives 239.5.
  const double w = picture.width() - 1;
  const double h = picture.height() - 1;
  std::vector<QPointF> points{QPointF(fraction(action, "x") * w, fraction(action, "y") * h)};
  if (drag) {
    points.emplace_back(fraction(action, "end_x") * w, fraction(action, "end_y") * h);
    painter.drawLine(points[0], points[1]);
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    const QPointF& p = points[i];
    painter.drawEllipse(p, 9, 9);
    // The number sits up and to the right of its ring but is held inside the picture. At a width
    // of 480, a point at x 479 and y 0 would put it at 491 and -12; it is drawn at 466 and 16.
    const double x = std::min(p.x() + 12, static_cast<double>(picture.width() - 14));
    const double y = std::max(p.y() - 12, 16.0);
    painter.drawText(QPointF(x, y), QString::number(i + 1));
  }
  // The painter must let go of the picture before the return value is made from it; its destructor
  // would run only afterwards.
  painter.end();
  return picture;
}

// The widget becomes the parent of the dialogs, not of this object, so the service's lifetime is
// its creator's affair. Create it on the Qt thread, since the queued slot runs on the thread the
// object belongs to.
ActionReviewService::ActionReviewService(QWidget* parent, Restore restore, Wait wait, Settled settled)
    : QObject(nullptr), parent_(parent), restore_(std::move(restore)), wait_(std::move(wait)), settled_(std::move(settled)) {
  if (!wait_) wait_ = [](const Event& done, int milliseconds) { return done.wait(milliseconds); };
  if (!settled_) {
    settled_ = [](const Target& target) {
      return !os::get<os::WindowSystem>() || WindowsApplications().foreground(target);
    };
  }
  qRegisterMetaType<ReviewRequestPtr>();
  connect(this, &ActionReviewService::requested, this, &ActionReviewService::show_request, Qt::QueuedConnection);
}

// Blocks the calling thread in two stages: up to 4,500 polls of 20 ms, 90 s, for the decision,
// then the wait for the window once the owner has allowed the action. Calling it on the Qt thread
// would block the very dialog it waits for.
bool ActionReviewService::operator()(const Action& action, const Observation& observation,
                                     const CancelTokenPtr& cancel, std::optional<QByteArray> image) {
  auto request = std::make_shared<ReviewRequest>(action, observation, cancel, std::move(image));
  // Runs on every way out, a thrown cancellation included, so that a dialog still open closes
  // itself and a request still queued is never shown.
  struct Abandon {
    ReviewRequest& request;
    ~Abandon() { request.abandoned.set(); }
  } abandon{*request};
  emit requested(request);
  for (int poll = 0; poll < POLLS && !request->allowed.is_set(); ++poll) {
    if (cancel) cancel->check();
    if (wait_(request->done, POLL_MS)) {
      if (cancel) cancel->check();
      // Reached with a refusal, or with an approval whose window came back before this loop
      // noticed the allowed event.
      return request->approved;
    }
  }
  if (!request->allowed.is_set()) return false;
  // Allowed in time: the answer is given, and what is left is the review's wait for the window,
  // which the 90 s no longer bound. That wait ends when the window is back or after its last check;
  // the run waits as long as those checks take, then takes the answer all the same, and the
  // action's own checks judge the screen.
  const int settle_polls = (settle_checks_ * SETTLE_MS + POLL_MS - 1) / POLL_MS;
  // With the defaults this is (100 × 20 + 19) / 20 = 100 polls; the division rounds up, so the
  // wait is not shorter than the checks it covers.
  for (int poll = 0; poll < settle_polls; ++poll) {
    if (cancel) cancel->check();
    if (wait_(request->done, POLL_MS)) break;
  }
  if (cancel) cancel->check();
  return true;
}

void ActionReviewService::show_request(const ReviewRequestPtr& request) {
  // The caller may have timed out or been cancelled while the request sat in the event queue; then
  // no dialog appears.
  if (request->abandoned.is_set()) {
    request->done.set();
    return;
  }
  auto* box = new QMessageBox(parent_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("Vesk \u2014 review action"));
  // The sentence quotes control names and typed text, which have to appear as written and not be
  // read as rich text.
  box->setTextFormat(Qt::PlainText);
  box->setText(QStringLiteral("Allow this action?\n\n") + action_summary(request->action, request->observation));
  const Json& description = request->action.expected().at("description");
  if (description.is_string() && !description.get<std::string>().empty())
    box->setInformativeText(QStringLiteral("Expected result (not yet verified):\n") +
                            cut(QString::fromStdString(description.get<std::string>()), EXPECTED_LIMIT));
  const Json details = {{"tool", request->action.tool()},
                        {"arguments", request->action.args().json()},
                        {"expected", request->action.expected().json()}};
  box->setDetailedText(QString::fromStdString(details.dump(2, ' ', false)));
  QPushButton* allow = box->addButton(QMessageBox::Yes);
  allow->setText(QStringLiteral("Allow action"));
  allow->setAccessibleName(allow->text());
  QPushButton* cancel_button = box->addButton(QMessageBox::Cancel);
  // Button texts may carry an ampersand for the keyboard shortcut, which does not belong in the
  // name a screen reader speaks.
  cancel_button->setAccessibleName(QString(cancel_button->text()).remove(QLatin1Char('&')));
  box->setDefaultButton(cancel_button);
  // Escape and closing the window count as Cancel, so leaving the dialog without a choice refuses
  // the action.
  box->setEscapeButton(cancel_button);
  if (request->image) {
    if (const std::optional<QImage> preview = review_preview(*request->image, request->action))
      box->setIconPixmap(QPixmap::fromImage(*preview));
  }
  // The waiting thread must not touch a widget, so the dialog itself looks every 50 ms whether
  // anybody still wants its answer. The timer is the box's child and dies with it.
  auto* watch = new QTimer(box);
  watch->setInterval(WATCH_MS);
  connect(watch, &QTimer::timeout, box, [box, request] {
    bool stop = request->abandoned.is_set();
    try {
      if (request->cancel) request->cancel->check();
    } catch (...) {
      // The token reports a cancellation by throwing, and an exception must not leave a slot.
      stop = true;
    }
    if (stop) box->reject();
  });
  // Each way of closing the dialog ends here: a button, Escape or the watch's reject.
  connect(box, &QMessageBox::finished, box, [this, box, watch, allow, request](int) {
    watch->stop();
    // The box deletes itself after closing, so settle gets only the number of its window. Calling
    // winId on a box without a native window would create one, hence the test; 0 counts as hidden.
    const std::uintptr_t window = box->windowHandle() != nullptr ? static_cast<std::uintptr_t>(box->winId()) : 0;
    bool cancelled = false;
    try {
      if (request->cancel) request->cancel->check();
    } catch (...) {
      cancelled = true;
    }
    // Checked once more, because the run may have ended between the watch's last tick and the
    // click.
    if (!cancelled && !request->abandoned.is_set() && box->clickedButton() == allow) {
      try {
        if (restore_) restore_(request->observation.target().window());
        request->approved = true;
      } catch (...) {
        request->approved = false;
      }
      // Set only after approved is written and the window was asked back. From here on the caller
      // no longer counts the 90 s.
      if (request->approved) request->allowed.set();
    }
    // The request lives on through the settle checks; the picture is not needed there.
    request->image.reset();
    if (request->approved) settle(request, window, settle_checks_);
    else request->done.set();
  });
  watch->start();
  box->setWindowModality(Qt::WindowModal);
  dialog_ = box;
  // Returns at once, unlike exec, so the event loop stays free. The watch and the finished handler
  // are already in place.
  box->open();
}

// Makes one check and, if need be, books the next one by timer. Sleeping here would hold up the
// event loop that has to hide the dialog. The count runs from 100 down to 1, so there are 99
// pauses of 20 ms, just under two seconds.
void ActionReviewService::settle(const ReviewRequestPtr& request, std::uintptr_t dialog, int checks) {
  bool back = false;
  try {
    const auto windows = os::get<os::WindowSystem>();
    const bool hidden = dialog == 0 || !windows || !windows->is_window_visible(static_cast<os::Hwnd>(dialog));
    back = hidden && settled_(request->observation.target().window());
  } catch (...) {
    // A question the desktop could not answer counts as not yet back and is asked again.
    back = false;
  }
  bool gone = request->abandoned.is_set();
  try {
    if (request->cancel) request->cancel->check();
  } catch (...) {
    gone = true;
  }
  // All three endings set done and leave approved as it is; the waiting side finds out about a
  // cancellation through its own check.
  if (back || gone || checks <= 1) {
    request->done.set();
    return;
  }
  QTimer::singleShot(SETTLE_MS, this, [this, request, dialog, checks] { settle(request, dialog, checks - 1); });
}

}  // namespace vesk::assistant
