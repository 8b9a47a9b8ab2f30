/*
 * Runs a real listener inside the test process and gives tests the means to talk to it over
 * sockets and to watch what it does. start() fills the options, starts the listener and waits for
 * a listening line; after that, requests go out through ask, get and post. The log callback, the
 * decoder and the Tailscale lookup share one mutex with the test thread, while model state is
 * reached through the main queue.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Murmelo/Listener.h"
#include "Platform/Json.h"
#include "Support/Remote/FakeHost.h"
#include "Support/Remote/RawClient.h"
#include "Support/Remote/SharedClock.h"
#include "Support/Remote/ThreadMainQueue.h"
#include "Support/Remote/WavDecoder.h"
#include "Support/TempDir.h"

namespace testing_support {

// A real server on 127.0.0.1 with a free port, over a fake application model.
class ServerTest : public testing::Test {
 protected:
  using Fields = murmelo::EventFields;

  // The listener goes first, then an empty sync passes through the main queue, so that work
  // already queued there has run while the model still exists.
  void TearDown() override {
    listener.reset();
    main.sync([] {});
  }

  // Starts the server and waits until the loopback listener is up.
  void start(std::function<void(murmelo::Listener::Options&)> tweak = nullptr) {
    murmelo::Listener::Options o;
    // Port 0 lets the system pick a free port; the real one is read from boundPort below.
    o.port = 0;
    o.tailscaleAddress = [this] {
      std::lock_guard lock(mutex);
      return tailscale;
    };
    o.decode = [this](const std::filesystem::path& file, size_t max) {
      {
        std::lock_guard lock(mutex);
        decodedFiles.push_back(file);
      }
      return decodeWavOnly(file, max);
    };
    o.uploads = tmp / "uploads";
    o.mac = [] { return std::string("Work Mac"); };
    o.clock = &clock;
    o.main = &main;
    // Runs after the defaults, so a test can replace them. A test that sets its own decode no
    // longer fills decodedFiles.
    if (tweak) tweak(o);
    listener = std::make_unique<murmelo::Listener>(model.host(), [this](const Fields& f) { record(f); }, o);
    listener->start();
    ASSERT_TRUE(waitLog([](const Fields& f) { return f.count("state") && f.at("state") == "listening"; }));
    port = listener->boundPort(o.loopback).value_or(0);
    ASSERT_NE(port, 0);
  }

  void record(const Fields& f) {
    std::lock_guard lock(mutex);
    logs.push_back(f);
    changed.notify_all();
  }

  // Waits for a log line that matches (counting from line `from`); true when it came.
  bool waitLog(const std::function<bool(const Fields&)>& match, size_t from = 0, double seconds = 10) {
    std::unique_lock lock(mutex);
    // The match runs with the mutex held, so it must not call lastLog or logCount, which lock it
    // again.
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (size_t i = from; i < logs.size(); ++i)
        if (match(logs[i])) return true;
      return false;
    });
  }

  // Searches from the newest line back and does not wait: use waitLog first when the line may
  // still be on its way.
  std::optional<Fields> lastLog(const std::string& event) {
    std::lock_guard lock(mutex);
    for (auto it = logs.rbegin(); it != logs.rend(); ++it)
      if (it->count("event") && it->at("event") == event) return *it;
    return std::nullopt;
  }

  size_t logCount() {
    std::lock_guard lock(mutex);
    return logs.size();
  }

  // Waits for a condition that another thread makes true.
  template <class P>
  bool eventually(P predicate, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Sends `bytes` and waits until the server has taken them in, so that a
  // manual clock moved next finds them read at the time they were sent.
  bool deliver(RawClient& client, const std::string& bytes) {
    // Taken before sending, or bytes read at once would be missed.
    const uint64_t before = listener->received();
    if (!client.send(bytes)) return false;
    return eventually([&] { return listener->received() >= before + bytes.size(); });
  }

  Reply ask(const std::string& request) { return splitReply(testing_support::exchange(port, request)); }
  Reply get(const std::string& target) { return ask("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"); }
  // Each line in `headers` must bring its own line end.
  Reply post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return ask("POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
               "\r\n" + body);
  }
  static platform::json::Value json(const Reply& r) { return platform::json::parse(r.body); }

  template <class F>
  auto onMain(F f) {
    // The result type needs a default value, which the main queue's thread then overwrites.
    decltype(f()) out{};
    main.sync([&] { out = f(); });
    return out;
  }

  TempDir tmp;
  ThreadMainQueue main;
  SharedClock clock;
  FakeHost model{tmp.path()};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Fields> logs;
  std::optional<std::string> tailscale;
  std::vector<std::filesystem::path> decodedFiles;
  std::unique_ptr<murmelo::Listener> listener;
  uint16_t port = 0;
};

}  // namespace testing_support
