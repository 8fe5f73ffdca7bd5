// Throughput of the signature scan's multi-pattern matcher over one 33 MiB
// window of mixed data with the 231 ordinary magics of the catalogue, and
// with the 13 archive magics its rows hold today, beside a plain byte-sum
// loop over the same buffer (the memory-speed floor).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/rodizova/match.h"

namespace {

using quillmora::kit::Bytes;
using quillmora::rodizova::ahoCorasick;
using quillmora::rodizova::ahoMatch;
using quillmora::rodizova::MatchStream;

constexpr size_t kWindow = 34603008;  // 33 MiB

// A magic written as hex pairs and "quoted text", blank-separated.
Bytes M(std::string_view spec) {
  Bytes out;
  size_t i = 0;
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  while (i < spec.size()) {
    if (spec[i] == ' ') {
      ++i;
    } else if (spec[i] == '"') {
      size_t j = spec.find('"', i + 1);
      out.insert(out.end(), spec.begin() + static_cast<ptrdiff_t>(i + 1),
                 spec.begin() + static_cast<ptrdiff_t>(j));
      i = j + 1;
    } else {
      out.push_back(static_cast<uint8_t>(hex(spec[i]) * 16 + hex(spec[i + 1])));
      i += 2;
    }
  }
  return out;
}

uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    bool hi = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (hi) a ^= 0x1B;
    b >>= 1;
  }
  return p;
}

