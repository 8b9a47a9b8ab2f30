// Carries a wave plan out with QPainter on an image: transparency layers are
// images of their own, additive blending is Qt's Plus mode, and the glow
// stroke is blurred in a scratch image before it is added.
#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <cstring>
#include <memory>
#include <vector>

#include "Theme.h"
#include "Wave.h"

namespace murmelo {

namespace {

QColor color(const Rgba& c) {
  const auto f = [](double v) { return static_cast<float>(v < 0 ? 0 : (v > 1 ? 1 : v)); };
  return QColor::fromRgbF(f(c.r), f(c.g), f(c.b), f(c.a));
}

QBrush brush(const Paint& p) {
  if (p.kind == Paint::solid) return QBrush(color(p.color));
  QGradientStops stops;
  for (const auto& s : p.stops) stops.append({std::clamp(s.at, 0.0, 1.0), color(s.color)});
  if (p.kind == Paint::radial) {
    // Stops run from radius r0 to r1 around the centre; inside r0 the first stop holds.
    const double r1 = std::max(p.r1, p.r0 + 1e-6);
    QRadialGradient g(p.center, r1, p.center, std::max(p.r0, 0.0));
    g.setStops(stops);
    return QBrush(g);
  }
  QLinearGradient g(p.from, p.to);
  g.setStops(stops);
  return QBrush(g);
}

QFont fontFor(const DrawOp& o, const QPaintDevice* device) {
  return Theme::font(o.points, static_cast<QFont::Weight>(o.weight), device);
}

// Layer and mask images of the last frames, kept for the next: a frame needs
// the same few sizes every time, and fresh images of this size cost a
// mapping and page faults each. Main thread only, like all drawing here.
std::vector<QImage>& spares() {
  thread_local std::vector<QImage> pool;
  return pool;
}

QImage blank(const QImage& like) {
  auto& pool = spares();
  QImage img;
  for (auto it = pool.begin(); it != pool.end(); ++it)
    if (it->size() == like.size()) {
      img = std::move(*it);
      pool.erase(it);
      break;
    }
  if (img.isNull()) img = QImage(like.size(), QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(like.devicePixelRatio());
  // Cleared by hand: QImage::fill hands images of this size to worker threads.
  if (!img.isNull()) std::memset(img.bits(), 0, static_cast<size_t>(img.sizeInBytes()));
  return img;
}

void giveBack(QImage&& img) {
  auto& pool = spares();
  if (img.isNull() || !img.isDetached()) return;
  if (pool.size() >= 6) pool.erase(pool.begin());
  pool.push_back(std::move(img));
}

struct Layer {
  QImage image;
  std::unique_ptr<QPainter> painter;
  double opacity = 1;
  std::optional<QPainterPath> mask;
};

void begin(Layer& l) {
  l.painter = std::make_unique<QPainter>(&l.image);
  l.painter->setRenderHint(QPainter::Antialiasing);
  l.painter->setRenderHint(QPainter::TextAntialiasing);
}

QPainterPath strokePath(const DrawOp& o) {
  QPainterPath path;
  for (const auto& line : o.lines) {
    if (line.empty()) continue;
    path.moveTo(line[0]);
    for (size_t k = 1; k < line.size(); ++k) path.lineTo(line[k]);
  }
  return path;
}

void draw(QPainter& p, const DrawOp& o, const QImage& like) {
  // Opacity and blending are set per operation; only the operations that
  // change more of the painter's state save and restore it.
  p.setOpacity(std::clamp(o.opacity, 0.0, 1.0));
  p.setCompositionMode(o.blend == Blend::plus ? QPainter::CompositionMode_Plus : QPainter::CompositionMode_SourceOver);
  switch (o.kind) {
    case DrawOp::fillRect:
      if (o.paint.kind == Paint::solid) p.fillRect(o.rect, color(o.paint.color));
      else p.fillRect(o.rect, brush(o.paint));
      break;
    case DrawOp::fillRounded:
      p.fillPath(Theme::continuousRect(o.rect, o.radius), brush(o.paint));
      break;
    case DrawOp::strokeRounded: {
      QPen pen(brush(o.paint), o.width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
      pen.setMiterLimit(10);
      p.strokePath(Theme::continuousRect(o.rect, o.radius), pen);
      break;
    }
    case DrawOp::fillEllipse:
      p.save();
      p.setPen(Qt::NoPen);
      p.setBrush(brush(o.paint));
      p.drawEllipse(o.rect);
      p.restore();
      break;
    case DrawOp::text: {
      p.save();
      const QFont f = fontFor(o, p.device());
      const QFontMetricsF fm(f);
      p.setFont(f);
      p.setPen(QPen(brush(o.paint), 1));
      const double baseline = o.rect.top() + (fm.ascent() - fm.descent()) / 2;
      p.drawText(QPointF(o.rect.left(), baseline), QString::fromStdString(o.label));
      p.restore();
      break;
    }
    case DrawOp::strokeLines: {
      QPen pen(brush(o.paint), o.width, Qt::SolidLine, o.roundCaps ? Qt::RoundCap : Qt::FlatCap,
               o.roundCaps ? Qt::RoundJoin : Qt::MiterJoin);
      pen.setMiterLimit(10);
      const QPainterPath path = strokePath(o);
      if (path.isEmpty()) break;
      if (o.blur > 0) {
        // Blurred in a scratch image just large enough for the stroke and its spread.
        const double dpr = like.devicePixelRatio();
        const double spread = o.width / 2 + 3 * o.blur + 1;
        const QRectF box = o.transform.mapRect(path.boundingRect()).adjusted(-spread, -spread, spread, spread);
        const QRect px = QRectF(box.topLeft() * dpr, box.size() * dpr).toAlignedRect().intersected(like.rect());
        if (px.isEmpty()) break;
        QImage scratch(px.size(), QImage::Format_ARGB32_Premultiplied);
        std::memset(scratch.bits(), 0, static_cast<size_t>(scratch.sizeInBytes()));
        {
          QPainter s(&scratch);
          s.setRenderHint(QPainter::Antialiasing);
          s.translate(-px.left(), -px.top());
          s.scale(dpr, dpr);
          s.setTransform(o.transform, true);
          s.strokePath(path, pen);
        }
        Theme::blur(scratch, o.blur * dpr);
        scratch.setDevicePixelRatio(dpr);
        p.drawImage(QPointF(px.left() / dpr, px.top() / dpr), scratch);
      } else {
        p.save();
        p.setTransform(o.transform, true);
        p.strokePath(path, pen);
        p.restore();
      }
      break;
    }
    case DrawOp::beginLayer:
    case DrawOp::endLayer:
    case DrawOp::maskLayer:
      break;
  }
}

}  // namespace

void paintPlan(const WavePlan& plan, QImage& target) {
  if (target.isNull()) return;
  if (target.format() != QImage::Format_ARGB32_Premultiplied) {
    const double dpr = target.devicePixelRatio();
    target = target.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(dpr);
  }
  // Layers stay where they are made: their painters point at their images.
  std::vector<std::unique_ptr<Layer>> stack;
  stack.push_back(std::make_unique<Layer>());
  {
    Layer& root = *stack.back();
    root.painter = std::make_unique<QPainter>(&target);
    root.painter->setRenderHint(QPainter::Antialiasing);
    root.painter->setRenderHint(QPainter::TextAntialiasing);
  }
  const auto finish = [&] {
    std::unique_ptr<Layer> owned = std::move(stack.back());
    stack.pop_back();
    Layer& top = *owned;
    if (top.mask) {
      // Only what lies inside the rounded shape stays, its edge antialiased.
      QImage shape = blank(top.image);
      {
        QPainter m(&shape);
        m.setRenderHint(QPainter::Antialiasing);
        m.fillPath(*top.mask, Qt::black);
      }
      top.painter->setOpacity(1);
      top.painter->setCompositionMode(QPainter::CompositionMode_DestinationIn);
      top.painter->drawImage(QPointF(0, 0), shape);
      giveBack(std::move(shape));
    }
    top.painter->end();
    QPainter& below = *stack.back()->painter;
    below.save();
    below.setCompositionMode(QPainter::CompositionMode_SourceOver);
    below.setOpacity(std::clamp(top.opacity, 0.0, 1.0));
    below.drawImage(QPointF(0, 0), top.image);
    below.restore();
    giveBack(std::move(top.image));
  };
  for (const DrawOp& o : plan) {
    switch (o.kind) {
      case DrawOp::beginLayer: {
        stack.push_back(std::make_unique<Layer>());
        Layer& l = *stack.back();
        l.image = blank(target);
        l.opacity = o.opacity;
        begin(l);
        break;
      }
      case DrawOp::endLayer:
        if (stack.size() > 1) finish();
        break;
      case DrawOp::maskLayer:
        if (stack.size() > 1) stack.back()->mask = Theme::continuousRect(o.rect, o.radius);
        break;
      default:
        draw(*stack.back()->painter, o, target);
    }
  }
  while (stack.size() > 1) finish();
  stack.back()->painter->end();
}

TextMeasure themeMeasure() {
  TextMeasure m;
  m.width = [](const std::string& text, double pts, int weight) {
    return QFontMetricsF(Theme::font(pts, static_cast<QFont::Weight>(weight))).horizontalAdvance(QString::fromStdString(text));
  };
  m.height = [](double pts, int weight) {
    return QFontMetricsF(Theme::font(pts, static_cast<QFont::Weight>(weight))).height();
  };
  return m;
}

}  // namespace murmelo
