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

// Chunks are gathered into batches before the digests see them, and a
// ring of batches lets each digest run ahead of or behind the others by a
// few batches: a worker that the scheduler holds back for a moment does not
// stall the rest, and handing over costs nothing beside digesting.
constexpr size_t kBatch = size_t{2} << 20;
constexpr size_t kRing = 4;

// The four digests. Up to one batch they are fed on the calling thread;
// beyond that each has a worker thread of its own that digests the ring's
// batches in order, while the caller reads and CRCs the next ones.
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

  // The batch to fill next, once every digest is done with what it held.
  Bytes& Acquire() {
    Slot& s = ring_[published_ % kRing];
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return s.pending == 0; });
    return s.data;
  }

  // Hands the batch from Acquire to every digest.
  void Publish() {
    if (workers_.empty()) {
      for (int i = 0; i < kDigestCount; ++i) workers_.emplace_back([this, i] { work(i); });
    }
    std::lock_guard lock(mu_);
    ring_[published_ % kRing].pending = kDigestCount;
    ++published_;
    work_cv_.notify_all();
  }

  // Feeds b to every digest on the calling thread (no batch published).
  void FeedHere(ByteView b) {
    for (const Ctx& c : ctx_) EVP_DigestUpdate(c.get(), b.data(), b.size());
  }

  kit::Status Finish(std::array<std::string, kDigestCount>& hex) {
    drainAndStop();
    for (size_t i = 0; i < ctx_.size(); ++i) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (EVP_DigestFinal_ex(ctx_[i].get(), md, &n) != 1) return kit::Fail("hashes: cannot finish a digest");
      hex[i] = kit::HexEncode(ByteView(md, n));
    }
    return kit::Ok();
  }

 private:
  struct Slot {
    Bytes data;
    int pending = 0;  // digests still to read it
  };

  void work(int i) {
    EVP_MD_CTX* c = ctx_[static_cast<size_t>(i)].get();
    for (uint64_t next = 0;; ++next) {
      Slot& s = ring_[next % kRing];
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return published_ > next || closing_; });
        if (published_ <= next) return;  // closing, and nothing left
      }
      EVP_DigestUpdate(c, s.data.data(), s.data.size());
      std::lock_guard lock(mu_);
      if (--s.pending == 0) done_cv_.notify_all();
    }
  }

  // Lets the workers digest every published batch, then ends them.
  void drainAndStop() {
    if (workers_.empty()) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      work_cv_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  // An early return: workers stop after the batch in hand.
  void stopWorkers() {
    if (workers_.empty()) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      published_ = 0;
      work_cv_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  std::array<Ctx, kDigestCount> ctx_;
  std::array<Slot, kRing> ring_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  uint64_t published_ = 0;  // batches handed over so far
  bool closing_ = false;
};

}  // namespace

kit::Result<Digests> HashesContext(const Context& ctx, const document::Document& doc, int64_t start,
                                   int64_t length) {
  if (length < 0) length = kit::SatSub(doc.Size(), start);
  DigestSet set;
  if (auto r = set.Init(); !r) return kit::Fail(r.error());

  uint32_t crc = 0;
  int64_t count = 0;
  Bytes* filling = nullptr;
  auto st = doc.ForEachChunk(start, length, [&](int64_t, ByteView chunk) -> kit::Status {
    if (auto e = ctx.Err(); !e) return e;
    if (filling == nullptr) {
      filling = &set.Acquire();
      filling->clear();
      filling->reserve(kBatch);
    }
    filling->insert(filling->end(), chunk.begin(), chunk.end());
    count += static_cast<int64_t>(chunk.size());
    if (filling->size() >= kBatch) {
      crc = binfmt::CRC32Update(crc, *filling);
      set.Publish();
      filling = nullptr;
    }
    return kit::Ok();
  });
  if (!st) return kit::Fail(st.error());
  if (filling != nullptr) {
    crc = binfmt::CRC32Update(crc, *filling);
    if (count <= static_cast<int64_t>(kBatch)) {
      // A range of one batch or less is digested without threads.
      set.FeedHere(*filling);
    } else {
      set.Publish();
    }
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

kit::Result<Digests> Hashes(const document::Document& doc, int64_t start, int64_t length) {
  return HashesContext(Context::Background(), doc, start, length);
}

}  // namespace quillmora::analysis
