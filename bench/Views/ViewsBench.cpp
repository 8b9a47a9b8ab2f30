// The settings window as the user drives it, over a real history of 500
// dictations: one search keystroke (the query, the history search, the
// list's layout and the paint that follow), and one download tick while the
// window is open. Each must fit well inside a frame (4 ms) on one core.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Murmelo/Views.h"
#include "Platform/Format.h"
#include "Support/AppModel/Rig.h"

using namespace murmelo;
using namespace testing_support::appmodel;

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "views-bench";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* a = new QApplication(argc, argv);
  return *a;
}

// 500 dictations a minute apart over two days, of one to seven lines.
struct Window {
  Window() {
    app();
    {
      History h(rig.dir / "history.sqlite");
      std::vector<Dictation> rows;
      const Date start = *platform::format::parseIso8601("2026-03-01T09:00:00Z");
      for (int i = 0; i < 500; ++i) {
        Dictation d;
        d.at = start + std::chrono::minutes(5 * i);
        d.text = "take " + std::to_string(i) + ": and so the words go on";
        for (int k = 0; k < i % 7; ++k) d.text += ", and on, and on again across the line to the end";
        d.app = "Notes";
        d.talk = 2.5;
        d.wait = 0.07;
        rows.push_back(d);
      }
      h.addAll(rows);
    }
    rig.catalogue.offer = {VoiceModel::cohere4, VoiceModel::cohere8};
    model = &rig.make(nullptr, false, {}, "http://127.0.0.1:9/none");
    model->refreshHistory();
    view = std::make_unique<views::SettingsView>(*model, views::PageServices{});
    view->show();
    settle();
  }
  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  void type(int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(view->searchField(), &press);
    settle();
  }

  Rig rig;
  AppModel* model = nullptr;
  std::unique_ptr<views::SettingsView> view;
};

// Every result matches "an" and "and": each keystroke re-marks 500 rows.
void SearchKeystroke(benchmark::State& state) {
  Window w;
  w.type(Qt::Key_A, "a");
  w.type(Qt::Key_N, "n");
  bool longer = true;
  for (auto _ : state) {
    if (longer)
      w.type(Qt::Key_D, "d");
    else
      w.type(Qt::Key_Backspace, "");
    longer = !longer;
  }
  state.counters["results"] = static_cast<double>(w.model->results().size());
}
BENCHMARK(SearchKeystroke)->Unit(benchmark::kMillisecond);

// The same keystroke's share outside the window: the query, the history
// search and the notices, with the window closed.
void SearchKeystrokeWindowClosed(benchmark::State& state) {
  Window w;
  w.view->hide();
  w.model->setQuery("an");
  bool longer = true;
  for (auto _ : state) {
    w.model->setQuery(longer ? "and" : "an");
    Window::settle();
    longer = !longer;
  }
}
BENCHMARK(SearchKeystrokeWindowClosed)->Unit(benchmark::kMillisecond);

// A running download publishes its progress every 0.3 s; arg 0 shows the
// History page, arg 1 the Models page that draws the progress.
void DownloadTick(benchmark::State& state) {
  Window w;
  if (state.range(0) == 1) w.model->setPage(Page::models);
  w.model->pick(VoiceModel::cohere8);
  Window::settle();
  for (auto _ : state) {
    w.rig.queue.advance(0.3);
    Window::settle();
  }
  state.counters["results"] = static_cast<double>(w.model->results().size());
}
BENCHMARK(DownloadTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
