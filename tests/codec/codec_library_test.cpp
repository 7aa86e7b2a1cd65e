// The codec libraries are loaded when the first file is opened: a missing or wrong library is an
// error through the codec's results, and the process has none of them mapped before that.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/codec.h"
#include "platform/linux/ffmpeg/av_api.h"
#include "support/temp_dir.h"

namespace {

namespace codec = zelqo_desktop_lib::platform::audio;
namespace ff = zelqo_desktop_lib::platform::audio::ffmpeg;

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/" + library) != std::string::npos) return true;
  return false;
}

// First in this file (and the binary runs one file): nothing before it has opened a codec.
TEST(CodecLibrary, LoadedByTheFirstFileOpenedNotByTheBackend) {
  const ff::AvLibraries names = ff::default_av_libraries();
  auto backend = codec::make_audio_backend();
  backend->startup();
  for (const auto& name : {names.avutil, names.swresample, names.avcodec, names.avformat})
    EXPECT_FALSE(mapped(name)) << name << " is mapped before any file was opened";

  zelqo::test::TempDir dir;
  auto writer = backend->open_writer(dir / "a.m4a");
  ASSERT_TRUE(writer.ok()) << writer.error();
  std::vector<float> silence(4800, 0.0f);
  ASSERT_TRUE((*writer)->write(silence).ok());
  ASSERT_TRUE((*writer)->finish().ok());
  for (const auto& name : {names.avutil, names.swresample, names.avcodec, names.avformat})
    EXPECT_TRUE(mapped(name)) << name;
  auto frames = backend->count_frames(dir / "a.m4a");
  ASSERT_TRUE(frames.ok()) << frames.error();
  EXPECT_EQ(*frames, 4800u);
}

// A library that is not there, or one that lacks the functions, in each place of the four.
TEST(CodecLibrary, AMissingOrWrongLibraryIsAnErrorNamingIt) {
  const ff::AvLibraries good = ff::default_av_libraries();
  const std::string missing = "libzelqo-no-such-codec.so.1";
  struct Case {
    std::string ff::AvLibraries::*slot;
    std::string replacement;
    std::string named;  // what the error must name
  } cases[] = {
      {&ff::AvLibraries::avutil, missing, missing},
      {&ff::AvLibraries::swresample, missing, missing},
      {&ff::AvLibraries::avcodec, missing, missing},
      {&ff::AvLibraries::avformat, missing, missing},
      // Loads, but holds none of the codec's functions.
      {&ff::AvLibraries::avcodec, good.avutil, "avcodec_find_encoder"},
      {&ff::AvLibraries::swresample, good.avutil, "swr_alloc_set_opts2"},
  };
  for (const auto& c : cases) {
    ff::AvLibraries names = good;
    names.*c.slot = c.replacement;
    auto r = ff::load_av_api(names);
    ASSERT_FALSE(r.ok()) << c.replacement;
    EXPECT_EQ(r.error().rfind("cannot load the audio codec library: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.named), std::string::npos) << r.error();
  }
  EXPECT_TRUE(ff::load_av_api(good).ok());
}

}  // namespace
