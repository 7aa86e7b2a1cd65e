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
  ZELQO_TRY(void* avutil, open_library(libraries.avutil));
#define ZELQO_AV_RESOLVE(name) ZELQO_TRY_VOID(resolve(avutil, libraries.avutil, #name, api.name));
  ZELQO_AVUTIL_FUNCTIONS(ZELQO_AV_RESOLVE)
#undef ZELQO_AV_RESOLVE
  ZELQO_TRY(void* swresample, open_library(libraries.swresample));
#define ZELQO_AV_RESOLVE(name) ZELQO_TRY_VOID(resolve(swresample, libraries.swresample, #name, api.name));
  ZELQO_SWRESAMPLE_FUNCTIONS(ZELQO_AV_RESOLVE)
#undef ZELQO_AV_RESOLVE
  ZELQO_TRY(void* avcodec, open_library(libraries.avcodec));
#define ZELQO_AV_RESOLVE(name) ZELQO_TRY_VOID(resolve(avcodec, libraries.avcodec, #name, api.name));
  ZELQO_AVCODEC_FUNCTIONS(ZELQO_AV_RESOLVE)
#undef ZELQO_AV_RESOLVE
  ZELQO_TRY(void* avformat, open_library(libraries.avformat));
#define ZELQO_AV_RESOLVE(name) ZELQO_TRY_VOID(resolve(avformat, libraries.avformat, #name, api.name));
  ZELQO_AVFORMAT_FUNCTIONS(ZELQO_AV_RESOLVE)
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
