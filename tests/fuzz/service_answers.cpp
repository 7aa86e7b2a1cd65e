// The meetings API's and the calendar's answers: the status rules, the refusal text, the upload
// links and chunk lists, and the calendar look-up's answer. The input is one answer: a STATUS
// line, then the body.
#include <cctype>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "note/calendar.h"
#include "upload/api.h"

namespace up = zelqo_desktop_lib::upload;
namespace note = zelqo_desktop_lib::note;

namespace {

std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = zelqo::fuzz::answer_of(zelqo::fuzz::text_of(data, size));
  if (!answer) return 0;
  auto body = up::Json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) body = nullptr;

  (void)up::classify_api_status(answer->status, body);
  const auto refusal = up::refusal_message(body);
  FUZZ_CHECK(scalars(refusal) <= 300);
  auto verdict = up::classify_reupload_answer(answer->status, body);
  if (!verdict) FUZZ_CHECK(!verdict.error().message.empty());
  (void)up::parse_upload_links(body);
  if (body.is_object() && body.contains("chunk_indices")) (void)up::json_u64_list(body["chunk_indices"]);
  (void)zelqo::utf8::first_chars(answer->body, 300);
  const auto segment = up::path_segment(answer->body);
  for (char c : segment)
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%');

  auto events = note::calendar_answer(*answer);
  if (events) FUZZ_CHECK(answer->is_success());
  else FUZZ_CHECK(events.error().is_object() && events.error().contains("code"));
  (void)note::is_rfc3339_date_time(answer->body);
  return 0;
}
