/*
 * Turns the measured figures into SVG markup, a PNG and a click script, and holds no state between
 * calls. fitView picks the part of the plane to show; the same view must then go to scatterSvg,
 * writeScatterPng and rasterClickScript, since dots, axes and clicks line up only when they are
 * mapped through one view. With raster set, scatterSvg draws no points itself and refers to the
 * PNG, so the picture and the script have to come with it. Unmeasured points are skipped but keep
 * their place in the list, because page numbers are worked out from the index. Histograms take a
 * separate path, in which histogramSvg counts its values through histBin.
 */
#include "report/plots.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "report/report.h"
#include "report/thumbnail.h"

namespace balancetool {

namespace {

constexpr double pad = plotPad;

std::string num(double v, int decimals = 1) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The link to a picture's entry: the seq-th added (from 1), at `position` in the list.
std::string href(std::size_t seq, std::size_t position) {
  // Taking 1 from seq keeps the last picture of a page on that page: if a page held 100, seq 100
  // would give page 1 and seq 101 page 2. Page 1 needs no file name, as the bare anchor stays in
  // the page that shows the plot.
  const std::size_t page = (seq - 1) / reportPagePictures + 1;
  return (page == 1 ? std::string() : "page" + std::to_string(page) + ".html") + "#p" +
         std::to_string(position);
}

}  // namespace

plotView_t fitView(const std::vector<plotPoint_t>& points) {
  // The limits start inverted, so the first measured point replaces both. This relies on
  // coordinates within -1 .. 1.
  double lo[2] = {1, 1}, hi[2] = {-1, -1};
  bool any = false;
  for (const plotPoint_t& p : points) {
    if (!p.measured) continue;
    const double v[2] = {static_cast<double>(p.x), static_cast<double>(p.y)};
    for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
    any = true;
  }
  plotView_t view;
  if (!any) return view;
  // One span serves both axes, so the wider spread decides. It is enlarged by a fifth and rounded
  // up to a multiple of 0.05: x from 0.1 to 0.4 and y from -0.1 to 0.1 give 0.3 * 1.2 = 0.36, so
  // 0.4. The floor of 0.08 ends up as 0.1 and keeps a single point from giving a span of 0, by
  // which scale() would divide.
  const double span = std::ceil(std::max({hi[0] - lo[0], hi[1] - lo[1], 0.08}) * 1.2 * 20) / 20;
  if (span > 1.5) return view;
  view.span = span;
  // Centres the points, rounds the corner to hundredths for short labels, then pushes the frame
  // back inside -1 .. 1. In the example above x0 is (0.5 - 0.4) / 2 = 0.05 and y0 is -0.2. The
  // clamp's limits are in order because span is at most 1.5 here.
  view.x0 = std::clamp(std::round((lo[0] + hi[0] - span) / 2 * 100) / 100, -1.0, 1 - span);
  view.y0 = std::clamp(std::round((lo[1] + hi[1] - span) / 2 * 100) / 100, -1.0, 1 - span);
  return view;
}

void scatterSvg(html::writer_t& w, const std::vector<plotPoint_t>& points,
                const std::vector<std::string>& names, const plotView_t& view, bool raster) {
  // The page's script plots the pictures a filter keeps in the same frame (data-view).
  char frame[80];
  // Seventeen significant digits let the script read back exactly the same doubles.
  std::snprintf(frame, sizeof frame, "%.17g %.17g %.17g", view.x0, view.y0, view.span);
  const std::string whole = num(plotSide + 2 * pad, 0);
  w.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                 {"id", "scatter"},
                 {"data-view", frame},
                 {"width", whole},
                 {"height", whole},
                 {"viewBox", "0 0 " + whole + " " + whole}});
  const std::string side = num(plotSide);
  // SVG paints in document order, so the picture goes first and the frame, axes and labels stay
  // visible on top of it.
  if (raster)
    w.empty("image", {{"href", "plots/scatter.png"},
                      {"x", num(pad)},
                      {"y", num(pad)},
                      {"width", side},
                      {"height", side}});
  w.empty("rect", {{"x", num(pad)},
                   {"y", num(pad)},
                   {"width", side},
                   {"height", side},
                   {"fill", "none"},
                   {"stroke", "#999"}});
  const auto inView = [&](double v, double from) { return v >= from && v <= from + view.span; };
  const double x1 = view.x0 + view.span, y1 = view.y0 + view.span;
  // An axis is drawn only where zero lies in the frame; a fitted view may leave out one or both.
  if (inView(0, view.y0))
    w.empty("line", {{"x1", num(view.plotX(view.x0))},
                     {"y1", num(view.plotY(0))},
                     {"x2", num(view.plotX(x1))},
                     {"y2", num(view.plotY(0))},
                     {"stroke", "#bbb"}});
  if (inView(0, view.x0))
    w.empty("line", {{"x1", num(view.plotX(0))},
                     {"y1", num(view.plotY(view.y0))},
                     {"x2", num(view.plotX(0))},
                     {"y2", num(view.plotY(y1))},
                     {"stroke", "#bbb"}});
  if (inView(0, view.x0) && inView(0, view.y0))
    w.open("circle", {{"cx", num(view.plotX(0))},
                      {"cy", num(view.plotY(0))},
                      {"r", "5"},
                      {"fill", "none"},
                      {"stroke", "#d00"},
                      {"stroke-width", "1.5"}})
        .element("title", "origin: the middle of the picture")
        .close("circle");
  // The range at the frame's edges: X below it, Y inside it on the left.
  const auto label = [](double v) { return v == 0 ? std::string("0") : num(v, 2); };
  const std::string bottom = num(pad + plotSide + 12), inside = num(pad + 3);
  w.element("text", {{"x", num(pad)}, {"y", bottom}}, label(view.x0))
      .element("text", {{"x", num(pad + plotSide)}, {"y", bottom}, {"text-anchor", "end"}},
               label(x1))
      .element("text", {{"x", inside}, {"y", num(pad + 12)}}, label(y1))
      .element("text", {{"x", inside}, {"y", num(pad + plotSide - 4)}}, label(view.y0));
  if (!view.whole()) {
    // Where the frame lies in the whole range -1 .. 1, in its top right corner.
    constexpr double inset = 60;
    // The inset's 60 pixels stand for a range of 2, so k is 30 pixels a unit. A view with x0 0.05,
    // y0 -0.2 and span 0.4 becomes a 12 pixel square, 31.5 from the inset's left and 24 from its
    // top; y is measured down from 1.
    const double ix = pad + plotSide - inset - 4, iy = pad + 4, k = inset / 2;
    const std::string shown = num(std::max(1.0, view.span * k));
    w.open("g", {{"class", "whole"}})
        .element("title", "the whole range, -1 to 1 on both axes, and the part shown")
        .empty("rect", {{"x", num(ix)},
                        {"y", num(iy)},
                        {"width", num(inset)},
                        {"height", num(inset)},
                        {"fill", "#fff"},
                        {"stroke", "#999"}})
        .empty("rect", {{"x", num(ix + (view.x0 + 1) * k)},
                        {"y", num(iy + (1 - y1) * k)},
                        {"width", shown},
                        {"height", shown},
                        {"fill", "#1857b8"},
                        {"fill-opacity", "0.35"}})
        .close("g");
  }
  // The frame is square, so one number centres both axis names; the Y name is turned about its own
  // anchor point.
  const std::string middle = num(pad + plotSide / 2);
  w.element("text", {{"x", middle}, {"y", num(plotSide + 2 * pad - 6)}, {"text-anchor", "middle"}},
            "X_Balance")
      .element("text",
               {{"x", "12"},
                {"y", middle},
                {"text-anchor", "middle"},
                {"transform", "rotate(-90 12 " + middle + ")"}},
               "Y_Balance");
  if (!raster) {
    // k counts all points and gives the page; m counts only measured ones and picks the name.
    // names therefore needs an entry for each measured point and none for the others.
    for (std::size_t k = 0, m = 0; k < points.size(); ++k) {
      const plotPoint_t& p = points[k];
      if (!p.measured) continue;
      w.open("a", {{"href", href(k + 1, p.position)}, {"data-i", std::to_string(p.position)}})
          .open("circle", {{"class", "p"},
                           {"cx", num(view.plotX(static_cast<double>(p.x)))},
                           {"cy", num(view.plotY(static_cast<double>(p.y)))},
                           {"r", "3.5"}})
          .element("title", names[m++])
          .close("circle")
          .close("a");
    }
  }
  w.close("svg");
}

