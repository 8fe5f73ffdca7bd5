#include "quillmora/rodizova/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quillmora/rodizova/common.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
// As a size it pushes offset + size past the 64-bit range, or saturates the skip point beyond any
// buffer.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Takes confidence before size, while Want lists size before confidence; mixing the two orders
// compiles without an error.
SignatureResult R(int64_t offset, uint8_t confidence, int64_t size, std::string name = "") {
  SignatureResult r;
  r.Offset = offset;
  r.Confidence = confidence;
  r.Size = size;
  r.Name = std::move(name);
  return r;
}

// The fields a test compares. The identifier is left out because a scan draws it at random.
struct Want {
  int64_t offset;
  int64_t size;
  uint8_t confidence;
  std::string name;
};

std::vector<Want> Summary(const std::vector<SignatureResult>& rs) {
  std::vector<Want> out;
  for (const auto& r : rs) out.push_back({r.Offset, r.Size, r.Confidence, r.Name});
  return out;
}

// Needed for EXPECT_EQ on vectors of Want; the order of the elements counts too.
bool operator==(const Want& a, const Want& b) {
  return a.offset == b.offset && a.size == b.size && a.confidence == b.confidence && a.name == b.name;
}
// Confidence is cast to int because a uint8_t would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{" << w.offset << ", " << w.size << ", " << int(w.confidence) << ", " << w.name << "}";
}

// Calls postProcess directly, so the order of `in` stands for scan order and `length` for a buffer
// that need not exist.
TEST(Resolution, Table) {
  struct Case {
    const char* name;
    int64_t length;
    std::vector<SignatureResult> in;
    std::vector<Want> want;
  };
  // Sizes are filled from the back. In the second case the limit starts at 1000, so c at 400 gets
  // 600; c is weak and leaves the limit alone. b keeps its 50 and, at 128, lowers the limit to
  // 100, which becomes the size of a at 0.
  const std::vector<Case> cases = {
      {"empty", 100, {}, {}},
      {"sizes reach the next strong result or the end",
       1000,
       {R(400, 0, 0, "c"), R(0, 0, 0, "a"), R(100, 128, 50, "b")},
       {{0, 100, 0, "a"}, {100, 50, 128, "b"}, {400, 600, 0, "c"}}},
      {"weak results in between do not end a size",
       1000,
       {R(0, 128, 0, "a"), R(300, 0, 0, "b"), R(600, 128, 0, "c")},
       {{0, 600, 128, "a"}, {300, 300, 0, "b"}, {600, 400, 128, "c"}}},
      {"stronger result at one offset wins",
       1000,
       {R(64, 0, 10, "weak"), R(64, 128, 20, "strong")},
       {{64, 20, 128, "strong"}}},
      {"weaker result at one offset loses",
       1000,
       {R(64, 128, 20, "strong"), R(64, 0, 10, "weak")},
       {{64, 20, 128, "strong"}}},
      {"equal confidence at one offset keeps the first in scan order",
       1000,
       {R(64, 128, 20, "first"), R(64, 128, 30, "second")},
       {{64, 20, 128, "first"}}},
      {"251 beats 250", 1000, {R(8, 250, 100, "hfs"), R(8, 251, 200, "dmg")}, {{8, 200, 251, "dmg"}}},
      {"inside a strong result: dropped",
       1000,
       {R(100, 128, 50, "outer"), R(120, 0, 5, "inner")},
       {{100, 50, 128, "outer"}}},
      {"inside a weak result: kept",
       1000,
       {R(100, 0, 50, "outer"), R(120, 0, 5, "inner")},
       {{100, 50, 0, "outer"}, {120, 5, 0, "inner"}}},
      {"at the end of a strong result: kept",
       1000,
       {R(100, 128, 50, "outer"), R(150, 0, 5, "next")},
       {{100, 50, 128, "outer"}, {150, 5, 0, "next"}}},
      {"reaching past the buffer: dropped", 1000, {R(900, 0, 101, "long")}, {}},
      {"ending at the buffer end: kept", 1000, {R(900, 0, 100, "fits")}, {{900, 100, 0, "fits"}}},
      // The reach starts at 0, so nothing before the buffer survives.
      {"negative offset with a positive end: dropped", 1000, {R(-10, 128, 20, "before")}, {}},
      {"negative end: dropped", 1000, {R(-10, 0, 5, "gone")}, {}},
      {"overflowing extent: dropped", 1000, {R(10, 128, kMax, "huge")}, {}},
      {"offset far below zero does not overflow", 1000, {R(std::numeric_limits<int64_t>::min(), 0, kMax, "x")}, {}},
      {"a replacement moves the reach",
       1000,
       {R(100, 0, 10, "weak"), R(100, 128, 300, "strong"), R(200, 0, 5, "inside")},
       {{100, 300, 128, "strong"}}},
      {"negative size at a valid offset: dropped", 1000, {R(100, 128, -50, "negative")}, {}},
      {"negative size does not replace a weaker result",
       1000,
       {R(100, 0, 10, "weak"), R(100, 250, -5, "negative")},
       {{100, 10, 0, "weak"}}},
      {"negative size does not pull the reach back",
       1000,
       {R(100, 128, 300, "outer"), R(200, 128, -150, "negative"), R(250, 0, 5, "inside")},
       {{100, 300, 128, "outer"}}},
      {"a replacement skips the extent test",
       1000,
       {R(100, 0, 10, "weak"), R(100, 250, 5000, "long")},
       {{100, 5000, 250, "long"}}},
  };
  // postProcess takes its vector by value, so the const table is copied and stays intact.
  for (const Case& c : cases) {
    EXPECT_EQ(Summary(postProcess(c.length, c.in)), c.want) << c.name;
  }
}

