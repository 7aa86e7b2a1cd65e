#include "platform/linux/ffmpeg/av_api.h"

#include <dlfcn.h>

#include <utility>

namespace zelqo_desktop_lib::platform::audio::ffmpeg {
namespace {

CodecError load_failure(const std::string& why) { return "cannot load the audio codec library: " + why; }

std::string loader_error(const std::string& fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : fallback;
}

zelqo::Result<void*, CodecError> open_library(const std::string& soname) {
  // Local: the names stay out of the global scope, where they could stand in for another copy.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return zelqo::err(load_failure(loader_error(soname + ": cannot be opened")));
  return handle;
}

template <class F>
zelqo::Status<CodecError> resolve(void* handle, const std::string& soname, const char* name, F& slot) {
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) return zelqo::err(load_failure(loader_error(soname + ": undefined symbol: " + name)));
  slot = reinterpret_cast<F>(p);
  return zelqo::ok_unit();
}

}  // namespace

AvLibraries default_av_libraries() {
  return {"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
          "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR),
          "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
          "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)};
}

zelqo::Result<AvApi, CodecError> load_av_api(const AvLibraries& libraries) {
  AvApi api;
  // One library at a time: `soname` and `handle` name the one whose functions are resolved.
  const std::string* soname = nullptr;
  void* handle = nullptr;
#define ZELQO_AV_RESOLVE(name) ZELQO_TRY_VOID(resolve(handle, *soname, #name, api.name));
#define ZELQO_AV_LOAD(library, FUNCTIONS)                 \
  {                                                       \
    soname = &libraries.library;                          \
    ZELQO_TRY(handle, open_library(*soname));             \
    FUNCTIONS(ZELQO_AV_RESOLVE)                           \
  }
  ZELQO_AV_LOAD(avutil, ZELQO_AVUTIL_FUNCTIONS)
  ZELQO_AV_LOAD(swresample, ZELQO_SWRESAMPLE_FUNCTIONS)
  ZELQO_AV_LOAD(avcodec, ZELQO_AVCODEC_FUNCTIONS)
  ZELQO_AV_LOAD(avformat, ZELQO_AVFORMAT_FUNCTIONS)
#undef ZELQO_AV_LOAD
#undef ZELQO_AV_RESOLVE
  return api;
}

zelqo::Result<const AvApi*, CodecError> av_api() {
  // Never destroyed: a thread still encoding while the process ends keeps its functions.
  static const auto* loaded = [] {
    auto* r = new zelqo::Result<AvApi, CodecError>(load_av_api(default_av_libraries()));
    // The audio pipeline reports through its results, never through a log.
    if (r->ok()) r->value().av_log_set_level(AV_LOG_QUIET);
    return r;
  }();
  if (!loaded->ok()) return zelqo::err(loaded->error());
  return &loaded->value();
}

const AvApi& av() { return *av_api().value(); }

}  // namespace zelqo_desktop_lib::platform::audio::ffmpeg
