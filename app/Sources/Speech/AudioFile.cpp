#include "AudioFile.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace speech {

namespace {

// Demuxers of audio containers. Anything else (playlists, image sequences,
// devices, concatenation lists) is refused before it can open more inputs.
constexpr const char* kAudioDemuxers =
    "wav,w64,rf64,mp3,flac,ogg,mov,mp4,m4a,3gp,3g2,mj2,aac,matroska,webm,aiff,caf,au,amr,wv,ape,tta,voc,"
    "ac3,eac3,dts,mpc,mpc8,wsaud,xwma,opus";

std::string avText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

std::string limitText(double seconds) {
  if (seconds >= 3600 && std::fmod(seconds, 3600) == 0) {
    const long h = static_cast<long>(seconds / 3600);
    return std::to_string(h) + (h == 1 ? " hour" : " hours");
  }
  if (seconds >= 60 && std::fmod(seconds, 60) == 0) {
    const long m = static_cast<long>(seconds / 60);
    return std::to_string(m) + (m == 1 ? " minute" : " minutes");
  }
  const long s = static_cast<long>(std::ceil(seconds));
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SoxrFree {
  void operator()(soxr* s) const { soxr_delete(s); }
};
struct IoFree {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// Bytes in memory served to the demuxer.
struct Memory {
  const std::string* bytes;
  int64_t at = 0;
};

int readMemory(void* opaque, uint8_t* buffer, int size) {
  auto* m = static_cast<Memory*>(opaque);
  const int64_t left = static_cast<int64_t>(m->bytes->size()) - m->at;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<int64_t>(left, size));
  std::memcpy(buffer, m->bytes->data() + m->at, static_cast<size_t>(n));
  m->at += n;
  return n;
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(opaque);
  const int64_t size = static_cast<int64_t>(m->bytes->size());
  if (whence & AVSEEK_SIZE) return size;
  int64_t to;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = m->at + offset; break;
    case SEEK_END: to = size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (to < 0 || to > size) return AVERROR(EINVAL);
  m->at = to;
  return to;
}

// One sample of a decoded frame as a float, whatever the decoder's format.
float sampleAt(const AVFrame* frame, AVSampleFormat fmt, int channels, int channel, int index) {
  const bool planar = av_sample_fmt_is_planar(fmt);
  const uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
  const size_t i = planar ? static_cast<size_t>(index) : static_cast<size_t>(index) * channels + channel;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: return (static_cast<float>(base[i]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: {
      int16_t v;
      std::memcpy(&v, base + i * 2, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case AV_SAMPLE_FMT_S32: {
      int32_t v;
      std::memcpy(&v, base + i * 4, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
      int64_t v;
      std::memcpy(&v, base + i * 8, 8);
      return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, base + i * 4, 4);
      return std::isfinite(v) ? v : 0.0f;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, base + i * 8, 8);
      return std::isfinite(v) ? static_cast<float>(v) : 0.0f;
    }
    default: return 0.0f;
  }
}

// Mono samples at the source rate, resampled into `out` as they come.
class Resampler {
 public:
  Resampler(int target, std::vector<float>& out) : target_(target), out_(out) {}

  void push(const std::vector<float>& mono, int rate) {
    if (mono.empty()) return;
    if (rate != rate_) {
      flush();
      rate_ = rate;
      if (rate != target_) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_.reset(soxr_create(rate, target_, 1, &error, &io, &quality, nullptr));
        if (error || !soxr_) throw AudioFileError("the audio's sample rate can't be converted");
      }
    }
    if (!soxr_) {
      out_.insert(out_.end(), mono.begin(), mono.end());
      return;
    }
    run(mono.data(), mono.size());
  }

  void flush() {
    if (soxr_) run(nullptr, 0);
    soxr_.reset();
    rate_ = 0;
  }

 private:
  void run(const float* in, size_t n) {
    // Enough room for the whole chunk at the new rate plus the filter's tail.
    const size_t room = static_cast<size_t>(static_cast<double>(n) * target_ / rate_) + 1024;
    std::vector<float> buffer(room);
    for (;;) {
      size_t used = 0, made = 0;
      soxr_error_t error = soxr_process(soxr_.get(), in, n, &used, buffer.data(), buffer.size(), &made);
      if (error) throw AudioFileError("the audio's sample rate can't be converted");
      out_.insert(out_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(made));
      if (in) {
        in += used;
        n -= used;
        if (n == 0) break;
      } else if (made == 0) {
        break;
      }
    }
  }

  int target_;
  int rate_ = 0;
  std::vector<float>& out_;
  std::unique_ptr<soxr, SoxrFree> soxr_;
};

std::string tooLong(double maxSeconds) {
  return "the audio is longer than " + limitText(maxSeconds) + ", the most that is decoded";
}

struct Input {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  int stream = -1;
  const AVCodec* codec = nullptr;
};

// Opens the input (`raw` is taken over, also when it fails) and picks its
// best audio stream; every other stream is discarded.
Input openInput(AVFormatContext* raw, const std::string& url, AVIOContext* io) {
  // Failures come back as errors with their own words; FFmpeg's log would
  // only repeat them on standard error.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kAudioDemuxers, 0);
  if (io) {
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  int rc = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) {
    // avformat_open_input frees the context on failure.
    if (rc == AVERROR(ENOENT)) throw AudioFileError("the audio file doesn't exist");
    if (rc == AVERROR(EACCES)) throw AudioFileError("the audio file can't be read: permission denied");
    if (rc == AVERROR_INVALIDDATA) throw AudioFileError("the file is not audio in a known format");
    throw AudioFileError("the audio file can't be opened: " + avText(rc));
  }
  Input in;
  in.format.reset(raw);
  if ((rc = avformat_find_stream_info(in.format.get(), nullptr)) < 0)
    throw AudioFileError("the audio file can't be read: " + avText(rc));
  in.stream = av_find_best_stream(in.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &in.codec, 0);
  if (in.stream < 0 || !in.codec) {
    if (in.stream == AVERROR_DECODER_NOT_FOUND) throw AudioFileError("the file's audio is in a format that can't be decoded");
    throw AudioFileError("the file holds no audio");
  }
  for (unsigned i = 0; i < in.format->nb_streams; ++i)
    if (static_cast<int>(i) != in.stream) in.format->streams[i]->discard = AVDISCARD_ALL;
  return in;
}

// The seconds of audio the stream's packets say they hold, read without
// decoding one and given up once past `limit`: a small file of hours of
// silence is refused before hours of samples are made. Packets that say
// nothing count nothing; the decoder's own count still holds the cap.
constexpr double kLongestPacket = 60;

double packetSeconds(Input& in, double limit) {
  const double base = av_q2d(in.format->streams[in.stream]->time_base);
  if (!(base > 0)) return 0;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) throw AudioFileError("out of memory while reading audio");
  double seconds = 0;
  while (seconds <= limit && av_read_frame(in.format.get(), packet.get()) >= 0) {
    // A demuxer may misreport a packet (Ogg's last one can read as a
    // negative number gone unsigned): no codec's frame lasts a minute.
    const double length = static_cast<double>(packet->duration) * base;
    if (packet->stream_index == in.stream && length > 0 && length <= kLongestPacket) seconds += length;
    av_packet_unref(packet.get());
  }
  return seconds;
}

// Packet lengths may run a little past the decoded audio (an encoder's
// priming samples): this much over the cap is left to the decoder to judge.
constexpr double kPacketSlack = 0.5;

std::vector<float> decode(Input in, int sampleRate, double maxSeconds, size_t keep = SIZE_MAX, double expected = 0) {
  if (sampleRate <= 0) throw AudioFileError("can't decode audio to a sample rate of " + std::to_string(sampleRate));
  std::unique_ptr<AVFormatContext, FormatCloser>& format = in.format;
  const int stream = in.stream;
  const AVCodec* codec = in.codec;
  int rc = 0;

  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw AudioFileError("the audio decoder can't start");
  if (avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    throw AudioFileError("the file's audio can't be decoded");

  std::vector<float> out;
  // Room for what the packets announced, so that a long file does not make
  // the samples' storage double past what it needs.
  if (expected > 0) out.reserve(static_cast<size_t>(std::min(expected, maxSeconds) * sampleRate) + 4096);
  Resampler resampler(sampleRate, out);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) throw AudioFileError("out of memory while decoding audio");

  double seconds = 0;  // decoded so far, at the source rate
  std::vector<float> mono;
  const auto take = [&]() {
    for (;;) {
      int r = avcodec_receive_frame(decoder.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) throw AudioFileError("the file's audio can't be decoded: " + avText(r));
      const int rate = frame->sample_rate;
      const int channels = frame->ch_layout.nb_channels;
      const int count = frame->nb_samples;
      const auto fmt = static_cast<AVSampleFormat>(frame->format);
      if (rate <= 0 || channels <= 0 || count < 0) {
        av_frame_unref(frame.get());
        throw AudioFileError("the file's audio has no usable sample rate or channels");
      }
      seconds += static_cast<double>(count) / rate;
      if (seconds > maxSeconds + 1e-9) {
        av_frame_unref(frame.get());
        throw AudioFileError(tooLong(maxSeconds));
      }
      mono.assign(static_cast<size_t>(count), 0.0f);
      for (int i = 0; i < count; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += sampleAt(frame.get(), fmt, channels, c, i);
        mono[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
      }
      av_frame_unref(frame.get());
      resampler.push(mono, rate);
    }
  };

  while (out.size() < keep) {
    rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      // A damaged tail ends the audio; a file that never gave a frame is an error.
      if (out.empty() && seconds == 0) throw AudioFileError("the audio file can't be read: " + avText(rc));
      break;
    }
    if (packet->stream_index == stream) {
      rc = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA)
        throw AudioFileError("the file's audio can't be decoded: " + avText(rc));
      take();
    } else {
      av_packet_unref(packet.get());
    }
  }
  if (out.size() < keep) {
    avcodec_send_packet(decoder.get(), nullptr);
    take();
  }
  resampler.flush();
  if (out.size() > keep) out.resize(keep);
  return out;
}

}  // namespace

