#include "capture/track.h"

namespace zelqo_desktop_lib::capture {

bool send_format(const CaptureSender& sender, double rate) {
  return sender.send(CaptureMessage{CaptureMessage::Format{rate}});
}

TrySendResult try_send_samples(const CaptureSender& sender, const DroppedCounter& dropped,
                               std::vector<float> samples, double time) {
  const TrySendResult r =
      sender.try_send(CaptureMessage{CaptureMessage::Samples{std::move(samples), time}});
  if (r == TrySendResult::Full && dropped) dropped->fetch_add(1, std::memory_order_relaxed);
  return r;
}

void send_heartbeat(const CaptureSender& sender, double time) {
  (void)sender.try_send(CaptureMessage{CaptureMessage::Heartbeat{time}});
}

bool send_stream_end(const CaptureSender& sender) {
  AckSender ack;
  std::future<void> done = ack.get_future();
  if (!sender.send(CaptureMessage{CaptureMessage::StreamEnd{std::move(ack)}})) return false;
  done.wait();  // a writer that dies with the message queued breaks the promise, which also ends the wait
  return true;
}

}  // namespace zelqo_desktop_lib::capture
