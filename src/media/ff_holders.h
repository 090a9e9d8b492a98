// Owners of FFmpeg objects: one deleter per kind, so that every way out of
// a function releases what it holds.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/tx.h>
#include <libswresample/swresample.h>
}

namespace bv {

// Binds each FFmpeg object to the call that frees it, through stateless functors that the
// unique_ptr aliases below name as their deleters. unique_ptr skips the deleter for null, so an
// empty holder costs no call. Where FFmpeg wants a pointer to the pointer, it gets the address of
// the by-value parameter and nulls that copy. AVFormatContext has two deleters, since an opened
// input must be closed but an output only freed.
struct InputContextDeleter {
  void operator()(AVFormatContext *p) const { avformat_close_input(&p); }
};
// Does not close the context's pb: an output file opened with avio_open needs its own close first.
struct OutputContextDeleter {
  void operator()(AVFormatContext *p) const { avformat_free_context(p); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext *p) const { avcodec_free_context(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame *p) const { av_frame_free(&p); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FilterGraphDeleter {
  void operator()(AVFilterGraph *p) const { avfilter_graph_free(&p); }
};
// Frees the whole linked list, so a holder must own its head only.
struct FilterInOutDeleter {
  void operator()(AVFilterInOut *p) const { avfilter_inout_free(&p); }
};
struct SwrDeleter {
  void operator()(SwrContext *p) const { swr_free(&p); }
};
struct CodecParametersDeleter {
  void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};
// av_dict_set may replace the pointer, so a dictionary is filled through a raw pointer and wrapped
// afterwards, as input_tags does.
struct DictDeleter {
  void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo *p) const { av_audio_fifo_free(p); }
};
struct TxDeleter {
  void operator()(AVTXContext *p) const { av_tx_uninit(&p); }
};

using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, FilterInOutDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;
using DictPtr = std::unique_ptr<AVDictionary, DictDeleter>;
using TxPtr = std::unique_ptr<AVTXContext, TxDeleter>;

} // namespace bv
