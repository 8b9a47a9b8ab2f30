#include "App+Adapters.h"

#include <curl/curl.h>

#include <QClipboard>
#include <QGuiApplication>
#include <thread>

#include "Murmelo/App+Qt.h"
#include "Platform/Files.h"

namespace murmelo::adapters {

namespace {

class DownloadHandle final : public ports::Download {
 public:
  std::unique_ptr<ModelDownload> download;
  double progress() const override { return download ? download->progress() : 0; }
};

}  // namespace

std::shared_ptr<ports::Download> DownloadsAdapter::start(VoiceModel model,
                                                         std::function<void(std::optional<std::string>)> finished) {
  auto handle = std::make_shared<DownloadHandle>();
  handle->download = std::make_unique<ModelDownload>(model, [finished](const std::optional<EngineError>& error) {
    if (error)
      finished(error->description);
    else
      finished(std::nullopt);
  });
  return handle;
}

void RecorderAdapter::start(std::function<void(std::optional<std::string>)> answer) {
  recorder_.start([answer = std::move(answer)](std::optional<RecorderFailed> failed) {
    if (failed)
      answer(failed->errorDescription.value_or(failed->what()));
    else
      answer(std::nullopt);
  });
}

void StudioAdapter::dictate(std::vector<float> samples, const std::string& app, bool test,
                            std::function<void(Answer)> done) {
  studio_.dictate(samples, app, test, [done = std::move(done)](murmelo::Studio::Dictated d) {
    if (auto* said = std::get_if<StudioSaid>(&d))
      done(Answer(*said));
    else
      done(Answer(std::get<murmelo::Studio::Error>(d).description));
  });
}

void QtClipboard::copy(const std::string& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
}

// ---- permissions ----------------------------------------------------------------------


ports::MicPermission DesktopPermissions::microphone() const {
  switch (murmelo::Recorder::permission()) {
    case murmelo::Recorder::Permission::granted: return ports::MicPermission::granted;
    case murmelo::Recorder::Permission::waiting: return ports::MicPermission::waiting;
    case murmelo::Recorder::Permission::denied: return ports::MicPermission::denied;
  }
  return ports::MicPermission::granted;
}

void DesktopPermissions::askMicrophone(std::function<void(bool)> answer) {
  murmelo::Recorder::ask(std::move(answer));
}

bool DesktopPermissions::accessibility() const { return pastePermitted(); }

void DesktopPermissions::askAccessibility() { askPaste(); }

bool DesktopFacts::inputMonitoring() { return xHasInput() || portalKeysUsable(); }

std::string DesktopFacts::version() { return bundleVersion(); }

std::string DesktopFacts::tapKeyLabel(const TapKey& key) { return adapters::tapKeyLabel(key); }

// ---- the login item ------------------------------------------------------------------------

AutostartLogin::AutostartLogin(std::filesystem::path file, std::string program)
    : file_(std::move(file)), program_(std::move(program)) {}

ports::LoginStatus AutostartLogin::status() const {
  std::error_code ec;
  return std::filesystem::exists(file_, ec) ? ports::LoginStatus::enabled : ports::LoginStatus::notRegistered;
}

std::optional<std::string> AutostartLogin::enable() {
  if (!platform::makeDirectories(file_.parent_path())) return "can't make " + file_.parent_path().string();
  std::string quoted;
  for (char c : program_) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Voxaro\nExec=\"" + quoted +
      "\"\nIcon=voxaro\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  auto error = platform::writeAtomically(file_, entry);
  if (!error.empty()) return error;
  return std::nullopt;
}

std::optional<std::string> AutostartLogin::disable() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// ---- HTTP ----------------------------------------------------------------------------------

namespace {
constexpr size_t kMaxBody = 4u << 20;

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;  // too large: the transfer fails
  body->append(data, n);
  return n;
}
}  // namespace

void CurlGet::get(const std::string& url, std::function<void(std::optional<std::string>)> done) {
  std::thread([url, done = std::move(done)] {
    std::optional<std::string> out;
    if (CURL* curl = curl_easy_init()) {
      std::string body;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      if (curl_easy_perform(curl) == CURLE_OK) out = std::move(body);
      curl_easy_cleanup(curl);
    }
    done(std::move(out));
  }).detach();
}

// ---- the remote-dictation server's view of the model ------------------------------------------

ListenerHost listenerHost(AppModel& model, History* history) {
  ListenerHost host;
  host.history = history;
  host.model = [&model] { return std::string(rawValue(model.model())); };
  host.ready = [&model] { return model.engineReady(); };
  host.vocabulary = [&model] { return model.vocabulary(); };
  host.projects = [&model] { return model.projects(); };
  host.replaceVocabulary = [&model](const Vocabulary& v) { return model.replaceVocabulary(v); };
  host.refreshHistory = [&model] { model.refreshHistory(); };
  host.transcribe = [&model](std::vector<float> samples, std::string app, bool test, std::function<void(Result)> done) {
    model.transcribe(std::move(samples), app, test, std::move(done));
  };
  return host;
}

}  // namespace murmelo::adapters