// A signature whose parser records its calls and answers from a fixed rule.
struct Probe {
  // Name and offset of the parser calls, in the order they happened. Signatures of one test share
  // the log, so the order between different signatures shows as well.
  std::vector<std::pair<std::string, int64_t>> calls;
};

using Rule = std::function<ParseOutcome(kit::ByteView, int64_t)>;

Signature Sig(std::shared_ptr<Probe> probe, std::string name, std::vector<Bytes> magics, Rule rule,
              bool is_short = false, int64_t magic_offset = 0) {
  Signature s;
  s.Name = name;
  s.Short = is_short;
  s.Magic = std::move(magics);
  s.MagicOffset = magic_offset;
  s.Description = name;
  s.Parser = [probe, name, rule](kit::ByteView data, int64_t offset, ScanContext& ctx) -> ParseOutcome {
    // The calls that validate candidates, not those that make a kept
    // result's description again.
    if (!ctx.Describing()) probe->calls.push_back({name, offset});
    return rule(data, offset);
  };
  return s;
}

// `shift` moves the reported offset away from the candidate: a magic found at 510 with shift -510
// yields a result at 0. A size of 0 leaves the size to be filled in by resolution.
Rule Accept(uint8_t confidence, int64_t size, int64_t shift = 0) {
  return [=](kit::ByteView, int64_t offset) -> ParseOutcome {
    SignatureResult r;
    r.Offset = offset + shift;
    r.Size = size;
    r.Confidence = confidence;
    // The scanner overwrites this with the signature's name; NamesAndIdentifiers depends on the
    // two being different.
    r.Name = "set by the parser";
    r.Description = "found";
    return r;
  };
}
// Shows that a candidate was offered without producing a result or moving the skip point.
Rule RejectAll() {
  return [](kit::ByteView, int64_t) -> ParseOutcome { return std::unexpected(Reject("no")); };
}

// A non-empty include list alone decides, so listing just these names filters out catalogue
// signatures called anything else. New test names must therefore not match a catalogue name, even
// in another letter case.
Scanner Make(std::vector<Signature> sigs, bool short_anywhere = false) {
  ScanOptions o;
  for (const auto& s : sigs) o.Include.push_back(s.Name);
  o.ShortAnywhere = short_anywhere;
  // Moved only after the loop above has read the names.
  o.ExtraSignatures = std::move(sigs);
  return std::move(*NewWithOptions(std::move(o)));
}

// Works on a copy and returns it, so calls can be nested and the caller's buffer stays as it was.
// The bytes must fit: nothing is grown or checked.
Bytes Put(Bytes data, size_t at, const Bytes& what) {
  std::copy(what.begin(), what.end(), data.begin() + static_cast<ptrdiff_t>(at));
  return data;
}

// The empty buffer never reaches the matcher, since the skip point 0 is not below length 0. The
// 5000 bytes do run through it, without a match.
TEST(Scan, EmptyAndNothingFound) {
  auto probe = std::make_shared<Probe>();
  Scanner s = Make({Sig(probe, "t_gzip", {{0x1F, 0x8B, 0x08}}, Accept(128, 0))});
  EXPECT_TRUE(s.Scan({}).empty());
  EXPECT_TRUE(s.Scan(Bytes(5000, 0x41)).empty());
  EXPECT_TRUE(probe->calls.empty());
}