// Each point a small dot, darker where many fall.
std::string writeScatterPng(const std::string& path, const std::vector<plotPoint_t>& points,
                            const plotView_t& view) {
  const auto side = static_cast<std::uint32_t>(plotSide);
  std::vector<std::uint32_t> hits(std::size_t{side} * side, 0);
  for (const plotPoint_t& p : points) {
    if (!p.measured) continue;
    // The PNG covers the frame without its margin, so the pad that plotX and plotY add is taken
    // off again.
    const auto cx = static_cast<std::int64_t>(view.plotX(static_cast<double>(p.x)) - pad);
    const auto cy = static_cast<std::int64_t>(view.plotY(static_cast<double>(p.y)) - pad);
    for (std::int64_t d = -1; d <= 1; ++d) {
      for (std::int64_t e = -1; e <= 1; ++e) {
        const std::int64_t i = cy + d, j = cx + e;
        // A dot is 3 by 3 pixels and is cut at the border: a point on the right edge has cx 400
        // and marks only column 399.
        if (i >= 0 && j >= 0 && i < side && j < side)
          ++hits[static_cast<std::size_t>(i) * side + static_cast<std::size_t>(j)];
      }
    }
  }
  std::vector<std::uint8_t> rgb(std::size_t{3} * side * side, 255);
  for (std::size_t k = 0; k < hits.size(); ++k) {
    if (hits[k] == 0) continue;
    // 1 - 0.55^n of the point colour, as overlapping translucent points would give.
    const double cover = 1 - std::pow(0.45, static_cast<double>(hits[k]));
    // One hit gives a cover of 0.55 and takes red from 255 to 128; two give 0.7975 and 71. Pixels
    // without hits stay white.
    const std::array<double, 3> c = {0x18, 0x57, 0xb8};
    for (std::size_t ch = 0; ch < 3; ++ch)
      rgb[3 * k + ch] = static_cast<std::uint8_t>(std::lround(255 - cover * (255 - c[ch])));
  }
  return writePng(path, rgb.data(), side, side);
}

