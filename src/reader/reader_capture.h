#pragma once
// DPI-aware in-memory pictures of one monitor for the reader, and the conversions between the three
// coordinate spaces it works in: physical screen pixels (window, monitor and UI Automation
// rectangles), global logical pixels (the toolkit's desktop coordinates) and overlay-local logical
// pixels (relative to the captured monitor's top-left, which is where the picker's widget starts).
//
// Nothing here is ever written to disk. Snapshots and frames hold detached images and may be handed to
// worker threads as they are; the conversions are pure.

#include "platform/win32.h"

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

class QScreen;

namespace vesk::reader::capture {

using PhysicalRect = platform::Rect;  // (left, top, right, bottom), right and bottom exclusive

// Physical (left, top, width, height), as the text queries give highlight rectangles.
struct PhysicalBox {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const PhysicalBox&, const PhysicalBox&) = default;
};

struct PhysicalPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};

// Integer physical (left, top, width, height) of a converted logical rectangle.
struct PhysicalSpan {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PhysicalSpan&, const PhysicalSpan&) = default;
};

// One picture of one monitor per reading, taken before any reader surface shows. Treated as an
// immutable value once built.
struct MonitorSnapshot {
  QImage image;               // the whole monitor, detached, its device pixel ratio set to `dpr`
  QRect logical_geometry;     // the screen's geometry in global logical pixels
  PhysicalRect physical_geometry{};  // the monitor in physical pixels
  double dpr = 1.0;
  QString screen_name;        // the toolkit's name of the screen (the display device name)
};

// The chosen pixels of a snapshot and the rectangles that identify them.
struct CaptureFrame {
  QImage image;            // a copy independent of the snapshot
  QRectF logical_rect;     // the chosen area in global logical pixels, clamped to the monitor
  PhysicalRect physical_rect{};  // exactly the pixels copied
  QString screen_name;
};

inline constexpr double MIN_SELECTION_SIZE = 4;
inline constexpr double LINE_ALLOWANCE = 28;

inline constexpr char NO_SCREEN[] = "No screen is available for reader capture";
inline constexpr char TOO_SMALL[] = "Choose an area at least 4 by 4 pixels inside this screen";
inline constexpr char OUTSIDE[] = "The selected area is outside the captured monitor";

// A crop that cannot be made: its message is one of the two sentences above.
class CropError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// No screen to capture.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Logical (left, top, right, bottom) bounds of a toolkit rectangle.
using Bounds = std::array<double, 4>;
Bounds bounds_of(const QRectF& rect);

// The rectangle normalized (a negative width or height flipped) and intersected with the screen's
// geometry; nothing when what is left is narrower or lower than `minimum`.
std::optional<QRectF> clamp_selection(const QRectF& rect, const QRectF& screen, double minimum = MIN_SELECTION_SIZE);

// Image pixels of logical bounds: left and top floored, right ceiled, the height the logical height
// scaled and rounded up (not the difference of two rounded edges).
struct ImageSource {
  int left = 0;
  int top = 0;
  int right = 0;
  int height = 0;
  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};
ImageSource physical_crop(const Bounds& chosen, double ratio, const Bounds& screen);

// A grab of one whole screen at its physical resolution (the desktop, not a window). On Windows it
// is the toolkit's grab of the desktop; on this machine start-up passes the simulated monitor's
// painter. A grab may leave its image's ratio at 0 or 1; the screen's ratio then stands.
using Grab = std::function<QImage(QScreen*)>;

// The toolkit screen sharing the largest physical area with the target's window; the earliest on a
// tie (the primary screen when nothing overlaps). Fails with CaptureError when there is no screen.
QScreen* screen_for_target(const platform::Target& target, const std::vector<QScreen*>& screens,
                           const std::map<QString, PhysicalRect>& monitors);
QScreen* screen_for_target(const platform::Target& target);

// A snapshot of the screen chosen for the target, grabbed through `grab`.
MonitorSnapshot capture_foreground_monitor(const platform::Target& target, const Grab& grab);

// A frame of a global logical rectangle; fails with CropError carrying one of the two sentences.
CaptureFrame crop(const MonitorSnapshot& snapshot, const QRectF& rect);

// An overlay-local logical point to a physical screen point.
PhysicalPoint to_physical_point(const MonitorSnapshot& snapshot, QPointF point);
// A physical screen point to a global logical point on this monitor.
QPointF from_physical_point(const MonitorSnapshot& snapshot, QPointF point);
// A global logical rectangle on this monitor to physical (left, top, width, height).
PhysicalSpan to_physical_rect(const MonitorSnapshot& snapshot, const QRectF& rect);
// Physical (left, top, width, height) rectangles to overlay-local logical ones, in the same order.
std::vector<QRectF> to_overlay_rects(const MonitorSnapshot& snapshot, const std::vector<PhysicalBox>& rects);

// The point-to-read strip: as wide as the target window's part of this monitor, from LINE_ALLOWANCE
// above the clicked (overlay-local) point down to the bottom of the window or of the monitor. The
// window rectangle is physical; an empty one stands for the whole monitor.
CaptureFrame line_frame(const MonitorSnapshot& snapshot, QPointF point, const PhysicalRect& window);

}  // namespace vesk::reader::capture
