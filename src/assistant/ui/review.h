#pragma once
// The owner's review of an action the policy has not granted: a window-modal dialog on the Qt thread
// that says in one sentence what will happen, shows the expected result as not yet verified, offers
// the exact tool, arguments and expected fields as details, and shows the observed window with
// numbered markers where a click or drag would land. The runner's thread asks and waits; the answer
// is true only when the owner allows the action in time and the run was not cancelled.

#include "assistant/contracts.h"
#include "assistant/session.h"
#include "assistant/ui/capture.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <QMessageBox>

namespace vesk::assistant {

inline constexpr int LABEL_LIMIT = 160;
inline constexpr int CHORD_LIMIT = 40;
inline constexpr int EXPECTED_LIMIT = 1000;
inline constexpr int TYPED_LIMIT = 1000;  // typed text shown in the sentence
inline constexpr int PREVIEW_WIDTH = 480;
inline constexpr int PREVIEW_HEIGHT = 300;

// The plain sentence of what the action does (not what it is predicted to achieve).
QString action_summary(const Action& action, const Observation& observation);
// The observed window fitted to 480 × 300, with the markers of a click or a drag; none when the
// bytes are not a PNG.
std::optional<QImage> review_preview(const QByteArray& png, const Action& action);

struct ReviewRequest {
  ReviewRequest(Action a, Observation o, CancelTokenPtr c, std::optional<QByteArray> i)
      : action(std::move(a)), observation(std::move(o)), cancel(std::move(c)), image(std::move(i)) {}
  Action action;
  Observation observation;
  CancelTokenPtr cancel;
  std::optional<QByteArray> image;  // dropped when the dialog closes
  Event done;
  Event abandoned;
  // Set once the owner has allowed the action and its window was asked back; from then on the
  // answer is true and goes back when the window is in front or the wait for it ends.
  Event allowed;
  bool approved = false;  // written before `done` and `allowed` are set
};
using ReviewRequestPtr = std::shared_ptr<ReviewRequest>;

class ActionReviewService : public QObject {
  Q_OBJECT
 public:
  static constexpr int POLLS = 4500;
  static constexpr int POLL_MS = 20;
  static constexpr int WATCH_MS = 50;

  // Brings the observed window back to the front before an approval; a failure leaves it unapproved.
  using Restore = std::function<void(const Target&)>;
  // One bounded wait for the dialog's answer (the real one waits on the event); injectable so a
  // test need not spend the 90 seconds.
  using Wait = std::function<bool(const Event& done, int milliseconds)>;
  // True once the observed window is back in front after the restore step. Without one of its own,
  // the service asks the desktop whether that window is the foreground window (always true where
  // there is no desktop to ask).
  using Settled = std::function<bool(const Target&)>;
  // After an approval the answer goes back only once the dialog's window is hidden and the observed
  // window is back in front, so the action's checks look at the screen without the review on it:
  // checked at once, then every 20 ms, at most 100 times (two seconds). Past that the answer goes
  // back all the same, and the action's own checks refuse it before any input, with their reason.
  static constexpr int SETTLE_CHECKS = 100;
  static constexpr int SETTLE_MS = 20;

  ActionReviewService(QWidget* parent, Restore restore, Wait wait = {}, Settled settled = {});

  // The runner's thread: true when allowed; false when declined, closed or unanswered in 90 s;
  // Cancelled when the run is cancelled while waiting or right after the answer. The 90 s are the
  // owner's to decide: an action allowed within them waits past them for its window.
  bool operator()(const Action& action, const Observation& observation, const CancelTokenPtr& cancel,
                  std::optional<QByteArray> image = std::nullopt);

  void show_request(const ReviewRequestPtr& request);
  // How many checks an approval waits through for its window (SETTLE_CHECKS); a test need not
  // spend the two seconds.
  void set_settle_checks(int checks) { settle_checks_ = checks; }
  // The dialog now open, for tests and the interruption monitor's reviewing flag.
  QMessageBox* dialog() const { return dialog_; }

 signals:
  void requested(vesk::assistant::ReviewRequestPtr request);

 private:
  // Marks the approved request done once the screen is back as it was, or after the last check.
  void settle(const ReviewRequestPtr& request, std::uintptr_t dialog, int checks);

  QPointer<QWidget> parent_;
  Restore restore_;
  Wait wait_;
  Settled settled_;
  int settle_checks_ = SETTLE_CHECKS;
  QPointer<QMessageBox> dialog_;
};

}  // namespace vesk::assistant

Q_DECLARE_METATYPE(vesk::assistant::ReviewRequestPtr)
