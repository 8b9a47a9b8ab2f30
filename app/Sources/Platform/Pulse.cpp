/*
 * Lists audio sources, records one source as mono float samples and plays short 16-bit sounds, all
 * through a PulseAudio server. Each use has its own threaded main loop: callbacks run on that
 * loop's thread with its lock held, so other threads take the lock before they touch a context or
 * stream. A one-off list and the opening of a recording block the caller until a deadline, whereas
 * the watch and the player return at once and go on in callbacks. Teardown has one order
 * throughout: detach callbacks and release the library's objects under the lock, unlock, stop the
 * thread, then free the loop.
 */
#include "Pulse.h"

#include <pulse/pulseaudio.h>
#include <soxr.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace platform {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Turns a time allowance into a fixed point, so that several waits in a row share it: with 2 s
// allowed and 1.5 s spent on connecting, 0.5 s is left for the replies.
SteadyTime deadlineIn(double seconds) {
  return std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Wakes the threads waiting on the loop; the 0 means the loop does not pause until they have
// reacted. A wake-up says only that something happened, so each waiter checks its own condition
// again.
void signalLoop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// A threaded main loop with one context. Waits on it are bounded by a timer
// event that wakes the waiting thread at the deadline.
struct Loop {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // True only while the loop's thread runs. Until then lock() and unlock() do nothing, which lets
  // shutdown() clean up after a connect() that failed halfway.
  bool running = false;

  ~Loop() { shutdown(); }

  void lock() {
    if (running) pa_threaded_mainloop_lock(loop);
  }
  void unlock() {
    if (running) pa_threaded_mainloop_unlock(loop);
  }

  // With the lock held: waits until `done()` or the deadline; true when done.
  template <class Done>
  bool wait(Done done, SteadyTime deadline) {
    // Checked before the clock, so a condition that already holds counts as met even when the
    // deadline has passed.
    if (done()) return true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The library's timers take wall-clock time while the deadline is on the steady clock, so the
    // time left is measured on one and added to the other.
    timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(left.count()));
    pa_time_event* timer = api->time_new(
        api, &when, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* l) { signalLoop(l); }, loop);
    while (!done() && std::chrono::steady_clock::now() < deadline) pa_threaded_mainloop_wait(loop);
    api->time_free(timer);
    return done();
  }

  // With the lock held: runs an operation to its end or the deadline.
  bool finish(pa_operation* op, SteadyTime deadline) {
    // A null operation means the request could not be made, which counts as a failure without any
    // waiting.
    if (!op) return false;
    const bool ok = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
    // The callbacks of these operations write to structs on the caller's stack. Cancelling a late
    // operation keeps its callback from running after that stack frame is gone.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // Connects to the server; false when none answers before the deadline.
  bool connect(const char* name, SteadyTime deadline) {
    // A false return may leave the loop or the context allocated; shutdown(), which the destructor
    // also runs, releases whatever was made.
    loop = pa_threaded_mainloop_new();
    if (!loop) return false;
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
    if (!context) return false;
    pa_context_set_state_callback(
        context, [](pa_context*, void* l) { signalLoop(l); }, loop);
    // No lock is needed yet, because the thread starts only on the next line. The flag keeps the
    // library from starting a server of its own when none runs.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop) < 0) return false;
    running = true;
    lock();
    const bool ok = wait(
        [&] {
          auto s = pa_context_get_state(context);
          // A failed or terminated context ends the wait too, so a refusal is reported at once and
          // not at the deadline.
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        deadline);
    const bool ready = ok && pa_context_get_state(context) == PA_CONTEXT_READY;
    unlock();
    return ready;
  }

  // May be called repeatedly, since each part is cleared once released. The caller must not hold
  // the lock: stopping waits for the loop's thread to end, and that thread needs the lock to get
  // there.
  void shutdown() {
    lock();
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    unlock();
    if (running) {
      pa_threaded_mainloop_stop(loop);
      running = false;
    }
    if (loop) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }
};

// Holds the loop's lock for a scope. It has to be declared after the Loop or its owner, so that it
// unlocks before their destructors stop the thread.
struct Locked {
  Loop& l;
  explicit Locked(Loop& loop) : l(loop) { l.lock(); }
  ~Locked() { l.unlock(); }
};

// Copies the strings, because the library's struct is valid only during the callback. A source
// that belongs to a sink is a monitor: it records what that sink plays.
PulseSource sourceOf(const pa_source_info* i) {
  PulseSource s;
  s.name = i->name ? i->name : "";
  s.description = i->description ? i->description : "";
  s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  s.channels = i->sample_spec.channels;
  s.rate = i->sample_spec.rate;
  return s;
}

}  // namespace

