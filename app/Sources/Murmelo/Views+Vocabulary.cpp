/*
 * Shows the user's words and replacements, followed by project names, in a scrolling list under
 * one entry field. Return adds the typed text as a word, and with the Control modifier it is
 * parsed as a replacement; both go to the app model. When the model reports a change of vocabulary
 * or projects, the page rebuilds the list from it. Rows are painted rectangles, not widgets, so
 * painting, hovering and clicking all rely on what the last relayout stored.
 */
#include <QApplication>
#include <QContextMenuEvent>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <functional>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Texts.h"
#include "Views+Pages.h"

namespace murmelo::views {

namespace {
// Unicode space separators and the tab: what an entry is trimmed of.
bool entrySpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// Tests whole code points, not bytes, so a multi-byte space such as U+00A0 is recognised. The two
// ends move inwards until drop refuses a character or they meet; a text of nothing but dropped
// characters gives an empty string.
std::string trimWith(const std::string& text, const std::function<bool(UChar32)>& drop) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  int32_t b = 0, e = u.length();
  while (b < e && drop(u.char32At(b))) b = u.moveIndex32(b, 1);
  while (e > b) {
    // Steps back a whole code point, so that a surrogate pair at the end is read from its start.
    int32_t prev = u.moveIndex32(e, -1);
    if (!drop(u.char32At(prev))) break;
    e = prev;
  }
  std::string out;
  u.tempSubStringBetween(b, e).toUTF8String(out);
  return out;
}
}  // namespace

std::string trimEntry(const std::string& text) { return trimWith(text, entrySpace); }

// Cuts the text at each arrow, '=' or '>' and drops pieces that trim to nothing. "a => b" gives "a
// ", "" and " b"; the empty middle falls away and two parts remain. "a = b = c" leaves three, so
// there is no result.
std::optional<Replacement> parseReplacement(const std::string& text) {
  const std::string trimmed = trimEntry(text);
  std::vector<std::string> parts;
  std::string current;
  const std::string arrow = "\u2192";
  for (size_t i = 0; i < trimmed.size();) {
    // Going byte by byte does not split a character: in UTF-8 neither '=' nor '>' occurs inside a
    // longer sequence.
    if (trimmed.compare(i, arrow.size(), arrow) == 0) {
      parts.push_back(current);
      current.clear();
      i += arrow.size();
    } else if (trimmed[i] == '=' || trimmed[i] == '>') {
      parts.push_back(current);
      current.clear();
      ++i;
    } else {
      current += trimmed[i++];
    }
  }
  parts.push_back(current);
  std::vector<std::string> kept;
  for (auto& part : parts) {
    // A hyphen is no separator but is trimmed from the ends, so "e-mail" keeps its own. "teh ->
    // the" is cut at '>' into "teh -" and " the"; the second pass takes the hyphen and the third
    // the space it leaves in "teh ".
    std::string p = trimWith(part, entrySpace);
    p = trimWith(p, [](UChar32 c) { return c == '-'; });
    p = trimWith(p, entrySpace);
    if (!p.empty()) kept.push_back(p);
  }
  if (kept.size() != 2) return std::nullopt;
  return Replacement{kept[0], kept[1]};
}

namespace {
constexpr double kRowHeight = 30;
const char* const kReplaceKeys = texts::replaceKeys;
}  // namespace

class VocabularyPage::List : public QWidget {
 public:
  // Without mouse tracking Qt sends move events only while a button is held, and the hover would
  // not follow the pointer.
  explicit List(VocabularyPage& page) : page_(page) { setMouseTracking(true); }

  struct Row {
    // An empty b marks a row with a single text, which is then given the full width.
    std::string a, b;
    // Empty for rows that cannot be removed; painting, tooltip, click and menu each check it
    // before offering removal.
    std::function<void()> remove;
    QRectF rect;
  };
  struct Header {
    QString title, subtitle;
    double y;
  };

  // Lays everything out from top to bottom with a running y and fixes the widget's height to the
  // sum, which gives the scroll area its range. Rows copy both text and geometry, so this has to
  // run again whenever the model's lists or the width change.
  void relayout(double width) {
    rows_.clear();
    headers_.clear();
    AppModel& app = page_.app_;
    const double x = 20, w = width - 40;
    double y = 0;
    const auto header = [&](const char* title, const char* subtitle, double above) {
      y += above;
      headers_.push_back({title, subtitle, y});
      y += QFontMetricsF(Theme::caps()).height() + 6;
    };
    header("WORDS", "Spelled exactly as you write them here", 0);
    for (const auto& word : app.vocabulary().words) {
      // The callback holds its own copy of the word, since it runs long after the loop's reference
      // has gone.
      rows_.push_back({word, "", [&app, word] { app.removeWord(word); }, QRectF(x, y, w, kRowHeight)});
      y += kRowHeight;
    }
    header("REPLACEMENTS", "Applied automatically to every dictation", 18);
    for (const auto& r : app.vocabulary().replacements) {
      rows_.push_back({r.from, r.to, [&app, r] { app.removeReplacement(r); }, QRectF(x, y, w, kRowHeight)});
      y += kRowHeight;
    }
    if (!app.projects().empty()) {
      header("YOUR PROJECTS", "Spelled as Atelio names them", 18);
      for (const auto& name : app.projects()) {
        rows_.push_back({name, "", {}, QRectF(x, y, w, kRowHeight)});
        y += kRowHeight;
      }
    }
    y += 16;
    setFixedHeight(static_cast<int>(std::ceil(y)));
    // An index still in range is kept and marks whichever row now stands at that place.
    if (hovered_ >= static_cast<int>(rows_.size())) hovered_ = -1;
  }

