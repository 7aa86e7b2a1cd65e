#include "framework/line_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/base64.h"
#include "platform/memory.h"

namespace zelqo {

namespace {
constexpr std::size_t kBlockSize = 4u << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

LineReader::~LineReader() { drop_blocks(); }

void LineReader::drop_blocks() {
  for (auto& b : blocks_) zelqo_desktop_lib::platform::unmap_pages(b.data, kBlockSize);
  blocks_.clear();
  body_size_ = 0;
}

LineReader::Block& LineReader::block_with_room() {
  if (blocks_.empty() || blocks_.back().size == kBlockSize) {
    void* p = zelqo_desktop_lib::platform::map_pages(kBlockSize);
    if (!p) throw std::bad_alloc();
    blocks_.push_back(Block{static_cast<char*>(p), 0});
  }
  return blocks_.back();
}

void LineReader::body_byte(char c) {
  if (body_bad_) return;
  const bool ok = decoder_.put(c, [this](char byte) {
    Block& b = block_with_room();
    b.data[b.size++] = byte;
    ++body_size_;
  });
  if (!ok) body_bad_ = true;
}

void LineReader::body_run(const char* text, std::size_t n) {
  while (n > 0 && !body_bad_) {
    Block& b = block_with_room();
    // k characters decode to at most k bytes, so the run is cut to the block's room.
    const std::size_t k = std::min(n, kBlockSize - b.size);
    const std::size_t w = decoder_.put_run(text, k, b.data + b.size);
    b.size += w;
    body_size_ += w;
    if (decoder_.bad()) body_bad_ = true;
    text += k;
    n -= k;
  }
}

std::string LineReader::take_body() {
  // Reserved once at its final size; each block is released as soon as it has been copied.
  std::string out;
  out.reserve(body_size_);
  for (auto& b : blocks_) {
    out.append(b.data, b.size);
    zelqo_desktop_lib::platform::unmap_pages(b.data, kBlockSize);
  }
  blocks_.clear();
  body_size_ = 0;
  return out;
}

void LineReader::feed(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (in_body_) {
      // A line break ends the line wherever it stands, even after a backslash.
      if (c == '\n') {
        end_line();
        continue;
      }
      if (body_escape_) {
        body_escape_ = false;
        if (c == '/') body_byte('/');
        else body_bad_ = true;
        continue;
      }
      if (c == '\\') {
        body_escape_ = true;
        continue;
      }
      if (c == '"') {
        in_body_ = false;
        rest_ += "null";
        continue;
      }
      // The common case: a run of base64 characters, up to the next character with a meaning.
      std::size_t end = i + 1;
      while (end < size && data[end] != '\n' && data[end] != '\\' && data[end] != '"') ++end;
      body_run(data + i, end - i);
      i = end - 1;
      continue;
    }
    if (c == '\n') {
      end_line();
      continue;
    }
    if (in_string_) {
      rest_.push_back(c);
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') {
        in_string_ = false;
        reading_key_ = false;
        continue;
      }
      if (reading_key_) key_.push_back(c);
      continue;
    }
    if (value_pending_) {
      if (is_space(c)) {
        rest_.push_back(c);
        continue;
      }
      value_pending_ = false;
      if (c == '"') {
        // A second body in one line is not one call's body.
        if (body_seen_) body_bad_ = true;
        body_seen_ = true;
        in_body_ = true;
        continue;
      }
    }
    rest_.push_back(c);
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expecting_key_) {
          reading_key_ = true;
          expecting_key_ = false;
          key_.clear();
        }
        break;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1) expecting_key_ = (c == '{');
        break;
      case '}':
      case ']': --depth_; break;
      case ',':
        if (depth_ == 1) expecting_key_ = true;
        break;
      case ':':
        if (depth_ == 1 && key_ == "body_base64") value_pending_ = true;
        key_.clear();
        break;
      default: break;
    }
  }
}

void LineReader::end_line() {
  InputLine line;
  if (body_seen_) {
    // An unterminated body string leaves the line's JSON unfinished: the parser refuses it.
    const bool complete = !in_body_ && !body_bad_ && decoder_.complete();
    if (complete) line.body = std::optional<std::string>(take_body());
    else line.body = std::optional<std::string>();
  }
  drop_blocks();
  line.json = std::move(rest_);
  rest_.clear();
  depth_ = 0;
  in_string_ = escape_ = expecting_key_ = reading_key_ = value_pending_ = false;
  key_.clear();
  in_body_ = body_escape_ = body_seen_ = body_bad_ = false;
  decoder_ = base64::Decoder();
  on_line_(std::move(line));
}

void LineReader::finish() {
  if (!rest_.empty() || body_seen_) end_line();
}

}  // namespace zelqo
