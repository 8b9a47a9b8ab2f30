#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <chrono>
#include <thread>

#include "Murmelo/Recorder.h"
#include "Murmelo/Setup.h"
#include "Support/AppModel/Rig.h"
#include "Support/Environment.h"
#include "Support/QtApp.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

using namespace murmelo;
using namespace murmelo::setup;
using namespace testing_support;
using namespace testing_support::appmodel;


// Without a replacement the picker lists what the sound server has: the
// environment's sine source is its default input.
TEST(SetupPulse, PickerListsTheServersInputs) {
  requireDisplay();
  requirePulse();
  qtApp();
  Rig rig;
  struct Main {
    explicit Main(platform::MainQueue& q) { platform::setMainQueue(&q); }
    ~Main() { platform::setMainQueue(nullptr); }
  } main(rig.queue);
  AppModel& model = rig.make(nullptr, false, {}, "http://127.0.0.1:9/none");
  model.setSetupStep(2);
  SetupView view(model, [] {}, [] {});
  auto* page = dynamic_cast<MicTestPage*>(view.page());
  ASSERT_TRUE(page);

  // The page may be made before the server has answered: it follows the list once it has.
  const auto began = std::chrono::steady_clock::now();
  while (mic::defaultName() == "none" && std::chrono::steady_clock::now() - began < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.queue.runReady();
  const auto inputs = mic::all();
  const std::string name = mic::defaultName();
  ASSERT_FALSE(inputs.empty());
  ASSERT_NE(name, "none");
  EXPECT_EQ(page->inputTitle(), "System default (" + name + ")");
  page->fillMenu();
  const auto actions = page->menu()->actions();
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(inputs.size() + 1));
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(actions[static_cast<int>(i) + 1]->text().toStdString(), inputs[i].name);

  // Choosing the sine source names it.
  const auto sine = std::find_if(inputs.begin(), inputs.end(), [](const Mic& m) { return m.uid == "murmelo_sine"; });
  ASSERT_NE(sine, inputs.end());
  actions[static_cast<int>(sine - inputs.begin()) + 1]->trigger();
  EXPECT_EQ(model.micUID(), std::optional<std::string>("murmelo_sine"));
  EXPECT_EQ(page->inputTitle(), sine->name);
}