PulseSources pulseSources(double timeoutSeconds) {
  PulseSources out;
  const auto deadline = deadlineIn(timeoutSeconds);
  Loop l;
  if (!l.connect("Voxaro", deadline)) return out;
  Locked guard(l);
  struct Ask {
    PulseSources* out;
    pa_threaded_mainloop* loop;
  } ask{&out, l.loop};
  pa_operation* server = pa_context_get_server_info(
      l.context,
      [](pa_context*, const pa_server_info* i, void* a) {
        auto* ask = static_cast<Ask*>(a);
        if (i && i->default_source_name) ask->out->defaultSource = i->default_source_name;
        signalLoop(ask->loop);
      },
      &ask);
  const bool gotServer = l.finish(server, deadline);
  pa_operation* list = pa_context_get_source_info_list(
      l.context,
      [](pa_context*, const pa_source_info* i, int eol, void* a) {
        auto* ask = static_cast<Ask*>(a);
        // Called once per source with `eol` 0, then once more with a nonzero `eol` to mark the end
        // or an error.
        if (!eol && i) ask->out->sources.push_back(sourceOf(i));
        signalLoop(ask->loop);
      },
      &ask);
  const bool gotList = l.finish(list, deadline);
  out.answered = gotServer && gotList;
  // A list that came without the server's reply, or was cut off by the deadline, is discarded
  // whole and not passed on as if complete.
  if (!out.answered) out.sources.clear();
  return out;
}

// ---- the watch ------------------------------------------------------------------

struct PulseWatch::State {
  pa_threaded_mainloop* loop = nullptr;
  std::string server;
  // On the loop's thread (or with its lock held) only:
  pa_context* context = nullptr;
  // Set while a reconnect is scheduled, which keeps two failures in a row from starting two
  // timers.
  pa_time_event* retry = nullptr;
  bool stopping = false;
  bool listing = false;  // a list is on its way
  bool again = false;    // the server changed while it was: list once more
  // Filled reply by reply and moved to `published` only when complete, so now() does not return
  // half a list.
  PulseSources building;

