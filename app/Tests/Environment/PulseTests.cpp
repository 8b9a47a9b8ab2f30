/*
 * Records one second of mono float audio from PulseAudio's default source, then judges its second
 * half by RMS level and by counting sign changes.
 */
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <vector>

#include "Support/Environment.h"

TEST(Environment, ASecondOfTheSineSourceIsRecorded) {
  testing_support::requirePulse();
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 16000, 1};
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "voxaro-tests", PA_STREAM_RECORD, nullptr, "environment check", &format, nullptr,
                               nullptr, &error);
  ASSERT_NE(s, nullptr) << pa_strerror(error);
  std::vector<float> second(16000);
  ASSERT_GE(pa_simple_read(s, second.data(), second.size() * sizeof(float), &error), 0) << pa_strerror(error);
  pa_simple_free(s);
  // The last half second, after any start-up silence: a steady tone.
  double sum = 0;
  int crossings = 0;
  // Starting at 8000 also keeps second[i - 1] in range on the first pass.
  for (size_t i = 8000; i < second.size(); ++i) {
    sum += second[i] * second[i];
    if ((second[i - 1] < 0) != (second[i] < 0)) ++crossings;
  }
  const double rms = std::sqrt(sum / 8000);
  EXPECT_GT(rms, 0.01) << "the default source is the sine source";
  // Over half a second the count equals the frequency in hertz, so 410 to 470 Hz passes.
  EXPECT_NEAR(crossings, 440, 30) << "about 440 Hz: two crossings per period over half a second";
}
