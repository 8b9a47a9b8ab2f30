/*
 * Renders the talk window's animation to numbered PNG files, stepping the model through film time
 * at 60 frames a second instead of following the clock. run() turns the audio into one level and
 * one spectrum per chunk, puts the model in its opening state and queues frame 0. Each frame()
 * call saves the picture the model already shows, sets up the next one and queues itself again,
 * until end() reports the outcome. The queued calls share one Run through a shared_ptr, which
 * keeps it alive between frames.
 */
#include "Film.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Platform/Files.h"
#include "Platform/Format.h"
#include "Platform/MainQueue.h"
#include "Wave+Talk.h"

namespace murmelo::Film {

namespace {

constexpr double recordingEnd = 6.05;
// Sound moves the wave only within this span, which closes shortly before the recording phase
// does, so its last moments are silent.
constexpr double levelStart = 0.4, levelEnd = 6.0;
// Real seconds between frames on the queue; film time advances by 1/60 whatever this is.
constexpr double frameDelay = 0.03;

double resultLength(bool failed) { return failed ? 1.4 : 0.6; }

struct Run {
  Setup setup;
  Audio audio;
  int64_t total = 0;
  std::unique_ptr<RecordingView> renderer;
  bool ended = false;
  int64_t missing = 0;       // frames that could not be encoded or written
  std::string firstMissing;  // the first of them, and why
};

// Only the first call has an effect, so `exit` runs at most once, after the message has gone out.
void end(const std::shared_ptr<Run>& run, int status, const std::string& message = {}) {
  if (run->ended) return;
  run->ended = true;
  if (!message.empty()) {
    if (run->setup.complain) run->setup.complain(message);
    else std::fprintf(stderr, "%s\n", message.c_str());
  }
  if (run->setup.exit) run->setup.exit(status);
}

// Saves frame i before touching the model: the state for i was set by the previous call, or by
// run() for frame 0. Changing the model earlier would shift the film by one frame.
void frame(const std::shared_ptr<Run>& run, int64_t i) {
  if (run->ended) return;
  Setup& s = run->setup;

  // 1. The current picture, as PNG.
  QImage picture;
  // A renderer exists only when run() accepted the scale, so the dereference is sound.
  if (run->renderer) {
    picture = run->renderer->snapshot(*s.scale);
  } else if (s.panel && !s.panel->size().isEmpty()) {
    // The panel's views over a clear bitmap, without the window's own
    // background: the same picture with or without a compositor.
    const double dpr = s.panel->devicePixelRatioF();
    picture = QImage(s.panel->size() * dpr, QImage::Format_ARGB32_Premultiplied);
    if (!picture.isNull()) {
      picture.setDevicePixelRatio(dpr);
      picture.fill(Qt::transparent);
      s.panel->ensurePolished();
      s.panel->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    }
  }
  if (picture.isNull()) return end(run, 1, "voxaro: the talk window gave no picture for frame " + std::to_string(i));

  char name[32];
  std::snprintf(name, sizeof name, "frame-%04lld.png", static_cast<long long>(i));
  const auto file = s.request.directory / name;
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A failed save may leave partial bytes; clearing them makes the empty check below catch it.
    if (!picture.save(&buffer, "PNG")) bytes.clear();
  }
  // A frame that cannot be encoded or written is left out: the film goes on
  // and says at its end which frames are missing.
  std::string error = bytes.isEmpty() ? std::string("couldn't encode it as PNG")
                                      : platform::writeDirectly(file, std::string_view(bytes.constData(),
                                                                                       static_cast<size_t>(bytes.size())));
  // The count rises on every failure, but only the first one stores its text.
  if (!error.empty() && run->missing++ == 0) run->firstMissing = file.string() + ": " + error;

  // 2. The last frame ends the run.
  if (i + 1 >= run->total) {
    // Missing frames change the message, not the status, which stays 0.
    if (run->missing == 0) return end(run, 0);
    return end(run, 0,
               "voxaro: the film is missing " + std::to_string(run->missing) + " of " + std::to_string(run->total) +
                   " frames; the first, " + run->firstMissing);
  }

  // 3-6. The state the next frame shows.
  const double t = static_cast<double>(i + 1) / 60.0;
  const TalkPhase phase = phaseAt(t, s.request.writing, s.request.failed);
  s.model->setFilmTime(t);
  if (s.model->phase() != phase) s.model->setPhase(phase);
  bool set = false;
  if (t >= levelStart && t < levelEnd) {
    // Film time becomes a sample position, then a chunk: t = 1.0 is sample 9600, so k is 9600 /
    // chunkSize rounded down.
    const auto k = static_cast<size_t>(static_cast<int64_t>((t - levelStart) * 16000) / static_cast<int64_t>(chunkSize));
    if (k < run->audio.levels.size()) {
      s.model->setLevel(run->audio.levels[k]);
      s.model->setSpectrum(run->audio.spectra[k]);
      set = true;
    }
  }
  // Outside the span, or past the end of a short take, the wave is zeroed so that the last chunk's
  // values don't linger.
  if (!set) {
    s.model->setLevel(0);
    s.model->setSpectrum(std::vector<float>(WaveMotion::bandCount, 0.0f));
  }