  // The one source for the button's place, used for drawing, tooltip and click alike. With a list
  // 500 wide, a row ends at 480 and the button spans 456 to 472.
  QRectF removeRect(const Row& r) const {
    return {r.rect.right() - 8 - 16, r.rect.center().y() - 8, 16, 16};
  }

  const std::vector<Row>& rows() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (const auto& h : headers_) {
      Theme::TextBlock t(h.title, {Theme::caps(), Theme::faint(), 0.8});
      t.draw(p, {20 + 6, h.y});
      Theme::TextBlock s(h.subtitle, {Theme::font(11), Theme::mute()});
      s.draw(p, {20 + 6 + t.size().width() + 8, h.y + (t.size().height() - s.size().height()) / 2});
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      const bool hover = static_cast<int>(i) == hovered_;
      if (hover)
        Theme::fillAndOutline(p, Theme::continuousRect(r.rect, 8), Theme::raised(), Qt::transparent, 0);
      p.fillRect(QRectF(r.rect.left() + 8, r.rect.bottom() - Theme::hairline, r.rect.width() - 16, Theme::hairline),
                 Theme::rule());
      const double mid = r.rect.center().y();
      double x = r.rect.left() + 8;
      // Takes off the 8 inset on both sides, the 16 of the remove button and a gap of 8 before it.
      const double available = r.rect.width() - 16 - 8 - 16;
      QFontMetricsF body(Theme::body());
      const auto elided = [&](const std::string& text, const QFont& f, double width) {
        return QFontMetricsF(f).elidedText(QString::fromStdString(text), Qt::ElideRight, width);
      };
      p.setPen(Theme::text());
      p.setFont(Theme::body());
      if (!r.b.empty()) {
        p.drawText(QRectF(x, r.rect.top(), 210, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   elided(r.a, Theme::body(), 210));
        x += 210 + 8;
        Theme::drawGlyph(p, "arrow.right", {x + 5, mid}, 10, Theme::faint(), QFont::DemiBold);
        x += 10 + 8;
        const QFont medium = Theme::font(13.5, QFont::Medium);
        p.setFont(medium);
        p.setPen(Theme::text());
        // The floor of 10 keeps the width positive on narrow lists: at a list width of 100 the row
        // ends at 80, while this column starts at 264.
        p.drawText(QRectF(x, r.rect.top(), std::max(10.0, r.rect.right() - 8 - 16 - 8 - x), kRowHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, elided(r.b, medium, std::max(10.0, r.rect.right() - 32 - x)));
      } else {
        p.drawText(QRectF(x, r.rect.top(), available, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   elided(r.a, Theme::body(), available));
      }
      if (r.remove && hover) Theme::drawGlyph(p, "minus.circle.fill", removeRect(r).center(), 13.5, Theme::mute());
      (void)body;
    }
  }

  // Gives -1 over headers and gaps. QRectF::contains counts the edges, so on the line shared by
  // two rows the upper one wins.
  int rowAt(QPointF pos) const {
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].rect.contains(pos)) return static_cast<int>(i);
    return -1;
  }

  void mouseMoveEvent(QMouseEvent* e) override {
    const int row = rowAt(e->position());
    if (row != hovered_) {
      hovered_ = row;
      update();
    }
    if (row >= 0 && rows_[static_cast<size_t>(row)].remove &&
        removeRect(rows_[static_cast<size_t>(row)]).contains(e->position()))
      QToolTip::showText(e->globalPosition().toPoint(), "Remove", this);
  }
  void leaveEvent(QEvent*) override {
    hovered_ = -1;
    update();
  }
  void mousePressEvent(QMouseEvent* e) override {
    const int row = rowAt(e->position());
    if (row < 0) return;
    const Row& r = rows_[static_cast<size_t>(row)];
    if (r.remove && removeRect(r).contains(e->position())) {
      // Copied before the call, because the removal may lead to a relayout that clears rows_ and
      // would destroy the function while it runs.
      auto remove = r.remove;
      remove();
    }
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    const int row = rowAt(e->pos());
    if (row < 0 || !rows_[static_cast<size_t>(row)].remove) return;
    // The menu runs its own event loop, during which the rows may be rebuilt, so the action keeps
    // a copy rather than a reference into rows_.
    auto remove = rows_[static_cast<size_t>(row)].remove;
    QMenu menu;
    menu.addAction("Remove", [remove] { remove(); });
    menu.exec(e->globalPos());
  }

