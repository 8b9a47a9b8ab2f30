// The remote-dictation server on loopback, as a phone or another computer
// reaches it: a 40 MiB vocabulary of one-letter words, the largest vocabulary
// it keeps, and many clients sending back to back. Prints the reply, the time
// and the process's peak resident memory above what was resident before.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Murmelo/Listener.h"
#include "Support/Measure.h"
#include "Support/Remote/FakeHost.h"
#include "Support/Remote/RawClient.h"
#include "Support/Remote/ThreadMainQueue.h"

namespace {

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

std::string words(size_t n, const std::string& word, const std::string& replacements) {
  std::string body = "{\"replacements\":" + replacements + ",\"words\":[";
  body.reserve(n * (word.size() + 3) + 64);
  for (size_t i = 0; i < n; ++i) body += (i ? ",\"" : "\"") + word + "\"";
  return body + "]}";
}

void measure(const char* what, uint16_t port, const std::string& body) {
  const std::string request =
      "POST /vocabulary HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  bench::resetPeak();
  const double rss = statusMiB("VmRSS");
  const double begun = bench::now();
  const auto reply = testing_support::splitReply(testing_support::exchange(port, request));
  const double took = bench::now() - begun;
  // Until the server's main queue is free again: then the figures are final.
  int hello = 0;
  for (int i = 0; i < 60 && hello != 200; ++i)
    hello = testing_support::splitReply(testing_support::exchange(port, "GET /hello HTTP/1.1\r\n\r\n")).status;
  std::printf("%-34s body %5.1f MiB  status %d  %6.2f s (settled %6.2f s)  peak +%7.1f MiB  resident after +%7.1f MiB\n",
              what, body.size() / 1048576.0, reply.status, took, bench::now() - begun, statusMiB("VmHWM") - rss,
              statusMiB("VmRSS") - rss);
}

}  // namespace

// "clients" runs the many-clients part alone.
int main(int argc, char** argv) {
  const bool clientsOnly = argc > 1 && std::string(argv[1]) == "clients";
  char folder[] = "/tmp/murmelo-server-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  testing_support::ThreadMainQueue main;
  testing_support::FakeHost host{folder};
  murmelo::Listener::Options options;
  options.port = 0;
  options.tailscaleAddress = [] { return std::optional<std::string>(); };
  options.main = &main;
  options.uploads = std::string(folder) + "/uploads";
  murmelo::Listener listener(host.host(), [](const murmelo::EventFields&) {}, options);
  listener.start();
  std::optional<uint16_t> port;
  for (int i = 0; i < 500 && !(port = listener.boundPort("127.0.0.1")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!port) return 1;
  std::printf("load %s\n", bench::loadAverage().c_str());

  if (!clientsOnly) {
    measure("40 MiB of one-letter words", *port, words((40u << 20) / 4 - 16, "a", "[]"));
    measure("99 999 words and one replacement", *port, words(99999, "wordword", R"([{"from":"a","to":"b"}])"));
  }

  // Many clients, each sending well-formed requests back to back.
  constexpr int kClients = 24, kEach = 20;
  std::mutex m;
  int failed = 0;
  const double begun = bench::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        const std::string text = "client " + std::to_string(i) + " take " + std::to_string(k);
        const std::string body = k % 3 == 2 ? R"({"words":[")" + text + R"("],"replacements":[]})"
                                            : R"([{"at":"2024-06-10T12:34:56Z","text":")" + text +
                                                  R"(","talk":1,"wait":0.5,"device":"iPhone"}])";
        const std::string target = k % 3 == 2 ? "/vocabulary" : "/history";
        const auto r = testing_support::splitReply(testing_support::exchange(
            *port, "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        if (r.status != 200) {
          std::lock_guard lock(m);
          ++failed;
        }
      }
    });
  for (auto& t : clients) t.join();
  std::printf("%d clients x %d requests back to back: %d without a 200, %.2f s\n", kClients, kEach, failed,
              bench::now() - begun);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
