/*
 * Encodes float samples to AAC and muxes them with FFmpeg: open the encoder, write the header,
 * feed frames, flush, write the trailer. Each stage runs only while the error text is empty, and
 * once the container context exists the cleanup at the end runs whichever stage failed.
 */
#include "MakeM4a.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// Moves every packet the encoder has ready into the file. EAGAIN (it wants more input) and EOF
// (fully flushed) both end the loop as success.
int drain(AVCodecContext* c, AVFormatContext* oc, AVStream* st, AVPacket* pkt) {
  for (;;) {
    int rc = avcodec_receive_packet(c, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    // Writing the header may change the stream's time base, so packet times have to be converted
    // from the encoder's 1/16000 s ticks.
    av_packet_rescale_ts(pkt, c->time_base, st->time_base);
    pkt->stream_index = st->index;
    rc = av_interleaved_write_frame(oc, pkt);
    if (rc < 0) return rc;
  }
}

}  // namespace

std::string writeM4a(const std::filesystem::path& file, const std::vector<float>& samples) {
  AVFormatContext* oc = nullptr;
  if (int rc = avformat_alloc_output_context2(&oc, nullptr, "ipod", file.c_str()); rc < 0) return averror(rc);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVStream* st = avformat_new_stream(oc, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::string error;
  const auto fail = [&](int rc) {
    if (error.empty()) error = averror(rc);
  };
  if (!codec || !c || !st || !pkt || !frame) error = "FFmpeg has no AAC encoder";
  if (error.empty()) {
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = 16000;
    c->bit_rate = 32000;
    av_channel_layout_default(&c->ch_layout, 1);
    c->time_base = {1, 16000};
    // MP4 keeps the codec setup in its header instead of in the packets; the encoder must know
    // this before it is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) fail(rc);
  }
  if (error.empty()) {
    avcodec_parameters_from_context(st->codecpar, c);
    st->time_base = c->time_base;
    if (int rc = avio_open(&oc->pb, file.c_str(), AVIO_FLAG_WRITE); rc < 0) fail(rc);
  }
  if (error.empty())
    if (int rc = avformat_write_header(oc, nullptr); rc < 0) fail(rc);
  const bool smallLast = codec && (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
  for (size_t at = 0; error.empty() && at < samples.size(); at += c->frame_size) {
    const size_t n = std::min<size_t>(c->frame_size, samples.size() - at);
    av_frame_unref(frame);
    frame->format = c->sample_fmt;
    frame->sample_rate = c->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
    // An encoder that can't take a short last frame gets a full one, its tail left at the zeros
    // filled in below. With a frame size of 1024, 1500 samples make two frames, the second holding
    // 476 samples and 548 zeros.
    frame->nb_samples = smallLast ? static_cast<int>(n) : c->frame_size;
    if (int rc = av_frame_get_buffer(frame, 0); rc < 0) {
      fail(rc);
      break;
    }
    auto* data = reinterpret_cast<float*>(frame->data[0]);
    std::fill(data, data + frame->nb_samples, 0.0f);
    std::memcpy(data, samples.data() + at, n * sizeof(float));
    frame->pts = static_cast<int64_t>(at);
    if (int rc = avcodec_send_frame(c, frame); rc < 0) fail(rc);
    if (int rc = drain(c, oc, st, pkt); rc < 0) fail(rc);
  }
  if (error.empty()) {
    // A null frame starts the flush; without it the packets the encoder still holds back would be
    // missing from the end.
    avcodec_send_frame(c, nullptr);
    if (int rc = drain(c, oc, st, pkt); rc < 0) fail(rc);
    if (int rc = av_write_trailer(oc); rc < 0) fail(rc);
  }
  if (oc && oc->pb) avio_closep(&oc->pb);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  avformat_free_context(oc);
  return error;
}

}  // namespace testing_support