namespace {

// Opens the input afresh each time it is called.
using Opener = std::function<Input()>;

std::vector<float> capped(const Opener& open, int sampleRate, double maxSeconds, size_t keep) {
  if (sampleRate <= 0) throw AudioFileError("can't decode audio to a sample rate of " + std::to_string(sampleRate));
  double expected = 0;
  if (keep == SIZE_MAX && std::isfinite(maxSeconds)) {
    Input look = open();
    expected = packetSeconds(look, maxSeconds + kPacketSlack);
    if (expected > maxSeconds + kPacketSlack) throw AudioFileError(tooLong(maxSeconds));
  }
  return decode(open(), sampleRate, maxSeconds, keep, expected);
}

std::vector<float> loadFile(const std::filesystem::path& file, int sampleRate, double maxSeconds, size_t keep) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) throw AudioFileError("the audio file doesn't exist");
  if (!std::filesystem::is_regular_file(status)) throw AudioFileError("the audio path is not a file");
  auto absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  // "file:" keeps a path that looks like an address or a device a plain path.
  const std::string url = "file:" + absolute.string();
  return capped(
      [&] {
        AVFormatContext* raw = avformat_alloc_context();
        if (!raw) throw AudioFileError("out of memory while opening audio");
        return openInput(raw, url, nullptr);
      },
      sampleRate, maxSeconds, keep);
}

}  // namespace

