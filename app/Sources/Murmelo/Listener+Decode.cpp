// The audio-file decoder the server uses unless it is given another.

#include "Listener.h"
#include "Speech/AudioFile.h"

namespace murmelo {

AudioDecoder Listener::fileDecoder() {
  return [](const std::filesystem::path& file, size_t maxSamples) {
    Decoded out;
    try {
      out.samples = speech::loadAudio(file, 16000, static_cast<double>(maxSamples) / 16000.0);
    } catch (const std::exception& e) {
      out.error = e.what();
      if (out.error.empty()) out.error = "the audio does not decode";
    }
    return out;
  };
}

}  // namespace murmelo