// The points as x, y, page, position; the constants from the plot's frame.
void rasterClickScript(html::writer_t& w, const std::vector<plotPoint_t>& points,
                       const plotView_t& view) {
  std::string s = "var scatterPoints=[";
  char buf[80];
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (!points[k].measured) continue;
    // Page and position are stored so that a click builds the same link as href: k here is seq -
    // 1. Four decimals are off by at most 0.00005, or 0.2 pixels at the closest fitted span of
    // 0.1.
    std::snprintf(buf, sizeof buf, "%.4f,%.4f,%zu,%zu,", static_cast<double>(points[k].x),
                  static_cast<double>(points[k].y), k / reportPagePictures + 1, points[k].position);
    s += buf;
  }
  s.pop_back();
  const std::string scale = num(view.scale(), 6), margin = num(pad, 0), left = num(view.x0, 6),
                    top = num(view.y0 + view.span, 6);
  // The browser may show the svg at another size, so the click is first scaled to the drawing's
  // own units. bd holds a squared distance, so only points less than 8 units away count, and the
  // earlier one wins a tie. The brackets around left and top matter: a negative left would
  // otherwise put two minus signs together, which JavaScript reads as a decrement.
  s += "];\n(function(){var sc=document.getElementById('scatter'),p=scatterPoints;"
       "sc.style.cursor='pointer';sc.addEventListener('click',function(e){"
       "var r=sc.getBoundingClientRect(),k=" +
       num(plotSide + 2 * pad, 0) +
       "/r.width,"
       "px=(e.clientX-r.left)*k,py=(e.clientY-r.top)*k,best=-1,bd=64;"
       "for(var i=0;i<p.length;i+=4){var dx=" +
       margin + "+(p[i]-(" + left + "))*" + scale + "-px,dy=" + margin + "+((" + top +
       ")-p[i+1])*" + scale +
       "-py,d=dx*dx+dy*dy;if(d<bd){bd=d;best=i;}}"
       "if(best>=0)location.href=(p[best+2]===1?'':'page'+p[best+2]+'.html')+'#p'+p[best+3];"
       "});})();";
  w.script(s).line();
}