// The ordinary (not short) magics of the catalogue, in catalogue order.
std::vector<Bytes> CatalogueMagics() {
  std::vector<Bytes> v;
  for (const char* s : {
           "1F 8B 08", "\"!<arch>\" 0A \"debian-binary\" 20 20 20", "37 7A BC AF 27 1C",
           "FD \"7zXZ\" 00", "\"ustar\" 00", "\"ustar\" 20 20 00", "50 4B 03 04", "\"070701\"",
           "\"070702\"", "01 \"CD001\" 01 00", "\"Rar!\" 1A 07", "\"MSCF\" 00 00 00 00", "60 EA",
           "44 48 03 04"}) {
    v.push_back(M(s));
  }
  for (uint8_t prop : {0x5D, 0x6E, 0x6D, 0x6C}) {
    for (int sh : {28, 29, 24, 25, 26, 23, 22, 21, 20, 19, 17, 16}) {
      uint32_t d = 1u << sh;
      v.push_back({prop, static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8),
                   static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 24)});
    }
  }
  for (char digit = '9'; digit >= '1'; --digit) {
    v.push_back(M(std::string("\"BZh") + digit + "1AY&SY\""));
  }
  for (const char* s : {"28 B5 2F FD", "04 22 4D 18", "89 \"LZO\" 00 0D 0A 1A 0A", "\"bvx-\"",
                        "\"bvx1\"", "\"bvx2\"", "\"bvxn\"", "\"sqsh\"", "\"hsqs\"", "\"sqlz\"",
                        "\"qshs\"", "\"tqsh\"", "\"hsqt\"", "\"shsq\"", "\"Compressed ROMFS\"",
                        "19 85 E0 01", "19 85 E0 02", "19 85 20 03", "85 19 01 E0", "85 19 02 E0",
                        "85 19 03 20", "03 00 00 00 01 00 00 00 FF FF",
                        "00 00 00 03 00 00 00 01 FF FF", "01 00 00 00 01 00 00 00 FF FF",
                        "00 00 00 01 00 00 00 01 FF FF", "\"-rom1fs-\""}) {
    v.push_back(M(s));
  }
  for (uint8_t a : {1, 2}) {
    for (uint8_t b : {1, 2, 3}) v.push_back({0x53, 0xEF, a, 0, b, 0, 0, 0});
  }
  for (const char* s : {
           "EB 52 90 \"NTFS\" 20 20 20 20", "\"NXSB\"", "\"_BHRfS_M\"", "7A 3A 8E 5C B9 D5 BF 67",
           "\"UBI#\" 01", "31 18 10 06", "89 \"PNG\" 0D 0A 1A 0A 00 00 00 0D \"IHDR\"",
           "FF D8 FF E0 00 10 \"JFIF\" 00", "FF D8 FF E1", "FF D8 FF DB", "\"BM\"", "\"GIF87a\"",
           "\"GIF89a\"", "\"<svg\" 20", "\"RIFF\"", "\"%PDF-1.\"", "7F \"ELF\"",
           "4D 5A 90 00 03 00 00 00 04 00 00 00 FF FF 00 00",
           "4D 5A 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "27 05 19 56", "\"OKLI\"",
           "\"--PaCkImGs--\"", "\"U-Boot\" 20", "\"HDR0\"",
           "01 00 00 00 \"TP-LINK Technologies\" 00 00 00 00 \"ver. 1.0\"", "00 14 2F C0",
           "5E A3 A4 17", "00 D5 08 00", "\"*#$^\"", "5E A3 A4 17 00 00", "17 A4 A3 5E 00 00",
           "\"CFE1CFE1\"", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \"BH\"",
           "04 04 24 2B", "FF 04 24 2B", "24 21 00 02", "24 21 01 02", "24 21 02 02",
           "24 21 03 02", "\"U2ND\"", "\"ECC0101\" 00", "3A FF 26 ED", "D0 0D FE ED",
           "\"ANDROID!\"", "64 80 19 40", "\"DLK6E8202001\"", "\"DLK6E6110002\"", "\"SHRS\"",
           "\"_dkbs_\"", "\"0><1\"", "\"B000FF\" 0A", "\"MH01\"", "\"DXBC\"",
           "63 7C 77 7B F2 6B 6F C5", "52 09 6A D5 30 36 A5 38",
           "C6 63 63 A5 F8 7C 7C 84 EE 77 77 99 F6 7B 7B 8D",
           "51 F4 A7 50 7E 41 65 53 1A 17 A4 C3 3A 27 5E 96", "01 02 04 08 10 20 40 80 1B 36",
           "01 00 00 00 02 00 00 00 04 00 00 00 08 00 00 00 10 00 00 00 20 00 00 00 40 00 00 00 "
           "80 00 00 00 1B 00 00 00 36 00 00 00"}) {
    v.push_back(M(s));
  }
  // The eight acceleration-table magics: S-box bytes times 3 and 2, then the
  // first 24 products of the field multiplication by 2, 3, 9, 11, 13, 14.
  const uint8_t sbox[16] = {0x63, 0x7C, 0x77, 0x7B, 0xF2, 0x6B, 0x6F, 0xC5,
                            0x30, 0x01, 0x67, 0x2B, 0xFE, 0xD7, 0xAB, 0x76};
  for (uint8_t f : {3, 2}) {
    Bytes b;
    for (uint8_t s : sbox) b.push_back(GfMul(s, f));
    v.push_back(b);
  }
  for (uint8_t f : {2, 3, 9, 11, 13, 14}) {
    Bytes b;
    for (uint8_t x = 0; x < 24; ++x) b.push_back(GfMul(x, f));
    v.push_back(b);
  }
  // OpenPGP session-key packet starts.
  for (const char* s : {"84 8C 03", "85 01 0C 03", "85 02 0C 03", "84 AC 03", "85 01 8C 03"}) {
    v.push_back(M(s));
  }
  for (const char* s : {
           "\"Salted__\"", "\"-----BEGIN CERTIFICATE-----\"", "\"-----BEGIN PUBLIC KEY-----\"",
           "\"-----BEGIN RSA PUBLIC KEY-----\"", "\"-----BEGIN DSA PUBLIC KEY-----\"",
           "\"-----BEGIN ECDSA PUBLIC KEY-----\"", "\"-----BEGIN PRIVATE KEY-----\"",
           "\"-----BEGIN EC PRIVATE KEY-----\"", "\"-----BEGIN RSA PRIVATE KEY-----\"",
           "\"-----BEGIN DSA PRIVATE KEY-----\"", "\"-----BEGIN OPENSSH PRIVATE KEY-----\"",
           "\"-----BEGIN ANY PRIVATE KEY-----\"", "\"-----BEGIN ENCRYPTED PRIVATE KEY-----\"",
           "\"-----BEGIN TSS2 PRIVATE KEY-----\"",
           "30 20 30 0C 06 08 2A 86 48 86 F7 0D 02 05 05 00 04 10",
           "30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14",
           "30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20",
           "30 41 30 0D 06 09 60 86 48 01 65 03 04 02 02 05 00 04 30",
           "30 51 30 0D 06 09 60 86 48 01 65 03 04 02 03 05 00 04 40", "\"LUKS\" BA BE",
           "00 00 00 00 77 07 30 96 EE 0E 61 2C 99 09 51 BA",
           "00 00 00 00 96 30 07 77 2C 61 0E EE BA 51 09 99",
           "42 8A 2F 98 71 37 44 91 B5 C0 FB CF E9 B5 DB A5",
           "98 2F 8A 42 91 44 37 71 CF FB C0 B5 A5 DB B5 E9",
           "D7 6A A4 78 E8 C7 B7 56 24 20 70 DB C1 BD CE EE",
           "78 A4 6A D7 56 B7 C7 E8 DB 70 20 24 EE CE BD C1", "\"copyright\"", "\"Copyright\"",
           "\"COPYRIGHT\"", "\"WIND version\" 20", "00 00 05 00 00 00 00 00",
           "00 00 07 00 00 00 00 00", "00 00 09 00 00 00 00 00", "00 05 00 00 00 00 00 00",
           "00 07 00 00 00 00 00 00", "00 09 00 00 00 00 00 00", "00 68 1A 40 00 00 00 00 7F 00 5A 33",
           "00 68 1A 40 7F 00 5A 33", "40 1A 68 00 00 00 00 00 33 5A 00 7F", "40 1A 68 00 33 5A 00 7F",
           "\"Linux version\" 20", "B8 C0 07 8E D8 B8 00 90 8E C0 B9 00 01 29 F6 29",
           "18 28 6F 01", "01 6F 28 18", "00 00 00 00 00 00 00 00 \"ARMd\"", "55 AA \"EFI PART\"",
           "\"_FVH\"", "BD 86 66 3B 76 0D 30 40 B7 0E B5 51 9E 2F C5 A0",
           "8B A6 3C 4A 23 77 FB 48 80 3D 57 8C C1 FE C4 4D",
           "B9 82 91 53 B5 AB 91 43 B6 9A E3 A9 43 F7 2F CC", "5A A5 F0 0F", "0A 0D 0D 0A",
           "1B \"%-12345X@PJL\"", "\"S00600004844521B\"", "\"koly\" 00 00 00 04 00 00 02 00",
           "EB 7E FF 00 01 00"}) {
    v.push_back(M(s));
  }
  return v;
}

