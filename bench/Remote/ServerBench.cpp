// The remote-dictation server on loopback, as a phone or another computer
// reaches it: a 40 MiB vocabulary of one-letter words, the largest vocabulary
// it keeps, history bodies of tiny elements, a small recording of hours of
// silence, GET /hello while sixteen peers trickle and while recordings decode,
// and many clients sending back to back. Prints the reply, the time and the
// process's peak resident memory above what was resident before.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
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

std::string array(const std::string& element, size_t bytes) {
  std::string out = "[";
  out.reserve(bytes + element.size() + 2);
  while (out.size() + element.size() + 2 < bytes) {
    if (out.size() > 1) out += ',';
    out += element;
  }
  return out + "]";
}

double helloSeconds(uint16_t port) {
  const double begun = bench::now();
  const auto r = testing_support::splitReply(testing_support::exchange(port, "GET /hello HTTP/1.1\r\n\r\n"));
  return r.status == 200 ? bench::now() - begun : -1;
}

void measure(const char* what, uint16_t port, const std::string& body, const std::string& target = "/vocabulary",
             const std::string& headers = "") {
  const std::string request = "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n" + headers + "\r\n" + body;
  bench::resetPeak();
  const double rss = statusMiB("VmRSS");
  const double begun = bench::now();
  const auto reply = testing_support::splitReply(testing_support::exchange(port, request));
  const double took = bench::now() - begun;
  // Until the server's main queue is free again: then the figures are final.
  int hello = 0;
  for (int i = 0; i < 60 && hello != 200; ++i)
    hello = testing_support::splitReply(testing_support::exchange(port, "GET /hello HTTP/1.1\r\n\r\n")).status;
  std::printf("%-44s body %5.1f MiB  status %d  %6.2f s (settled %6.2f s)  peak +%7.1f MiB  resident after +%7.1f MiB\n",
              what, body.size() / 1048576.0, reply.status, took, bench::now() - begun, statusMiB("VmHWM") - rss,
              statusMiB("VmRSS") - rss);
}

}  // namespace

// Sixteen peers that each send a body byte every 1.5 s, for `seconds`.
void trickle(uint16_t port, double seconds) {
  std::vector<std::unique_ptr<testing_support::RawClient>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<testing_support::RawClient>("127.0.0.1", port));
    slow.back()->send("POST /history HTTP/1.1\r\nContent-Length: 100000\r\n\r\n[");
  }
  const double end = bench::now() + seconds;
  while (bench::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (auto& s : slow) s->send(" ");
  }
}

// "clients" runs the many-clients part alone; "stall" the parts that used to
// stall the server, or "stall <part>" one of them.
int main(int argc, char** argv) {
  const bool clientsOnly = argc > 1 && std::string(argv[1]) == "clients";
  const bool stallOnly = argc > 1 && std::string(argv[1]) == "stall";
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

  if (!clientsOnly && !stallOnly) {
    measure("40 MiB of one-letter words", *port, words((40u << 20) / 4 - 16, "a", "[]"));
    measure("99 999 words and one replacement", *port, words(99999, "wordword", R"([{"from":"a","to":"b"}])"));
  }
  // Each of these alone (its name as the argument) gives a peak of its own,
  // not one hidden in what an earlier part left resident.
  const auto runs = [&](const char* name) { return !clientsOnly && (!stallOnly || argc < 3 || std::string(argv[2]) == name); };
  if (runs("history-objects")) measure("POST /history 40 MiB of [{},{},...]", *port, array("{}", 40u << 20), "/history");
  if (runs("history-zeros")) measure("POST /history 40 MiB of [0,0,...]", *port, array("0", 40u << 20), "/history");
  if (runs("history-entries"))
    measure("POST /history 10 001 entries", *port,
            array(R"({"at":"2024-06-10T12:34:56Z","text":"x","talk":1,"wait":0.5,"device":"iPhone"})", 10001 * 82),
            "/history");
  if (runs("dictate-noise"))
    measure("POST /dictate 40 MiB that is not audio", *port, std::string(40u << 20, '\x5a'), "/dictate",
            "Content-Type: audio/wav\r\n");
  if (runs("history-text"))
    measure("POST /history one text of 16 MiB", *port,
            "[{\"at\":\"2024-06-10T12:34:56Z\",\"text\":\"" + std::string(16u << 20, 'a') +
                "\",\"talk\":1,\"wait\":0.5,\"device\":\"iPhone\"}]",
            "/history");
  if (runs("dictate") || runs("dictate-eight") || runs("dictate-accepted")) {
    // Two hours and a minute of silence (a minute and a half under two hours
    // for the one accepted): a small FLAC file.
    const std::string flac = std::string(folder) + "/silence.flac";
    const bool accepted = stallOnly && argc > 2 && std::string(argv[2]) == "dictate-accepted";
    std::string body;
    if (std::system(("sox -D -n -r 8000 -c 1 -b 16 " + flac + " trim 0 " + (accepted ? "7110" : "7260") + " 2>/dev/null").c_str()) == 0) {
      std::ifstream in(flac, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (body.empty()) {
      std::printf("no sox: the recording parts are left out\n");
    } else {
      if (accepted)
        measure("POST /dictate 1 h 58.5 min of silence (FLAC)", *port, body, "/dictate", "Content-Type: audio/flac\r\n");
      if (runs("dictate") && !accepted)
        measure("POST /dictate 2 h 1 min of silence (FLAC)", *port, body, "/dictate", "Content-Type: audio/flac\r\n");
      if (runs("dictate-eight") && !accepted) {
        // Eight at once, and GET /hello meanwhile.
        bench::resetPeak();
        const double rss = statusMiB("VmRSS");
        std::vector<std::thread> phones;
        const double begun = bench::now();
        for (int i = 0; i < 8; ++i)
          phones.emplace_back([&] {
            (void)testing_support::exchange(*port, "POST /dictate HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                                       "\r\n\r\n" + body);
          });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double hello = helloSeconds(*port);
        for (auto& t : phones) t.join();
        std::printf("GET /hello while 8 such uploads decode: %.3f s (the 8 refused in %.2f s, peak +%.1f MiB)\n", hello,
                    bench::now() - begun, statusMiB("VmHWM") - rss);
      }
    }
  }
  if (runs("trickle")) {
    std::thread slow([&] { trickle(*port, 12); });
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    for (int i = 0; i < 4; ++i) std::printf("GET /hello under 16 trickling peers: %.3f s\n", helloSeconds(*port));
    slow.join();
  }
  if (stallOnly) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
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