unsigned histBin(double v, double lo, double hi) {
  const double at = (v - lo) / (hi - lo) * histBins;
  // Written as a negation so that NaN lands in the first bar too. Both tests come before the cast,
  // as converting a negative, NaN or too large double to unsigned is undefined.
  if (!(at >= 0)) return 0;
  // A value equal to hi gives exactly histBins and belongs to the last bar. From -1 to 1, 0.25
  // gives 12.5 and so bar 12.
  return at >= histBins ? histBins - 1 : static_cast<unsigned>(at);
}

void histogramSvg(html::writer_t& w, const std::vector<double>& values, const char* name, double lo,
                  double hi, const std::string& key) {
  std::array<std::size_t, histBins> bins{};
  for (const double v : values) ++bins[histBin(v, lo, hi)];
  // At least 1, so that bar heights are not divided by zero when there are no values.
  const std::size_t most = std::max<std::size_t>(1, *std::max_element(bins.begin(), bins.end()));
  const double width = 320, height = 160, left = 36, top = 12, barW = width / histBins;
  // The labels' decimals: as many as the bars' edges need.
  const double step = (hi - lo) / histBins;
  // A step of 0.1 needs one decimal, 0.05 two and 12.75 none. The 1e-9 stops a rounding error in
  // the logarithm from adding a decimal to an exact power of ten.
  const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 6);
  const auto edge = [&](double v) {
    std::string e = num(v, decimals);
    // Text made only of zeros loses its minus sign, so an edge a hair below zero reads 0.0 and not
    // -0.0.
    return e.find_first_not_of("-0.") == std::string::npos ? e.substr(e[0] == '-') : e;
  };
  char range[80];
  std::snprintf(range, sizeof range, "%.17g %.17g", lo, hi);
  const std::string wide = num(left + width + 12, 0), high = num(top + height + 36, 0);
  w.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                 {"class", "hist"},
                 {"data-key", key},
                 {"data-range", range},
                 {"width", wide},
                 {"height", high},
                 {"viewBox", "0 0 " + wide + " " + high}});
  w.empty("rect", {{"x", num(left)},
                   {"y", num(top)},
                   {"width", num(width)},
                   {"height", num(height)},
                   {"fill", "#fff"},
                   {"stroke", "#999"}});
  for (unsigned b = 0; b < histBins; ++b) {
    // The fullest bar takes the whole height and the others their share: half as many values give
    // 80 of 160 pixels. SVG's y grows downwards, so a bar starts at the base line less its height.
    const double bh = height * static_cast<double>(bins[b]) / static_cast<double>(most);
    w.open("rect", {{"class", "bar"},
                    {"x", num(left + b * barW + 1)},
                    {"y", num(top + height - bh)},
                    {"width", num(barW - 2)},
                    {"height", num(bh)},
                    {"fill", "#1857b8"}})
        .element("title", std::string(name) + " " + edge(lo + b * step) + " to " +
                              edge(lo + (b + 1) * step) + ": " + std::to_string(bins[b]))
        .close("rect");
  }
  for (const double t : {0.0, 0.5, 1.0})
    w.element(
        "text",
        {{"x", num(left + t * width)}, {"y", num(top + height + 14)}, {"text-anchor", "middle"}},
        edge(lo + t * (hi - lo)));
  w.element("text",
            {{"class", "most"}, {"x", num(left - 4)}, {"y", num(top + 10)}, {"text-anchor", "end"}},
            std::to_string(most))
      .element("text", {{"x", num(left - 4)}, {"y", num(top + height)}, {"text-anchor", "end"}},
               "0")
      .element(
          "text",
          {{"x", num(left + width / 2)}, {"y", num(top + height + 30)}, {"text-anchor", "middle"}},
          name)
      .close("svg");
}

}  // namespace balancetool