TEST(Scan, ShortSignaturesAtTheirOffsetOnly) {
  auto probe = std::make_shared<Probe>();
  const Bytes aa = {0x55, 0xAA};
  // Make consumes its vector, so the lambda builds a fresh one for each of the two scanners.
  auto sigs = [&] {
    return std::vector<Signature>{
        Sig(probe, "t_fat", {aa}, Accept(0, 0), true, 510),
        Sig(probe, "t_mbr", {aa}, Accept(128, 0), true, 510),
        Sig(probe, "t_zlib", {{0x78, 0x9C}, {0x78, 0xDA}}, Accept(0, 0), true, 0),
    };
  };
  Scanner s = Make(sigs());
  EXPECT_EQ(s.SignatureCount(), 3);
  // 1 + 1 + 2 magics: short signatures are counted although their magics are not given to the
  // matcher.
  EXPECT_EQ(s.PatternCount(), 4);

  // 511 bytes: the magic at 510 does not fit.
  Bytes d511 = Put(Bytes(511, 0), 509, {0x55, 0xAA});
  // The two bytes are present at 509, one position too early, while a magic at 510 would need 510
  // + 2 = 512 bytes.
  s.Scan(d511);
  EXPECT_TRUE(probe->calls.empty());

  // 512 bytes with 55 AA at 510: both called with 510.
  Bytes d512 = Put(Bytes(512, 0), 510, aa);
  // Confidence 128 is below the short phase's threshold, so t_fat and t_mbr both yield a result of
  // size 0. Resolution replaces the weak one and fills in 512 - 510 = 2.
  auto res = s.Scan(d512);
  ASSERT_EQ(probe->calls.size(), 2u);
  EXPECT_EQ(probe->calls[0], (std::pair<std::string, int64_t>{"t_fat", 510}));
  EXPECT_EQ(probe->calls[1], (std::pair<std::string, int64_t>{"t_mbr", 510}));
  // Same offset: the stronger one stays, with the row's name.
  EXPECT_EQ(Summary(res), (std::vector<Want>{{510, 2, 128, "t_mbr"}}));

  // A zlib header at 100 is not tried; at 0 it is, once (the first magic
  // that leads to a result ends the row).
  probe->calls.clear();
  // The buffer is reused below: the scan with a header at 0 works on a copy, so this one keeps
  // just the headers at 100 and 300.
  Bytes z = Put(Put(Bytes(1000, 0), 100, {0x78, 0x9C}), 300, {0x78, 0xDA});
  s.Scan(z);
  EXPECT_TRUE(probe->calls.empty());
  s.Scan(Put(z, 0, {0x78, 0xDA}));
  // The bytes at 0 match the second of the two magics, so the first fails its comparison without a
  // parser call.
  ASSERT_EQ(probe->calls.size(), 1u);
  EXPECT_EQ(probe->calls[0].second, 0);

  // With ShortAnywhere every occurrence is a candidate.
  probe->calls.clear();
  // Short signatures now go through the matcher, where their fixed offset plays no part. t_zlib
  // answers with confidence 0, so its first result does not hide the second candidate.
  Scanner anywhere = Make(sigs(), true);
  anywhere.Scan(z);
  std::vector<std::pair<std::string, int64_t>> want = {{"t_zlib", 100}, {"t_zlib", 300}};
  EXPECT_EQ(probe->calls, want);
}

TEST(Scan, SkipPointInTheShortPhase) {
  auto probe = std::make_shared<Probe>();
  const Bytes m = {'M', 'G', 'K'};
  Bytes data = Bytes(4000, 0);
  data = Put(data, 0, {'S', '1'});
  data = Put(data, 100, m);
  data = Put(data, 2000, m);
  data = Put(data, 3000, m);

  // A short result of 250 with size 2500 hides every candidate before 2500.
  {
    // The skip point becomes 0 + 2500, which hides the candidates at 100 and 2000. t_m has
    // confidence 0 and so cannot hide its own later matches.
    Scanner s = Make({Sig(probe, "t_s1", {{'S', '1'}}, Accept(250, 2500), true),
                      Sig(probe, "t_m", {m}, Accept(0, 10))});
    probe->calls.clear();
    s.Scan(data);
    std::vector<std::pair<std::string, int64_t>> want = {{"t_s1", 0}, {"t_m", 3000}};
    EXPECT_EQ(probe->calls, want);
  }
  // 128 is not enough in the short phase.
  {
    Scanner s = Make({Sig(probe, "t_s1", {{'S', '1'}}, Accept(128, 2500), true),
                      Sig(probe, "t_m", {m}, Accept(0, 10))});
    probe->calls.clear();
    s.Scan(data);
    // One short call plus the three candidates at 100, 2000 and 3000.
    EXPECT_EQ(probe->calls.size(), 4u);
  }
  // Set, not raised: a later short result moves the skip point back.
  {
    Bytes d2 = Put(data, 510, {0x55, 0xAA});
    // The order of the two short signatures matters: t_s1 sets the skip point to 2500 and t_s2
    // then sets it to 510 - 510 + 2 = 2. Swapped, it would end at 2500 and hide two candidates.
    Scanner s = Make({Sig(probe, "t_s1", {{'S', '1'}}, Accept(250, 2500), true),
                      Sig(probe, "t_s2", {{0x55, 0xAA}}, Accept(250, 2, -510), true, 510),
                      Sig(probe, "t_m", {m}, Accept(0, 10))});
    probe->calls.clear();
    s.Scan(d2);
    // The second short result covers 0..2, so the matcher starts at 2.
    std::vector<std::pair<std::string, int64_t>> want = {
        {"t_s1", 0}, {"t_s2", 510}, {"t_m", 100}, {"t_m", 2000}, {"t_m", 3000}};
    EXPECT_EQ(probe->calls, want);
  }
  // A skip point beyond the buffer leaves the matcher nothing.
  {
    // The end saturates at the largest 64-bit value, so the skip point is not below the length of
    // 4000 and the matcher phase is left out.
    Scanner s = Make({Sig(probe, "t_s1", {{'S', '1'}}, Accept(250, kMax), true),
                      Sig(probe, "t_m", {m}, Accept(0, 10))});
    probe->calls.clear();
    auto res = s.Scan(data);
    EXPECT_EQ(probe->calls.size(), 1u);
    EXPECT_TRUE(res.empty());  // the short result itself does not fit
  }
}

