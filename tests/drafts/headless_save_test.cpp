// save_file through zelqo-headless: the body's bounds, the suggested name from the header, the
// dialog's answers (cancel, a place that is no local path, a folder that cannot be written) and
// the reveal; a save that fails on a full disk; and the program's peak memory for a body of the
// largest size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/headless_client.h"
#include "support/other_account.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using zelqo::test::names_in;
using zelqo::test::read_file;
using zelqo::test::write_file;

namespace {

constexpr std::size_t kMax = 209'715'200;

// Written into its final size, one group at a time: bodies run to 200 MiB, in a build without
// optimisation under the sanitizers.
std::string base64(std::string_view bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3, o += 4) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    o[0] = k[v >> 18];
    o[1] = k[(v >> 12) & 63];
    o[2] = k[(v >> 6) & 63];
    o[3] = k[v & 63];
  }
  if (i < bytes.size()) {
    const unsigned v = (in[i] << 16) | (i + 1 < bytes.size() ? in[i + 1] << 8 : 0);
    o[0] = k[v >> 18];
    o[1] = k[(v >> 12) & 63];
    if (i + 1 < bytes.size()) o[2] = k[(v >> 6) & 63];
  }
  return out;
}

// The process's peak resident set (VmHWM) in KiB.
long peak_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class SaveFile : public zelqo::test::HeadlessProgramTest {
 protected:
  // A raw-body call, written without building the whole line twice.
  void send_body(int id, std::string_view bytes, const ojson& headers) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"save_file","headers":)" +
                       headers.dump() + R"(,"body_base64":")";
    line += base64(bytes);
    line += "\"}";
    program_->write_line(line);
  }
  std::optional<ojson> next(const std::function<bool(const ojson&)>& pred) {
    return program_->wait_for([&](const ojson& j) {
      if (j.contains("opener")) reveals_.push_back(j);
      return pred(j);
    }, std::chrono::seconds(60));
  }
  std::optional<ojson> answer(int id) {
    return next([id](const ojson& j) { return j.contains("id") && !j.contains("dialog") && j["id"] == id; });
  }
  std::optional<ojson> dialog() { return next([](const ojson& j) { return j.contains("dialog"); }); }
  void answer_dialog(const ojson& d, const ojson& path) {
    program_->send({{"dialog_answer", d["id"]}, {"path", path}});
  }
  std::vector<ojson> reveals_;
};

TEST_F(SaveFile, SuggestedNames) {
  struct Case {
    const char* what;
    ojson headers;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"no header", ojson::object(), "Download"},
      {"a non-ASCII byte", {{"x-zelqo-file-name", "caf\u00e9.txt"}}, "Download"},
      {"a control byte", {{"x-zelqo-file-name", "a\nb.txt"}}, "Download"},
      {"a euro sign and a blank", {{"x-zelqo-file-name", "%E2%82%AC%20report.pdf"}}, "\u20ac report.pdf"},
      {"an encoded slash", {{"x-zelqo-file-name", "notes%2Fmeeting.md"}}, "notes-meeting.md"},
      {"invalid UTF-8", {{"x-zelqo-file-name", "%FF%C3name.txt"}}, "\ufffd\ufffdname.txt"},
      {"plus and a lone percent stay", {{"X-Zelqo-File-Name", "a+b 50%.txt"}}, "a+b 50%.txt"},
      {"only dots and blanks", {{"x-zelqo-file-name", " %2E%2E. "}}, "Download"},
      {"a tab and leading dots", {{"x-zelqo-file-name", "\t..x.csv."}}, "x.csv."},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    send_body(++id, "hello", c.headers);
    auto d = dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["dialog"], "save");
    EXPECT_EQ((*d)["window"], "main");
    EXPECT_EQ((*d)["file_name"], c.name);
    answer_dialog(*d, nullptr);  // cancelled
    auto a = answer(id);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["ok"], false) << a->dump();
  }
  EXPECT_TRUE(reveals_.empty());
}

TEST_F(SaveFile, BodiesAndPlaces) {
  const fs::path out = tmp_ / "out";
  fs::create_directories(out);
  write_file(out / "not-a-folder", "x");
  int id = 0;

  // Refused before any dialog opens: an empty body, a JSON call, one byte too many.
  send_body(++id, "", ojson::object());
  auto a = answer(id);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["err"], "invalid");
  program_->send({{"id", ++id}, {"window", "main"}, {"cmd", "save_file"}, {"args", {{"bytes", "hello"}}}});
  a = answer(id);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["err"], "invalid");
  {
    std::string over(kMax + 1, 'z');
    send_body(++id, over, ojson::object());
  }
  a = next([&](const ojson& j) { return j.contains("dialog") || (j.contains("id") && j["id"] == id); });
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("dialog"));
  EXPECT_EQ((*a)["err"], "invalid");

  // A place that is no local path, a folder that cannot be written.
  const std::pair<ojson, const char*> bad[] = {{"sftp://host/file.bin", "invalid"},
                                               {(out / "not-a-folder" / "file.bin").string(), "write"}};
  for (const auto& [place, code] : bad) {
    send_body(++id, "bytes", ojson::object());
    auto d = dialog();
    ASSERT_TRUE(d);
    answer_dialog(*d, place);
    a = answer(id);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["err"], code) << place;
  }
  EXPECT_TRUE(reveals_.empty());

  // Replacing an existing file's contents, then revealing it.
  write_file(out / "kept.bin", std::string(100, 'o'));
  send_body(++id, std::string("\0\x01\xff new", 7), {{"x-zelqo-file-name", "kept.bin"}});
  auto d = dialog();
  ASSERT_TRUE(d);
  answer_dialog(*d, (out / "kept.bin").string());
  a = answer(id);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["ok"], true) << a->dump();
  EXPECT_EQ(read_file(out / "kept.bin"), std::string("\0\x01\xff new", 7));
  ASSERT_EQ(reveals_.size(), 1u);
  EXPECT_EQ(reveals_[0]["reveal"], (out / "kept.bin").string());
  EXPECT_EQ(reveals_[0]["opener"], "file://" + (out / "kept.bin").string());
  // Nothing but the files written here.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

