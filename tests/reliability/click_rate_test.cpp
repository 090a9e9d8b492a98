// Click repair at high rates: speech recorded at 192 kHz and above (its
// content far below the Nyquist frequency, the case where a plain adeclick
// took minutes a second) with clicks in it comes out in step with the
// input, as long, and with the clicks repaired.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/brevane_core.h"
#include "media/decoder.h"
#include "support/testutil.h"

using namespace bv;

namespace {

std::vector<float> decode_mono(const std::string &path) {
  Decoder d;
  if (!d.open(path.c_str()).ok())
    return {};
  Result<PcmBlock> all = d.read_all();
  d.close();
  if (!all.ok())
    return {};
  return std::vector<float>(all->data(), all->data() + all->frames());
}

} // namespace

TEST(ClickRepair, HighRatesRepairInStepWithTheInput) {
  bvtest::TempDir dir;
  const std::string speech = dir.file("speech.wav");
  ASSERT_EQ(
      bvtest::run("ffmpeg -nostdin -loglevel error -y -i /usr/share/sounds/alsa/Front_Center.wav "
                  "-t 1.5 -ac 1 '" +
                  speech + "'"),
      0);
  for (const int rate : {192000, 768000}) {
    SCOPED_TRACE(rate);
    const std::string clean = dir.file("clean" + std::to_string(rate) + ".wav");
    ASSERT_EQ(bvtest::run("ffmpeg -nostdin -loglevel error -y -i '" + speech + "' -af aresample=" +
                          std::to_string(rate) + " -c:a pcm_s16le '" + clean + "'"),
              0);
    const std::vector<float> ref = decode_mono(clean);
    ASSERT_GT(ref.size(), static_cast<std::size_t>(rate));
    // A click of 12 samples every 0.1 s, from 0.2 s on.
    std::vector<float> clicked = ref;
    std::vector<std::size_t> at;
    for (std::size_t c = rate / 5; c + 64 < ref.size(); c += rate / 10) {
      at.push_back(c);
      for (std::size_t k = 0; k < 12; ++k)
        clicked[c + k] = (k % 2 ? -20000 : 20000) / 32768.0f;
    }
    const std::string in = dir.file("clicked" + std::to_string(rate) + ".wav");
    bvtest::write_wav_s16(in, rate, 1, bvtest::to_s16(clicked));

    EnhanceOptions o;
    o.loudnorm = 0;
    o.repair_clicks = 1;
    const std::string out = dir.file("out" + std::to_string(rate) + ".wav");
    Result<core::EnhanceReport> r = core::enhance(in, out, o);
    ASSERT_TRUE(r.ok()) << r.message();
    const std::vector<float> got = decode_mono(out);
    ASSERT_EQ(got.size(), ref.size());

    // Around the clicks the error is at most half what the clicks put there
    // (adeclick leaves about a third of these long, loud clicks at 48 kHz
    // too); elsewhere the output is the input, in step.
    std::vector<bool> near(ref.size(), false);
    for (std::size_t c : at)
      for (std::size_t k = c >= 256 ? c - 256 : 0; k < c + 256 && k < ref.size(); ++k)
        near[k] = true;
    double click_in = 0, click_out = 0, rest_err = 0, rest_power = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const double e_in = static_cast<double>(clicked[i]) - ref[i],
                   e_out = static_cast<double>(got[i]) - ref[i];
      if (near[i]) {
        click_in += e_in * e_in;
        click_out += e_out * e_out;
      } else {
        rest_err += e_out * e_out;
        rest_power += static_cast<double>(ref[i]) * ref[i];
      }
    }
    EXPECT_LT(click_out, 0.5 * click_in);
    EXPECT_LT(rest_err, 0.01 * rest_power);
  }
}
