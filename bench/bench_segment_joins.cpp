// How much pre-roll a segmented AAC encode needs for its joins to be
// clean. Encodes a deterministic programme of speech and music (12 minutes
// unless told otherwise) on one thread and cut into segments with a
// pre-roll of 0, 1, 2, 4, 8 and 16 frames, decodes every file, and at each
// join compares the decoded difference from the one-thread encode (and from
// the input) in a window around the join with the codec's own difference
// from its input at the same place and around it.
//
//   bench_segment_joins [seconds] [segment seconds] [pre-rolls, e.g. 0,8,64]

#include <cmath>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "segment_audio.h"
#include "segmented_encode.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

struct JoinFigures {
  // The difference from the one-thread encode in a window of 2048 and of
  // 8192 frames around the join, against the codec's own difference from
  // its input over the 10 s around it (the join's window left out), in dB.
  double seq_short = 0, seq_long = 0;
  // The difference from the input in the 2048 frames around the join,
  // against the one-thread encode's own there, in dB: what the join adds.
  double in_short = 0;
  // The segmented encode's difference from the one-thread encode away from
  // the join, against the codec's own there.
  double seq_else = 0;
  // The difference from the one-thread encode in the 2048 frames around
  // the join, against the codec's own difference from its input there.
  double seq_local = 0;
};

// The same two figures at a place away from any join: what two encodes
// that differ in their state differ by anyway.
struct Control {
  double seq_local = 0, in_short = 0;
};

} // namespace

