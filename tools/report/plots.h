// The report's plots: X_Balance against Y_Balance (SVG points, or a raster picture past
// reportRasterPoints) and the histograms of Rect_Balance and Average_Br-s.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "report/html.h"

namespace balancetool {

// One picture's figures, for the plots.
struct plotPoint_t {
  float x, y, rect, avg;
  std::size_t position;
  bool measured;
  bool bright;  // avg is defined (totally black or white pictures too)
};

// The scatter plot's frame: 400 pixels on both axes, a margin of `pad`.
inline constexpr double plotSide = 400, plotPad = 24;

// What the frame shows: a square of `span` on both axes whose bottom left is (x0, y0); all of
// -1 .. 1 unless the points lie closer together.
struct plotView_t {
  double x0 = -1, y0 = -1, span = 2;
  bool whole() const { return span >= 2; }
  double scale() const { return plotSide / span; }
  double plotX(double x) const { return plotPad + (x - x0) * scale(); }
  double plotY(double y) const { return plotPad + (y0 + span - y) * scale(); }
};

// A fifth wider than the measured points spread, at least 0.1, within -1 .. 1; the whole range
// where they would fill most of it anyway.
plotView_t fitView(const std::vector<plotPoint_t>& points);

// The scatter plot's svg element (id "scatter"). With `raster` its points are the picture
// plots/scatter.png; else each measured point links to its picture's entry, titled with
// names[m] for the m-th measured point.
void scatterSvg(html::writer_t& w, const std::vector<plotPoint_t>& points,
                const std::vector<std::string>& names, const plotView_t& view, bool raster);
// The raster scatter plot of the measured points, written to `path` as PNG. Empty, or why not.
std::string writeScatterPng(const std::string& path, const std::vector<plotPoint_t>& points,
                            const plotView_t& view);
// With the raster scatter plot: a click leads to the nearest point's picture.
void rasterClickScript(html::writer_t& w, const std::vector<plotPoint_t>& points,
                       const plotView_t& view);

// A histogram of values from lo to hi (those outside in the end bars), its bars' counts in
// their titles. It names `key`, the column of records.js it counts, and its range, so that the
// page's script can count again.
inline constexpr unsigned histBins = 20;
void histogramSvg(html::writer_t& w, const std::vector<double>& values, const char* name, double lo,
                  double hi, const std::string& key);
// The bar of a histogram from lo to hi that v falls in (the page's script counts alike).
unsigned histBin(double v, double lo, double hi);

}  // namespace balancetool
