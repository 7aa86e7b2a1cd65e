// Track writers: one thread per track that lays captured packets on a timeline, fills short
// gaps, resamples to 48 kHz and cuts 30-second AAC segments listed in "segments.jsonl".
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "capture/clock.h"
#include "capture/events.h"
#include "capture/manifest.h"
#include "framework/result.h"

namespace zelqo_desktop_lib::capture {

// One-use acknowledgement: the writer fulfils it once the open segment is finished.
using AckSender = std::promise<void>;

struct CaptureMessage {
  // The stream (re)opened at this input rate (Hz).
  struct Format {
    double rate = 48000.0;
  };
  // One captured packet: mono f32 at full scale ±1.0, capture time of the first sample.
  struct Samples {
    std::vector<float> samples;
    double time = 0.0;
  };
  // The system track's "still here" while nothing plays.
  struct Heartbeat {
    double time = 0.0;
  };
  struct StreamEnd {
    AckSender ack;
  };
  struct Shutdown {
    AckSender ack;
  };

  std::variant<Format, Samples, Heartbeat, StreamEnd, Shutdown> value;
};

enum class TrySendResult { Sent, Full, Closed };

// A bounded multi-producer, single-consumer channel. The receiver sees the end once every
// sender is gone; senders see Closed once the receiver is gone. The receiver takes what is
// queued in batches, so that a sender waiting for room is woken once per batch rather than
// once per message; a batch counts against the capacity until the receiver takes the next.
template <class T>
class BoundedChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make(std::size_t capacity);

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t held = 0;  // the receiver's last batch, less the message it handed out at once
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool full() const { return queue.size() + held >= capacity; }
  };
  static constexpr std::size_t kBatch = 64;

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // Never waits.
    TrySendResult try_send(T&& item) const {
      if (!state_) return TrySendResult::Closed;
      std::unique_lock lock(state_->mutex);
      if (!state_->receiver_alive) return TrySendResult::Closed;
      if (state_->full()) return TrySendResult::Full;
      state_->queue.push_back(std::move(item));
      lock.unlock();
      state_->not_empty.notify_one();
      return TrySendResult::Sent;
    }
    // Waits for room; false when the receiver is gone.
    bool send(T&& item) const {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      state_->not_full.wait(lock, [&] {
        return !state_->receiver_alive || !state_->full();
      });
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(item));
      lock.unlock();
      state_->not_empty.notify_one();
      return true;
    }
    std::size_t queued() const {
      if (!state_) return 0;
      std::lock_guard lock(state_->mutex);
      return state_->queue.size() + state_->held;
    }
    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->not_empty.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      state_ = std::move(o.state_);
      batch_ = std::move(o.batch_);
      next_ = std::exchange(o.next_, 0);
      return *this;
    }
    ~Receiver() { close(); }

    // Waits without a time limit; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
      if (!state_) return std::nullopt;
      if (next_ < batch_.size()) return std::move(batch_[next_++]);
      batch_.clear();
      next_ = 0;
      std::unique_lock lock(state_->mutex);
      const bool freed = state_->held > 0;
      state_->held = 0;  // the last batch is all handed out
      if (freed && state_->queue.empty()) {
        lock.unlock();
        state_->not_full.notify_all();
        lock.lock();
      }
      state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      const std::size_t k = std::min(state_->queue.size(), kBatch);
      for (std::size_t i = 0; i < k; ++i) {
        batch_.push_back(std::move(state_->queue.front()));
        state_->queue.pop_front();
      }
      state_->held = k - 1;
      lock.unlock();
      state_->not_full.notify_all();
      return std::move(batch_[next_++]);
    }
    // Drops what is queued and refuses further sends.
    void close() {
      if (!state_) return;
      std::deque<T> rest;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->held = 0;
        rest.swap(state_->queue);
      }
      state_->not_full.notify_all();
      state_.reset();
      batch_.clear();
      next_ = 0;
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
    std::vector<T> batch_;  // taken from the queue, handed out from next_ on
    std::size_t next_ = 0;
  };
};

template <class T>
std::pair<typename BoundedChannel<T>::Sender, typename BoundedChannel<T>::Receiver>
BoundedChannel<T>::make(std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  return {Sender(state), Receiver(state)};
}

inline constexpr std::size_t CAPTURE_CHANNEL_CAPACITY = 2048;
inline constexpr std::uint64_t SEGMENT_FRAMES = 1'440'000;  // 30 s at 48 kHz

using CaptureSender = BoundedChannel<CaptureMessage>::Sender;
using CaptureReceiver = BoundedChannel<CaptureMessage>::Receiver;
using DroppedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct TrackWriterHandle {
  std::string track;
  CaptureSender sender;
  DroppedCounter dropped;  // Samples messages that did not fit
  std::thread thread;
};

// What a writer shares; the defaults are the process-wide values.
// The recorder's clock and event queue the writer reads and reports to; both required.
struct TrackWriterShared {
  RecordingClock* clock = nullptr;
  CaptureEventQueue* events = nullptr;
};

// Creates <session>/<track> (with parents), then starts the thread "zelqo-writer-<track>".
zelqo::Result<TrackWriterHandle, std::string> spawn_track_writer(
    const std::string& track, const std::filesystem::path& session_dir,
    std::shared_ptr<SharedManifest> manifest, bool is_system,
    TrackWriterShared shared);

// Shutdown (blocking send), waits for the acknowledgement when the send went through, joins.
void stop_track_writer(TrackWriterHandle& handle);

// The capture side's sends.
// Blocking; false when the writer is gone.
bool send_format(const CaptureSender& sender, double rate);
// Never blocks: when the channel is full the packet is dropped and `dropped` raised by one.
TrySendResult try_send_samples(const CaptureSender& sender, const DroppedCounter& dropped,
                               std::vector<float> samples, double time);
// Never blocks; dropped silently when full or closed.
void send_heartbeat(const CaptureSender& sender, double time);
// Blocking send, then waits for the writer's acknowledgement with no time limit.
// False when the writer is gone.
bool send_stream_end(const CaptureSender& sender);

}  // namespace zelqo_desktop_lib::capture