TEST(Scan, SkipPointInTheMatcherPhase) {
  auto probe = std::make_shared<Probe>();
  const Bytes a = {'A', 'A', 'A', 'A'};
  const Bytes b = {'B', 'B'};
  Bytes data(3000, '.');
  data = Put(data, 1000, a);
  // Placed around 1200, where a result at 1000 of size 200 ends: 1199 starts on its last byte,
  // 1200 right after it. These two overlap, so three B bytes hold both matches.
  for (int64_t at : {1050, 1199, 1200, 1500}) data = Put(data, static_cast<size_t>(at), b);

  struct Case {
    uint8_t confidence;
    int64_t size;
    std::vector<int64_t> b_calls;
  };
  // The matcher phase moves the skip point from confidence 128 on, where the short phase needs
  // 250. A size of 0 moves nothing, whatever the confidence.
  for (const Case& c : {Case{128, 0, {1050, 1199, 1200, 1500}}, Case{128, 200, {1200, 1500}},
                        Case{127, 200, {1050, 1199, 1200, 1500}}, Case{250, 200, {1200, 1500}}}) {
    Scanner s = Make({Sig(probe, "t_a", {a}, Accept(c.confidence, c.size)), Sig(probe, "t_b", {b}, RejectAll())});
    probe->calls.clear();
    s.Scan(data);
    std::vector<int64_t> got;
    // The log also holds the call of t_a, which is filtered out here.
    for (const auto& [name, at] : probe->calls) {
      if (name == "t_b") got.push_back(at);
    }
    EXPECT_EQ(got, c.b_calls) << int(c.confidence) << " " << c.size;
  }

  // A result reaching past the buffer is dropped and moves nothing.
  {
    // 1000 + 2001 = 3001 exceeds the 3000 bytes by one.
    Scanner s = Make({Sig(probe, "t_a", {a}, Accept(250, 2001)), Sig(probe, "t_b", {b}, RejectAll())});
    probe->calls.clear();
    auto res = s.Scan(data);
    EXPECT_TRUE(res.empty());
    // One call of t_a and the four of t_b, none of them hidden.
    EXPECT_EQ(probe->calls.size(), 5u);
  }
}

TEST(Scan, NegativeSizeIsARejection) {
  // In the short phase it neither ends the row's magics nor moves the skip
  // point; in the matcher phase it is not kept.
  auto probe = std::make_shared<Probe>();
  const Bytes m = {'M', 'G', 'K'};
  Bytes data = Put(Put(Bytes(600, 0), 0, {'S', '1'}), 100, m);
  // Both magics of t_s1 match at 0. A kept result would end the row after the first, so two logged
  // calls show that the negative size was passed over. t_m is reached because confidence 250 did
  // not move the skip point either.
  Scanner s = Make({Sig(probe, "t_s1", {{'S', '1'}, {'S'}}, Accept(250, -1), true),
                    Sig(probe, "t_m", {m}, Accept(128, -20))});
  auto res = s.Scan(data);
  std::vector<std::pair<std::string, int64_t>> want = {{"t_s1", 0}, {"t_s1", 0}, {"t_m", 100}};
  EXPECT_EQ(probe->calls, want);
  EXPECT_TRUE(res.empty());
}

