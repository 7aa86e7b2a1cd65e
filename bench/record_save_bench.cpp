// The window after the service created a meeting (or storage took a chunk) until the record
// says so: the upload worker's save right after the answer, i.e. the record re-read and written
// durably (written, synced, renamed, folder synced). Its peer, side by side: the same bytes
// written and renamed without any sync, so the ratio shows what durability adds to the window.
// A kill can only land before the rename; the folder's sync after it is outside the window but
// inside these figures, so they are an upper bound.
#include <fcntl.h>

#include "bench/measure.h"
#include "note/session_store.h"

namespace {

namespace note = zelqo_desktop_lib::note;
constexpr const char* kId = "5a000000-0000-4000-8000-0000000000a5";

bool plain_write(const std::filesystem::path& target, const std::string& bytes) {
  const std::string tmp = target.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), target.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = static_cast<int>(bench::option(argc, argv, "--saves", 50));
  char tmpl[] = "/tmp/zelqo-record-save.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path root = tmpl;
  note::SessionStore store(root / "sessions");
  {
    note::Session s;
    s.id = kId;
    s.status = note::SessionStatus::Uploading;
    s.started_at = "2026-12-15T10:00:00Z";
    s.duration_seconds = 3600;
    s.title = "Weekly planning";
    for (int i = 0; i < 12; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "chunk_%03d.m4a", i);
      s.chunks.push_back(name);
    }
    auto dir = store.sessions_dir();
    if (!dir) return 1;
    std::filesystem::create_directories(*dir / kId);
    if (!note::write_session_file(*dir / kId, s)) return 1;
  }
  const auto folder = *store.sessions_dir() / kId;

  std::vector<double> meeting_ms, chunk_ms, plain_ms, ratio;
  for (int r = 0; r < bench::rounds(argc, argv); ++r) {
    std::vector<double> m, c, p;
    for (int i = 0; i < saves; ++i) {
      double t0 = bench::now_seconds();
      auto a = store.update_session(kId, [](note::Session& s) {
        s.meeting_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
        return true;
      });
      double t1 = bench::now_seconds();
      auto b = store.update_session(kId, [i](note::Session& s) {
        s.uploaded_chunks.assign(1, static_cast<std::uint64_t>(i % 12));
        return true;
      });
      double t2 = bench::now_seconds();
      if (!a || !b) return 1;
      const bool plain = plain_write(folder / "peer.json", note::session_file_text(*b));
      double t3 = bench::now_seconds();
      if (!plain) return 1;
      m.push_back((t1 - t0) * 1000);
      c.push_back((t2 - t1) * 1000);
      p.push_back((t3 - t2) * 1000);
    }
    const auto sm = bench::stats_of(m), sc = bench::stats_of(c), sp = bench::stats_of(p);
    meeting_ms.push_back(sm.median);
    chunk_ms.push_back(sc.median);
    plain_ms.push_back(sp.median);
    ratio.push_back(sc.median / sp.median);
    std::printf("round %d: meeting id saved %s ms, chunk saved %s ms, unsynced write %s ms\n", r + 1,
                bench::show(sm, 3).c_str(), bench::show(sc, 3).c_str(), bench::show(sp, 3).c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf("answer to saved fact, ms (median of %d saves per round)\n", saves);
  bench::ratio_row("meeting id saved (ms)", meeting_ms);
  bench::ratio_row("chunk saved (ms)", chunk_ms);
  bench::ratio_row("unsynced write of the same bytes (ms)", plain_ms);
  bench::ratio_row("chunk saved / unsynced write", ratio);
  return 0;
}
