#pragma once

// Decoding of audio files (WAV, M4A/AAC, MP3, FLAC, Ogg …) to take audio:
// mono 32-bit floats at a given rate. Every path that takes audio from a file
// uses this: the microphone override, file runs, remote dictation, the film.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace speech {

// Why a file could not be decoded, in words a user can act on.
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest audio loadAudio() decodes unless told otherwise: two hours.
inline constexpr double kMaxAudioSeconds = 2 * 60 * 60;

// Decodes the file's best audio stream, averages its channels into one (each
// output sample is the plain mean, so a full-scale input stays within [-1, 1])
// and resamples it to `sampleRate`. Only plain files are opened and only audio
// demuxers are allowed, so a crafted file cannot make the decoder open other
// files, network addresses or devices. Throws AudioFileError when the file
// cannot be read or decoded, or when it holds more than `maxSeconds` of audio.
std::vector<float> loadAudio(const std::filesystem::path& file, int sampleRate = 16000,
                             double maxSeconds = kMaxAudioSeconds);

// The file's first `maxSamples` samples at `sampleRate` (fewer when it is
// shorter); decoding stops once they are there, so a long file costs no more
// than the part that is kept. Throws AudioFileError like loadAudio.
std::vector<float> loadAudioPrefix(const std::filesystem::path& file, size_t maxSamples, int sampleRate = 16000);

// The same for audio held in memory (an uploaded body), without touching the disk.
std::vector<float> loadAudioBytes(const std::string& bytes, int sampleRate = 16000,
                                  double maxSeconds = kMaxAudioSeconds);

}  // namespace speech