// 33 MiB of mixed content: stretches of random bytes, zero runs, English-like
// text, x86-like code bytes and planted magics.
const Bytes& MixedWindow() {
  static const Bytes data = [] {
    std::mt19937_64 rng(33);
    const std::vector<Bytes> magics = CatalogueMagics();
    const std::string words[] = {"the ", "copyright ", "version ", "data ", "of ", "and ",
                                 "Linux ", "file ", "system ", "\n", "0x1000 ", "error: "};
    Bytes d;
    d.reserve(kWindow);
    while (d.size() < kWindow) {
      switch (rng() % 8) {
        case 0:
        case 1: {
          size_t n = 256 + rng() % 8192;
          for (size_t i = 0; i < n; ++i) d.push_back(static_cast<uint8_t>(rng()));
          break;
        }
        case 2:
          d.insert(d.end(), 16 + rng() % 4096, 0);
          break;
        case 3:
        case 4: {
          size_t n = 64 + rng() % 512;
          for (size_t i = 0; i < n; ++i) {
            const std::string& w = words[rng() % std::size(words)];
            d.insert(d.end(), w.begin(), w.end());
          }
          break;
        }
        case 5: {
          const uint8_t code[] = {0x55, 0x48, 0x89, 0xE5, 0x8B, 0x45, 0xFC, 0x00, 0xFF, 0xC3, 0xE8, 0x0F};
          size_t n = 256 + rng() % 4096;
          for (size_t i = 0; i < n; ++i) d.push_back(code[rng() % std::size(code)]);
          break;
        }
        default: {
          const Bytes& m = magics[rng() % magics.size()];
          d.insert(d.end(), m.begin(), m.end());
          break;
        }
      }
    }
    d.resize(kWindow);
    return d;
  }();
  return data;
}

// The sum of all bytes, read eight at a time into four accumulators of
// 16-bit lanes: a byte-at-a-time loop, which g++ -O2 leaves scalar, runs far
// below memory speed and would flatter whatever is measured beside it.
uint64_t ByteSum(const Bytes& d) {
  constexpr uint64_t kLow = 0x00FF00FF00FF00FFull;
  // 128 rounds add at most 128 * 2 * 255 to a lane: it stays below 65536.
  constexpr size_t kRound = 32, kRounds = 128;
  auto fold = [](uint64_t a) {
    const uint64_t b = (a & 0x0000FFFF0000FFFFull) + ((a >> 16) & 0x0000FFFF0000FFFFull);
    return (b & 0xFFFFFFFFull) + (b >> 32);
  };
  const uint8_t* p = d.data();
  const size_t n = d.size();
  uint64_t sum = 0;
  size_t i = 0;
  while (i + kRound <= n) {
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    const size_t stop = std::min(n, i + kRound * kRounds);
    for (; i + kRound <= stop; i += kRound) {
      uint64_t w0, w1, w2, w3;
      std::memcpy(&w0, p + i, 8);
      std::memcpy(&w1, p + i + 8, 8);
      std::memcpy(&w2, p + i + 16, 8);
      std::memcpy(&w3, p + i + 24, 8);
      a0 += (w0 & kLow) + ((w0 >> 8) & kLow);
      a1 += (w1 & kLow) + ((w1 >> 8) & kLow);
      a2 += (w2 & kLow) + ((w2 >> 8) & kLow);
      a3 += (w3 & kLow) + ((w3 >> 8) & kLow);
    }
    sum += fold(a0) + fold(a1) + fold(a2) + fold(a3);
  }
  for (; i < n; ++i) sum += p[i];
  return sum;
}