  // 7.
  s.queue->after(frameDelay, [run, i] { frame(run, i + 1); });
}

}  // namespace

std::optional<double> scale(const char* value) {
  if (!value) return std::nullopt;
  auto v = platform::format::decimalNumber(value);
  // Written as a negation so that NaN is refused along with zero and negatives.
  if (!v || !(*v > 0)) return std::nullopt;
  return std::min(*v, maxScale);
}

// The closing 0.65 seconds are idle time after the result. With writing = 1.01 and no failure,
// 8.31 s * 60 = 498.6 gives 498 frames, if maxFrames allows. The limits are tested before the
// cast, since converting an out-of-range double is undefined.
int64_t frameCount(double writing, bool failed) {
  const double total = ((writing + recordingEnd) + resultLength(failed) + 0.65) * 60;
  if (!std::isfinite(total) || total < 1) return 0;
  if (total >= static_cast<double>(maxFrames)) return maxFrames;
  return static_cast<int64_t>(total);
}

// Each phase includes its start and excludes its end. With writing = 2 and a failure: recording to
// 6.05, working to 8.05, failed to 9.45, then idle.
TalkPhase phaseAt(double t, double writing, bool failed) {
  const double workingEnd = writing + recordingEnd;
  const double resultEnd = workingEnd + resultLength(failed);
  if (t < recordingEnd) return TalkPhase::recording;
  if (t < workingEnd) return TalkPhase::working;
  if (t < resultEnd) return failed ? TalkPhase::failed : TalkPhase::pasted;
  return TalkPhase::idle;
}

float level(const float* samples, size_t count) {
  if (count == 0) return 0;
  float sum = 0;
  for (size_t k = 0; k < count; ++k) sum += samples[k] * samples[k];
  const float rms = std::sqrt(sum / static_cast<float>(count));
  // An RMS of 0.05 gives 0.6; from about 0.083 the level stays at 1.
  const float v = rms * 12;
  return std::isfinite(v) ? std::min(v, 1.0f) : 0.0f;
}

// Both lists grow together, one entry per chunk, which lets frame() check k against the levels
// alone. The last chunk may be shorter.
Audio prepare(const std::vector<float>& samples, const Analyze& analyze) {
  Audio audio;
  for (size_t at = 0; at < samples.size(); at += chunkSize) {
    const size_t n = std::min(chunkSize, samples.size() - at);
    audio.levels.push_back(level(samples.data() + at, n));
    std::vector<float> bands = analyze ? analyze(samples.data() + at, n) : std::vector<float>();
    // Pads or cuts to the model's band count; without an analyser this yields all zeros.
    bands.resize(WaveMotion::bandCount, 0.0f);
    audio.spectra.push_back(std::move(bands));
  }
  return audio;
}

void run(Setup setup) {
  auto state = std::make_shared<Run>();
  state->setup = std::move(setup);
  Setup& s = state->setup;
  if (!s.queue) s.queue = &platform::mainQueue();
  if (!std::isfinite(s.request.writing)) s.request.writing = defaultWriting;

  // 1. An error is not reported here: the first frame that cannot be written is.
  platform::makeDirectories(s.request.directory);

  // 2-3.
  // A file that cannot be decoded films silence; so does a decoder or an
  // analyser that fails outright.
  try {
    std::vector<float> samples;
    if (s.decode)
      if (auto decoded = s.decode(s.request.audio)) samples = std::move(*decoded);
    const Analyze analyze = s.analyzer ? s.analyzer() : Analyze();
    state->audio = prepare(samples, analyze);
  } catch (const std::exception&) {
    state->audio = {};
  }

  // 4-6.
  state->total = frameCount(s.request.writing, s.request.failed);
  // The scale is limited again here because a Setup need not have got it from scale().
  if (s.scale && std::isfinite(*s.scale) && *s.scale > 0 && s.model) {
    s.scale = std::min(*s.scale, maxScale);
    state->renderer = std::make_unique<RecordingView>(*s.model);
  } else {
    s.scale.reset();
  }
  // Tested before the missing window, so an empty film ends with status 0 even without one. Both
  // early ends are posted, like the frames, instead of calling `exit` from inside run().
  if (state->total < 1) {
    s.queue->post([state] { end(state, 0); });
    return;
  }
  if (!s.model || (!state->renderer && !s.panel)) {
    s.queue->post([state] { end(state, 1, "voxaro: the film has no talk window to render"); });
    return;
  }

  // 7-8.
  s.model->setFilmTime(0.0);
  if (s.model->phase() != TalkPhase::recording) s.model->setPhase(TalkPhase::recording);
  s.model->setLevel(0);
  s.model->setSpectrum(std::vector<float>(WaveMotion::bandCount, 0.0f));
  s.queue->after(frameDelay, [state] { frame(state, 0); });
}

}  // namespace murmelo::Film
