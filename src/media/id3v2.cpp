// ID3v2 frames read and written as the ID3v2.3 and v2.4 structures lay
// them out: a 10-byte header (sizes in 7-bit "syncsafe" bytes), frames of
// a 10-byte header each, then padding (zero bytes) or a v2.4 footer.
#include "media/id3v2.h"

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bv {
namespace {

constexpr std::size_t kHeader = 10;
// Padding after the frames of a tag that grows: room for the next edit.
constexpr std::size_t kGrowPadding = 1024;
constexpr uint32_t kMaxSyncsafe = (1u << 28) - 1;

// A syncsafe number (7 bits a byte); nullopt when a byte has its top bit.
std::optional<uint32_t> syncsafe(const std::string &s, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto b = static_cast<uint8_t>(s[at + i]);
    if (b & 0x80)
      return std::nullopt;
    v = (v << 7) | b;
  }
  return v;
}

uint32_t plain32(const std::string &s, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string size_bytes(uint32_t v, bool sync) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>(sync ? (v >> (21 - 7 * i)) & 0x7f : (v >> (24 - 8 * i)) & 0xff);
  return out;
}

bool frame_id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ascii(const std::string &s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80)
      return false;
  return true;
}

// A TXXX frame's description as ASCII (any other character as '?'), for
// comparing it with the ASCII key prefixes; nullopt for an unknown text
// encoding.
std::optional<std::string> txxx_description(const std::string &body) {
  if (body.empty())
    return std::nullopt;
  const auto enc = static_cast<uint8_t>(body[0]);
  std::string out;
  if (enc == 0 || enc == 3) {
    for (std::size_t i = 1; i < body.size() && body[i] != '\0'; ++i)
      out += static_cast<uint8_t>(body[i]) < 0x80 ? body[i] : '?';
    return out;
  }
  if (enc != 1 && enc != 2)
    return std::nullopt;
  bool big = enc == 2;
  std::size_t i = 1;
  if (enc == 1 && i + 1 < body.size()) {
    const auto b0 = static_cast<uint8_t>(body[i]), b1 = static_cast<uint8_t>(body[i + 1]);
    if ((b0 == 0xfe && b1 == 0xff) || (b0 == 0xff && b1 == 0xfe)) {
      big = b0 == 0xfe;
      i += 2;
    }
  }
  for (; i + 1 < body.size(); i += 2) {
    const auto hi = static_cast<uint8_t>(body[big ? i : i + 1]);
    const auto lo = static_cast<uint8_t>(body[big ? i + 1 : i]);
    if (hi == 0 && lo == 0)
      break;
    out += hi == 0 && lo < 0x80 ? static_cast<char>(lo) : '?';
  }
  return out;
}

bool replaced(const std::string &description, const std::vector<std::string> &prefixes) {
  for (const std::string &p : prefixes)
    if (strncasecmp(description.c_str(), p.c_str(), p.size()) == 0)
      return true;
  return false;
}

// A new TXXX frame: ISO-8859-1 in a v2.3 tag (the caller sees to ASCII
// text), UTF-8 in a v2.4 one, with no flags.
std::string txxx_frame(const std::string &key, const std::string &value, bool v24) {
  std::string body(1, v24 ? '\x03' : '\0');
  body += key;
  body += '\0';
  body += value;
  return "TXXX" + size_bytes(static_cast<uint32_t>(body.size()), v24) + std::string(2, '\0') + body;
}

// The kept frames of the tag's frame area [kHeader, end), in their order;
// nullopt on anything the edit does not carry.
std::optional<std::string> kept_frames(const std::string &tag, std::size_t end, bool v24,
                                       const std::vector<std::string> &prefixes) {
  std::string out;
  std::size_t at = kHeader;
  while (at + kHeader <= end && tag[at] != '\0') {
    for (std::size_t i = 0; i < 4; ++i)
      if (!frame_id_char(tag[at + i]))
        return std::nullopt;
    const std::optional<uint32_t> size =
        v24 ? syncsafe(tag, at + 4) : std::optional<uint32_t>(plain32(tag, at + 4));
    if (!size || *size > end - at - kHeader)
      return std::nullopt;
    const auto format = static_cast<uint8_t>(tag[at + 9]);
    // v2.3: compression 0x80, encryption 0x40 (grouping 0x20 is carried);
    // v2.4: compression 0x08, encryption 0x04, unsynchronisation 0x02.
    if ((v24 ? format & 0x0e : format & 0xc0) != 0)
      return std::nullopt;
    const std::size_t whole = kHeader + *size;
    if (tag.compare(at, 4, "TXXX") == 0) {
      // A TXXX frame with a group byte or a data length ahead of its text
      // is not read: the frame is rewritten another way.
      if (format != 0)
        return std::nullopt;
      const std::optional<std::string> desc = txxx_description(tag.substr(at + kHeader, *size));
      if (!desc)
        return std::nullopt;
      if (replaced(*desc, prefixes)) {
        at += whole;
        continue;
      }
    }
    out.append(tag, at, whole);
    at += whole;
  }
  // What follows the frames must be padding.
  for (; at < end; ++at)
    if (tag[at] != '\0')
      return std::nullopt;
  return out;
}

} // namespace

uint64_t id3v2_tag_size(const std::string &head) {
  if (head.size() < kHeader || head.compare(0, 3, "ID3") != 0)
    return 0;
  const std::optional<uint32_t> size = syncsafe(head, 6);
  if (!size)
    return 0;
  const bool footer = head[3] == 4 && (static_cast<uint8_t>(head[5]) & 0x10);
  return kHeader + uint64_t(*size) + (footer ? kHeader : 0);
}

std::optional<std::string> id3v2_with_tags(const std::string &tag, const TagList &tags,
                                           const std::vector<std::string> &replace_prefixes) {
  const uint64_t whole = id3v2_tag_size(tag);
  if (whole == 0 || whole != tag.size())
    return std::nullopt;
  const int version = tag[3];
  const auto flags = static_cast<uint8_t>(tag[5]);
  const bool v24 = version == 4;
  // Unsynchronisation (0x80), an extended header (0x40) and flags the
  // version does not define are not carried; the experimental flag is.
  if ((version != 3 && version != 4) || tag[4] != '\0' || (flags & ~(v24 ? 0x30 : 0x20)) != 0)
    return std::nullopt;
  const bool footer = v24 && (flags & 0x10);
  const std::size_t end = tag.size() - (footer ? kHeader : 0);
  std::optional<std::string> frames = kept_frames(tag, end, v24, replace_prefixes);
  if (!frames)
    return std::nullopt;
  for (const auto &[key, value] : tags) {
    if (!v24 && (!ascii(key) || !ascii(value)))
      return std::nullopt;
    *frames += txxx_frame(key, value, v24);
  }
  // The old size where the frames fit (the audio stays where it was), else
  // the frames and room to grow.
  std::size_t body = end - kHeader;
  if (frames->size() > body)
    body = frames->size() + kGrowPadding;
  if (body > kMaxSyncsafe)
    return std::nullopt;
  std::string out = tag.substr(0, 5);
  out += static_cast<char>(flags & ~0x10);
  out += size_bytes(static_cast<uint32_t>(body), true);
  out += *frames;
  out.resize(kHeader + body, '\0');
  return out;
}

} // namespace bv