TEST(Scan, SkipPointIsSetNotRaised) {
  // A long pattern starting inside a hidden stretch but ending after the
  // result that moves the skip point back is validated.
  auto probe = std::make_shared<Probe>();
  // The length is chosen so that the pattern starts before 1100 but ends after the BB inside it.
  // Matches arrive in order of their ends, so t_b is handled before t_l.
  Bytes longp(120, 'L');
  longp[0] = 'X';
  longp[110] = 'B';
  longp[111] = 'B';
  Bytes data(3000, '.');
  data = Put(data, 100, {'A', 'A', 'A', 'A'});
  data = Put(data, 1090, longp);  // 1090..1209, with BB at 1200
  // t_a sets the skip point to 100 + 1000 = 1100. t_b at 1200 reports offset 50 and size 60, which
  // sets it to 110, so t_l at 1090 passes. A skip point that could only rise would stay at 1100
  // and drop it.
  Scanner s = Make({Sig(probe, "t_a", {{'A', 'A', 'A', 'A'}}, Accept(128, 1000)),  // skip 1100
                    Sig(probe, "t_b", {{'B', 'B'}}, Accept(128, 60, -1150)),       // skip 110
                    Sig(probe, "t_l", {longp}, RejectAll())});
  s.Scan(data);
  std::vector<std::pair<std::string, int64_t>> want = {{"t_a", 100}, {"t_b", 1200}, {"t_l", 1090}};
  EXPECT_EQ(probe->calls, want);
}

TEST(Scan, OrderAtOneEndAndSharedPrefix) {
  // The dlob magic is the first four bytes of the seama one: dlob is tried
  // first; seama only when dlob's result did not move the skip point past.
  auto probe = std::make_shared<Probe>();
  const Bytes dlob = {0x5E, 0xA3, 0xA4, 0x17};
  const Bytes seama = {0x5E, 0xA3, 0xA4, 0x17, 0x00, 0x00};
  Bytes data = Put(Bytes(100, 0x11), 10, seama);
  {
    // Both matches start at 10, but the shorter magic ends at 14 and the longer at 16, so t_dlob
    // comes first. Its rejection leaves the skip point at 0.
    Scanner s = Make({Sig(probe, "t_dlob", {dlob}, RejectAll()), Sig(probe, "t_seama", {seama}, Accept(0, 0))});
    probe->calls.clear();
    s.Scan(data);
    std::vector<std::pair<std::string, int64_t>> want = {{"t_dlob", 10}, {"t_seama", 10}};
    EXPECT_EQ(probe->calls, want);
  }
  {
    // The accepted result moves the skip point to 10 + 20 = 30, past the shared start at 10.
    Scanner s = Make({Sig(probe, "t_dlob", {dlob}, Accept(128, 20)), Sig(probe, "t_seama", {seama}, Accept(0, 0))});
    probe->calls.clear();
    s.Scan(data);
    std::vector<std::pair<std::string, int64_t>> want = {{"t_dlob", 10}};
    EXPECT_EQ(probe->calls, want);
  }
}

TEST(Scan, NamesAndIdentifiers) {
  auto probe = std::make_shared<Probe>();
  // One rule serves both signatures, so differing names in the results can only come from the
  // signatures.
  Rule shared = Accept(0, 8);
  Scanner s = Make({Sig(probe, "t_cert", {{'C', 'E', 'R', 'T'}}, shared),
                    Sig(probe, "t_key", {{'K', 'E', 'Y', '!'}}, shared)});
  Bytes data(400, ' ');
  // Ten slots of 40 bytes, CERT in the even ones and KEY! in the odd. Confidence 0 and size 8 keep
  // the results from hiding one another.
  for (size_t at = 0; at < 400; at += 40) data = Put(data, at, (at / 40) % 2 ? Bytes{'K', 'E', 'Y', '!'} : Bytes{'C', 'E', 'R', 'T'});
  auto res = s.Scan(data);
  ASSERT_EQ(res.size(), 10u);
  std::set<std::string> ids;
  for (const auto& r : res) {
    EXPECT_EQ(r.Name, (r.Offset / 40) % 2 ? "t_key" : "t_cert");
    ASSERT_EQ(r.ID.size(), 36u);
    // Position 14 is the upper half of byte 6, which holds the version.
    EXPECT_EQ(r.ID[14], '4');
    // Position 19 is the upper half of byte 8. Its top two bits are forced to 10, leaving the
    // digits 8 to b.
    EXPECT_NE(std::string("89ab").find(r.ID[19]), std::string::npos) << r.ID;
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(r.ID[static_cast<size_t>(dash)], '-');
    ids.insert(r.ID);
  }
  EXPECT_EQ(ids.size(), res.size());
  EXPECT_NE(newUUID(), newUUID());
}