int main(int argc, char **argv) {
  av_log_set_level(AV_LOG_ERROR);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 720.0;
  const double seg_seconds = argc > 2 ? std::atof(argv[2]) : 45.0;
  const std::vector<float> input = bvseg::make_programme(seconds);
  const int64_t frames = static_cast<int64_t>(input.size() / kChannels);
  const bv::FloatReader read = [&](int64_t at, float *dst, int64_t n) -> bv::Result<int64_t> {
    const int64_t k = std::max<int64_t>(0, std::min(n, frames - at));
    std::copy(input.begin() + at * kChannels, input.begin() + (at + k) * kChannels, dst);
    return k;
  };
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bv-joins.XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string seq_path = dir + "/seq.m4a";
  if (bv::Status st = bv::segmented_encode(seq_path.c_str(), kRate, kChannels, frames, read, {});
      !st.ok()) {
    std::fprintf(stderr, "sequential encode: %s\n", st.message().c_str());
    return 1;
  }
  const std::vector<float> seq = bvseg::decode_float(seq_path);
  std::printf("programme %.0f s, %lld frames; one-thread decode %zu frames\n", seconds,
              static_cast<long long>(frames), seq.size() / kChannels);
  std::printf("codec's own difference from the input over the whole file: %.1f dB\n",
              bvseg::db(bvseg::rms_diff(seq, input, kChannels, 0, frames)));
  std::printf("\n| pre-roll P | joins | from one-thread, 2048 at the join: worst | 8192: worst | "
              "8192: median | from input at the join, over one-thread's: worst | from one-thread "
              "away from joins (median) | length |\n|---|---|---|---|---|---|---|---|\n");
  int rc = 0;
  std::vector<int> prerolls = {0, 1, 2, 4, 8, 16, 32, 64};
  if (argc > 3) {
    prerolls.clear();
    for (const char *q = argv[3]; *q;) {
      char *end = nullptr;
      prerolls.push_back(static_cast<int>(std::strtol(q, &end, 10)));
      q = *end == ',' ? end + 1 : end;
      if (end == q && *q)
        break;
    }
  }
  for (int p : prerolls) {
    bv::SegmentSettings s;
    s.threads = 4;
    s.min_frames = 1;
    s.preroll = p;
    s.max_segment_frames = static_cast<int64_t>(seg_seconds * kRate);
    std::vector<bv::JoinMade> made;
    s.joins_made = &made;
    if (const char *js = std::getenv("BV_JOIN_SEARCH"))
      s.join_search = std::atoi(js);
    const std::string path = dir + "/seg" + std::to_string(p) + ".m4a";
    if (bv::Status st = bv::segmented_encode(path.c_str(), kRate, kChannels, frames, read, s);
        !st.ok()) {
      std::fprintf(stderr, "segmented encode: %s\n", st.message().c_str());
      rc = 1;
      break;
    }
    const std::vector<float> seg = bvseg::decode_float(path);
    unlink(path.c_str());
    const std::vector<bv::Segment> segs = bv::plan_segments(frames, kRate, kChannels, 192000, s);
    std::vector<JoinFigures> joins;
    for (std::size_t k = 1; k < segs.size(); ++k) {
      // Centred on the frame decoded from both encoders and the one after
      // it (at the planned join, the segment's first sample frame).
      const int64_t j = k - 1 < made.size() ? made[k - 1].at + bv::kAacFrame : segs[k].begin;
      auto rms = [&](const std::vector<float> &a, const std::vector<float> &b, int64_t from,
                     int64_t to) { return bvseg::rms_diff(a, b, kChannels, from, to); };
      // The codec's own difference over the 5 s either side of the join.
      const double before = rms(seq, input, j - 5 * kRate, j - 4096);
      const double after = rms(seq, input, j + 4096, j + 5 * kRate);
      const double own = std::sqrt((before * before + after * after) / 2);
      JoinFigures f;
      f.seq_short = bvseg::db(rms(seg, seq, j - 1024, j + 1024)) - bvseg::db(own);
      f.seq_long = bvseg::db(rms(seg, seq, j - 4096, j + 4096)) - bvseg::db(own);
      f.in_short = bvseg::db(rms(seg, input, j - 1024, j + 1024)) -
                   bvseg::db(rms(seq, input, j - 1024, j + 1024));
      f.seq_else = bvseg::db(rms(seg, seq, j + 8192, j + 5 * kRate)) - bvseg::db(after);
      f.seq_local = bvseg::db(rms(seg, seq, j - 1024, j + 1024)) -
                    bvseg::db(rms(seq, input, j - 1024, j + 1024));
      joins.push_back(f);
    }
    // Controls: every 0.517 s inside each segment, 16384 frames from its
    // ends, skipping digital silence.
    std::vector<Control> controls;
    for (const bv::Segment &g : segs)
      for (int64_t c = g.begin + 16384; c + 16384 < g.end; c += kRate * 517 / 1000) {
        const double own = bvseg::rms_diff(seq, input, kChannels, c - 1024, c + 1024);
        if (own < 1e-7)
          continue;
        controls.push_back(
            {bvseg::db(bvseg::rms_diff(seg, seq, kChannels, c - 1024, c + 1024)) - bvseg::db(own),
             bvseg::db(bvseg::rms_diff(seg, input, kChannels, c - 1024, c + 1024)) -
                 bvseg::db(own)});
      }
    auto pct = [&](double Control::*m, double q) {
      std::vector<double> v;
      for (const Control &c : controls)
        v.push_back(c.*m);
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    std::printf("    controls %zu: from one-thread over local codec: p95 %+.1f max %+.1f; from "
                "input over one-thread's: p95 %+.1f max %+.1f\n",
                controls.size(), pct(&Control::seq_local, 0.95), pct(&Control::seq_local, 1.0),
                pct(&Control::in_short, 0.95), pct(&Control::in_short, 1.0));
    auto worst = [&](double JoinFigures::*m) {
      double w = -1e9;
      for (const JoinFigures &f : joins)
        w = std::max(w, f.*m);
      return w;
    };
    auto median = [&](double JoinFigures::*m) {
      std::vector<double> v;
      for (const JoinFigures &f : joins)
        v.push_back(f.*m);
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("    worst local at a join %+.1f\n", worst(&JoinFigures::seq_local));
    // A join whose frame could not be decoded (no packets of the later
    // encoder before the planned frame) has no figure.
    double added = -1e9;
    std::size_t decoded = 0;
    for (const bv::JoinMade &m : made)
      if (std::isfinite(m.added)) {
        added = std::max(added, 20 * std::log10(m.added));
        ++decoded;
      }
    if (decoded == 0)
      std::printf("    the frame decoded from both encoders: no join's decodes (search %d "
                  "frames)\n",
                  s.join_search);
    else
      std::printf("    the frame decoded from both encoders, over their own decodes of it: worst "
                  "%+.2f dB of %zu joins (search %d frames)\n",
                  added, decoded, s.join_search);
    std::printf("| %d | %zu | %+.1f dB | %+.1f dB | %+.1f dB | %+.1f dB | %+.1f dB | %s |\n", p,
                joins.size(), worst(&JoinFigures::seq_short), worst(&JoinFigures::seq_long),
                median(&JoinFigures::seq_long), worst(&JoinFigures::in_short),
                median(&JoinFigures::seq_else), seg.size() == seq.size() ? "same" : "differs");
    if (std::getenv("BV_JOINS_VERBOSE"))
      for (std::size_t k = 0; k < joins.size(); ++k)
        std::printf(
            "    join %zu at %.3f s: 2048 %+.1f 8192 %+.1f input %+.1f elsewhere %+.1f "
            "local %+.1f; join frame over own %+.2f\n",
            k + 1,
            static_cast<double>(k < made.size() ? made[k].at + bv::kAacFrame : segs[k + 1].begin) /
                kRate,
            joins[k].seq_short, joins[k].seq_long, joins[k].in_short, joins[k].seq_else,
            joins[k].seq_local, k < made.size() ? 20 * std::log10(made[k].added) : NAN);
  }
  unlink(seq_path.c_str());
  rmdir(dir.c_str());
  return rc;
}
