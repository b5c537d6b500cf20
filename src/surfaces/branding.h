#pragma once
// The brand's shapes come from one file, "vesk-logo.svg" in the program's assets: its first path
// begins with the wave-shaped mark, a closed contour of straight segments. The glass notch, the
// ribbon's moving mark and the pebble all draw that one contour.

#include "core/clock.h"

#include <QPainterPath>
#include <QPointF>
#include <QString>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vesk::surfaces::branding {

using Points = std::vector<QPointF>;
using Amps = std::pair<double, double>;

// Logo files larger than this are refused unread.
inline constexpr qint64 LOGO_SIZE_LIMIT = 1 << 20;
// A painter that cannot have the mark asks again after this many seconds at the earliest.
inline constexpr double MARK_RETRY_SECONDS = 5.0;

// A logo that gives no mark. `code` says why, for the log: "logo_missing", "logo_unreadable",
// "logo_too_large", "logo_not_xml", "logo_no_path", "logo_no_contour" or "logo_unsupported_contour".
class LogoError : public std::runtime_error {
 public:
  LogoError(QString code, const char* message) : std::runtime_error(message), code_(std::move(code)) {}
  const QString& code() const noexcept { return code_; }

 private:
  QString code_;
};

// The path of asset `name` beside the program (core/program_files.h); the file need not exist.
QString asset_path(const QString& name);

// Reads the mark out of the SVG at `path`: the `d` of the first SVG-namespace `path` element at any
// depth, up to its first upper-case "Z", made only of "M", "L", blanks and plain decimal numbers; its
// numbers paired into points in order (an odd last number dropped). A contour with other commands, no
// closing "Z", a single x value or fewer than three distinct points is refused with "Unsupported Vesk
// logo contour". Never holds anything.
Points read_mark(const QString& path);

// The mark of one logo file, held from its first successful read on.
class MarkSource {
 public:
  explicit MarkSource(QString path);
  const QString& path() const { return path_; }
  // The held points; reads the file until a read succeeds and throws LogoError while it fails.
  const Points& points();
  // For painters, which must never let a failure through: the points, or null while the logo fails.
  // A failure is logged once ("glass mark unavailable <code>"); after one, the file is read again only
  // once MARK_RETRY_SECONDS have passed on `clock`.
  const Points* points_for_painting(const Clock& clock) noexcept;

 private:
  QString path_;
  std::optional<Points> held_;
  std::optional<double> failed_at_;
  bool logged_ = false;
};

// The program's logo, asset_path("vesk-logo.svg").
MarkSource& logo_mark();
// logo_mark().points(): throws LogoError while the logo fails.
const Points& mark_points();

// The mark as a closed path centred on `center`, size × 0.5 × stretch wide; amps bend its left and right
// ends (1 as drawn, 0 flat, -1 upside down). The second form uses mark_points() and so may throw.
QPainterPath mark_outline(const Points& points, QPointF center, double size, double stretch = 1.0,
                          Amps amps = {1.0, 1.0});
QPainterPath mark_outline(QPointF center, double size, double stretch = 1.0, Amps amps = {1.0, 1.0});

}  // namespace vesk::surfaces::branding
