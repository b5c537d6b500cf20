#pragma once
// The assistant's services that live on the Qt thread, because the screen grab, the clipboard and
// top-level widgets belong to it: a PNG of a fully visible target window (CaptureService), a
// clipboard lease that holds text for one paste and gives the earlier content back
// (ClipboardService), and a click-through cyan outline around the window being worked in
// (WindowOutline). With them, the geometry they share: the visible bounds and occlusion test that
// also guards every screen input, the one toolkit screen that shows a physical rectangle, and the
// outline's per-monitor pieces.
//
// The tool worker reaches the capture and clipboard services through a queued signal and a bounded
// wait; the Qt thread never waits for the worker.

#include "assistant/contracts.h"
#include "assistant/input.h"
#include "assistant/session.h"
#include "assistant/vision.h"
#include "platform/os/clipboard.h"
#include "platform/win32.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QScreen;

namespace vesk::assistant {

using MonitorMap = std::map<QString, os::Rect>;

// A one-shot flag another thread waits on.
class Event {
 public:
  void set();
  bool is_set() const;
  // Waits up to `milliseconds`; answers whether the flag is set.
  bool wait(int milliseconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// ---- geometry ----

// Replaces the whole set of native windows the occlusion test ignores: the outline's segments.
void set_transparent_overlays(std::set<std::uintptr_t> handles);
// The capture service's own overlays (the assistant card): also ignored by the occlusion test,
// since the card sits over the bottom of its target and would otherwise refuse every capture and
// screen input there.
void set_capture_overlays(std::set<std::uintptr_t> handles);
std::set<std::uintptr_t> transparent_overlays();

// The target's extended frame bounds inset by 1 pixel (right and bottom exclusive) and its DPI, after
// checking that it is still itself, foreground, not minimised and covered by no other window.
// AssistantError: "capture_identity_changed", "capture_not_foreground", "capture_bounds_unavailable",
// "capture_window_missing", "capture_occluded". Any thread.
std::pair<Bounds, std::int64_t> visible_geometry(const Target& target);
// visible_geometry's bounds alone, as the screen input guards take them.
input::VisibleGeometry visible_bounds();

// The extended frame bounds of a shown, foreground, uncloaked target that is still itself; none else.
std::optional<os::Rect> target_bounds(const Target& target);

// The toolkit's physical rectangle of a screen: its top-left, its size times its pixel ratio.
os::Rect physical_rect(QScreen* screen);
// The one screen whose monitor holds the bounds, with that monitor's rectangle;
// "capture_spans_monitors" when not exactly one does.
std::pair<QScreen*, os::Rect> screen_for_bounds(const std::vector<QScreen*>& screens, const MonitorMap& monitors,
                                                const os::Rect& bounds);

struct OutlineLayout {
  QScreen* screen = nullptr;
  QRect geometry;  // the segment widget's logical geometry on that screen
  QRectF border;   // the whole window in the widget's own logical coordinates
};
std::vector<OutlineLayout> outline_segments(const os::Rect& bounds, const std::vector<QScreen*>& screens,
                                            const MonitorMap& monitors);

// ---- capture ----

// A grab of one whole screen at its physical size. On Windows the toolkit's grab of the desktop; on
// this machine start-up passes the simulated monitor's painter.
using ScreenGrab = std::function<QImage(QScreen*)>;

struct CaptureRequest {
  explicit CaptureRequest(Target t, CancelTokenPtr c) : target(std::move(t)), cancel(std::move(c)) {}
  Target target;
  CancelTokenPtr cancel;
  Event done;
  Event abandoned;
  // Written before `done` is set, read only after.
  std::optional<Frame> frame;
  bool failed = false;
  QString reason;
};
using CaptureRequestPtr = std::shared_ptr<CaptureRequest>;

inline const QStringList CAPTURE_CODES = {
    QStringLiteral("capture_changed"),         QStringLiteral("capture_encoding"),
    QStringLiteral("capture_occluded"),        QStringLiteral("capture_pixel_scale"),
    QStringLiteral("capture_not_foreground"),  QStringLiteral("capture_spans_monitors"),
    QStringLiteral("capture_window_missing"),  QStringLiteral("capture_identity_changed"),
    QStringLiteral("capture_bounds_unavailable"),
};

class CaptureService : public QObject {
  Q_OBJECT
 public:
  using Overlays = std::function<std::vector<QWidget*>()>;
  static constexpr int POLLS = 100;
  static constexpr int POLL_MS = 20;

  // On the Qt application's thread, else "capture_requires_qt_thread". An empty grab is the
  // toolkit's grab of the screen.
  CaptureService(ScreenGrab grab, Overlays overlays = {}, QObject* parent = nullptr);

  // Any thread: a PNG of the target's visible bounds, or an AssistantError with the capture's reason.
  Frame operator()(const Target& target, const CancelTokenPtr& cancel);

  // How many polls a caller makes before it gives up (tests shorten it).
  void set_polls(int polls) { polls_ = polls; }

 signals:
  void requested(vesk::assistant::CaptureRequestPtr request);

 private:
  void capture(const CaptureRequestPtr& request);
  ScreenGrab grab_;
  Overlays overlays_;
  int polls_ = POLLS;
};

// ---- clipboard ----

using ClipboardContent = std::vector<std::pair<os::ClipFormat, os::Blob>>;

// What a lease needs of a clipboard; replaceable.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual std::uint32_t sequence() = 0;
  // Every format with its bytes; fails beyond SNAPSHOT_LIMIT bytes in all.
  virtual ClipboardContent snapshot() = 0;
  virtual void text(const QString& text) = 0;
  virtual void restore(const ClipboardContent& saved) = 0;
};

inline constexpr std::size_t SNAPSHOT_LIMIT = 8388608;
inline constexpr int LEASE_TEXT_LIMIT = 16000;

// The session's clipboard (os::Clipboard), each format a block of bytes, text as CF_UNICODETEXT.
class SystemClipboard final : public ClipboardBackend {
 public:
  std::uint32_t sequence() override;
  ClipboardContent snapshot() override;
  void text(const QString& text) override;
  void restore(const ClipboardContent& saved) override;
};

class ClipboardLease {
 public:
  explicit ClipboardLease(std::shared_ptr<ClipboardBackend> backend) : backend_(std::move(backend)) {}
  // "clipboard_busy", "clipboard_text_limit", "clipboard_changed"; answers the lease identity.
  std::string begin(const QString& text);
  // Gives the saved content back when nobody wrote the clipboard since; a stale identity does nothing.
  void restore(const std::string& identity);
  bool active() const { return active_.has_value(); }