// ---- Bounded scans ----

// A probe that also counts the calls made for descriptions.
struct CountingProbe {
  int64_t validations = 0;
  int64_t descriptions = 0;
};

Signature Counted(std::shared_ptr<CountingProbe> probe, std::string name, Bytes magic, uint8_t confidence,
                  int64_t size) {
  Signature s;
  s.Name = name;
  s.Magic = {std::move(magic)};
  s.Parser = [probe, confidence, size](kit::ByteView, int64_t offset, ScanContext& ctx) -> ParseOutcome {
    (ctx.Describing() ? probe->descriptions : probe->validations) += 1;
    SignatureResult r;
    r.Offset = offset;
    r.Size = size;
    r.Confidence = confidence;
    r.Description = "hit at " + std::to_string(offset);
    return r;
  };
  return s;
}

// A buffer of 5,000 hits (weak ones of size 0 and strong ones of size 3,
// alternating with plain bytes): capped at 1,000 candidates the scan says
// so, holds no more, and its results are the first ones of the whole scan
// (the last held one aside, whose size now runs to the buffer's end); under
// the cap its answer is the whole scan's.
TEST(BoundedScan, CapOnCandidatesHeld) {
  auto probe = std::make_shared<CountingProbe>();
  const Scanner s = Make({Counted(probe, "t_weak", {'W', 'K'}, 0, 0), Counted(probe, "t_strong", {'S', 'G'}, 128, 3)});
  Bytes data;
  for (int i = 0; i < 5000; ++i) {
    const Bytes unit = i % 2 == 0 ? Bytes{'W', 'K', '.', '.'} : Bytes{'S', 'G', '.', '.', '.'};
    data.insert(data.end(), unit.begin(), unit.end());
  }
  const std::vector<SignatureResult> whole = s.Scan(data);
  ASSERT_EQ(whole.size(), 5000u);
  for (const size_t cap : {size_t{1}, size_t{999}, size_t{1000}, size_t{4999}}) {
    SCOPED_TRACE(cap);
    BufferScan capped = s.ScanBuffer(data, cap);
    EXPECT_TRUE(capped.truncated());
    EXPECT_EQ(capped.PeakCandidates(), cap);
    ASSERT_EQ(capped.size(), cap);
    for (size_t i = 0; i + 1 < cap; ++i) {
      ASSERT_EQ(capped.Offset(i), whole[i].Offset);
      ASSERT_EQ(capped.Size(i), whole[i].Size);
      ASSERT_EQ(capped.Name(i), whole[i].Name);
    }
  }
  for (const size_t cap : {size_t{5000}, kMaxCandidatesInFlight}) {
    BufferScan all = s.ScanBuffer(data, cap);
    EXPECT_FALSE(all.truncated());
    ASSERT_EQ(all.size(), whole.size());
    for (size_t i = 0; i < all.size(); ++i) {
      const SignatureResult r = all.Result(i);
      ASSERT_EQ(r.Offset, whole[i].Offset);
      ASSERT_EQ(r.Size, whole[i].Size);
      ASSERT_EQ(r.Description, whole[i].Description);
      ASSERT_EQ(r.Confidence, whole[i].Confidence);
    }
  }
}

// Descriptions and identifiers are made for the results asked for, not for
// every candidate: validating 5,000 candidates and reporting ten calls the
// parser ten more times.
TEST(BoundedScan, DescriptionsOnlyForResultsAskedFor) {
  auto probe = std::make_shared<CountingProbe>();
  const Scanner s = Make({Counted(probe, "t_hit", {'H', 'T'}, 0, 2)});
  Bytes data;
  for (int i = 0; i < 5000; ++i) data.insert(data.end(), {'H', 'T', '-'});
  BufferScan scan = s.ScanBuffer(data);
  EXPECT_EQ(probe->validations, 5000);
  EXPECT_EQ(probe->descriptions, 0);
  ASSERT_EQ(scan.size(), 5000u);
  std::set<std::string> ids;
  for (size_t i = 0; i < 10; ++i) {
    const SignatureResult r = scan.Result(i);
    EXPECT_EQ(r.Description, "hit at " + std::to_string(3 * i));
    EXPECT_EQ(r.Name, "t_hit");
    ids.insert(r.ID);
  }
  EXPECT_EQ(probe->descriptions, 10);
  EXPECT_EQ(ids.size(), 10u);
}

