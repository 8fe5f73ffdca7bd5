#include "quillmora/analysis/hash.h"

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

namespace {

using kit::ByteView;
using kit::Bytes;

constexpr int kDigestCount = 4;  // MD5, SHA-1, SHA-256, SHA-512, in that order

// The algorithms, fetched from the default provider once for the process.
struct Algorithms {
  std::array<EVP_MD*, kDigestCount> md{};
  bool ok = false;
  Algorithms() {
    static constexpr const char* kNames[kDigestCount] = {"MD5", "SHA1", "SHA256", "SHA512"};
    ok = true;
    for (int i = 0; i < kDigestCount; ++i) {
      md[static_cast<size_t>(i)] = EVP_MD_fetch(nullptr, kNames[i], nullptr);
      ok = ok && md[static_cast<size_t>(i)] != nullptr;
    }
  }
  // Kept for the life of the process: a running digest may still use them
  // while static objects are destroyed.
};

const Algorithms& Fetched() {
  static const Algorithms* algs = new Algorithms();
  return *algs;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// Chunks are gathered into batches of this size before the digests see
// them: large enough that handing a batch to the workers costs nothing
// beside digesting it, small enough that two stay in the cache.
constexpr size_t kBatch = size_t{1} << 20;

// The four digests, each fed by a worker thread of its own once there is
// more than one batch; the caller reads the next batch meanwhile.
class DigestSet {
 public:
  DigestSet() = default;
  DigestSet(const DigestSet&) = delete;
  DigestSet& operator=(const DigestSet&) = delete;
  ~DigestSet() { stopWorkers(); }

  kit::Status Init() {
    const Algorithms& algs = Fetched();
    if (!algs.ok) return kit::Fail("hashes: digest algorithms unavailable");
    for (int i = 0; i < kDigestCount; ++i) {
      Ctx c(EVP_MD_CTX_new());
      if (!c || EVP_DigestInit_ex2(c.get(), algs.md[static_cast<size_t>(i)], nullptr) != 1) {
        return kit::Fail("hashes: cannot start a digest");
      }
      ctx_[static_cast<size_t>(i)] = std::move(c);
    }
    return kit::Ok();
  }

  // Starts feeding b to every digest; b must stay untouched until Wait.
  void Start(ByteView b) {
    if (workers_.empty()) {
      for (int i = 0; i < kDigestCount; ++i) workers_.emplace_back([this, i] { work(i); });
    }
    std::lock_guard lock(mu_);
    batch_ = b;
    pending_ = kDigestCount;
    ++generation_;
    work_cv_.notify_all();
  }

  // Waits until the batch given to Start has been fed to every digest.
  void Wait() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return pending_ == 0; });
  }

  // Feeds b to every digest on the calling thread.
  void FeedHere(ByteView b) {
    for (const Ctx& c : ctx_) EVP_DigestUpdate(c.get(), b.data(), b.size());
  }

  kit::Status Finish(std::array<std::string, kDigestCount>& hex) {
    Wait();
    stopWorkers();
    for (size_t i = 0; i < ctx_.size(); ++i) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (EVP_DigestFinal_ex(ctx_[i].get(), md, &n) != 1) return kit::Fail("hashes: cannot finish a digest");
      hex[i] = kit::HexEncode(ByteView(md, n));
    }
    return kit::Ok();
  }

 private:
  void work(int i) {
    uint64_t seen = 0;
    EVP_MD_CTX* c = ctx_[static_cast<size_t>(i)].get();
    for (;;) {
      ByteView b;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        b = batch_;
      }
      EVP_DigestUpdate(c, b.data(), b.size());
      std::lock_guard lock(mu_);
      if (--pending_ == 0) done_cv_.notify_one();
    }
  }

  void stopWorkers() {
    if (workers_.empty()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      work_cv_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  std::array<Ctx, kDigestCount> ctx_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  ByteView batch_;
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

}  // namespace

kit::Result<Digests> Hashes(const document::Document& doc, int64_t start, int64_t length) {
  if (length < 0) length = kit::SatSub(doc.Size(), start);
  // Two batches: the workers digest one while the next is read. Declared
  // before the digests, so that on an early return the workers have
  // stopped before the bytes they read go away.
  Bytes filling;
  Bytes digesting;
  DigestSet set;
  if (auto r = set.Init(); !r) return kit::Fail(r.error());

  uint32_t crc = 0;
  int64_t count = 0;
  bool in_flight = false;
  auto hand_over = [&] {
    crc = binfmt::CRC32Update(crc, filling);
    if (in_flight) set.Wait();
    std::swap(filling, digesting);
    set.Start(digesting);
    in_flight = true;
    filling.clear();
  };
  auto st = doc.ForEachChunk(start, length, [&](int64_t, ByteView chunk) -> kit::Status {
    if (filling.capacity() == 0) filling.reserve(kBatch);
    filling.insert(filling.end(), chunk.begin(), chunk.end());
    count += static_cast<int64_t>(chunk.size());
    if (filling.size() >= kBatch) hand_over();
    return kit::Ok();
  });
  if (!st) return kit::Fail(st.error());
  if (in_flight) {
    if (!filling.empty()) hand_over();
  } else {
    // A range of one batch or less is digested without threads.
    crc = binfmt::CRC32Update(crc, filling);
    set.FeedHere(filling);
  }
  std::array<std::string, kDigestCount> hex;
  if (auto r = set.Finish(hex); !r) return kit::Fail(r.error());

  Digests out;
  out.Length = count;
  out.CRC32 = kit::Sprintf("%08x", crc);
  out.MD5 = std::move(hex[0]);
  out.SHA1 = std::move(hex[1]);
  out.SHA256 = std::move(hex[2]);
  out.SHA512 = std::move(hex[3]);
  return out;
}

}  // namespace quillmora::analysis