 private:
  VocabularyPage& page_;
  std::vector<Row> rows_;
  std::vector<Header> headers_;
  // Index into rows_, or -1 when the pointer is over no row.
  int hovered_ = -1;
};

VocabularyPage::VocabularyPage(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  entry_ = new QLineEdit(this);
  entry_->setFrame(false);
  entry_->setFont(Theme::body());
  QPalette palette = entry_->palette();
  // The field's own background stays clear because paintEvent draws the rounded box behind it.
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, Theme::text());
  palette.setColor(QPalette::PlaceholderText, Theme::faint());
  entry_->setPalette(palette);
  entry_->setPlaceholderText("Add a word, or type \u201cfrom \u2192 to\u201d to replace\u2026");
  // Lets the page see Return before the line edit handles it.
  entry_->installEventFilter(this);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet("background: transparent;");
  list_ = new List(*this);
  scroll_->setWidget(list_);
  sub_ = app_.subscribe([this](const char* field) {
    const std::string f = field;
    if (f == fields::vocabulary || f == fields::projects) rebuild();
  });
}

VocabularyPage::~VocabularyPage() = default;

bool VocabularyPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == entry_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      add((key->modifiers() & Qt::ControlModifier) != 0);
      // Returning true keeps the key from reaching the line edit.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Only the flag decides what is added: without it, even a text with an arrow in it becomes a word.
void VocabularyPage::add(bool replace) {
  const std::string typed = entry_->text().toStdString();
  const std::string trimmed = trimEntry(typed);
  if (trimmed.empty()) return;
  if (!replace) {
    app_.addWord(trimmed);
    entry_->clear();
    return;
  }
  auto r = parseReplacement(trimmed);
  if (!r) return;  // kept in the field for mending
  app_.addReplacement(*r);
  entry_->clear();
}

void VocabularyPage::hideEvent(QHideEvent* e) {
  // The page starts with an empty entry and at the top each time it is
  // shown: a half-typed word does not wait behind another page or a closed
  // window. A minimised window keeps both.
  if (!e->spontaneous()) {
    entry_->clear();
    scroll_->verticalScrollBar()->setValue(0);
  }
  QWidget::hideEvent(e);
}

void VocabularyPage::rebuild() {
  // The floor of 100 leaves rows 60 wide after the margins relayout takes off, even before the
  // page has a real size.
  list_->setFixedWidth(std::max(100, width()));
  list_->relayout(std::max(100, width()));
  list_->update();
}

void VocabularyPage::resizeEvent(QResizeEvent*) {
  const QFontMetricsF small(Theme::small());
  // Must add up the same words, keys and gaps that paintEvent draws, or the field would run under
  // the hints or stop short of them.
  const double hints = small.horizontalAdvance("Add") + 5 + Theme::Kbd::size("\u23ce").width() + 10 +
                       small.horizontalAdvance("Replace") + 5 + Theme::Kbd::size(kReplaceKeys).width();
  entry_->setGeometry(20 + 12, 16 + 8, static_cast<int>(width() - 40 - 24 - hints - 10), 22);
  scroll_->setGeometry(0, 16 + 38 + 12, width(), std::max(0, height() - (16 + 38 + 12)));
  rebuild();
}

void VocabularyPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(20, 16, width() - 40, 38);
  Theme::fillAndOutline(p, Theme::continuousRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 11), Theme::well(), Theme::line(),
                        1);
  // The hints, right to left.
  double x = box.right() - 12;
  const double mid = box.center().y();
  // Each call moves x left past the key, the word and a gap of 10, so the hint drawn first ends up
  // rightmost.
  const auto hint = [&](const QString& word, const QString& key) {
    const QSizeF k = Theme::Kbd::size(key);
    x -= k.width();
    Theme::Kbd::draw(p, {x, mid - k.height() / 2}, key);
    Theme::TextBlock t(word, {Theme::small(), Theme::mute()});
    x -= 5 + t.size().width();
    t.draw(p, {x, mid - t.size().height() / 2});
    x -= 10;
  };
  hint("Replace", kReplaceKeys);
  hint("Add", "\u23ce");
}

std::vector<VocabularyPage::RowInfo> VocabularyPage::rows() const {
  std::vector<RowInfo> out;
  for (const auto& r : list_->rows()) out.push_back({r.a, r.b, static_cast<bool>(r.remove), r.rect});
  return out;
}

void VocabularyPage::removeRow(size_t index) {
  // Works on a copy of the rows, so the callback survives a rebuild it sets off. An index past the
  // end or a row without a callback does nothing.
  auto rows = list_->rows();
  if (index < rows.size() && rows[index].remove) rows[index].remove();
}

}  // namespace murmelo::views