 private:
  struct Active {
    std::string identity;
    std::uint32_t sequence = 0;
    ClipboardContent saved;
  };
  std::shared_ptr<ClipboardBackend> backend_;
  std::optional<Active> active_;
};

struct ClipboardCall {
  std::string operation;  // "begin", "restore" or "abandon"
  QString text;           // of a begin
  std::string identity;   // of a restore
  std::shared_ptr<ClipboardCall> abandoned;  // of an abandon
  Event done;
  // Written before `done` is set.
  std::string result;
  bool failed = false;
};
using ClipboardCallPtr = std::shared_ptr<ClipboardCall>;

class ClipboardService : public QObject {
  Q_OBJECT
 public:
  static constexpr int POLLS = 100;
  static constexpr int POLL_MS = 20;

  explicit ClipboardService(std::shared_ptr<ClipboardBackend> backend = std::make_shared<SystemClipboard>(),
                            QObject* parent = nullptr);
  void execute(const ClipboardCallPtr& call);
  // Any thread: leases the clipboard with the text and answers the identity.
  std::string begin(const QString& text, const CancelTokenPtr& cancel);
  // Any thread, without waiting.
  void restore(const std::string& identity);
  // The provider's and the visual adapter's form: lease, and answer the clean-up that restores.
  std::function<void()> lease(const std::string& text, const CancelTokenPtr& cancel);

  void set_polls(int polls) { polls_ = polls; }

 signals:
  void requested(vesk::assistant::ClipboardCallPtr call);

 private:
  void send(const ClipboardCallPtr& call);
  ClipboardLease lease_;
  int polls_ = POLLS;
};

// The visual adapter's keyboard: text with line breaks or characters beyond the basic plane goes in
// through the clipboard and Ctrl+V, anything else through screen_keyboard. Answers the clean-up.
VisualKeyboard keyboard_with_clipboard(ClipboardService& service);

// ---- outline ----

class OutlineSegment : public QWidget {
 public:
  OutlineSegment();
  void set_border(const QRectF& border);
  const QRectF& border() const { return border_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRectF border_;
};

class WindowOutline : public QObject {
 public:
  using GeometryReader = std::function<std::optional<os::Rect>(const Target&)>;
  using Screens = std::function<std::vector<QScreen*>()>;
  using Monitors = std::function<MonitorMap()>;
  static constexpr int INTERVAL_MS = 150;

  // On the Qt application's thread, as every method, else "outline_requires_qt_thread".
  explicit WindowOutline(QObject* parent = nullptr, GeometryReader geometry_reader = {}, Screens screens = {},
                         Monitors monitors = {});
  ~WindowOutline() override;

  void set_target(const std::optional<Target>& target);
  void refresh();
  void clear();
  std::vector<std::uintptr_t> native_handles() const;
  void close();

  const std::vector<QPointer<OutlineSegment>>& segments() const { return segments_; }
  bool timer_active() const { return timer_.isActive(); }

 private:
  void require_thread() const;
  GeometryReader geometry_reader_;
  Screens screens_;
  Monitors monitors_;
  std::optional<Target> target_;
  std::vector<QPointer<OutlineSegment>> segments_;
  bool closed_ = false;
  QTimer timer_;
};

}  // namespace vesk::assistant

Q_DECLARE_METATYPE(vesk::assistant::CaptureRequestPtr)
Q_DECLARE_METATYPE(vesk::assistant::ClipboardCallPtr)
