/*
 * Wraps a threaded main loop and a context so that other threads can connect to the sound server
 * and query it with bounded waits. connect starts the loop, connects under the loop lock, then
 * waits on state_cv_, which on_context_state signals from the loop thread. Each query starts an
 * operation through run; its callback fills an InfoQuery and calls finish, and the caller reads
 * the result only after run returns. A query that finds nothing becomes PA_ERR_NOENTITY.
 */
#include "platform/linux/pulse/pulse_connection.h"

#include <cstring>

namespace zelqo_desktop_lib::platform::audio::pulse {
namespace {

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

DeviceInfo device_from(const char* name, const char* description, const pa_sample_spec& spec,
                       const pa_channel_map& map, pa_proplist* props) {
  DeviceInfo d;
  d.name = text_or_empty(name);
  d.description = text_or_empty(description);
  d.spec = spec;
  d.map = map;
  if (props) d.form_factor = text_or_empty(pa_proplist_gets(props, PA_PROP_DEVICE_FORM_FACTOR));
  return d;
}

// One state type for all three queries: server_info fills server and the device queries fill info.
// Inheriting OpState lets run wait on it and lets callbacks cast the void* back.
struct InfoQuery : PulseConnection::OpState {
  std::optional<DeviceInfo> info;
  ServerInfo server;
};

// What a source or a sink adds to the fields they share.
void add_details(DeviceInfo& d, const pa_source_info& i) { d.is_monitor = i.monitor_of_sink != PA_INVALID_INDEX; }
void add_details(DeviceInfo& d, const pa_sink_info& i) { d.monitor_source = text_or_empty(i.monitor_source_name); }

// The callback of a query for one device by name: keeps the first one listed.
template <class Info>
void on_device(pa_context*, const Info* i, int eol, void* p) {
  // The void* is the OpState* that run passed, so it is cast to OpState before being cast down to
  // InfoQuery.
  auto* q = static_cast<InfoQuery*>(static_cast<PulseConnection::OpState*>(p));
  if (i && !q->info) {
    q->info = device_from(i->name, i->description, i->sample_spec, i->channel_map, i->proplist);
    add_details(*q->info, *i);
    if (i->active_port) q->info->active_port_type = i->active_port->type;
  }
  // finish runs only at the end of the list, so ok stays false when the name matched nothing; the
  // callers turn that into PA_ERR_NOENTITY.
  if (eol) q->finish(q->info.has_value());
}

}  // namespace

PulseError pulse_error(int code) {
  const char* text = pa_strerror(code);
  return PulseError{code, text ? text : "unknown sound server error"};
}

zelqo::Result<std::unique_ptr<PulseConnection>, PulseError> PulseConnection::connect(
    const char* client_name, std::chrono::milliseconds timeout) {
  // The constructor is private, hence new. On any early return the unique_ptr's destructor tears
  // down whatever was created so far.
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->timeout_ = timeout;
  c->mainloop_ = pa_threaded_mainloop_new();
  if (!c->mainloop_) return zelqo::err(PulseError{0, "cannot create the sound server's main loop"});
  pa_threaded_mainloop_set_name(c->mainloop_, "zelqo-pulse");
  {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Zelqo");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ai.hollarn.desktop");
    c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->mainloop_), client_name, props);
    pa_proplist_free(props);
  }
  if (!c->context_) return zelqo::err(PulseError{0, "cannot create the sound server context"});
  // Set before the loop starts so no state change is missed. c.get() stays valid because the
  // destructor clears this callback first.
  pa_context_set_state_callback(c->context_, &PulseConnection::on_context_state, c.get());
  if (pa_threaded_mainloop_start(c->mainloop_) < 0) {
    return zelqo::err(PulseError{0, "cannot start the sound server's main loop"});
  }
  c->started_ = true;
  {
    MainloopLock lock(c->mainloop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return zelqo::err(pulse_error(pa_context_errno(c->context_)));
    }
  }
  pa_context_state_t state;
  {
    std::unique_lock lock(c->state_mutex_);
    // The loop lock is not held here: the state callback runs on the loop thread, and holding the
    // lock would stall it until the timeout.
    c->state_cv_.wait_for(lock, timeout, [&] {
      return c->state_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(c->state_);
    });
    state = c->state_;
  }
  if (state == PA_CONTEXT_READY) return c;
  // A context still connecting after the timeout is a timeout. A failed context with errno 0 is
  // reported as connection refused.
  if (PA_CONTEXT_IS_GOOD(state)) return zelqo::err(pulse_error(PA_ERR_TIMEOUT));
  int code;
  {
    MainloopLock lock(c->mainloop_);
    code = pa_context_errno(c->context_);
  }
  return zelqo::err(pulse_error(code ? code : PA_ERR_CONNECTIONREFUSED));
}

PulseConnection::~PulseConnection() {
  if (context_) {
    // The callback is cleared under the loop lock before disconnecting, so on_context_state never
    // runs on an object being destroyed.
    if (started_) {
      MainloopLock lock(mainloop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    } else {
      pa_context_unref(context_);
    }
    context_ = nullptr;
  }
  if (mainloop_) {
    // An unstarted loop has no thread to stop and only needs freeing.
    if (started_) pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }
}

void PulseConnection::on_context_state(pa_context* ctx, void* self) {
  auto* c = static_cast<PulseConnection*>(self);
  {
    std::lock_guard lock(c->state_mutex_);
    c->state_ = pa_context_get_state(ctx);
  }
  c->state_cv_.notify_all();
}

bool PulseConnection::alive() {
  std::lock_guard lock(state_mutex_);
  return state_ == PA_CONTEXT_READY;
}

zelqo::Result<ServerInfo, PulseError> PulseConnection::server_info() {
  InfoQuery q;
  ZELQO_TRY_VOID(run(
      [&](OpState* st) {
        return pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* i, void* p) {
              auto* q = static_cast<InfoQuery*>(static_cast<OpState*>(p));
              if (i) {
                q->server.default_sink = text_or_empty(i->default_sink_name);
                q->server.default_source = text_or_empty(i->default_source_name);
              }
              q->finish(i != nullptr);
            },
            st);
      },
      q));
  // ok is false when the server answered without info.
  if (!q.ok) return zelqo::err(pulse_error(PA_ERR_NOENTITY));
  return q.server;
}

zelqo::Result<DeviceInfo, PulseError> PulseConnection::source_info(const std::string& name) {
  // An empty name, meaning no default device, is refused without asking the server.
  if (name.empty()) return zelqo::err(PulseError{PA_ERR_NOENTITY, "no default input device"});
  InfoQuery q;
  ZELQO_TRY_VOID(run(
      [&](OpState* st) {
           return pa_context_get_source_info_by_name(context_, name.c_str(), &on_device<pa_source_info>, st);
      },
      q));
  if (!q.ok) return zelqo::err(pulse_error(PA_ERR_NOENTITY));
  return std::move(*q.info);
}

zelqo::Result<DeviceInfo, PulseError> PulseConnection::sink_info(const std::string& name) {
  if (name.empty()) return zelqo::err(PulseError{PA_ERR_NOENTITY, "no default output device"});
  InfoQuery q;
  ZELQO_TRY_VOID(run(
      [&](OpState* st) {
           return pa_context_get_sink_info_by_name(context_, name.c_str(), &on_device<pa_sink_info>, st);
      },
      q));
  if (!q.ok) return zelqo::err(pulse_error(PA_ERR_NOENTITY));
  return std::move(*q.info);
}

}  // namespace zelqo_desktop_lib::platform::audio::pulse
