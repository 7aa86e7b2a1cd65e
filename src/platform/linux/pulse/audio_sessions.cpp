// Audio sessions on the sound server: the source-outputs of the default source (capture) and
// the sink-inputs of the default sink (render), with their client's process id. A corked stream
// is paused, not active.
#include "platform/audio_sessions.h"

#include <charconv>
#include <cstring>
#include <string>

#include "platform/linux/pulse/pulse_connection.h"

namespace zelqo_desktop_lib::platform::audio {

namespace {

using pulse::PulseConnection;

// Stays empty when the server lists no device by that name.
struct IndexQuery : PulseConnection::OpState {
  std::optional<std::uint32_t> index;
};

// Collects the process ids of uncorked streams on device; q.ok, read after the run, tells whether
// the listing ended cleanly.
struct StreamQuery : PulseConnection::OpState {
  std::uint32_t device = PA_INVALID_INDEX;
  std::vector<std::uint32_t> pids;
};

// A missing property, trailing characters or overflow give 0, which callers skip: "1234" gives
// 1234, "12a" gives 0.
std::uint32_t stream_pid(pa_proplist* props) {
  const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return 0;
  std::uint32_t pid = 0;
  auto end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, pid);
  return ec == std::errc() && ptr == end ? pid : 0;
}

template <class Info>
void on_device_index(pa_context*, const Info* i, int eol, void* p) {
  // The callback receives an OpState*, so p is cast back through that base to the query type.
  auto* q = static_cast<IndexQuery*>(static_cast<PulseConnection::OpState*>(p));
  // Keeps the first device reported.
  if (i && !q->index) q->index = i->index;
  // Any eol, negative included, finishes with true, so a failed lookup ends with no index instead
  // of an error.
  if (eol) q->finish(true);
}

template <class Info>
void on_stream(pa_context*, const Info* i, int eol, void* p) {
  auto* q = static_cast<StreamQuery*>(static_cast<PulseConnection::OpState*>(p));
  if (i) {
    std::uint32_t device;
    if constexpr (std::is_same_v<Info, pa_source_output_info>) device = i->source;
    else device = i->sink;
    // Streams on other devices, corked (paused) streams and streams without a usable pid are
    // skipped.
    if (device == q->device && !i->corked) {
      std::uint32_t pid = stream_pid(i->proplist);
      if (pid != 0) q->pids.push_back(pid);
    }
  }
  // A negative eol is the server's error mark and finishes with false; stream_pids then returns
  // PA_ERR_UNKNOWN.
  if (eol) q->finish(eol > 0);
}

// The device's index; none when there is no such device (a missing default device).
zelqo::Result<std::optional<std::uint32_t>, int> device_index(PulseConnection& c, const std::string& name,
                                                                bool source) {
  // An empty default name means the server has no default device, so no query is made.
  if (name.empty()) return std::optional<std::uint32_t>{};
  IndexQuery q;
  auto done = c.run(
      [&](PulseConnection::OpState* st) {
        return source ? pa_context_get_source_info_by_name(c.context(), name.c_str(), &on_device_index<pa_source_info>, st)
                      : pa_context_get_sink_info_by_name(c.context(), name.c_str(), &on_device_index<pa_sink_info>, st);
      },
      q);
  if (!done) return zelqo::err(done.error().code);
  return q.index;
}

zelqo::Result<std::vector<std::uint32_t>, int> stream_pids(PulseConnection& c, std::uint32_t device, bool capture) {
  StreamQuery q;
  q.device = device;
  auto done = c.run(
      [&](PulseConnection::OpState* st) {
        return capture ? pa_context_get_source_output_info_list(c.context(), &on_stream<pa_source_output_info>, st)
                       : pa_context_get_sink_input_info_list(c.context(), &on_stream<pa_sink_input_info>, st);
      },
      q);
  if (!done) return zelqo::err(done.error().code);
  if (!q.ok) return zelqo::err(PA_ERR_UNKNOWN);
  return std::move(q.pids);
}

// The pids of one side: empty without its default device.
zelqo::Result<std::vector<std::uint32_t>, int> side_pids(PulseConnection& c, const std::string& device_name,
                                                         bool capture) {
  // A failed lookup returns its error from this function.
  ZELQO_TRY(auto index, device_index(c, device_name, capture));
  if (!index) return std::vector<std::uint32_t>{};
  return stream_pids(c, *index, capture);
}

}  // namespace

// Returns none if connecting within 2 s, reading server info or either listing fails; a missing
// default device only empties that side's list.
std::optional<ActiveSessionPids> active_session_pids() {
  auto conn = PulseConnection::connect("Zelqo meeting probe", std::chrono::milliseconds(2000));
  if (!conn) return std::nullopt;
  auto info = conn.value()->server_info();
  if (!info) return std::nullopt;
  ActiveSessionPids out;
  auto capture = side_pids(*conn.value(), info->default_source, true);
  if (!capture) return std::nullopt;
  auto render = side_pids(*conn.value(), info->default_sink, false);
  if (!render) return std::nullopt;
  out.capture = std::move(capture.value());
  out.render = std::move(render.value());
  return out;
}

}  // namespace zelqo_desktop_lib::platform::audio