  // Counts the attempts to connect, failed ones included; atomic because other threads read it
  // without the loop's lock.
  std::atomic<unsigned> connections{0};
  mutable std::mutex mutex;  // guards published
  PulseSources published;
  // Observers are called and removed under this lock, so that once a token
  // is released its function is never running and never runs again.
  std::recursive_mutex calling;
  std::map<uint64_t, std::function<void()>> observers;
  uint64_t nextObserver = 0;

  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop); }

  void drop() {
    if (context) {
      // Detached first, because disconnecting changes the context's state and would otherwise call
      // onState and schedule a retry for a context dropped on purpose.
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    // Replies to the old context no longer arrive. A `listing` left true would make every later
    // list() just set `again` and wait for good.
    listing = again = false;
  }

  void connect() {
    if (stopping) return;
    drop();
    context = pa_context_new(api(), "Voxaro devices");
    if (!context) return scheduleRetry();
    pa_context_set_state_callback(context, &State::onState, this);
    pa_context_set_subscribe_callback(context, &State::onEvent, this);
    ++connections;
    // An empty server name lets the library pick its default. When the state callback has
    // scheduled a retry for the same failure, scheduleRetry() returns without adding another.
    if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      scheduleRetry();
  }

  // The old context is dropped when the timer fires, never inside its own callback.
  void scheduleRetry() {
    if (stopping || retry) return;
    timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(kReconnectAfter * 1e6));
    retry = api()->time_new(
        api(), &when,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* self) {
          auto* st = static_cast<State*>(self);
          a->time_free(e);
          // Cleared before connecting, so that an attempt that fails straight away can schedule
          // the next one.
          st->retry = nullptr;
          st->connect();
        },
        this);
  }

  void publish(PulseSources sources) {
    {
      // This lock is released before the observers run, so an observer can call now() from its
      // callback without a deadlock.
      std::lock_guard guard(mutex);
      published = std::move(sources);
    }
    std::lock_guard guard(calling);
    for (const auto& [id, changed] : observers) {
      try {
        changed();
      } catch (...) {
        // An observer's failure is its own; the list stays current.
      }
    }
  }

  void list() {
    if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) return;
    if (listing) {
      // Changes that come during a list are merged: five events while one is on its way lead to a
      // single further list, not five.
      again = true;
      return;
    }
    // Replies come in the order asked, and a list comes in one reply, so
    // the server's answer always precedes its own list.
    pa_operation* server = pa_context_get_server_info(context, &State::onServer, this);
    pa_operation* sources = pa_context_get_source_info_list(context, &State::onSource, this);
    // Gives up only this code's reference; the request goes on and its callback still comes.
    if (server) pa_operation_unref(server);
    if (sources) pa_operation_unref(sources);
    // Only the source list's last callback clears this, so it is set only when that request was
    // really made.
    listing = sources != nullptr;
  }

  static void onState(pa_context* c, void* self) {
    auto* st = static_cast<State*>(self);
    // Ignores a context that is no longer the current one.
    if (c != st->context) return;
    const auto state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) {
      const auto mask =
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
      // Subscribes before the first list is asked for, so a change that falls between the two
      // still brings an event and a new list.
      if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
      st->list();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      st->listing = st->again = false;
      // Without a server the old devices no longer hold, so observers are told of an empty list
      // before the reconnect.
      st->publish({});
      st->scheduleRetry();
    }
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* self) {
    auto* st = static_cast<State*>(self);
    if (c != st->context) return;
    // The type also carries whether the object was added, changed or removed. That part is masked
    // off, since any change leads to a whole new list.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER) st->list();
  }

  static void onServer(pa_context*, const pa_server_info* i, void* self) {
    auto* st = static_cast<State*>(self);
    st->building = {};
    if (i && i->default_source_name) st->building.defaultSource = i->default_source_name;
  }

  static void onSource(pa_context*, const pa_source_info* i, int eol, void* self) {
    auto* st = static_cast<State*>(self);
    if (eol < 0) {
      // On an error the half-built list is not published and the previous one stays in force.
      st->listing = false;
      return;
    }
    if (eol == 0) {
      if (i) st->building.sources.push_back(sourceOf(i));
      return;
    }
    st->building.answered = true;
    st->publish(std::move(st->building));
    st->building = {};
    st->listing = false;
    // Handled after `listing` is cleared; otherwise list() would only set `again` once more and
    // ask for nothing.
    if (st->again) {
      st->again = false;
      st->list();
    }
  }
};

PulseWatch& PulseWatch::shared() {
  // Deliberately not destroyed, so no loop thread has to be stopped while the process exits.
  static PulseWatch* watch = new PulseWatch();
  return *watch;
}

// Returns without waiting for the server: now() gives an empty list until the first reply is in.
// If the loop can't be made or started, it stays that way.
PulseWatch::PulseWatch(std::string server) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.server = std::move(server);
  s.loop = pa_threaded_mainloop_new();
  if (!s.loop) return;
  if (pa_threaded_mainloop_start(s.loop) < 0) {
    pa_threaded_mainloop_free(s.loop);
    s.loop = nullptr;
    return;
  }
  // Even making the connection can wait (a host name to resolve): it is the loop's work.
  pa_threaded_mainloop_lock(s.loop);
  pa_mainloop_api_once(
      s.api(), [](pa_mainloop_api*, void* self) { static_cast<State*>(self)->connect(); }, &s);
  pa_threaded_mainloop_unlock(s.loop);
}

PulseWatch::~PulseWatch() {
  State& s = *state_;
  if (!s.loop) return;
  pa_threaded_mainloop_lock(s.loop);
  // A first connect() still queued on the loop, or a failure reported from now on, sees this and
  // starts nothing new.
  s.stopping = true;
  if (s.retry) {
    s.api()->time_free(s.retry);
    s.retry = nullptr;
  }
  s.drop();
  pa_threaded_mainloop_unlock(s.loop);
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
  // Observer tokens share ownership of the state, so it can outlive the watch and must not keep a
  // pointer to the freed loop.
  s.loop = nullptr;
}

PulseSources PulseWatch::now() const {
  std::lock_guard guard(state_->mutex);
  return state_->published;
}

unsigned PulseWatch::connections() const { return state_->connections.load(); }

PulseWatch::Observer PulseWatch::observe(std::function<void()> changed) {
  std::lock_guard guard(state_->calling);
  const uint64_t id = state_->nextObserver++;
  state_->observers.emplace(id, std::move(changed));
  // The token holds a null pointer and does its work in its deleter, which runs even so; testing
  // the token as a bool therefore gives false. Releasing it waits for an observer running on
  // another thread, so don't release it while holding a lock that the observer needs.
  return std::shared_ptr<void>(nullptr, [state = state_, id](void*) {
    std::lock_guard guard(state->calling);
    state->observers.erase(id);
  });
}