// The stop test ends a scan within kStopEvery validations of answering
// true, with no results; one that never answers true changes nothing.
TEST(BoundedScan, StopTestEndsTheScan) {
  auto probe = std::make_shared<CountingProbe>();
  const Scanner s = Make({Counted(probe, "t_hit", {'H', 'T'}, 0, 2)});
  Bytes data;
  for (int i = 0; i < 100000; ++i) data.insert(data.end(), {'H', 'T'});
  int64_t tests = 0;
  int64_t validated_when_stopped = -1;
  BufferScan stopped = s.ScanBuffer(data, kMaxCandidatesInFlight, [&] {
    ++tests;
    if (probe->validations >= 10000 && validated_when_stopped < 0) validated_when_stopped = probe->validations;
    return validated_when_stopped >= 0;
  });
  EXPECT_TRUE(stopped.stopped());
  EXPECT_EQ(stopped.size(), 0u);
  EXPECT_EQ(probe->validations, validated_when_stopped);
  EXPECT_LE(validated_when_stopped, 10000 + Scanner::kStopEvery);
  probe->validations = 0;
  BufferScan whole = s.ScanBuffer(data, kMaxCandidatesInFlight, [] { return false; });
  EXPECT_FALSE(whole.stopped());
  EXPECT_EQ(whole.size(), 100000u);
  EXPECT_EQ(probe->validations, 100000);
}

TEST(Filters, IncludeAndExclude) {
  Signature zip;
  zip.Name = "zip";
  Signature gzip;
  gzip.Name = "gzip";
  Signature other;
  other.Name = "rar";
  struct Case {
    std::vector<std::string> include, exclude;
    // The expected answer for each of the three signatures above.
    bool zip, gzip, other;
  };
  // Names are compared whole and without regard to case: "ZIP" admits zip but not gzip. In the
  // third case the include list wins over an exclude list with the same name, and in the last an
  // include list that matches none of them drops all three.
  for (const Case& c : {Case{{}, {}, true, true, true}, Case{{"ZIP"}, {}, true, false, false},
                        Case{{"zip"}, {"zip"}, true, false, false}, Case{{}, {"zip", "GZIP"}, false, false, true},
                        Case{{"nothing"}, {}, false, false, false}}) {
    EXPECT_EQ(includeSig(zip, c.include, c.exclude), c.zip);
    EXPECT_EQ(includeSig(gzip, c.include, c.exclude), c.gzip);
    EXPECT_EQ(includeSig(other, c.include, c.exclude), c.other);
  }
}

// ---- The per-scan context gives the answers of plain searches and walks ----

int64_t PlainFind(const Bytes& data, const Bytes& needle, int64_t from) {
  // Queries may start at -1, which searches from the beginning as the context does.
  if (from < 0) from = 0;
  for (int64_t i = from; i + static_cast<int64_t>(needle.size()) <= static_cast<int64_t>(data.size()); ++i) {
    if (i >= static_cast<int64_t>(data.size())) break;
    if (std::memcmp(data.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return -1;
}

TEST(Context, MemoisedSearchEqualsPlainSearch) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    Bytes data(1 + rng() % 3000);
    // Four byte values make the needles frequent and let {3, 3, 3} overlap itself.
    for (auto& c : data) c = static_cast<uint8_t>(rng() % 4);
    ScanContext ctx(data);
    const std::vector<Bytes> needles = {{0}, {1, 2}, {3, 3, 3}, {0, 1, 2, 3}, {2}};
    // One context answers all the queries of a round, with needles and starts mixed, so an answer
    // remembered for one needle or start must not leak into another.
    for (int q = 0; q < 400; ++q) {
      const Bytes& n = needles[rng() % needles.size()];
      // Mostly rising queries, as a scan makes them, with some going back.
      int64_t from = static_cast<int64_t>(rng() % (data.size() + 3)) - 1;
      // Starts run from -1 to one past the buffer's length, covering both out-of-range sides.
      ASSERT_EQ(ctx.NextOccurrence(n, from), PlainFind(data, n, from)) << round << " " << q;
      ASSERT_EQ(ctx.NextNul(from), PlainFind(data, {0}, from));
    }
  }
}

// Needles found by a rare byte of theirs: zero runs and 0xFF padding around
// needles that end in zeros, planted copies and near misses at the buffer's
// edges, and stretches where the rare byte is everywhere.
TEST(Context, SearchByRareByteEqualsPlainSearch) {
  const Bytes zip_end = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0};
  const std::vector<Bytes> needles = {zip_end, {0x50, 0x4B, 0x05, 0x06}, {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00},
                                      {0, 0}, {0xFF, 0x05}};
  std::mt19937_64 rng(23);
  for (int round = 0; round < 60; ++round) {
    Bytes data(1 + rng() % 5000);
    // Fills the buffer with runs of up to 300 bytes of zeros, 0xFF, 0x05 or random values. The
    // repeated values all occur in the needles, so a search led by one byte meets many false
    // starts.
    for (size_t i = 0; i < data.size();) {
      const size_t run = std::min<size_t>(data.size() - i, 1 + rng() % 300);
      const uint8_t kind = static_cast<uint8_t>(rng() % 4);
      for (size_t k = 0; k < run; ++k) {
        data[i + k] = kind == 0 ? 0 : kind == 1 ? 0xFF : kind == 2 ? 0x05 : static_cast<uint8_t>(rng());
      }
      i += run;
    }
    for (int plant = 0; plant < 3; ++plant) {
      const Bytes& n = needles[rng() % needles.size()];
      // Without this the unsigned subtraction below would wrap around for a buffer shorter than
      // the needle.
      if (n.size() > data.size()) continue;
      // About a third of the copies end exactly at the buffer's end. The + 1 lets the other draws
      // reach that last position too.
      const size_t at = rng() % 3 == 0 ? data.size() - n.size() : rng() % (data.size() - n.size() + 1);
      // About one copy in four lacks its last byte, which makes a near miss unless the byte
      // already there happens to fit.
      std::copy(n.begin(), n.end() - (rng() % 4 == 0 ? 1 : 0), data.begin() + static_cast<ptrdiff_t>(at));
    }
    // Created after the planting, because remembered answers hold only while the bytes stay the
    // same.
    ScanContext ctx(data);
    for (int q = 0; q < 100; ++q) {
      const Bytes& n = needles[rng() % needles.size()];
      const int64_t from = static_cast<int64_t>(rng() % (data.size() + 2)) - 1;
      ASSERT_EQ(ctx.NextOccurrence(n, from), PlainFind(data, n, from)) << round << " " << q;
    }
  }
}

