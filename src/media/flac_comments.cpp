// FLAC metadata as the format lays it out: "fLaC", then blocks of a 4-byte
// header (1 bit last-block flag, 7 bits type, 24-bit big-endian length)
// and a body. A VORBIS_COMMENT body is a vendor string and a list of
// comments, each a 32-bit little-endian length and its UTF-8 bytes.
#include "media/flac_comments.h"

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bv {
namespace {

constexpr int kStreamInfo = 0;
constexpr int kPadding = 1;
constexpr int kVorbisComment = 4;
constexpr int kInvalidType = 127;
constexpr std::size_t kHead = 4;
constexpr uint32_t kMaxBody = (1u << 24) - 1;
// Padding after the blocks of metadata that grows: room for the next edit.
constexpr uint32_t kGrowPadding = 1024;

uint32_t le32(const std::string &s, std::size_t at) {
  return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) |
         (uint32_t(uint8_t(s[at + 2])) << 16) | (uint32_t(uint8_t(s[at + 3])) << 24);
}

std::string le32_bytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A block header; the last-block flag is set by the caller.
std::string block_head(int type, std::size_t body) {
  std::string out(kHead, '\0');
  out[0] = static_cast<char>(type);
  out[1] = static_cast<char>((body >> 16) & 0xff);
  out[2] = static_cast<char>((body >> 8) & 0xff);
  out[3] = static_cast<char>(body & 0xff);
  return out;
}

// Whether a comment's field name (what precedes '=') starts with one of
// the prefixes, without regard to letter case.
bool replaced(const std::string &comment, const std::vector<std::string> &prefixes) {
  const std::size_t eq = comment.find('=');
  const std::size_t name = eq == std::string::npos ? comment.size() : eq;
  for (const std::string &p : prefixes)
    if (p.size() <= name && strncasecmp(comment.c_str(), p.c_str(), p.size()) == 0)
      return true;
  return false;
}

// A new VORBIS_COMMENT body: the old one's vendor and kept comments (an
// empty vendor where there was no block), then the tags; nullopt for an
// old body that does not parse to its last byte.
std::optional<std::string> comment_body(const std::string *old, const TagList &tags,
                                        const std::vector<std::string> &prefixes) {
  std::string vendor = le32_bytes(0);
  std::vector<std::string> kept; // each with its length
  if (old) {
    const std::string &b = *old;
    if (b.size() < 8)
      return std::nullopt;
    const uint32_t vlen = le32(b, 0);
    if (vlen > b.size() - 8)
      return std::nullopt;
    vendor = b.substr(0, 4 + vlen);
    std::size_t at = 4 + vlen;
    const uint32_t count = le32(b, at);
    at += 4;
    if (count > (b.size() - at) / 4)
      return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      if (b.size() - at < 4)
        return std::nullopt;
      const uint32_t len = le32(b, at);
      if (len > b.size() - at - 4)
        return std::nullopt;
      if (!replaced(b.substr(at + 4, len), prefixes))
        kept.push_back(b.substr(at, 4 + len));
      at += 4 + len;
    }
    if (at != b.size())
      return std::nullopt;
  }
  for (const auto &[key, value] : tags) {
    const std::string text = key + "=" + value;
    kept.push_back(le32_bytes(static_cast<uint32_t>(text.size())) + text);
  }
  std::string out = vendor + le32_bytes(static_cast<uint32_t>(kept.size()));
  for (const std::string &c : kept)
    out += c;
  return out;
}

struct Block {
  int type;
  std::size_t at, size; // the whole block, header included
};

// The blocks of the metadata after "fLaC", the last one marked so and
// ending the metadata; nullopt on anything else.
std::optional<std::vector<Block>> blocks_of(const std::string &meta) {
  if (meta.size() < 4 || meta.compare(0, 4, "fLaC") != 0)
    return std::nullopt;
  std::vector<Block> out;
  std::size_t at = 4;
  for (bool last = false; !last;) {
    if (meta.size() - at < kHead)
      return std::nullopt;
    const FlacBlockHead h = flac_block_head(meta, at);
    if (h.type == kInvalidType || h.size > meta.size() - at)
      return std::nullopt;
    if ((out.empty() ? h.type != kStreamInfo : h.type == kStreamInfo))
      return std::nullopt;
    out.push_back({h.type, at, h.size});
    at += h.size;
    last = h.last;
  }
  if (at != meta.size())
    return std::nullopt;
  return out;
}

} // namespace

FlacBlockHead flac_block_head(const std::string &head, std::size_t at) {
  FlacBlockHead h;
  const auto b0 = static_cast<uint8_t>(head[at]);
  h.last = (b0 & 0x80) != 0;
  h.type = b0 & 0x7f;
  h.size = static_cast<uint32_t>(kHead) + ((uint32_t(uint8_t(head[at + 1])) << 16) |
                                           (uint32_t(uint8_t(head[at + 2])) << 8) |
                                           uint32_t(uint8_t(head[at + 3])));
  return h;
}

std::optional<std::string>
flac_metadata_with_tags(const std::string &meta, const TagList &tags,
                        const std::vector<std::string> &replace_prefixes) {
  const std::optional<std::vector<Block>> blocks = blocks_of(meta);
  if (!blocks)
    return std::nullopt;
  std::size_t comment_blocks = 0;
  for (const Block &b : *blocks)
    comment_blocks += b.type == kVorbisComment;
  if (comment_blocks > 1)
    return std::nullopt;
  std::string out = "fLaC";
  std::size_t last_head = 0;
  auto add_comments = [&](const std::string *old) {
    const std::optional<std::string> body = comment_body(old, tags, replace_prefixes);
    if (!body || body->size() > kMaxBody)
      return false;
    last_head = out.size();
    out += block_head(kVorbisComment, body->size()) + *body;
    return true;
  };
  for (const Block &b : *blocks) {
    if (b.type == kPadding)
      continue;
    if (b.type == kVorbisComment) {
      const std::string old = meta.substr(b.at + kHead, b.size - kHead);
      if (!add_comments(&old))
        return std::nullopt;
      continue;
    }
    last_head = out.size();
    out += meta.substr(b.at, b.size);
    out[last_head] = static_cast<char>(out[last_head] & 0x7f);
    if (b.type == kStreamInfo && comment_blocks == 0 && !add_comments(nullptr))
      return std::nullopt;
  }
  // The old size where the blocks and a padding header fit in it, else the
  // blocks and room to grow.
  std::size_t padding = kGrowPadding;
  if (out.size() == meta.size())
    padding = 0;
  else if (out.size() + kHead <= meta.size() && meta.size() - out.size() - kHead <= kMaxBody)
    padding = meta.size() - out.size() - kHead;
  if (out.size() != meta.size()) {
    last_head = out.size();
    out += block_head(kPadding, padding) + std::string(padding, '\0');
  }
  out[last_head] = static_cast<char>(out[last_head] | 0x80);
  return out;
}

} // namespace bv