std::vector<float> loadAudio(const std::filesystem::path& file, int sampleRate, double maxSeconds) {
  return loadFile(file, sampleRate, maxSeconds, SIZE_MAX);
}

std::vector<float> loadAudioPrefix(const std::filesystem::path& file, size_t maxSamples, int sampleRate) {
  if (maxSamples == 0) return {};
  return loadFile(file, sampleRate, kMaxAudioSeconds * 1000, maxSamples);
}

std::vector<float> loadAudioBytes(const std::string& bytes, int sampleRate, double maxSeconds) {
  if (bytes.empty()) throw AudioFileError("the audio is empty");
  // Each opening reads the bytes from their start through an I/O context of its own.
  std::vector<std::unique_ptr<AVIOContext, IoFree>> ios;
  std::vector<std::unique_ptr<Memory>> memories;
  return capped(
      [&] {
        memories.push_back(std::make_unique<Memory>(Memory{&bytes, 0}));
        constexpr int kBuffer = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
        if (!buffer) throw AudioFileError("out of memory while opening audio");
        std::unique_ptr<AVIOContext, IoFree> io(
            avio_alloc_context(buffer, kBuffer, 0, memories.back().get(), readMemory, nullptr, seekMemory));
        if (!io) {
          av_free(buffer);
          throw AudioFileError("out of memory while opening audio");
        }
        AVIOContext* raw_io = io.get();
        ios.push_back(std::move(io));
        AVFormatContext* raw = avformat_alloc_context();
        if (!raw) throw AudioFileError("out of memory while opening audio");
        return openInput(raw, "", raw_io);
      },
      sampleRate, maxSeconds, SIZE_MAX);
}

}  // namespace speech
