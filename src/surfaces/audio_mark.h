#pragma once
// The pebble's mark: the brand mark at rest, morphing smoothly into a flowing audio ribbon while a
// voice is heard and back again, one filled outline throughout; its painter with the loading dim and
// the light that sweeps along it. Pure: numbers in, a path out; painting only through the painter given.

#include <QPainterPath>
#include <QPointF>

#include <functional>
#include <optional>
#include <vector>

class QPainter;

namespace vesk::surfaces::pebble {

inline constexpr double LOADING_PERIOD_MS = 1600.0;
inline constexpr double LOADING_DIM = 0.55;

// A recent energy 0..1 at position u along the ribbon (0 the left end, 1 the right).
using Envelope = std::function<double(double)>;

// One of the two arcs of a closed contour, from one tip to the other: indices into the contour's
// points and, for each, its share 0..1 of the arc's length from the arc's start.
struct Arc {
  std::vector<int> indices;
  std::vector<double> fractions;
};

// The resting mark normalised (its bounding box centred on (0, 0) and 1 unit wide) with its arcs.
struct Contour {
  std::vector<QPointF> points;
  Arc first;
  Arc second;
};

// The arcs of a closed contour: from the left tip (first smallest x) round to the right tip (first
// largest x), and from there back to the left tip.
std::pair<Arc, Arc> arcs(const std::vector<QPointF>& points);
// The shoelace sum of the closed polygon; only its sign is used.
double winding(const std::vector<QPointF>& points);
// The brand mark's first contour, normalised and kept from its first successful read on. Throws
// branding::LogoError while the logo gives no mark.
const Contour& resting_contour();

// How many stroked ribbons the UI thread keeps (the last few centre lines it stroked), and emptying
// them; for tests and benchmarks. Results are the same whether a ribbon comes from there or not.
int ribbon_cache_size();
void clear_ribbon_cache();

// The mark as one closed path centred on `center`, `width` pixels wide. `energy` and `morph` are
// clamped to 0..1; `phase` moves the ribbon's waves sideways; a morph of 0 is the resting mark. Throws
// branding::LogoError while the logo gives no mark.
QPainterPath audio_mark(QPointF center, double width, double energy, double phase, double morph,
                        const Envelope& envelope = nullptr);
// The same from a given resting contour.
QPainterPath audio_mark(const Contour& resting, QPointF center, double width, double energy, double phase,
                        double morph, const Envelope& envelope = nullptr);

// Where the loading light stands, as a signed share of the mark's width from its centre, -0.8 to 0.8.
double loading_sweep(double elapsed_ms, double period_ms = LOADING_PERIOD_MS);

// Fills the mark in CYAN, dimmed by `loading` (clamped 0..1), with a light running along it when
// `sweep_ms` is given and loading is above 0. The painter is left as it was. Never throws: a logo that
// gives no mark paints nothing.
void paint_audio_mark(QPainter& painter, QPointF center, double width, double energy, double phase, double morph,
                      double loading = 0.0, std::optional<double> sweep_ms = std::nullopt,
                      const Envelope& envelope = nullptr);

}  // namespace vesk::surfaces::pebble