// ---- record stream -------------------------------------------------------------

struct PulseRecord::State {
  Loop loop;
  pa_stream* stream = nullptr;
  soxr_t resampler = nullptr;
  // The source's own rate, at which the stream records; the resampler goes from here to
  // `kTargetRate`.
  unsigned rate = 0;
  Chunk chunk;
  std::vector<float> in;
  std::vector<float> out;

  // Runs on the loop's thread. Splits what the server sent into pieces of at most `kMaxFrames` and
  // hands them on in order, which the resampler needs because it carries state from one piece to
  // the next.
  void deliver(const void* data, size_t bytes) {
    const size_t frames = bytes / sizeof(float);
    const auto* p = static_cast<const char*>(data);
    for (size_t at = 0; at < frames; at += kMaxFrames) {
      const size_t n = std::min(kMaxFrames, frames - at);
      in.resize(n);
      std::memcpy(in.data(), p + at * sizeof(float), n * sizeof(float));
      if (!resampler) {
        emit(in.data(), n);
        continue;
      }
      const float* from = in.data();
      size_t left = n;
      while (left > 0) {
        // Room for the expected output plus 16 frames of slack. If the target were a third of the
        // source's rate, 960 frames in would get 320 + 16 = 336 out.
        out.resize(static_cast<size_t>(static_cast<double>(left) * kTargetRate / rate) + 16);
        size_t used = 0, made = 0;
        if (soxr_process(resampler, from, left, &used, out.data(), out.size(), &made)) return;
        emit(out.data(), made);
        // The resampler may take only part of the input, hence the loop; one that neither takes
        // nor gives anything would otherwise keep it turning forever.
        if (used == 0 && made == 0) break;
        from += used;
        left -= used;
      }
    }
  }

  // Calls `chunk` on the loop's thread with its lock held, so the receiver should be quick and
  // must not close the recording from inside the call. The try keeps exceptions from passing
  // through the C library.
  void emit(const float* data, size_t n) {
    if (n == 0 || !chunk) return;
    try {
      chunk(std::vector<float>(data, data + n));
    } catch (...) {
      // A chunk that cannot be handed on is left out of the take.
    }
  }

  void close() {
    loop.lock();
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    chunk = nullptr;
    loop.unlock();
    loop.shutdown();
    // Deleted only after shutdown() has ended the loop's thread, because deliver() uses it there.
    if (resampler) {
      soxr_delete(resampler);
      resampler = nullptr;
    }
  }
};