TEST(Context, MemoisedWalkEqualsPlainWalk) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 30; ++round) {
    // A chain of records: byte at p is the step length (0 = not acceptable).
    Bytes data(1 + rng() % 2000);
    // 0 stops a walk, 8 steps backwards, and 1 to 7 move forward by that many bytes.
    for (auto& c : data) c = static_cast<uint8_t>(rng() % 9);
    auto step = [&](int64_t p) -> std::optional<int64_t> {
      if (data[static_cast<size_t>(p)] == 0) return std::nullopt;
      if (data[static_cast<size_t>(p)] == 8) return p - 3;  // a step backwards ends the walk
      return p + data[static_cast<size_t>(p)];
    };
    // A second walk over the same bytes with other records (two bytes per
    // step, the length doubled): its memo must not mix with the first.
    auto step2 = [&](int64_t p) -> std::optional<int64_t> {
      // Stops at 3 and 7. A 0 gives a step of no length, which ends the walk as a step backwards
      // does.
      if (data[static_cast<size_t>(p)] % 4 == 3) return std::nullopt;
      return p + 2 * data[static_cast<size_t>(p)];
    };
    // The reference walk, without a memo. A refused step is not counted and the end is the refused
    // position. A step that leaves the buffer or fails to advance is counted, and the end is its
    // target: 8 at position 1 gives end -2.
    auto plain = [&](auto& step, int64_t p) {
      ScanContext::WalkEnd w{};
      for (;;) {
        auto next = step(p);
        if (!next) return ScanContext::WalkEnd{p, w.steps};
        w.steps++;
        if (!(*next < static_cast<int64_t>(data.size()) && *next > p)) return ScanContext::WalkEnd{*next, w.steps};
        p = *next;
      }
    };
    ScanContext ctx(data);
    // Random starts often run into chains walked earlier, so a remembered end and step count must
    // be right when joined partway.
    for (int q = 0; q < 300; ++q) {
      // Kept inside the buffer, since both steps read the byte at the start without a check.
      int64_t p = static_cast<int64_t>(rng() % data.size());
      auto got = ctx.Walk<1>(p, step);
      auto want = plain(step, p);
      ASSERT_EQ(got.end, want.end) << round << " " << p;
      ASSERT_EQ(got.steps, want.steps) << round << " " << p;
      // The number 2 selects a memo apart from that of walk 1. Alternating the two from the same
      // start would expose any mixing.
      auto got2 = ctx.Walk<2>(p, step2);
      auto want2 = plain(step2, p);
      ASSERT_EQ(got2.end, want2.end) << round << " " << p << " (second walk)";
      ASSERT_EQ(got2.steps, want2.steps) << round << " " << p << " (second walk)";
    }
  }
}

}  // namespace
}  // namespace quillmora::rodizova
