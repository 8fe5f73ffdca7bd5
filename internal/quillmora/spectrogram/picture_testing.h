// Pictures for the tests of this package: tiny GIF and PNG files built
// byte by byte (for what no tool writes on purpose), and ImageMagick's own
// decoding of a file to compare with. Header-only; only tests include it.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/spectrogram/picture.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::spectrogram::testing {

using kit::Bytes;

struct RGB8 {
  uint8_t R = 0, G = 0, B = 0;
};

// One GIF89a picture of a single frame. Indices are given row by row from
// the top; an interlaced frame is written in the four-pass order.
struct TinyGif {
  uint16_t screen_width = 1, screen_height = 1;
  std::vector<RGB8> global_palette = {{0, 0, 0}, {255, 255, 255}};  // 2 or 4 colours, or none
  std::vector<RGB8> local_palette;  // none when empty
  uint16_t left = 0, top = 0, width = 1, height = 1;
  bool interlaced = false;
  std::optional<uint8_t> transparent;
  std::vector<uint8_t> indices = {0};  // each 0 to 3

  Bytes Build() const {
    Bytes out = kit::ToBytes("GIF89a");
    put16(out, screen_width);
    put16(out, screen_height);
    out.push_back(global_palette.empty() ? 0x00 : paletteFlags(global_palette));
    out.push_back(0);  // background
    out.push_back(0);  // aspect
    putPalette(out, global_palette);
    if (transparent) {
      const Bytes gce = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, *transparent, 0x00};
      out.insert(out.end(), gce.begin(), gce.end());
    }
    out.push_back(0x2C);
    put16(out, left);
    put16(out, top);
    put16(out, width);
    put16(out, height);
    uint8_t flags = interlaced ? 0x40 : 0x00;
    if (!local_palette.empty()) flags = static_cast<uint8_t>(flags | paletteFlags(local_palette));
    out.push_back(flags);
    putPalette(out, local_palette);
    out.push_back(2);  // minimum code size: codes 0-3, clear 4, end 5
    const Bytes lzw = encode(ordered());
    for (size_t i = 0; i < lzw.size(); i += 255) {
      const size_t n = std::min<size_t>(255, lzw.size() - i);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), lzw.begin() + static_cast<std::ptrdiff_t>(i),
                 lzw.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    out.push_back(0);
    out.push_back(0x3B);
    return out;
  }

 private:
  static void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  static uint8_t paletteFlags(const std::vector<RGB8>& p) { return p.size() > 2 ? 0x81 : 0x80; }
  static void putPalette(Bytes& b, const std::vector<RGB8>& p) {
    if (p.empty()) return;
    const size_t n = p.size() > 2 ? 4 : 2;
    for (size_t i = 0; i < n; ++i) {
      const RGB8 c = i < p.size() ? p[i] : RGB8{};
      b.insert(b.end(), {c.R, c.G, c.B});
    }
  }
  std::vector<uint8_t> ordered() const {
    if (!interlaced) return indices;
    std::vector<uint8_t> out;
    static constexpr size_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (size_t pass = 0; pass < 4; ++pass) {
      for (size_t y = kStart[pass]; y < height; y += kStep[pass]) {
        out.insert(out.end(), indices.begin() + static_cast<std::ptrdiff_t>(y * width),
                   indices.begin() + static_cast<std::ptrdiff_t>((y + 1) * width));
      }
    }
    return out;
  }
  // Three-bit codes only: a clear code before every two pixels keeps the
  // table from growing to four-bit codes.
  static Bytes encode(const std::vector<uint8_t>& px) {
    Bytes out;
    uint32_t acc = 0, bits = 0;
    auto code = [&](uint32_t c) {
      acc |= c << bits;
      bits += 3;
      while (bits >= 8) {
        out.push_back(static_cast<uint8_t>(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    };
    for (size_t i = 0; i < px.size(); ++i) {
      if (i % 2 == 0) code(4);
      code(px[i]);
    }
    code(5);
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc & 0xFF));
    return out;
  }
};

inline void PutBE32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A PNG chunk with its length and CRC.
inline Bytes PngChunk(std::string_view type, const Bytes& data) {
  Bytes out;
  PutBE32(out, static_cast<uint32_t>(data.size()));
  Bytes body = kit::ToBytes(type);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutBE32(out, binfmt::CRC32(body));
  return out;
}

// The PNG signature, an IHDR of 8-bit RGB and an empty IDAT: the header
// reads, the pixels are missing.
inline Bytes PngHeader(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  for (const Bytes& chunk : {PngChunk("IHDR", ihdr), PngChunk("IDAT", {})}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// ImageMagick's reading of a picture file (its first frame): size and
// 16-bit RGBA pixels, not premultiplied.
struct MagickPixels {
  int64_t width = 0, height = 0;
  std::vector<RGBA16> pixels;
};

inline MagickPixels MagickDecode(const std::string& path) {
  MagickPixels m;
  std::istringstream size(testkit::RunOk("identify -format '%w %h' '" + path + "[0]'"));
  size >> m.width >> m.height;
  const std::string raw = testkit::RunOk("convert '" + path + "[0]' -depth 16 -endian MSB rgba:-");
  EXPECT_EQ(raw.size(), static_cast<size_t>(m.width * m.height * 8)) << path;
  for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
    auto at = [&](size_t j) {
      // rgba:- at depth 16 is most significant byte first.
      return static_cast<uint16_t>((static_cast<uint8_t>(raw[i + j]) << 8) |
                                   static_cast<uint8_t>(raw[i + j + 1]));
    };
    m.pixels.push_back({at(0), at(2), at(4), at(6)});
  }
  return m;
}

// A colour premultiplied by its alpha, as the decoders give it.
inline RGBA16 Premultiplied(RGBA16 p) {
  const uint32_t a = p.A;
  return {static_cast<uint16_t>(p.R * a / 65535), static_cast<uint16_t>(p.G * a / 65535),
          static_cast<uint16_t>(p.B * a / 65535), p.A};
}

}  // namespace quillmora::spectrogram::testing