void BM_ByteSum(benchmark::State& state) {
  const Bytes& d = MixedWindow();
  uint64_t plain = 0;
  for (uint8_t b : d) plain += b;
  if (ByteSum(d) != plain) {
    state.SkipWithError("the word-wise byte sum differs from the plain one");
    return;
  }
  for (auto _ : state) {
    uint64_t sum = ByteSum(d);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_ByteSum)->Unit(benchmark::kMillisecond);

void BM_Matcher231(benchmark::State& state) {
  const Bytes& d = MixedWindow();
  const std::vector<Bytes> patterns = CatalogueMagics();
  ahoCorasick ac(patterns);
  state.counters["patterns"] = static_cast<double>(patterns.size());
  state.counters["states"] = static_cast<double>(ac.StateCount());
  state.counters["classes"] = static_cast<double>(ac.ClassCount());
  state.counters["table_KiB"] = static_cast<double>(ac.TableBytes()) / 1024.0;
  uint64_t occurrences = 0;
  for (auto _ : state) {
    MatchStream s(ac, d, 0);
    ahoMatch m;
    occurrences = 0;
    while (s.Next(&m)) ++occurrences;
    benchmark::DoNotOptimize(occurrences);
  }
  state.counters["occurrences"] = static_cast<double>(occurrences);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_Matcher231)->Unit(benchmark::kMillisecond);

// The matcher with only the magics of the catalogue's rows today (the
// archive family, 13 patterns) over the same mixed window, with the
// portable start filter (0) and the vector one where the processor has it
// (1): what the signature scan's matcher does now.
void BM_MatcherArchives(benchmark::State& state) {
  const Bytes& d = MixedWindow();
  std::vector<Bytes> patterns;
  for (const char* s : {"1F 8B 08", "\"!<arch>\" 0A \"debian-binary\" 20 20 20", "37 7A BC AF 27 1C",
                        "\"ustar\" 00", "\"ustar\" 20 20 00", "50 4B 03 04", "\"070701\"", "\"070702\"",
                        "01 \"CD001\" 01 00", "\"Rar!\" 1A 07", "\"MSCF\" 00 00 00 00", "60 EA", "44 48 03 04"}) {
    patterns.push_back(M(s));
  }
  ahoCorasick ac(patterns);
  quillmora::rodizova::SetVectorStartFilter(state.range(0) != 0);
  state.SetLabel(ac.VectorFilterUsable() && quillmora::rodizova::VectorStartFilterActive()
                     ? "vector start filter"
                     : "portable start filter");
  uint64_t occurrences = 0;
  for (auto _ : state) {
    MatchStream s(ac, d, 0);
    ahoMatch m;
    occurrences = 0;
    while (s.Next(&m)) ++occurrences;
    benchmark::DoNotOptimize(occurrences);
  }
  quillmora::rodizova::SetVectorStartFilter(true);
  state.counters["occurrences"] = static_cast<double>(occurrences);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_MatcherArchives)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same matcher over uniform random bytes (0), one long zero run (1) and
// text alone (2: the words of the mixed window, where every sixth word
// starts a real partial match and every twelfth is a magic): the extremes of
// how deep the automaton wanders and how often occurrences come out.
void BM_Matcher231Uniform(benchmark::State& state) {
  static const Bytes data = [] {
    std::mt19937_64 rng(1);
    Bytes d(kWindow);
    for (auto& c : d) c = static_cast<uint8_t>(rng());
    return d;
  }();
  static const Bytes zeros(kWindow, 0);
  static const Bytes text = [] {
    std::mt19937_64 rng(2);
    const std::string words[] = {"the ", "copyright ", "version ", "data ", "of ", "and ",
                                 "Linux ", "file ", "system ", "\n", "0x1000 ", "error: "};
    Bytes d;
    d.reserve(kWindow + 16);
    while (d.size() < kWindow) {
      const std::string& w = words[rng() % std::size(words)];
      d.insert(d.end(), w.begin(), w.end());
    }
    d.resize(kWindow);
    return d;
  }();
  const Bytes& d = state.range(0) == 0 ? data : state.range(0) == 1 ? zeros : text;
  ahoCorasick ac(CatalogueMagics());
  for (auto _ : state) {
    MatchStream s(ac, d, 0);
    ahoMatch m;
    uint64_t occurrences = 0;
    while (s.Next(&m)) ++occurrences;
    benchmark::DoNotOptimize(occurrences);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_Matcher231Uniform)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
