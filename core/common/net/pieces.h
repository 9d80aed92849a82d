// A stream's received bytes as pieces of shared blocks, for the
// multiplexed sessions (smux, yamux, HTTP/2): a large payload stays where
// the session read it until its reader takes it, copied into the reader's
// buffer or lent to it whole; a small one is copied into a block of the
// stream's own, so that a few bytes never hold a whole read buffer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace veltrane::net::session_parts {

struct Block {
  // Not zeroed: every byte is written before it is read.
  explicit Block(size_t n) : mem(std::make_unique_for_overwrite<uint8_t[]>(n)), d(mem.get(), n) {}
  std::unique_ptr<uint8_t[]> mem;
  std::span<uint8_t> d;
  size_t fill = 0;      // bytes written at the front (own blocks)
  bool pinned = false;  // a read buffer the session left while pieces held it
  bool lent = false;    // in the pool's lent list
};
using BlockPtr = std::shared_ptr<Block>;

// Blocks handed back by their last holder, taken again by the next reads:
// recycled memory is still in cache. Single-threaded (the session's
// executor).
class BlockPool {
 public:
  static constexpr size_t kOwn = 32768;
  // Kept for reuse: own blocks, and read buffers (of any other size).
  static constexpr size_t kOwnKept = 32;
  static constexpr size_t kReadKept = 8;

  BlockPtr Take(size_t size) {
    Sweep();
    auto& spare = size == kOwn ? own_ : read_;
    for (size_t i = spare.size(); i-- > 0;) {
      if (spare[i]->d.size() != size) continue;
      BlockPtr b = std::move(spare[i]);
      spare.erase(spare.begin() + static_cast<long>(i));
      b->fill = 0;
      return b;
    }
    return std::make_shared<Block>(size);
  }
  // Drops one hold of b; the last one keeps it for reuse.
  void Give(BlockPtr&& b) {
    BlockPtr mine = std::move(b);
    if (!mine || mine.use_count() != 1) return;
    if (mine->pinned) {
      mine->pinned = false;
      --pinned_;
    }
    const bool own = mine->d.size() == kOwn;
    auto& spare = own ? own_ : read_;
    if (spare.size() < (own ? kOwnKept : kReadKept)) spare.push_back(std::move(mine));
  }
  // The session leaves its read buffer while pieces still hold it.
  void Pin(const BlockPtr& b) {
    if (b.use_count() > 1 && !b->pinned) {
      b->pinned = true;
      ++pinned_;
    }
  }
  // Read buffers still held by pieces (or lent) after the session left
  // them; the lent ones given back are counted out first when the limit
  // is near.
  size_t Pinned(size_t limit) {
    if (pinned_ >= limit) Sweep();
    return pinned_;
  }
  // b goes to a holder outside the session (a reader's buffer, which may
  // let go on any thread); it comes back here once that holder and the
  // queues let go.
  void Lend(const BlockPtr& b) {
    if (b->lent) return;
    b->lent = true;
    lent_.push_back(b);
  }
  size_t Lent() const { return lent_.size(); }
  void Release() {
    Sweep();
    own_ = {};
    read_ = {};
  }

 private:
  // Lent blocks nobody else holds any more come back.
  void Sweep() {
    for (size_t i = lent_.size(); i-- > 0;) {
      if (lent_[i].use_count() != 1) continue;
      // The holder's last reads of the block come before its release of it.
      std::atomic_thread_fence(std::memory_order_acquire);
      BlockPtr b = std::move(lent_[i]);
      lent_[i] = std::move(lent_.back());
      lent_.pop_back();
      b->lent = false;
      Give(std::move(b));
    }
  }
  std::vector<BlockPtr> own_, read_;
  std::vector<BlockPtr> lent_;
  size_t pinned_ = 0;
};

class PieceQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // b lies in blk, which the caller keeps writing only past b.
  void AppendRef(const BlockPtr& blk, std::span<const uint8_t> b) {
    if (b.empty()) return;
    q_.push_back({blk, static_cast<size_t>(b.data() - blk->d.data()), b.size()});
    size_ += b.size();
  }

  // Appends b, which lies in blk gap bytes past the end of the last piece
  // (a frame header between two payloads), by moving it back over the gap:
  // the two become one piece, which a lending reader takes, and writes
  // out, in one go. The gap's bytes must be the caller's to overwrite.
  // False, with nothing done, when b does not lie so.
  bool AppendJoined(const BlockPtr& blk, std::span<const uint8_t> b, size_t gap) {
    if (q_.empty() || b.empty()) return false;
    Piece& last = q_.back();
    uint8_t* base = blk->d.data();
    const size_t at = static_cast<size_t>(b.data() - base);
    if (last.blk != blk || last.off + last.len + gap != at) return false;
    std::memmove(base + last.off + last.len, base + at, b.size());
    last.len += b.size();
    size_ += b.size();
    return true;
  }

  void AppendCopy(BlockPool& pool, std::span<const uint8_t> b) {
    size_ += b.size();
    while (!b.empty()) {
      Piece* last = q_.empty() ? nullptr : &q_.back();
      // The tail of an own block, still growing.
      if (!last || last->blk->d.size() != BlockPool::kOwn || last->off + last->len != last->blk->fill ||
          last->blk->fill == BlockPool::kOwn || last->blk.use_count() != 1) {
        q_.push_back({pool.Take(BlockPool::kOwn), 0, 0});
        last = &q_.back();
      }
      Block& k = *last->blk;
      size_t n = std::min(b.size(), k.d.size() - k.fill);
      std::memcpy(k.d.data() + k.fill, b.data(), n);
      k.fill += n;
      last->len += n;
      b = b.subspan(n);
    }
  }

  // The front piece whole, out of the queue: the block stays the caller's
  // (with the bytes) until it lets go.
  std::pair<BlockPtr, std::span<uint8_t>> TakeFront() {
    Piece p = std::move(q_.front());
    q_.pop_front();
    size_ -= p.len;
    auto bytes = p.blk->d.subspan(p.off, p.len);
    return {std::move(p.blk), bytes};
  }

  size_t Read(BlockPool& pool, std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size() && !q_.empty()) {
      Piece& p = q_.front();
      size_t take = std::min(out.size() - n, p.len);
      std::memcpy(out.data() + n, p.blk->d.data() + p.off, take);
      n += take;
      p.off += take;
      p.len -= take;
      if (p.len == 0) {
        pool.Give(std::move(p.blk));
        q_.pop_front();
      }
    }
    size_ -= n;
    return n;
  }

  void Clear(BlockPool& pool) {
    for (auto& p : q_) pool.Give(std::move(p.blk));
    q_.clear();
    size_ = 0;
  }

 private:
  struct Piece {
    BlockPtr blk;
    size_t off, len;
  };
  std::deque<Piece> q_;
  size_t size_ = 0;
};

}  // namespace veltrane::net::session_parts