using zelqo::test::SmallDisk;

// On a nearly full disk a save that does not fit fails with "write" and leaves the file it was
// to replace byte for byte, and no partial file under either name; one that fits replaces the
// file and keeps its permissions.
TEST_F(SaveFile, AFailedSaveKeepsTheFileItWasToReplace) {
  const fs::path small = tmp_ / "small";
  SmallDisk disk(small);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << small << ": " << disk.error();
  write_file(small / "other.bin", std::string(1 << 20, 'o'));
  std::string old(640'000, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7 % 251);
  write_file(small / "report.pdf", old);
  fs::permissions(small / "report.pdf", fs::perms::owner_read | fs::perms::owner_write);
  const std::string body(2 << 20, 'n');
  int id = 0;
  for (const char* name : {"report.pdf", "new.pdf"}) {
    SCOPED_TRACE(name);
    send_body(++id, body, {{"x-zelqo-file-name", name}});
    auto d = dialog();
    ASSERT_TRUE(d);
    answer_dialog(*d, (small / name).string());
    auto a = answer(id);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["err"], "write") << a->dump();
    EXPECT_EQ(fs::file_size(small / "report.pdf"), old.size());
    EXPECT_TRUE(read_file(small / "report.pdf") == old);
    EXPECT_EQ(names_in(small), (std::vector<std::string>{"other.bin", "report.pdf"}));
  }
  EXPECT_TRUE(reveals_.empty());

  send_body(++id, "short", {{"x-zelqo-file-name", "report.pdf"}});
  auto d = dialog();
  ASSERT_TRUE(d);
  answer_dialog(*d, (small / "report.pdf").string());
  auto a = answer(id);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["ok"], true) << a->dump();
  EXPECT_EQ(read_file(small / "report.pdf"), "short");
  EXPECT_EQ(fs::status(small / "report.pdf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(small), (std::vector<std::string>{"other.bin", "report.pdf"}));
}

// In a sticky folder that everyone may write, another account's link is not followed: the save
// answers "write", and neither the person's file nor the other account's own file it names gets
// the saved bytes.
TEST_F(SaveFile, AnotherAccountsLinkInASharedFolderIsNotFollowed) {
  if (!zelqo::test::can_act_as_other_account()) GTEST_SKIP() << "needs root to make links of another account";
  const fs::path shared = tmp_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write_file(tmp_ / "home" / "precious", "mine");
  write_file(shared / "theirs.txt", "theirs");
  ASSERT_EQ(::chown((shared / "theirs.txt").c_str(), zelqo::test::kOtherAccount, zelqo::test::kOtherAccount), 0);
  ASSERT_EQ(::chmod((shared / "theirs.txt").c_str(), 0666), 0);
  struct Case {
    const char* name;
    fs::path names;
    const char* holds;
  };
  const Case cases[] = {{"r2.txt", tmp_ / "home" / "precious", "mine"}, {"r3.txt", shared / "theirs.txt", "theirs"}};
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.names, shared / c.name);
    ASSERT_EQ(::lchown((shared / c.name).c_str(), zelqo::test::kOtherAccount, zelqo::test::kOtherAccount), 0);
    send_body(++id, "the person's notes", {{"x-zelqo-file-name", c.name}});
    auto d = dialog();
    ASSERT_TRUE(d);
    answer_dialog(*d, (shared / c.name).string());
    auto a = answer(id);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["err"], "write") << a->dump();
    EXPECT_EQ(read_file(c.names), c.holds);
    EXPECT_EQ(fs::read_symlink(shared / c.name), c.names);
  }
  EXPECT_TRUE(reveals_.empty());
}

TEST_F(SaveFile, TheLargestBodyIsSavedAndHeldOnce) {
  const fs::path target = tmp_ / "big.bin";
  {
    std::string body(kMax, '\0');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
    send_body(1, body, {{"x-zelqo-file-name", "big.bin"}});
  }
  auto d = dialog();
  ASSERT_TRUE(d);
  answer_dialog(*d, target.string());
  auto a = answer(1);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["ok"], true) << a->dump();
  ASSERT_EQ(fs::file_size(target), kMax);
  std::ifstream in(target, std::ios::binary);
  std::string got(kMax, 'x');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  bool same = true;
  for (std::size_t i = 0; i < got.size() && same; ++i)
    same = got[i] == (i % 4096 == 0 ? static_cast<char>(i / 4096) : '\0');
  EXPECT_TRUE(same);
  // The body once, its text never whole: well under body + text (480 MiB).
  const long peak = peak_kib(program_->pid());
  std::printf("peak resident set of a %zu-byte save: %ld KiB\n", kMax, peak);
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine (256 MiB by default): what the
  // program holds cannot be read off its resident set there.
  (void)peak;
#else
  EXPECT_LT(peak, 360L * 1024);
#endif
}

}  // namespace