// Returns a running recording or throws a PulseError that names the step that failed. One deadline
// covers connecting, looking up the source and starting the stream.
std::unique_ptr<PulseRecord> PulseRecord::open(const std::string& source, Chunk chunk, double timeoutSeconds) {
  std::unique_ptr<PulseRecord> record(new PulseRecord);
  record->state_ = std::make_unique<State>();
  State& s = *record->state_;
  const auto deadline = deadlineIn(timeoutSeconds);
  if (!s.loop.connect("Voxaro microphone", deadline)) throw PulseError(PulseStep::connect, "no sound server answered");

  // Declared after `record`, so when a step below throws, the lock is released before the record's
  // destructor closes everything.
  Locked guard(s.loop);
  struct Lookup {
    std::optional<PulseSource> found;
    pa_threaded_mainloop* loop;
  } lookup{std::nullopt, s.loop.loop};
  pa_operation* op = pa_context_get_source_info_by_name(
      s.loop.context, source.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* a) {
        auto* lookup = static_cast<Lookup*>(a);
        if (!eol && i) lookup->found = sourceOf(i);
        signalLoop(lookup->loop);
      },
      &lookup);
  if (!s.loop.finish(op, deadline)) throw PulseError(PulseStep::start, "the server did not describe the source in time");
  // The server did answer here, but with no source of that name, unlike the time-out above.
  if (!lookup.found) throw PulseError(PulseStep::lookup, "no such source");
  if (lookup.found->channels == 0 || lookup.found->rate == 0) throw PulseError(PulseStep::noInput, "the source has no input");

  s.rate = lookup.found->rate;
  // Asks for one channel at the source's own rate: the server mixes the channels down, and any
  // change of rate is left to soxr.
  pa_sample_spec format{PA_SAMPLE_FLOAT32NE, s.rate, 1};
  if (!pa_sample_spec_valid(&format)) throw PulseError(PulseStep::format, "the source's format is not valid");
  if (s.rate != kTargetRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    s.resampler = soxr_create(s.rate, kTargetRate, 1, &error, &io, &quality, nullptr);
    if (error || !s.resampler) throw PulseError(PulseStep::format, "no resampler for the source's rate");
  }

  s.stream = pa_stream_new(s.loop.context, "Voxaro microphone", &format, nullptr);
  if (!s.stream) throw PulseError(PulseStep::stream, "the stream can't be made");
  s.chunk = std::move(chunk);
  pa_stream_set_state_callback(
      s.stream, [](pa_stream*, void* l) { signalLoop(l); }, s.loop.loop);
  pa_stream_set_read_callback(
      s.stream,
      [](pa_stream* stream, size_t, void* state) {
        auto* st = static_cast<State*>(state);
        for (;;) {
          const void* data = nullptr;
          size_t bytes = 0;
          // Zero bytes means the buffer is empty. One call may find several fragments waiting, so
          // it reads until then.
          if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
          if (data) st->deliver(data, bytes);  // a hole (no data) is audio the server lost
          // A hole has to be dropped as well, or the next peek would return it again.
          pa_stream_drop(stream);
        }
      },
      &s);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // At 48000 Hz, 20 ms is 960 frames of 4 bytes, so 3840 bytes. The fields set to -1 leave the
  // choice to the server.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &format));  // about 20 ms a chunk
  if (pa_stream_connect_record(s.stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    throw PulseError(PulseStep::connectRecord, "the stream can't be connected");
  // Waiting gives up the loop's lock, so `chunk` can be called before open() has returned.
  const bool settled = s.loop.wait(
      [&] {
        auto st = pa_stream_get_state(s.stream);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
      },
      deadline);
  if (!settled) throw PulseError(PulseStep::start, "the stream did not start in time");
  if (pa_stream_get_state(s.stream) != PA_STREAM_READY) {
    // Read while the lock is still held, before another call on the context can replace the error.
    const int error = pa_context_errno(s.loop.context);
    if (error == PA_ERR_NOTSUPPORTED || error == PA_ERR_INVALID) throw PulseError(PulseStep::refused, pa_strerror(error));
    if (error == PA_ERR_NOENTITY) throw PulseError(PulseStep::lookup, pa_strerror(error));
    throw PulseError(PulseStep::listen, pa_strerror(error));
  }
  return record;
}

PulseRecord::~PulseRecord() { close(); }

void PulseRecord::close() {
  if (state_) state_->close();
}

// Still gives the rate after close(), which keeps the state.
unsigned PulseRecord::sourceRate() const { return state_ ? state_->rate : 0; }

// ---- playback ------------------------------------------------------------------

struct PulsePlayer::State {
  // One stream and what it plays. Once the stream is connected, its state callback owns the Sound
  // and deletes it when the stream ends; `playing` only points to it. `current` turns false when
  // the sound is replaced or has played out.
  struct Sound {
    State* owner;
    std::string key;
    std::shared_ptr<const std::vector<int16_t>> samples;
    unsigned rate;
    pa_stream* stream = nullptr;
    bool current = true;
  };
  struct Pending {
    std::shared_ptr<const std::vector<int16_t>> samples;
    unsigned rate;
  };

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::map<std::string, Sound*> playing;
  // Sounds asked for while the context connects, one per key: a second request for a key replaces
  // the first.
  std::map<std::string, Pending> pending;

  // Lock held. A context that failed is replaced on the next play.
  void ensureContext() {
    if (context) {
      auto st = pa_context_get_state(context);
      // Good includes a context that is still connecting, so calls in quick succession share one
      // attempt.
      if (PA_CONTEXT_IS_GOOD(st)) return;
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_unref(context);
      context = nullptr;
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Voxaro chimes");
    if (!context) return;
    pa_context_set_state_callback(
        context,
        [](pa_context* c, void* self) {
          auto* st = static_cast<State*>(self);
          if (c != st->context) return;
          if (pa_context_get_state(c) == PA_CONTEXT_READY) {
            // Taken out of the member first, so the loop walks a map that nothing else changes.
            auto waiting = std::move(st->pending);
            st->pending.clear();
            for (auto& [key, p] : waiting) st->start(key, p.samples, p.rate);
          } else if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
            // Sounds that waited for a failed connection are forgotten, not played late on the
            // next one.
            st->pending.clear();
          }
        },
        this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      pa_context_unref(context);
      context = nullptr;
    }
  }

  void stop(const std::string& key) {
    auto it = playing.find(key);
    if (it == playing.end()) return;
    Sound* sound = it->second;
    playing.erase(it);
    sound->current = false;
    // The sound is freed by its state callback once the stream has ended.
    // One still being created is ended as soon as it is ready.
    if (pa_stream_get_state(sound->stream) == PA_STREAM_READY) pa_stream_disconnect(sound->stream);
  }

  // Needs a ready context and the lock, or the loop's thread. A sound still playing under the same
  // key is cut off first; other keys play on alongside.
  void start(const std::string& key, std::shared_ptr<const std::vector<int16_t>> samples, unsigned rate) {
    stop(key);
    pa_sample_spec format{PA_SAMPLE_S16NE, rate, 1};
    if (!pa_sample_spec_valid(&format)) return;
    auto* sound = new Sound{this, key, std::move(samples), rate};
    sound->stream = pa_stream_new(context, "Voxaro chime", &format, nullptr);
    if (!sound->stream) {
      delete sound;
      return;
    }
    pa_stream_set_state_callback(sound->stream, &State::onState, sound);
    if (pa_stream_connect_playback(sound->stream, nullptr, nullptr, static_cast<pa_stream_flags_t>(0), nullptr, nullptr) < 0) {
      // The callback is detached before the delete, so it can't run with a Sound that is gone.
      pa_stream_set_state_callback(sound->stream, nullptr, nullptr);
      pa_stream_unref(sound->stream);
      delete sound;
      return;
    }
    playing[key] = sound;
  }

  static void onState(pa_stream* stream, void* s) {
    auto* sound = static_cast<Sound*>(s);
    const auto st = pa_stream_get_state(stream);
    if (st == PA_STREAM_READY && sound->current) {
      const auto& data = *sound->samples;
      // Writes the whole sound in one go. With no free function given, the library copies the
      // samples, so the stream does not depend on the vector afterwards.
      pa_stream_write(stream, data.data(), data.size() * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
      if (pa_operation* op = pa_stream_drain(stream, &State::onDrained, sound)) pa_operation_unref(op);
    } else if (st == PA_STREAM_READY) {
      pa_stream_disconnect(stream);
    } else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      State* owner = sound->owner;
      auto it = owner->playing.find(sound->key);
      // The key may already belong to a newer sound: when B has replaced A, A's end finds B here
      // and must leave it in place.
      if (it != owner->playing.end() && it->second == sound) owner->playing.erase(it);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      delete sound;
    }
  }

  static void onDrained(pa_stream* stream, int, void* s) {
    auto* sound = static_cast<Sound*>(s);
    // A replaced sound has already been taken out of `playing` by stop(), which also disconnects
    // it.
    if (!sound->current) return;
    State* owner = sound->owner;
    auto it = owner->playing.find(sound->key);
    if (it != owner->playing.end() && it->second == sound) owner->playing.erase(it);
    sound->current = false;
    // The Sound is not deleted here: disconnecting leads to the terminated state, and onState
    // frees it there.
    pa_stream_disconnect(stream);
  }
};

PulsePlayer::PulsePlayer() : state_(std::make_unique<State>()) {
  state_->loop = pa_threaded_mainloop_new();
  // Without a running loop the player stays usable as an object, but play() does nothing.
  if (state_->loop && pa_threaded_mainloop_start(state_->loop) < 0) {
    pa_threaded_mainloop_free(state_->loop);
    state_->loop = nullptr;
  }
}

PulsePlayer& PulsePlayer::shared() {
  // Lives to the end of the process: sounds may still be draining at exit.
  static PulsePlayer* player = new PulsePlayer();
  return *player;
}

// Returns without waiting for the sound to be heard. It takes the loop's lock, so it must not be
// called from the loop's own thread. When no context can be made, the sound is dropped.
void PulsePlayer::play(const std::string& key, std::shared_ptr<const std::vector<int16_t>> samples, unsigned rate) {
  State& s = *state_;
  if (!s.loop || !samples) return;
  pa_threaded_mainloop_lock(s.loop);
  s.ensureContext();
  if (s.context) {
    if (pa_context_get_state(s.context) == PA_CONTEXT_READY)
      s.start(key, std::move(samples), rate);
    else
      s.pending[key] = State::Pending{std::move(samples), rate};
  }
  pa_threaded_mainloop_unlock(s.loop);
}

}  // namespace platform
